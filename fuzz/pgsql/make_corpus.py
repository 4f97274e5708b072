#!/usr/bin/env python3
"""Writes the seed sessions of the pgsql fuzz target into corpus/ (see pgsql_fuzz.cc for the format)."""
import os
import struct

def msg(t, body=b""):
    return t + struct.pack(">I", len(body) + 4) + body

def cstr(s):
    return s.encode() + b"\0"

def startup(user, db):
    body = struct.pack(">I", 0x30000) + cstr("user") + cstr(user) + cstr("database") + cstr(db) + b"\0"
    return struct.pack(">I", len(body) + 4) + body

def fields(**kw):
    return b"".join(k.encode() + cstr(v) for k, v in kw.items()) + b"\0"

def run(op, *packets):
    out = bytes([op, len(packets) - 1])
    for p in packets:
        out += struct.pack(">H", len(p)) + p
    return out

REQ, RESP, RESET, CLEAR, REQEOF, RESPEOF, TEXT = 0, 1, 2, 3, 4, 5, 6
login = (run(REQ, startup("alice", "shop")) + run(RESP, msg(b"R", struct.pack(">I", 5) + b"salt")) + bytes([RESET]) +
         run(REQ, msg(b"p", cstr("md5x"))) +
         run(RESP, msg(b"R", struct.pack(">I", 0)) + msg(b"S", cstr("server_version") + cstr("15.4")) +
             msg(b"K", struct.pack(">II", 42, 7)) + msg(b"Z", b"I")) + bytes([RESET]))

def bind(portal, stmt, codes, values):
    body = cstr(portal) + cstr(stmt) + struct.pack(">H", len(codes)) + b"".join(struct.pack(">H", c) for c in codes)
    body += struct.pack(">H", len(values))
    for v in values:
        body += struct.pack(">i", -1) if v is None else struct.pack(">I", len(v)) + v
    return msg(b"B", body + struct.pack(">H", 0))

def parse(name, sql, oids=()):
    return msg(b"P", cstr(name) + cstr(sql) + struct.pack(">H", len(oids)) + b"".join(struct.pack(">I", o) for o in oids))

seeds = {
    "simple": login + run(REQ, msg(b"Q", cstr("SELECT a FROM t WHERE id = 1"))) +
              run(RESP, msg(b"T", struct.pack(">H", 1) + cstr("a") + bytes(18)) +
                  msg(b"D", struct.pack(">HI", 1, 1) + b"x") + msg(b"C", cstr("SELECT 1")) + msg(b"Z", b"I")) +
              bytes([RESET, TEXT]),
    "extended": login + run(REQ, parse("s1", "SELECT $1::int, $2", (23, 0)), bind("", "s1", [1, 0], [b"\0\0\0\x2a", b"x"]),
                            msg(b"E", cstr("") + struct.pack(">I", 0)), msg(b"S")) +
                run(RESP, msg(b"1") + msg(b"2") + msg(b"C", cstr("SELECT 1")) + msg(b"Z", b"I")) + bytes([RESET, TEXT]),
    "pipelineError": login + run(REQ, parse("", "SELECT 1/0") + bind("", "", [], []) + msg(b"E", cstr("") + bytes(4)) +
                                 msg(b"S") + parse("", "SELECT 2") + bind("", "", [], []) + msg(b"E", cstr("") + bytes(4)) + msg(b"S")) +
                     run(RESP, msg(b"1") + msg(b"2") + msg(b"E", fields(S="ERROR", V="ERROR", C="22012", M="x")) +
                         msg(b"Z", b"I") + msg(b"1") + msg(b"2") + msg(b"C", cstr("SELECT 1")) + msg(b"Z", b"I")) + bytes([TEXT]),
    "split": login + run(REQ, msg(b"Q", cstr("SELECT 1"))[:6], msg(b"Q", cstr("SELECT 1"))[6:]) +
             run(RESP, msg(b"C", cstr("SELECT 1"))[:3]) + run(RESP, msg(b"C", cstr("SELECT 1"))[3:] + msg(b"Z", b"I")) +
             bytes([RESPEOF, REQEOF]),
    "ssl": run(REQ, struct.pack(">II", 8, 80877103)) + run(RESP, b"S") + run(REQ, b"\x16\x03\x01\x00\x05hello"),
    "copy": login + run(REQ, msg(b"Q", cstr("COPY t FROM STDIN"))) + run(RESP, msg(b"G", bytes(3))) + bytes([RESET]) +
            run(REQ, msg(b"d", b"1\n") + msg(b"c")) + run(RESP, msg(b"C", cstr("COPY 1")) + msg(b"Z", b"I")),
    "notify": login + run(REQ, msg(b"Q", cstr("LISTEN jobs"))) +
              run(RESP, msg(b"C", cstr("LISTEN")) + msg(b"Z", b"I") + msg(b"A", struct.pack(">I", 9) + cstr("jobs") + cstr("p"))),
}

os.makedirs(os.path.join(os.path.dirname(__file__), "corpus"), exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(os.path.dirname(__file__), "corpus", "seed-" + name), "wb") as f:
        f.write(b"\x06" + data)
