#!/usr/bin/env python3
"""The agent's connection self-metrics, live on lo against a PostgreSQL 15 of the test's own.

Six psql connections, one of them with sslmode=require: the aggregator (a UDP text socket here)
sees open.syn grow by 6, encrypted by 1, and the tracked connections fall back to 0.

    selfmetrics_e2e.py --agent build/src/agents/zr-pgsql-query/zr-pgsql-query
Exits 77 when not root or a peer program is missing. Waits are failure guards only.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pgsql"))
import pgsql_e2e as pg  # noqa: E402

GUARD = 120  # seconds before a missing figure fails the test
P = "agents.zr_pgsql_query.connections."
CAPTURED = "agents.all.libpcap.lo.packets_captured.tput"


class Aggregator:
    """Keeps the latest value of every point the agent sends as text over UDP."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.latest = {}
        self.ticks = 0  # packet-statistics samples seen
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            data = self.sock.recv(65536).decode(errors="replace")
            with self.cond:
                for line in data.splitlines():
                    parts = line.split()
                    if len(parts) >= 3:
                        self.latest[parts[-3]] = float(parts[-2])
                        if parts[-3] == CAPTURED:
                            self.ticks += 1
                self.cond.notify_all()

    def settled(self):
        """The figures once two packet-statistics samples in a row show nothing new captured and no
        connection open: every packet sent so far has been counted."""
        deadline = time.monotonic() + GUARD
        with self.cond:
            last, ticks = None, self.ticks
            while True:
                while self.ticks == ticks:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise AssertionError("the capture never settled; last %r" % self.latest)
                    self.cond.wait(left)
                ticks = self.ticks
                now = (self.latest.get(CAPTURED), self.latest.get(P + "open.syn.tput"))
                if now == last and self.latest.get(P + "tracked.count") == 0:
                    return dict(self.latest)
                last = now

    def wait(self, pred, what):
        deadline = time.monotonic() + GUARD
        with self.cond:
            while not pred(self.latest):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %s within the guard; last %r" % (
                        what, {k: v for k, v in self.latest.items() if k.startswith(P)}))
                self.cond.wait(left)
            return dict(self.latest)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("live capture needs root: skipped")
        return 77
    for tool in ("psql", "openssl", "runuser"):
        if shutil.which(tool) is None:
            print(tool + " missing: skipped")
            return 77
    pg.SERVER = server = pg.Server()
    work = tempfile.mkdtemp(prefix="zr-selfmetrics-")
    agent = None
    try:
        aggr = Aggregator()
        closed = pg.free_port()  # nothing listens there: every API call fails at once
        agent = subprocess.Popen(
            [args.agent, "-host-id=42", "-api-token=tok", "-fetch-config=false", "-log-type=stderr",
             f"-binding=127.0.0.1:{server.port}", "-capture-device=lo", f"-api-uri=http://127.0.0.1:{closed}",
             f"-lock-dir={work}/lock", f"-run-dir={work}/run", f"-aggr-uri=127.0.0.1:{aggr.port}",
             "-aggr-bin-proto=false"],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "agent.log"), "w"),
            env={k: v for k, v in os.environ.items() if k != "__ZR_SUPERVISOR"})
        # Bare connections until the capture has seen one: then it runs.
        deadline = time.monotonic() + GUARD
        while P + "open.syn.tput" not in aggr.latest or aggr.latest[P + "open.syn.tput"] == 0:
            assert time.monotonic() < deadline and agent.poll() is None, "the capture never saw a connection"
            with socket.create_connection(("127.0.0.1", server.port)):
                pass
            with aggr.cond:
                aggr.cond.wait(1)
        # Every probe is counted (or was never captured) before the baseline.
        base = aggr.settled()
        for i in range(6):
            mode = "require" if i == 3 else "disable"
            r = server.psql("-c", f"SELECT {i}", env={"PGSSLMODE": mode})
            assert r.returncode == 0, r.stderr
        want_syn = base[P + "open.syn.tput"] + 6
        want_enc = base.get(P + "encrypted.tput", 0) + 1
        got = aggr.wait(lambda m: m[P + "open.syn.tput"] >= want_syn and m[P + "encrypted.tput"] >= want_enc
                        and m[P + "tracked.count"] == 0, "the six connections opened and closed")
        assert got[P + "open.syn.tput"] == want_syn, got
        assert got[P + "encrypted.tput"] == want_enc, got
        assert got.get(CAPTURED, 0) > 0, got
    finally:
        if agent is not None:
            agent.terminate()
            agent.wait(timeout=60)
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
