#!/usr/bin/env python3
"""End to end: the built aggr-send against aggr-recv.py, a reading of the record layout of its own.

  aggr_e2e.py AGGR_SEND AGGR_RECV [unittest args]
"""
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SEND = RECV = None
GUARD = 120  # seconds: a failure guard, never a measured expectation


class Receiver:
    """aggr-recv.py as a child; its JSON lines are collected on a thread."""

    def __init__(self, *args):
        self.p = subprocess.Popen([sys.executable, "-u", RECV] + list(args), stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.all = []
        threading.Thread(target=self._read, daemon=True).start()
        first = self.next()
        self.addr = first["listening"]

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def next(self, timeout=GUARD):
        v = self.lines.get(timeout=timeout)
        if v is not None:
            self.all.append(v)
        return v

    def wait_for(self, pred, timeout=GUARD):
        deadline = time.monotonic() + timeout
        while True:
            v = self.next(timeout=max(0.1, deadline - time.monotonic()))
            if v is None:
                raise AssertionError("receiver ended")
            if pred(v):
                return v

    def drain(self, quiet=1.0):
        """Everything that arrives until nothing came for `quiet` seconds."""
        try:
            while self.next(timeout=quiet) is not None:
                pass
        except queue.Empty:
            pass
        return self.all

    def close(self):
        self.p.kill()
        self.p.wait()
        self.p.stdout.close()


def run_send(uris, lines, *flags, writer=None):
    """Runs aggr-send with the lines on stdin; returns (exit status, stderr, seconds of the slowest
    stdin write)."""
    p = subprocess.Popen([SEND] + list(flags) + list(uris), stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    err = []
    t = threading.Thread(target=lambda: err.append(p.stderr.read()), daemon=True)
    t.start()
    slowest = 0.0
    if writer is not None:
        writer(p.stdin)
    else:
        for line in lines:
            t0 = time.monotonic()
            p.stdin.write(line + "\n")
            p.stdin.flush()
            slowest = max(slowest, time.monotonic() - t0)
    p.stdin.close()
    rc = p.wait(timeout=GUARD)
    t.join(GUARD)
    p.stderr.close()
    return rc, err[0] if err else "", slowest


def sample(host, ts, points):
    return json.dumps({"host": host, "ts": ts, "points": points})


def records(lines):
    return [l["record"] for l in lines if "record" in l]


class AggrE2E(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zr-aggr-e2e-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_default_list_falls_back_to_udp(self):
        r = Receiver("udp")
        absent = os.path.join(self.dir, "ipc.gob")
        t0 = time.monotonic()
        rc, err, _ = run_send([absent, r.addr], [sample(7, 100, [["a.b", 1.5, "g"]])], "--agent-name=e2e")
        took = time.monotonic() - t0
        self.assertEqual(rc, 0, err)
        self.assertIn("Ignoring aggregator URI %s: UnixClient.Write: cannot connect" % absent, err)
        self.assertIn("Using aggregator URI %s" % r.addr, err)
        self.assertEqual(err.count("Ignoring aggregator URI"), 1)
        self.assertGreaterEqual(took, 3.9, "the UNIX path is retried for 4 s")
        got = records(r.drain())
        r.close()
        self.assertEqual(len(got), 1)
        self.assertEqual(sorted(p[0] for p in got[0]["points"]), ["a.b", "agents.e2e.metrics_sent.count"])

    def check_samples(self, got, sent):
        """Every sample's points arrived once, with its self-count point."""
        by_ts = {}
        for rec in got:
            for name, value, kind in rec["points"]:
                by_ts.setdefault(rec["ts"], {})
                self.assertNotIn(name, by_ts[rec["ts"]], "a point twice")
                by_ts[rec["ts"]][name] = (value, kind)
        for ts, points in sent.items():
            self.assertIn(ts, by_ts)
            have = by_ts[ts]
            self.assertEqual(have.pop("agents.e2e.metrics_sent.count"), (len(points), "c"))
            want = {n: (v, k) for n, v, k in points if len(n.encode()) <= 255}
            self.assertEqual(have, want)

    def many_samples(self):
        sent, lines = {}, []
        for i in range(60):
            pts = [["m.%d.%d" % (i, j) + "x" * (j * 7 % 200), float(j) / 3, "cdg"[j % 3]] for j in range(1 + i % 40)]
            if i % 10 == 0:
                pts.append(["n" * 255, 1.0, "g"])  # the longest name a record holds
            if i % 20 == 5:
                pts.append(["l" * 256, 2.0, "g"])  # dropped alone
            ts = 1000 + i  # earlier seconds: sent at once
            sent[ts] = pts
            lines.append(sample(9, ts, pts))
        return sent, lines

    def test_every_record_parses_and_counts_itself(self):
        sent, lines = self.many_samples()
        for mode in ("udp", "unix"):
            with self.subTest(mode=mode):
                path = os.path.join(self.dir, "aggr-%s.sock" % mode)
                r = Receiver("udp") if mode == "udp" else Receiver("unix", path)
                if mode == "unix":
                    r.wait_for(lambda v: "bound" in v)
                rc, err, _ = run_send([r.addr], lines, "--agent-name=e2e")
                self.assertEqual(rc, 0, err)
                all_lines = r.drain()
                r.close()
                self.assertEqual([l for l in all_lines if "error" in l], [])
                got = records(all_lines)
                cap = 508 if mode == "udp" else 7735
                for rec in got:
                    self.assertLessEqual(rec["len"], cap)
                self.check_samples(got, sent)
                self.assertIn("cntDropped=3 (last error: metric name of 256 bytes dropped)", err)

    def test_text_lines(self):
        r = Receiver("udp", "--text")
        pts = [["t%03d" % j + "y" * 90, j, "c"] for j in range(12)]
        rc, err, _ = run_send([r.addr], [sample(7, 5, pts)], "--bin=false", "--agent-name=e2e")
        self.assertEqual(rc, 0, err)
        got = r.drain()
        r.close()
        self.assertEqual([l for l in got if "error" in l], [])
        lines = [l for g in got if "text" in g for l in g["text"]]
        self.assertEqual(len(lines), 13)
        self.assertIn([7, "agents.e2e.metrics_sent.count", "12", "c"], lines)
        for g in got:
            if "size" in g:
                self.assertLess(g["size"], 508 + 110)

    def test_unix_peer_that_stops_reading_never_blocks_input(self):
        path = os.path.join(self.dir, "slow.sock")
        r = Receiver("unix", path, "--never-read")
        r.wait_for(lambda v: "bound" in v)
        names = ["s.%03d." % j + "z" * 240 for j in range(28)]
        lines = [sample(1, 100 + i, [[n, 1, "c"] for n in names]) for i in range(3000)]
        rc, err, slowest = run_send([path], lines, "--agent-name=e2e")
        r.close()
        self.assertEqual(rc, 0, err)
        self.assertIn("UnixClient.Write: timed out", err)
        self.assertRegex(err, r"cntDropped=[1-9]")
        sys.stderr.write("slowest stdin write: %.2f s\n" % slowest)
        self.assertLess(slowest, 10, "the input waited for the whole drop window")

    def test_unix_peer_that_accepts_and_closes(self):
        path = os.path.join(self.dir, "closer.sock")
        r = Receiver("unix", path, "--accept-close")
        r.wait_for(lambda v: "bound" in v)
        lines = [sample(1, 100 + i, [["a", 1, "c"]] * 1) for i in range(50)]
        rc, err, _ = run_send([path], lines, "--agent-name=e2e")
        r.close()
        self.assertEqual(rc, 0, err)
        self.assertRegex(err, r"sendGobsToAggregatorStream\(%s\) \(exiting\): cntMetrics=\d+  cntBytes=\d+  cntWrites=50"
                         % path)

    def test_unix_listener_appearing_late_is_used(self):
        path = os.path.join(self.dir, "late.sock")
        r = Receiver("unix", path, "--late=2")
        rc, err, _ = run_send([path, "127.0.0.1:9"], [sample(3, 100, [["a", 1, "g"]])], "--agent-name=e2e")
        self.assertEqual(rc, 0, err)
        self.assertIn("Using aggregator URI %s" % path, err)
        got = records(r.drain())
        r.close()
        self.assertEqual(len(got), 1)

    @unittest.skipIf(os.environ.get("ZR_SANITIZED"), "the pacing deadline is checked on the optimised build")
    def test_early_samples_leave_within_760ms_of_their_second(self):
        r = Receiver("udp")

        def writer(stdin):
            # Let the sender start first, then write samples of the current second at its start.
            time.sleep(1.5)
            now = time.time()
            time.sleep(1 - (now % 1) + 0.02)
            ts = int(time.time())
            for i in range(30):
                stdin.write(sample(4, ts, [["e.%d.%d" % (i, j), j, "c"] for j in range(10)]) + "\n")
            stdin.flush()
            time.sleep(1.2)

        rc, err, _ = run_send([r.addr], [], "--agent-name=e2e", writer=writer)
        self.assertEqual(rc, 0, err)
        got = [l for l in r.drain() if "record" in l]
        r.close()
        self.assertGreater(len(got), 0)
        late = [(l["recv_ns"] / 1e9 - l["record"]["ts"]) for l in got if l["recv_ns"] / 1e9 - l["record"]["ts"] >= 0.76]
        self.assertEqual(late, [], "records after 760 ms of their second")


if __name__ == "__main__":
    SEND, RECV = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
