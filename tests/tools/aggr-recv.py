#!/usr/bin/env python3
"""A stand-in for the aggregator agent: receives what the agent's aggregator sender writes and
prints it as JSON, one object a line, flushed at once.

Read apart from the agent's encoder, from the record layout alone:
  record: u16 total length (header included), u16 point count, u64 host, u32 Unix seconds,
          then per point: f64 value, kind byte, u8 name length, name bytes; big-endian.
  text:   lines "[host ]name value kind" joined by "\\n" in datagrams.

  aggr-recv.py udp [--text] [--late=SECONDS] [--never-read]
  aggr-recv.py unix PATH [--late=SECONDS] [--never-read] [--accept-close]

The first line is {"listening": ADDRESS} (for udp, 127.0.0.1 and the port the system gave; with
--late the address is known at once but the socket is only bound after the delay, for udp the
port is reserved by binding first then closed). Then per datagram or record:
  {"record": {...}, "recv_ns": N}   binary (points as [name, value, kind])
  {"text": [[host, name, value, kind], ...], "size": N, "recv_ns": N}
  {"error": "..."}                  bytes that do not follow the layout
  {"connection": K} / {"eof": K}    for unix: a connection accepted / ended
"""
import json
import math
import os
import socket
import struct
import sys
import time


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def num(v):
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "+Inf" if v > 0 else "-Inf"
    return v


def parse_record(b):
    """(record dict, bytes used) or raises ValueError; b holds at least the record's header."""
    if len(b) < 16:
        raise ValueError("short header: %d bytes" % len(b))
    total, count, host, ts = struct.unpack(">HHQI", b[:16])
    if total < 16:
        raise ValueError("length %d below the header" % total)
    if total > len(b):
        raise ValueError("length %d beyond the %d bytes there" % (total, len(b)))
    pos, points = 16, []
    for i in range(count):
        if pos + 10 > total:
            raise ValueError("point %d header beyond the record" % i)
        (value,) = struct.unpack(">d", b[pos:pos + 8])
        kind, nlen = b[pos + 8], b[pos + 9]
        pos += 10
        if pos + nlen > total:
            raise ValueError("point %d name of %d bytes beyond the record" % (i, nlen))
        name = b[pos:pos + nlen].decode("utf-8", "replace")
        pos += nlen
        if chr(kind) not in "cdgt":
            raise ValueError("point %d kind %r" % (i, kind))
        points.append([name, num(value), chr(kind)])
    if pos != total:
        raise ValueError("%d bytes after the last point" % (total - pos))
    return {"len": total, "count": count, "host": host, "ts": ts, "points": points}, total


def parse_text(b):
    lines = []
    for line in b.decode("ascii").split("\n"):
        if line == "":
            continue
        f = line.split(" ")
        if len(f) == 3:
            f = [0] + f
        if len(f) != 4 or f[3] not in ("c", "d", "g", "t"):
            raise ValueError("bad line %r" % line)
        lines.append([int(f[0]), f[1], f[2], f[3]])
    return lines


def udp_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # Room for a burst: loopback loses nothing, but a full receive buffer does.
    for opt in (getattr(socket, "SO_RCVBUFFORCE", 33), socket.SO_RCVBUF):
        try:
            s.setsockopt(socket.SOL_SOCKET, opt, 32 << 20)
            break
        except OSError:
            continue
    return s


def serve_udp(args):
    late, never_read, text = args["late"], args["never_read"], args["text"]
    s = udp_socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    if late:
        s.close()
    out({"listening": "127.0.0.1:%d" % port})
    if late:
        time.sleep(late)
        s = udp_socket()
        s.bind(("127.0.0.1", port))
        out({"bound": True})
    if never_read:
        while True:
            time.sleep(3600)
    while True:
        b = s.recv(65536)
        now = time.time_ns()
        if text:
            try:
                out({"text": parse_text(b), "size": len(b), "recv_ns": now})
            except (ValueError, UnicodeDecodeError) as e:
                out({"error": str(e)})
            continue
        if len(b) == 0:
            out({"empty": True, "recv_ns": now})
            continue
        try:
            rec, used = parse_record(b)
            if used != len(b):
                raise ValueError("%d bytes after the record" % (len(b) - used))
            out({"record": rec, "recv_ns": now})
        except ValueError as e:
            out({"error": str(e)})


def serve_unix(path, args):
    out({"listening": path})
    if args["late"]:
        time.sleep(args["late"])
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(16)
    out({"bound": True})
    k = 0
    while True:
        c, _ = s.accept()
        k += 1
        out({"connection": k})
        if args["accept_close"]:
            c.close()
            out({"eof": k})
            continue
        if args["never_read"]:
            continue  # keeps c open, unread
        buf = b""
        while True:
            chunk = c.recv(65536)
            if not chunk:
                break
            buf += chunk
            while len(buf) >= 2:
                (total,) = struct.unpack(">H", buf[:2])
                if total < 16:
                    out({"error": "length %d below the header" % total})
                    buf = b""
                    break
                if len(buf) < total:
                    break
                try:
                    rec, used = parse_record(buf[:total])
                    out({"record": rec, "recv_ns": time.time_ns()})
                except ValueError as e:
                    out({"error": str(e)})
                buf = buf[total:]
        if buf:
            out({"error": "%d bytes of a record left at the end" % len(buf)})
        c.close()
        out({"eof": k})


def main(argv):
    if len(argv) < 2 or argv[1] not in ("udp", "unix"):
        sys.stderr.write(__doc__)
        return 2
    args = {"late": 0.0, "never_read": False, "accept_close": False, "text": False}
    rest = argv[2:]
    path = None
    if argv[1] == "unix":
        if not rest:
            sys.stderr.write("unix needs a PATH\n")
            return 2
        path, rest = rest[0], rest[1:]
    for a in rest:
        if a.startswith("--late="):
            args["late"] = float(a[len("--late="):])
        elif a == "--never-read":
            args["never_read"] = True
        elif a == "--accept-close":
            args["accept_close"] = True
        elif a == "--text":
            args["text"] = True
        else:
            sys.stderr.write("unknown argument %s\n" % a)
            return 2
    try:
        if path is None:
            serve_udp(args)
        else:
            serve_unix(path, args)
    except (KeyboardInterrupt, BrokenPipeError):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
