#!/usr/bin/env python3
"""Writes the seed scripts of the reassembly fuzz target into corpus/ (format: reassembly_fuzz.cc).

Each seed is built by a small model of how the target reads its input, so that the scripts say what
they are meant to: pipelined requests, responses cut by client segments, acknowledgements that
lag, processor tasks with time passing, resets, a connection limit of one.
"""
import os
import struct

HANDSHAKE, FINS, SWAPS, LIMIT3, CONN1, COLLECT, HALFCLOSE, EXTENDED = 1, 2, 4, 8, 16, 32, 64, 128
RESET, NO_RESPONSES, PIPELINED, LAGGING = 4, 8, 64, 128
MAX_STREAM, MAX_MESSAGE = 40000, 255 * 8 + 4


def granted(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h >> 27 == 0


class Seed:
    def __init__(self, options, more=0, gaps=0, decoding=0):
        self.b = bytearray([options])
        self.collect = bool(options & COLLECT)
        self.options = options
        if options & EXTENDED:
            self.b += bytes([more, gaps, decoding])
        self.more = more
        self.conns = []
        self.isn_at = []

    def byte(self, v):
        self.b.append(v & 255)

    def message(self, sizes, dir_, body, stop=False):
        """A message of body bytes: the size selector and size, then the stop byte when framing."""
        if body % 8 == 0 and body // 8 < 256 and body > 255:
            self.byte(1)
            self.byte(body // 8)
        else:
            assert body < 256
            self.byte(0)
            self.byte(body)
        if not self.collect and sizes is not None:
            self.byte(0xEE if stop else 0)
        return body + 4

    def connection(self, cseq, sseq):
        self.isn_at.append(len(self.b))
        self.b += struct.pack(">II", cseq, sseq)

    def exchanges(self, rounds):
        """rounds: list of (client bodies, server bodies, cut) with every segment cut bytes long."""
        self.byte(len(rounds) - 1)
        for client, server, cut in rounds:
            for bodies in (client, server):
                self.byte(len(bodies) - 1)
                total = sum(self.message(True, 0, body) for body in bodies)
                for _ in range((total + cut - 1) // cut):
                    self.byte(cut - 1)

    def reset(self, from_client):
        self.byte(1 if from_client else 0)

    def finish(self, edits=b""):
        self.b += edits
        # Processor tasks only for the inputs that hash into their slot: vary the last initial
        # sequence number's low byte until this one does.
        if len(self.b) > 3 and self.options & EXTENDED and self.b[3] in (ord("A"), ord("U")):
            at = self.isn_at[-1] + 7
            for v in range(256):
                self.b[at] = v
                if granted(self.b):
                    break
            else:
                raise SystemExit("no byte value grants processors")
        return bytes(self.b)


class Pipeline:
    """The free script of one connection, read as the target reads it."""

    def __init__(self, seed, lagging):
        self.s = seed
        self.lagging = lagging
        self.streams = [[], []]  # message lengths per direction
        self.sent = [0, 0]
        self.started = False
        self.ops = []

    def size(self, d):
        return sum(self.streams[d])

    def ensure(self, d, upto, bodies):
        while self.size(d) < upto and self.size(d) + MAX_MESSAGE <= MAX_STREAM:
            body = bodies.pop(0)
            self.ops.append(("msg", body))
            self.streams[d].append(body + 4)

    def step(self, from_client, kind, bodies=(), length=0, ensure=0, lag=None, gap=None, run=0):
        """kind 0: the rest of the current message or the next whole; 2: cut anywhere (length
        bytes, after making ensure more bytes); 3: a bare acknowledgement."""
        bodies = list(bodies)
        d = 0 if (not self.started or from_client) else 1
        op = (0 if from_client else 1) | kind << 1 | (0x40 if lag is not None else 0) | (0x80 if gap is not None else 0)
        self.ops.append(("op", op))
        sent = self.sent[d]
        if kind in (0, 1):
            self.ensure(d, sent + 1, bodies)
            if self.s.collect:
                self.ops.append(("byte", run))
                end = min(self.size(d), sent + 64 + run * 4)
            else:
                end, at = self.size(d), 0
                for n in self.streams[d]:
                    if at + n > sent:
                        end = at + n
                        break
                    at += n
            n = max(0, end - sent)
        elif kind == 2:
            self.ops.append(("byte", ensure))
            self.ensure(d, sent + 1 + ensure, bodies)
            self.ops.append(("byte", length - 1))
            n = min(self.size(d) - min(self.size(d), sent), length)
        else:
            n = 0
        assert not bodies, "more message bodies than the step makes"
        if n == 0 and kind != 3:
            return
        other = self.sent[1 - d]
        if self.lagging and lag is not None and other != 0:
            self.ops.append(("byte", lag))
        if gap is not None:
            self.ops.append(("byte", gap))
        self.sent[d] += n
        if n > 0:
            self.started = True

    def emit(self):
        steps = sum(1 for k, _ in self.ops if k == "op")
        assert 1 <= steps <= 64
        self.s.byte(steps - 1)
        for kind, v in self.ops:
            if kind == "msg":
                self.s.message(None, 0, v)
            else:
                self.s.byte(v)


def pipelined(seed, lagging, script):
    p = Pipeline(seed, lagging)
    for step in script:
        p.step(**step)
    p.emit()


C, S = True, False
seeds = {}

# Several requests before any answer; the answer's first message cut by a client segment; the
# server acknowledging only part of the client's bytes; a bare acknowledgement from the client.
framing_script = [
    dict(from_client=C, kind=0, bodies=[20]),
    dict(from_client=C, kind=0, bodies=[30]),
    dict(from_client=C, kind=0, bodies=[10]),
    dict(from_client=S, kind=2, ensure=0, length=100, bodies=[320]),
    dict(from_client=C, kind=0, bodies=[16]),
    dict(from_client=S, kind=2, ensure=0, length=150, lag=5),
    dict(from_client=S, kind=0, lag=40),
    dict(from_client=C, kind=3),
    dict(from_client=S, kind=0, bodies=[12], lag=0),
    dict(from_client=S, kind=0, bodies=[8]),
    dict(from_client=C, kind=0, bodies=[4]),
    dict(from_client=S, kind=0, bodies=[4]),
    dict(from_client=S, kind=0, bodies=[0]),
    dict(from_client=S, kind=0, bodies=[4]),
]
for name, options, decoding, gaps in [
    ("pipelined_framing", EXTENDED | HANDSHAKE | FINS, 0, 0),
    ("pipelined_framing_nohandshake", EXTENDED, 0, 0),
    ("pipelined_collect", EXTENDED | HANDSHAKE | FINS | COLLECT, 0, 0),
    ("pipelined_async", EXTENDED | HANDSHAKE | FINS, ord("A"), 0),
    ("pipelined_auto_waits", EXTENDED | FINS, ord("U"), 5),
]:
    s = Seed(options, PIPELINED | LAGGING | 0x10, gaps, decoding)  # one client
    s.connection(0x1000, 0xFFFFFF00)  # the server's numbers wrap
    script = [dict(st) for st in framing_script]
    if options & COLLECT:
        for st in script:
            if st["kind"] == 0:
                st["run"] = 10
    if decoding == ord("U"):
        script[4]["gap"] = 2  # a client segment after a pause while the answer is incomplete
        script[6]["gap"] = 6
    pipelined(s, True, script)
    seeds[name] = s.finish()

# Alternating exchanges of two clients with processor tasks, and time passing between segments.
for name, decoding, gaps in [("exchanges_async", ord("A"), 0), ("exchanges_auto_waits", ord("U"), 3)]:
    s = Seed(EXTENDED | HANDSHAKE | FINS, 0, gaps, decoding)
    for c in range(2):
        s.connection(0x100 + c, 0x7FFFFFF0 + c)
        s.exchanges([([40, 300 // 8 * 8], [200], 50), ([10], [2040], 128), ([0], [4, 4, 4], 9)])
    seeds[name] = s.finish()

# Three clients through a table of one, each ended by a reset from either side.
s = Seed(EXTENDED | CONN1 | HANDSHAKE, RESET | 0x30, 0, 0)
for c in range(3):
    s.connection(0x10 * c + 1, 0x20 * c + 1)
    s.exchanges([([12, 12], [30], 7), ([5], [5], 200)])
    s.reset(c % 2 == 0)
seeds["three_clients_one_slot_resets"] = s.finish()

# Responses not captured, requests pipelined.
s = Seed(EXTENDED | COLLECT | FINS, NO_RESPONSES | PIPELINED | 0x10, 0, 0)
s.connection(5, 6)
pipelined(s, False, [dict(from_client=C, kind=0, bodies=[100], run=20), dict(from_client=S, kind=0, bodies=[50], run=20),
                     dict(from_client=C, kind=0, bodies=[100], run=40), dict(from_client=C, kind=2, ensure=0, length=30, bodies=[30])])
seeds["responses_not_captured"] = s.finish()

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, "seed-" + name), "wb") as f:
        f.write(data)
