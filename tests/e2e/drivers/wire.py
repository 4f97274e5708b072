#!/usr/bin/env python3
"""What a capture of PostgreSQL traffic holds, read from the wire alone.

Reads a pcap file, reassembles both directions of every connection to the server by sequence
number, frames the frontend and backend messages of protocol 3.0, answers each client command with
the server's messages strictly in order (as the protocol does), and counts the statement events a
monitoring agent makes of them, by the agent's conventions:

- a simple Query is one call, whatever number of statements it holds; its rows are the sum of its
  command tags' counts (INSERT the third word; UPDATE, DELETE, MOVE, FETCH, SELECT, COPY the second;
  any other tag 0) or, when that sum is 0, the DataRow (and CopyData) messages it got; an error
  makes it one error;
- a Parse of a named statement is one call (action "prepare"); a Parse of the unnamed statement is
  none, unless the server refused it: a statement refused at Parse is a call and an error of the
  prepare family;
- an Execute is one call, with rows as a Query's (DataRows only); an Execute of a portal that an
  earlier Execute left suspended is a cursor operation: its rows and errors count, not its call;
- an error refused at Bind or Describe belongs to the next statement command of its batch; the
  commands the server skips after an error, up to the next Sync, make nothing;
- a NotificationResponse adds a row (a cursor operation, no call) to the execute family;
- a FunctionCall is one call with no rows;
- SQL PREPARE, EXECUTE and DEALLOCATE inside a Query are calls of the prepare, execute and close
  families; every other Query is of the query family.

The reader shares no code with the agent. Connections that switch to TLS are skipped, as the agent
skips them.

    wire.py --binding=HOST:PORT FILE      prints the counts as JSON
"""
import argparse
import bisect
import collections
import json
import socket
import struct
import sys

SSL_REQUEST, GSS_REQUEST, CANCEL_REQUEST = 80877103, 80877104, 80877102


class WireError(Exception):
    """The capture cannot be read as complete PostgreSQL conversations."""


def read_pcap(path):
    """(link type, [(ts_ns, frame bytes)]) of a classic pcap file, any byte order or resolution."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        raise WireError(f"{path}: too short for a pcap header")
    magic = data[:4]
    table = {b"\xd4\xc3\xb2\xa1": ("<", 1000), b"\xa1\xb2\xc3\xd4": (">", 1000),
             b"\x4d\x3c\xb2\xa1": ("<", 1), b"\xa1\xb2\x3c\x4d": (">", 1)}
    if magic not in table:
        raise WireError(f"{path}: not a classic pcap file")
    end, scale = table[magic]
    linktype = struct.unpack(end + "I", data[20:24])[0] & 0x0FFFFFFF
    frames, off = [], 24
    while off + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack(end + "IIII", data[off:off + 16])
        off += 16
        if off + incl > len(data):
            raise WireError(f"{path}: cut inside a record")
        frames.append((sec * 1_000_000_000 + frac * scale, data[off:off + incl]))
        off += incl
    return linktype, frames


def ip_offset(linktype, frame):
    """Where the IP header starts, or None for a frame that carries no IP."""
    if linktype == 1:  # Ethernet, possibly VLAN-tagged
        off, ethertype = 14, struct.unpack(">H", frame[12:14])[0]
        while ethertype in (0x8100, 0x88A8) and len(frame) >= off + 4:
            ethertype = struct.unpack(">H", frame[off + 2:off + 4])[0]
            off += 4
        return off if ethertype in (0x0800, 0x86DD) else None
    if linktype == 113:  # Linux cooked
        return 16 if struct.unpack(">H", frame[14:16])[0] in (0x0800, 0x86DD) else None
    if linktype == 276:  # Linux cooked v2
        return 20 if struct.unpack(">H", frame[0:2])[0] in (0x0800, 0x86DD) else None
    if linktype in (0, 108):  # BSD loopback
        return 4
    if linktype in (12, 101):  # raw IP
        return 0
    raise WireError(f"link type {linktype} not read")


def tcp_segment(linktype, frame):
    """(src, dst, seq, ack, flags, payload) with src and dst as (address text, port), or None."""
    off = ip_offset(linktype, frame)
    if off is None or len(frame) < off + 20:
        return None
    version = frame[off] >> 4
    if version == 4:
        ihl = (frame[off] & 0x0F) * 4
        total = struct.unpack(">H", frame[off + 2:off + 4])[0]
        if frame[off + 9] != 6 or struct.unpack(">H", frame[off + 6:off + 8])[0] & 0x3FFF:
            return None  # not TCP, or a fragment
        src, dst = socket.inet_ntop(socket.AF_INET, frame[off + 12:off + 16]), \
            socket.inet_ntop(socket.AF_INET, frame[off + 16:off + 20])
        tcp, end = off + ihl, off + total
    elif version == 6:
        if len(frame) < off + 40 or frame[off + 6] != 6:
            return None  # extension headers do not occur on these captures
        plen = struct.unpack(">H", frame[off + 4:off + 6])[0]
        src, dst = socket.inet_ntop(socket.AF_INET6, frame[off + 8:off + 24]), \
            socket.inet_ntop(socket.AF_INET6, frame[off + 24:off + 40])
        tcp, end = off + 40, off + 40 + plen
    else:
        return None
    if len(frame) < tcp + 20 or end > len(frame):
        raise WireError("a frame cut by the snap length")
    sport, dport, seq, ack = struct.unpack(">HHII", frame[tcp:tcp + 12])
    doff = (frame[tcp + 12] >> 4) * 4
    flags = frame[tcp + 13] | (frame[tcp + 12] & 1) << 8
    return (src, sport), (dst, dport), seq, ack, flags, frame[tcp + doff:end]


SYN, FIN, RST = 0x02, 0x01, 0x04


class Direction:
    """One direction's byte stream, filled by sequence number; the first copy of a byte counts."""

    def __init__(self):
        self.base = None
        self.segments = []  # (seq, payload, packet index)

    def stream(self):
        """(bytes, arrival): arrival maps an offset to the packet index that first brought it."""
        if not self.segments:
            return b"", []
        base = self.base if self.base is not None else self.segments[0][0]
        data, have, spans = bytearray(), bytearray(), []
        for seq, payload, ix in self.segments:
            off = (seq - base) & 0xFFFFFFFF
            if off >= 1 << 31:
                continue  # before the first byte: the tail of an earlier stream
            end = off + len(payload)
            if len(data) < end:
                data.extend(b"\0" * (end - len(data)))
                have.extend(b"\0" * (end - len(have)))
            if not any(have[off:end]):
                data[off:end] = payload
                have[off:end] = b"\1" * (end - off)
                spans.append((off, end, ix))
                continue
            i = off
            while i < end:
                if have[i]:
                    i += 1
                    continue
                j = i
                while j < end and not have[j]:
                    j += 1
                data[i:j] = payload[i - off:j - off]
                have[i:j] = b"\1" * (j - i)
                spans.append((i, j, ix))
                i = j
        hole = have.find(b"\0")
        if hole >= 0:
            raise WireError(f"a hole in the stream at offset {hole} of {len(have)}")
        spans.sort()
        return bytes(data), spans


def arrival(spans, offset):
    """The packet index at which the stream's byte at offset first arrived."""
    i = bisect.bisect_right(spans, (offset, float("inf"), 0)) - 1
    return spans[i][2]


class Connection:
    def __init__(self, client):
        self.client = client
        self.req = Direction()
        self.resp = Direction()


def connections(path, server):
    """The capture's connections to server (address text, port), in order of appearance. A client
    SYN with a new initial sequence number starts a new connection on the same client endpoint; a
    repeated SYN changes nothing."""
    linktype, frames = read_pcap(path)
    open_, done = {}, []
    for ix, (_, frame) in enumerate(frames):
        seg = tcp_segment(linktype, frame)
        if seg is None:
            continue
        src, dst, seq, ack, flags, payload = seg
        if dst == server:
            client, d = src, "req"
        elif src == server:
            client, d = dst, "resp"
        else:
            continue
        conn = open_.get(client)
        if flags & SYN:
            if d == "req" and conn is not None and conn.req.base != seq + 1 and \
                    (conn.req.base is not None or conn.req.segments):
                done.append(conn)
                conn = None
            if conn is None:
                conn = open_[client] = Connection(client)
            getattr(conn, d).base = seq + 1
            continue
        if conn is None:
            conn = open_[client] = Connection(client)
        if payload:
            getattr(conn, d).segments.append((seq, payload, ix))
    return done + list(open_.values())


def typed_messages(data, pos, out):
    """Appends [(type byte as text, body, end offset)] of the typed messages from pos on; returns
    the offset of a message that the end of the stream cuts, or None."""
    while pos < len(data):
        if len(data) < pos + 5:
            return pos
        t = chr(data[pos])
        n = struct.unpack(">I", data[pos + 1:pos + 5])[0]
        if n < 4:
            raise WireError(f"message {t!r} of length {n} at offset {pos}")
        if len(data) < pos + 1 + n:
            return pos
        out.append((t, data[pos + 5:pos + 1 + n], pos + 1 + n))
        pos += 1 + n
    return None


def conversation(req, resp):
    """(client messages, server messages, number of cut messages) of a connection, or None for
    one that switched to TLS or GSS encryption. The client's untyped packets come first: SSL or GSS
    requests (each answered by one byte, "ssl" and "gss" as type) and the startup packet ("")."""
    cmsgs, pos, answered, cut = [], 0, 0, 0
    while True:
        if len(req) < pos + 8:
            return cmsgs, [], 1 if pos < len(req) else 0
        n, code = struct.unpack(">II", req[pos:pos + 8])
        if n < 8 or len(req) < pos + n:
            raise WireError(f"startup packet of length {n}")
        if code not in (SSL_REQUEST, GSS_REQUEST):
            cmsgs.append(("", req[pos + 4:pos + n], pos + n))
            pos += n
            break
        cmsgs.append(("ssl" if code == SSL_REQUEST else "gss", b"", pos + n))
        pos += n
        if resp[answered:answered + 1] in (b"S", b"G"):
            return None
        answered += 1
    if code == CANCEL_REQUEST:
        return cmsgs, [], 0
    if typed_messages(req, pos, cmsgs) is not None:
        cut += 1
    smsgs = []
    if typed_messages(resp, answered, smsgs) is not None:
        cut += 1
    return cmsgs, smsgs, cut


def cstr(body, pos=0):
    end = body.index(b"\0", pos)
    return body[pos:end].decode("utf-8", "replace"), end + 1


def first_word(sql):
    """The statement's leading keyword, lower-cased, past blanks and comments."""
    i, n = 0, len(sql)
    while i < n:
        if sql[i].isspace() or sql[i] in "(;":
            i += 1
        elif sql.startswith("--", i):
            j = sql.find("\n", i)
            i = n if j < 0 else j + 1
        elif sql.startswith("/*", i):
            j = sql.find("*/", i + 2)
            i = n if j < 0 else j + 2
        else:
            break
    j = i
    while j < n and (sql[j].isalnum() or sql[j] == "_"):
        j += 1
    return sql[i:j].lower()


def tag_rows(tag, counted):
    words = tag.split()
    verb = words[0].lower() if words else ""
    if verb == "insert":
        return int(words[2])
    if verb in ("update", "delete", "move", "fetch"):
        return int(words[1]) if len(words) > 1 else 0
    if verb in ("copy", "select"):
        return int(words[1]) if len(words) > 1 else counted
    return 0


def error_fields(body):
    fields, pos = {}, 0
    while pos < len(body) and body[pos] != 0:
        t = chr(body[pos])
        text, pos = cstr(body, pos + 1)
        fields[t] = text
    return fields


class Counts:
    def __init__(self):
        self.by_action = collections.defaultdict(lambda: {"calls": 0, "rows": 0, "errors": 0})

    def event(self, action, rows, error, call=True):
        a = self.by_action[action]
        a["calls"] += 1 if call else 0
        a["rows"] += rows
        a["errors"] += 1 if error else 0


class Command:
    """A client message that the server answers, in the order the client sent it."""

    def __init__(self, kind, end, **kw):
        self.kind, self.end = kind, end  # message type, offset just past it in the client stream
        self.sql = kw.get("sql", "")
        self.name = kw.get("name", "")  # statement of a Parse, portal of an Execute
        self.portal = kw.get("portal")  # the portal an Execute runs (its Bind), None if none
        self.counted = 0
        self.tags = 0
        self.error = False


class Portal:
    def __init__(self, stmt):
        self.stmt = stmt
        self.suspended = False


def normalise(name):
    return name.strip().lower()


def commands_of(messages):
    """The client's commands (those the server answers), with the portals their Executes run;
    the prepared-statement bookkeeping follows the client's order, as a passive reader's must."""
    cmds, portals = [], {}

    def drop_portals(pred):
        for name in [n for n, p in portals.items() if pred(p)]:
            del portals[name]

    for t, body, end in messages:
        if t in ("", "ssl", "gss", "p", "d", "c", "f", "H", "X"):
            continue  # startup, authentication, COPY data, Flush, Terminate: answered by no message
        if t == "Q":
            sql, _ = cstr(body)
            drop_portals(lambda p: p.stmt == "")
            portals.pop("", None)
            cmds.append(Command("Q", end, sql=sql))
        elif t == "P":
            name, pos = cstr(body)
            sql, _ = cstr(body, pos)
            name = normalise(name)
            drop_portals(lambda p, n=name: p.stmt == n)
            cmds.append(Command("P", end, sql=sql, name=name))
        elif t == "B":
            portal, pos = cstr(body)
            stmt, _ = cstr(body, pos)
            portal, stmt = normalise(portal), normalise(stmt)
            portals[portal] = Portal(stmt)
            cmds.append(Command("B", end))
        elif t == "E":
            portal, _ = cstr(body)
            portal = normalise(portal)
            cmds.append(Command("E", end, name=portal, portal=portals.get(portal)))
        elif t == "C":
            kind, name = chr(body[0]), normalise(cstr(body, 1)[0])
            if kind == "P":
                portals.pop(name, None)
            elif kind == "S":
                drop_portals(lambda p, n=name: p.stmt == n)
            cmds.append(Command("C", end))
        elif t in ("D", "S", "F"):
            cmds.append(Command(t, end))
        else:
            raise WireError(f"frontend message {t!r} not known")
    return cmds


def action_of(sql):
    return {"prepare": "p", "execute": "e", "deallocate": "c"}.get(first_word(sql), "q")


# The backend messages that complete a Parse, Bind, Describe, Close and Sync.
ONE_ANSWER = {"P": ("1",), "B": ("2",), "D": ("T", "n"), "C": ("3",), "S": ("Z",)}


def answer(cmds, messages, counts, stats):
    """Matches the server's messages to the commands, first in, first out."""
    queue = collections.deque(cmds)
    in_startup = True
    done = []  # (command, offset just past its last answer in the server stream)

    def finish(cmd, end, event=True, action=None, rows=0, call=True):
        if event:
            counts.event(action, rows, cmd.error, call)
        done.append((cmd, end))

    def skip_to_sync():
        while queue and queue[0].kind != "S":
            stats["skipped"] += 1
            queue.popleft()

    for t, body, end in messages:
        if t in ("ssl", "gss"):
            continue
        if in_startup:
            if t == "Z":
                in_startup = False
            continue
        if t == "A":
            counts.event("e", 1, False, call=False)
            continue
        if t in ("S", "N"):
            continue
        if not queue:
            raise WireError(f"backend message {t!r} at offset {end} answers no command")
        cmd = queue[0]
        k = cmd.kind
        if t == "E":
            sev = error_fields(body).get("S", "")
            if sev not in ("ERROR", "FATAL", "PANIC"):
                continue
            if k == "Q" or k == "F":
                cmd.error = True
                continue  # ReadyForQuery ends it
            if k == "S":
                stats["errors_at_sync"] += 1
                continue  # the commit at Sync failed: no statement to blame
            queue.popleft()
            if k in ("B", "D", "C"):
                # The agent files the error on the next statement of the batch.
                nxt = next((c for c in queue if c.kind in ("P", "E", "S")), None)
                if nxt is not None and nxt.kind != "S":
                    while queue[0] is not nxt:
                        stats["skipped"] += 1
                        queue.popleft()
                    queue.popleft()
                    cmd = nxt
                    k = nxt.kind
                else:
                    stats["errors_unfiled"] += 1
                    skip_to_sync()
                    continue
            cmd.error = True
            if k == "P":
                finish(cmd, end, action="p")
            else:
                finish(cmd, end, action="e", rows=cmd.counted, call=not cursor_op(cmd))
            skip_to_sync()
            continue
        if k == "Q":
            if t == "D" or t == "d":
                cmd.counted += 1
            elif t == "C":
                cmd.tags += tag_rows(cstr(body)[0], cmd.counted)
            elif t == "Z":
                queue.popleft()
                finish(cmd, end, action=action_of(cmd.sql), rows=cmd.tags or cmd.counted)
            elif t not in ("T", "I", "G", "H", "W", "c"):
                raise WireError(f"{t!r} answers a Query")
        elif k == "F":
            if t == "Z":
                queue.popleft()
                finish(cmd, end, action="q")
            elif t != "V":
                raise WireError(f"{t!r} answers a FunctionCall")
        elif k in ONE_ANSWER:
            if t == "t" and k == "D":
                continue  # a statement's ParameterDescription comes before its row description
            if t not in ONE_ANSWER[k]:
                raise WireError(f"{t!r} answers {k!r}")
            queue.popleft()
            if k == "P":
                finish(cmd, end, event=cmd.name != "", action="p")
            else:
                done.append((cmd, end))
        elif k == "E":
            if t == "D":
                cmd.counted += 1
            elif t in ("C", "I", "s"):
                queue.popleft()
                rows = tag_rows(cstr(body)[0], cmd.counted) if t == "C" else 0
                finish(cmd, end, action="e", rows=rows or cmd.counted, call=not cursor_op(cmd))
                if t == "s" and cmd.portal is not None:
                    cmd.portal.suspended = True
            elif t not in ("G", "H", "W", "d", "c"):
                raise WireError(f"{t!r} answers an Execute")
    # Commands left without an answer when the capture ends are flushed with what they got.
    for cmd in queue:
        stats["unanswered"] += 1
        if cmd.kind == "Q":
            counts.event(action_of(cmd.sql), cmd.tags or cmd.counted, cmd.error)
        elif cmd.kind == "E":
            counts.event("e", cmd.counted, cmd.error, call=not cursor_op(cmd))
        elif cmd.kind == "P" and cmd.name:
            counts.event("p", 0, False)
        elif cmd.kind == "F":
            counts.event("q", 0, cmd.error)
    return done


def cursor_op(cmd):
    """Whether an Execute continues a portal that an earlier Execute left suspended: the portal
    is the one its name stood for when the client sent the Execute."""
    return cmd.portal is not None and cmd.portal.suspended


def read(path, binding):
    host, port = binding.rsplit(":", 1)
    server = (host.strip("[]"), int(port))
    counts = Counts()
    stats = collections.Counter()
    msgs = {"client": collections.Counter(), "server": collections.Counter()}
    tags = collections.Counter()
    in_flight = 0
    conns = connections(path, server)
    for conn in conns:
        req, req_spans = conn.req.stream()
        resp, resp_spans = conn.resp.stream()
        if not req and not resp:
            continue
        if conn.req.base is None:
            raise WireError(f"the capture misses the start of the connection from {conn.client}")
        stats["connections"] += 1
        stats["client_bytes"] += len(req)
        stats["server_bytes"] += len(resp)
        conv = conversation(req, resp)
        if conv is None:
            stats["encrypted"] += 1
            continue
        cmsgs, smsgs, cut = conv
        stats["cut_messages"] += cut
        for t, b, _ in cmsgs:
            msgs["client"][t or "startup"] += 1
        for t, b, _ in smsgs:
            msgs["server"][t] += 1
            if t == "C":
                tags[cstr(b)[0].split(" ")[0]] += 1
        cmds = commands_of(cmsgs)
        done = answer(cmds, smsgs, counts, stats)
        # Executions sent but not yet answered, at each packet: how deep the client pipelines.
        marks = []
        for cmd, end in done:
            if cmd.kind in ("Q", "E", "F"):
                marks.append((arrival(req_spans, cmd.end - 1), 1))
                marks.append((arrival(resp_spans, end - 1), -1))
        depth = 0
        for _, d in sorted(marks):
            depth += d
            in_flight = max(in_flight, depth)
    total = {"calls": 0, "rows": 0, "errors": 0}
    for a in counts.by_action.values():
        for k in total:
            total[k] += a[k]
    return {
        "binding": binding,
        **total,
        "by_action": {k: counts.by_action[k] for k in sorted(counts.by_action)},
        "max_in_flight": in_flight,
        "stats": {k: stats[k] for k in sorted(stats)},
        "messages": {d: dict(sorted(c.items())) for d, c in msgs.items()},
        "tags": dict(sorted(tags.items())),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binding", required=True)
    ap.add_argument("file")
    args = ap.parse_args()
    try:
        print(json.dumps(read(args.file, args.binding), indent=1))
    except WireError as e:
        print(f"wire.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
