#!/usr/bin/env python3
"""Writes the seed sessions of the pgsql fuzz target into corpus/ (format: pgsql_fuzz.cc)."""
import os
import struct

HANDSHAKE, PROCESSORS = 64, 128


def cstr(s):
    return (s.encode() if isinstance(s, str) else s) + b"\0"


def be16(v):
    return struct.pack(">H", v)


def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


class Session:
    def __init__(self, settings=HANDSHAKE, decoding=None):
        self.b = bytearray([settings | (PROCESSORS if decoding else 0)])
        if decoding:
            self.b.append(ord(decoding))
        self.decoding = decoding

    def msg(self, client, t, body=b""):
        self.b += bytes([0 if client else 1, ord(t)]) + be16(len(body)) + body
        return self

    def raw(self, client, data):
        self.b += bytes([2 if client else 3]) + be16(len(data)) + data
        return self

    def flush(self, client, cuts=(), lag=None, part=False):
        """Segments of the given lengths, then (unless part) one with the rest."""
        count = len(cuts) + (0 if part else 1)
        assert 1 <= count <= 4
        op = (4 if client else 5) | (count - 1) << 4 | (8 if lag is not None else 0) | (64 if part else 0)
        self.b.append(op)
        if lag is not None:
            self.b.append(lag - 1)
        for c in cuts:
            self.b.append(c - 1)
        return self

    def ack(self, from_server=False, reset=False):
        self.b.append(6 | (8 if from_server else 0) | (16 if reset else 0))
        return self

    def wait(self, k):
        self.b.append(7 | k << 3)
        return self

    def data(self):
        if not self.decoding:
            return bytes(self.b)
        # Processor tasks only for inputs that hash into their slot: two last pauses, of lengths
        # chosen until this one does.
        for v in range(1024):
            cand = bytes(self.b) + bytes([7 | (v & 31) << 3, 7 | (v >> 5) << 3])
            h = 2166136261
            for x in cand:
                h = ((h ^ x) * 16777619) & 0xFFFFFFFF
            if h >> 27 == 0:
                return cand
        raise SystemExit("no pause grants processors")


def startup(s, user="alice", db="shop"):
    body = be32(0x30000) + cstr("user") + cstr(user) + cstr("database") + cstr(db) + cstr("application_name") + cstr("psql") + b"\0"
    s.raw(True, be32(len(body) + 4) + body).flush(True)
    s.msg(False, "R", be32(5) + b"salt").flush(False)
    s.msg(True, "p", cstr("md5x")).flush(True)
    s.msg(False, "R", be32(0)).msg(False, "S", cstr("server_version") + cstr("15.4"))
    s.msg(False, "S", cstr("client_encoding") + cstr("UTF8")).msg(False, "K", be32(42) + be32(7)).msg(False, "Z", b"I")
    s.flush(False)
    return s


def parse(s, name, sql, oids=()):
    return s.msg(True, "P", cstr(name) + cstr(sql) + be16(len(oids)) + b"".join(be32(o) for o in oids))


def bind(s, portal, stmt, codes, values, result_codes=()):
    body = cstr(portal) + cstr(stmt) + be16(len(codes)) + b"".join(be16(c) for c in codes) + be16(len(values))
    for v in values:
        body += be32(-1) if v is None else be32(len(v)) + v
    body += be16(len(result_codes)) + b"".join(be16(c) for c in result_codes)
    return s.msg(True, "B", body)


def execute(s, portal="", rows=0):
    return s.msg(True, "E", cstr(portal) + be32(rows))


def sync(s):
    return s.msg(True, "S")


def row_description(s, *names):
    body = be16(len(names))
    for n in names:
        body += cstr(n) + be32(0) + be16(0) + be32(25) + be16(0xFFFF) + be32(0xFFFFFFFF) + be16(0)
    return s.msg(False, "T", body)


def data_row(s, *values):
    return s.msg(False, "D", be16(len(values)) + b"".join(be32(len(v)) + v for v in values))


def complete(s, tag):
    return s.msg(False, "C", cstr(tag))


def ready(s, status="I"):
    return s.msg(False, "Z", status.encode())


def error(s, code, text="failed"):
    return s.msg(False, "E", b"SERROR\0VERROR\0C" + cstr(code) + b"M" + cstr(text) + b"\0")


def array(elem_oid, *elems):
    body = be32(1) + be32(0) + be32(elem_oid)
    if not elems:
        return body[:8] + be32(elem_oid) + be32(0)
    body += be32(len(elems)) + be32(1)
    for e in elems:
        body += be32(len(e)) + e
    return body


seeds = {}

s = startup(Session())
s.msg(True, "Q", cstr("/* app=billing */ SELECT a FROM t WHERE id = 1")).flush(True)
row_description(s, "a")
data_row(s, b"x")
complete(s, "SELECT 1")
ready(s).flush(False)
seeds["simple"] = s.data()

# Binary parameters of every type the decoder renders, and of one it does not know.
binary = [
    (16, b"\x01"), (18, b"c"), (20, be32(0) + be32(42)), (21, be16(0xFFFE)), (23, be32(0x7FFFFFFF)),
    (700, struct.pack(">f", 1.5)), (701, struct.pack(">d", -2.25)), (700, b"\x7f\x80\0\0"), (701, b"\x7f\xf8" + bytes(6)),
    (1014, array(1042, b"ab", b"c\"d")), (1015, array(1043, b"x", b"y\\z", b"")), (1015, array(1043)),
    (1043, b"it's"), (1082, be32(8000)), (1082, be32(0x80000000)), (1114, struct.pack(">q", 700000000000000)),
    (1184, struct.pack(">q", -1)), (1700, b"\0\x01\0\0\0\0\0\x0c"), (2950, bytes(range(16))), (0, bytes(range(16))),
    (0, b"\0\0\0\x07"), (1083, b"\0\0\0\0\0\0\0\x01"), (1266, b"\0" * 12), (25, b"text"), (1082, b"\0\0"),
]
oids = [o for o, _ in binary]
sql = "SELECT " + ", ".join("$%d" % (i + 1) for i in range(len(binary)))
for name, mode in [("binary_params", None), ("binary_params_async", "A")]:
    s = startup(Session(decoding=mode))
    parse(s, "s1", sql, oids)
    bind(s, "", "s1", [1], [v for _, v in binary])
    execute(s)
    sync(s).flush(True)
    s.msg(False, "1").msg(False, "2")
    data_row(s, b"1")
    complete(s, "SELECT 1")
    ready(s).flush(False)
    # The same statement again, text and binary formats mixed, a NULL.
    bind(s, "", "s1", [0, 1], [b"t"] + [None] + [v for _, v in binary[2:]])
    execute(s)
    sync(s).flush(True)
    s.msg(False, "2")
    complete(s, "SELECT 1")
    ready(s).flush(False)
    seeds[name] = s.data()

# Pipelined: three extended commands and a simple query sent before any answer; the answer cut
# inside its messages, a client segment between its halves, the server acknowledging only part
# of the client's bytes.
for name, mode in [("pipelined", None), ("pipelined_auto", "U"), ("pipelined_async", "A")]:
    s = startup(Session(decoding=mode))
    for i in range(3):
        parse(s, "", "INSERT INTO t VALUES ($1)", [23])
        bind(s, "", "", [1], [be32(i)])
        execute(s)
        s.flush(True, cuts=[7], part=False)
    sync(s)
    s.msg(True, "Q", cstr("SELECT 2")).flush(True, cuts=[3, 9], lag=1)
    for i in range(3):
        s.msg(False, "1").msg(False, "2")
        complete(s, "INSERT 0 1")
    s.flush(False, cuts=[6, 11], part=True, lag=20)
    if mode == "U":
        s.wait(2)
    s.msg(True, "Q", cstr("SELECT 3")).flush(True, cuts=[2], lag=5)
    ready(s)
    row_description(s, "x")
    data_row(s, b"2")
    complete(s, "SELECT 1")
    ready(s).flush(False, cuts=[1], lag=3)
    s.ack()
    if mode == "U":
        s.wait(6)
    row_description(s, "x")
    data_row(s, b"3")
    complete(s, "SELECT 1")
    ready(s).flush(False)
    seeds[name] = s.data()

# SQL-level prepared statements, named by PREPARE and run by EXECUTE.
s = startup(Session())
for q, tag in [("PREPARE q1 (int) AS SELECT $1", "PREPARE"), ("EXECUTE q1(5)", "SELECT 1"),
               ("execute  Q1 ( 6 )", "SELECT 1"), ("/* a=b */ EXECUTE \"q1\"(7)", "SELECT 1"),
               ("DEALLOCATE q1", "DEALLOCATE"), ("DEALLOCATE PREPARE ALL", "DEALLOCATE ALL"), ("EXECUTE q1(8)", None)]:
    s.msg(True, "Q", cstr(q)).flush(True)
    if tag is None:
        error(s, "26000", "prepared statement does not exist")
    else:
        complete(s, tag)
    ready(s).flush(False)
seeds["sql_prepare_execute"] = s.data()

# A portal fetched in chunks: PortalSuspended, then the rest.
s = startup(Session())
parse(s, "c1", "SELECT g FROM generate_series(1, 5) g")
bind(s, "p1", "c1", [], [])
execute(s, "p1", 2)
s.msg(True, "H").flush(True)
s.msg(False, "1").msg(False, "2")
data_row(s, b"1")
data_row(s, b"2")
s.msg(False, "s").flush(False)
execute(s, "p1", 2)
s.msg(True, "H").flush(True)
data_row(s, b"3")
data_row(s, b"4")
s.msg(False, "s").flush(False)
execute(s, "p1", 0)
s.msg(True, "C", b"P" + cstr("p1"))
sync(s).flush(True)
data_row(s, b"5")
complete(s, "SELECT 1")
s.msg(False, "3")
ready(s).flush(False)
seeds["portal_suspended"] = s.data()

# An error in a pipeline skips to the Sync; COPY in both directions; a notification; a reset and a
# new connection on the same endpoints.
s = startup(Session())
parse(s, "", "SELECT 1/0")
bind(s, "", "", [], [])
execute(s)
sync(s)
parse(s, "", "SELECT 2")
bind(s, "", "", [], [])
execute(s)
sync(s).flush(True)
s.msg(False, "1").msg(False, "2")
error(s, "22012", "division by zero")
ready(s, "I").msg(False, "1").msg(False, "2")
data_row(s, b"2")
complete(s, "SELECT 1")
ready(s).flush(False)
s.msg(True, "Q", cstr("COPY t FROM STDIN")).flush(True)
s.msg(False, "G", b"\0" + be16(1) + be16(0)).flush(False)
s.msg(True, "d", b"1\n").msg(True, "d", b"2\n").msg(True, "c").flush(True)
complete(s, "COPY 2")
ready(s).flush(False)
s.msg(True, "Q", cstr("COPY t TO STDOUT")).flush(True)
s.msg(False, "H", b"\0" + be16(1) + be16(0)).msg(False, "d", b"1\n").msg(False, "c")
complete(s, "COPY 1")
ready(s).flush(False)
s.msg(True, "Q", cstr("LISTEN jobs")).flush(True)
complete(s, "LISTEN")
ready(s).msg(False, "A", be32(9) + cstr("jobs") + cstr("payload")).msg(False, "N", b"SWARNING\0C01000\0Mw\0\0")
s.flush(False)
s.ack(reset=True)
s.raw(True, be32(8) + be32(80877103)).flush(True)
s.raw(False, b"N").flush(False)
startup(s, "bob", "crm")
s.msg(True, "X").flush(True)
seeds["errors_copy_notify_reset"] = s.data()

s = Session()
s.raw(True, be32(8) + be32(80877103)).flush(True).raw(False, b"S").flush(False)
s.raw(True, b"\x16\x03\x01\x00\x05hello").flush(True)
seeds["ssl"] = s.data()

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(out, exist_ok=True)
for f in os.listdir(out):
    if f.startswith("seed-"):
        os.remove(os.path.join(out, f))
for name, data in seeds.items():
    with open(os.path.join(out, "seed-" + name), "wb") as f:
        f.write(data)
