#!/usr/bin/env python3
"""Reassembly on perturbed captures of a real PostgreSQL 15.

Captures workloads of the tests' own server (psql with COPY, pgbench in its three query modes, a
client that shuts its side before the answers arrive, an SSL connection, a server restart in the
middle of a session), rewrites the capture with the perturb tool under several seeds (repeats,
swaps, stale resends, repeated SYNs, splits and merges) and checks, for every connection, that the
streams replay-streams prints equal tshark's reassembly of the same perturbed file, and that
replay-events gives the same events as on the unperturbed capture.

    perturb_e2e.py --tools build/tests/tools [unittest options]
"""
import argparse
import collections
import hashlib
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pgsql"))
import pgsql_e2e  # noqa: E402  (the PostgreSQL server, capture and raw client of the decoder's e2e test)

TOOLS = None
SEEDS = (1, 2, 3)


def tool(name):
    return os.path.join(TOOLS, name)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=600, **kw)


def tshark_streams(path, port):
    """Per connection (client endpoint), the sha256 and length of each direction's payload stream
    as tshark's "follow,tcp,raw" reassembles it."""
    ids = run(["tshark", "-r", path, "-T", "fields", "-e", "tcp.stream"]).stdout.split()
    cmd = ["tshark", "-r", path, "-q"]
    for s in sorted(set(int(i) for i in ids if i)):
        cmd += ["-z", f"follow,tcp,raw,{s}"]
    out = run(cmd).stdout
    conns = collections.Counter()
    suffix = f":{port}"
    node0 = client = None
    req, resp = b"", b""
    in_block = False

    def flush():
        if client and (req or resp):
            conns[(client, len(req), hashlib.sha256(req).hexdigest(), len(resp), hashlib.sha256(resp).hexdigest())] += 1

    for line in out.splitlines():
        if line.startswith("====="):
            flush()
            client, req, resp, in_block = None, b"", b"", False
        elif line.startswith("Node 0: "):
            node0 = line[8:]
        elif line.startswith("Node 1: "):
            node1 = line[8:]
            client = node1 if node0.endswith(suffix) else node0
            in_block = True
        elif in_block and line:
            from_node1 = line.startswith("\t")
            data = bytes.fromhex(line.strip())
            if (node0 == client) != from_node1:
                req += data
            else:
                resp += data
    flush()
    return conns


def replay_streams(path, port):
    r = run([tool("replay-streams"), f"--binding=127.0.0.1:{port}", path])
    conns = collections.Counter()
    for line in r.stdout.splitlines():
        m = re.match(r"^(\S+) req_bytes=(\d+) resp_bytes=(\d+) req_sha256=(\w+) resp_sha256=(\w+)$", line)
        if m and (int(m.group(2)) or int(m.group(3))):
            conns[(m.group(1), int(m.group(2)), m.group(4), int(m.group(3)), m.group(5))] += 1
    return r, conns


def replay_events(path, port):
    r = run([tool("replay-events"), f"--binding=127.0.0.1:{port}", path])
    lines = r.stdout.splitlines()
    import json
    return r, [json.loads(line) for line in lines[:-1] if line.startswith("{")]


def max_gap_ns(path):
    """The longest time between two consecutive records of a classic pcap file: no packet of a
    perturbed copy moves further in time than that."""
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    scale = 1000 if magic == 0xA1B2C3D4 else 1
    off, last, gap = 24, None, 0
    while off + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack("<IIII", data[off:off + 16])
        t = sec * 1_000_000_000 + frac * scale
        if last is not None:
            gap = max(gap, t - last)
        last = t
        off += 16 + incl
    return gap


HALF_CLOSED = ("SELECT pg_sleep(0.05)", "SELECT g FROM generate_series(1, 7) g", "SELECT 'half closed'")


def event_key(e):
    return (e["Action"], e["Digest"], e["AffectedRows"], e["Error"])


class Perturbed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        server = pgsql_e2e.SERVER
        cls.port = server.port
        cap = pgsql_e2e.Capture(server.port)
        with cap:
            # COPY of a few megabytes: many full-sized client segments in a row.
            rows = "".join(f"{i}\t{'v' * (i % 200)}\n" for i in range(40000))
            r = server.psql("-c", "CREATE TABLE IF NOT EXISTS perturbed (id int, v text)",
                            "-c", "COPY perturbed FROM STDIN", input=rows)
            assert r.returncode == 0, r.stderr
            for mode in ("simple", "extended", "prepared"):
                r = server.pgbench("-c", "2", "-j", "2", "-t", "150", "-M", mode)
                assert r.returncode == 0, r.stdout + r.stderr
            # A client that shuts its side after a pipeline of three queries, before the answers arrive.
            c = pgsql_e2e.RawClient(server.port)
            batch = []
            for sql in HALF_CLOSED:
                batch += [pgsql_e2e.parse("", sql), pgsql_e2e.bind("", ""), pgsql_e2e.execute("")]
            c.send(*batch, pgsql_e2e.msg(b"S"))
            c.sock.shutdown(socket.SHUT_WR)
            while c.sock.recv(65536):
                pass
            c.sock.close()
            r = server.psql("-c", "SELECT 'encrypted'", env={"PGSSLMODE": "require"})
            assert r.returncode == 0, r.stderr
            # A session that outlives a server restart.
            session = subprocess.Popen(["psql", "-h", "127.0.0.1", "-p", str(server.port), "-U", "postgres", "-X",
                                        "postgres"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True, env=dict(os.environ, PGSSLMODE="disable"))
            session.stdin.write("SELECT 'before restart';\n")
            session.stdin.flush()
            time.sleep(0.5)
            pgsql_e2e.as_postgres(pgsql_e2e.PGBIN + "/pg_ctl", "-D", server.data, "-m", "fast", "-w", "restart",
                                  "-l", server.log, stdout=subprocess.DEVNULL)
            session.communicate("SELECT 'after restart';\nSELECT 'after reconnect';\n\\q\n", timeout=60)
        cls.clean = cap.file
        cls.gap = max_gap_ns(cls.clean)
        r, cls.clean_events = replay_events(cls.clean, cls.port)
        assert r.returncode == 0, r.stderr

    def perturbed(self, seed):
        out = f"{self.clean}.seed{seed}.pcap"
        r = run([tool("perturb"), f"--seed={seed}", f"--binding=127.0.0.1:{self.port}", self.clean, out])
        self.assertEqual(r.returncode, 0, r.stderr)
        counts = dict(kv.split("=") for kv in r.stdout.split())
        for what in ("duplicated", "swapped", "resent", "syn_repeated", "split", "merged"):
            self.assertGreater(int(counts[what]), 0, f"seed {seed}: nothing {what}")
        return out

    def test_streams_equal_tshark_reassembly(self):
        for seed in SEEDS:
            with self.subTest(seed=seed):
                path = self.perturbed(seed)
                r, got = replay_streams(path, self.port)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertGreaterEqual(len(got), 12)
                self.assertEqual(got, tshark_streams(path, self.port))

    def test_events_equal_the_unperturbed_capture(self):
        clean = collections.defaultdict(list)
        for e in self.clean_events:
            clean[e["Origin"]].append(e)
        for seed in SEEDS:
            with self.subTest(seed=seed):
                r, events = replay_events(self.perturbed(seed), self.port)
                self.assertEqual(r.returncode, 0, r.stderr)
                got = collections.defaultdict(list)
                for e in events:
                    got[e["Origin"]].append(e)
                self.assertEqual(sorted(got), sorted(clean))
                for origin, want in clean.items():
                    self.assertEqual([event_key(e) for e in got[origin]], [event_key(e) for e in want], origin)
                    for a, b in zip(got[origin], want):
                        self.assertLessEqual(abs(a["Duration"] - b["Duration"]), 2 * self.gap, (origin, b["Text"]))

    def test_half_closed_connection_gets_real_answers(self):
        by_text = {e["Text"]: e for e in self.clean_events if e["Text"] in HALF_CLOSED}
        self.assertEqual(sorted(by_text), sorted(HALF_CLOSED))
        self.assertGreaterEqual(by_text[HALF_CLOSED[0]]["Duration"], 50_000_000)
        self.assertEqual(by_text[HALF_CLOSED[1]]["AffectedRows"], 7)
        self.assertEqual(by_text[HALF_CLOSED[2]]["AffectedRows"], 1)
        for e in by_text.values():
            self.assertEqual(e["Error"], "", e["Text"])

    def test_replay_tools_fail_on_a_cut_file(self):
        cut = self.clean + ".cut.pcap"
        with open(self.clean, "rb") as f:
            data = f.read()
        with open(cut, "wb") as f:
            f.write(data[: len(data) // 2 + 7])
        for name in ("replay-streams", "replay-events"):
            r = run([tool(name), f"--binding=127.0.0.1:{self.port}", cut])
            self.assertEqual(r.returncode, 1, name)
            self.assertRegex(r.stdout.splitlines()[-1], r"^(connections|events)=\d+", name)
            self.assertIn("stopped early", r.stderr, name)


def main():
    global TOOLS
    ap = argparse.ArgumentParser()
    ap.add_argument("--tools", required=True)
    args, rest = ap.parse_known_args()
    TOOLS = os.path.abspath(args.tools)
    for t in ("tcpdump", "tshark", "psql", "pgbench", pgsql_e2e.PGBIN + "/initdb"):
        if shutil.which(t) is None:
            print(f"{t} missing", file=sys.stderr)
            return 1
    pgsql_e2e.REPLAY = tool("replay-events")
    pgsql_e2e.SERVER = pgsql_e2e.Server()
    try:
        prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
        return 0 if prog.result.wasSuccessful() else 1
    finally:
        pgsql_e2e.SERVER.stop()


if __name__ == "__main__":
    sys.exit(main())
