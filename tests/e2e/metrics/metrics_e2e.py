#!/usr/bin/env python3
"""End-to-end tests of the query metrics.

Uses the decoder e2e's server and capture helpers (a PostgreSQL 15 of its own with
pg_stat_statements, tcpdump on lo); each capture goes through replay-events and replay-metrics, and
the checks are sums over the samples against what the server ran.

    metrics_e2e.py --replay build/tests/tools/replay-events --metrics build/tests/tools/replay-metrics
"""
import argparse
import collections
import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pgsql"))
import pgsql_e2e as pg  # noqa: E402

METRICS = None
NAME = re.compile(r"^[a-z0-9?_.]{1,255}$")
BANDS = [(0, 0.0001, "0000000us_0000100us"), (0.0001, 0.0005, "0000100us_0000500us"),
         (0.0005, 0.001, "0000500us_0001000us"), (0.001, 0.005, "0001000us_0005000us"),
         (0.005, 0.01, "0005000us_0010000us"), (0.01, 0.02, "0010000us_0020000us"),
         (0.02, 0.04, "0020000us_0040000us"), (0.04, 0.08, "0040000us_0080000us"),
         (0.08, 0.16, "0080000us_0160000us"), (0.16, 0.32, "0160000us_0320000us"),
         (0.32, 0.64, "0320000us_0640000us"), (0.64, 1.0, "0640000us_1000000us"),
         (1.0, float("inf"), "1000000us_inf")]


def replay_metrics(cap, *flags):
    out = subprocess.run([METRICS, f"--binding=127.0.0.1:{cap.port}"] + list(flags) + [cap.file], check=True,
                         capture_output=True, text=True, timeout=600)
    lines = out.stdout.splitlines()
    assert lines and lines[-1].startswith("samples="), out.stdout[-500:] + out.stderr
    samples = [json.loads(line) for line in lines[:-1]]
    m = re.match(r"samples=(\d+) events=(\d+)", lines[-1])
    assert int(m.group(1)) == len(samples)
    return samples, int(m.group(2))


def sums(samples):
    total = collections.Counter()
    for s in samples:
        for name, (value, kind) in s["Points"].items():
            if kind == "c":
                total[name] += value
    return total


def timed(e):
    return e["Action"][:1] == "c" or (e["Action"][:1] in "qpef" and not e["IsCursorOp"] and e["Duration"] > 0)


def family(e):
    return f"host.queries.{e['Action'][0]}.{e['QueryID']:016x}"


def first_table(text):
    m = re.search(r"\b(?:from|into|update)\s+([a-z_][a-z0-9_]*)", text, re.I)
    return m.group(1).lower() if m else None


def verb(text):
    m = re.match(r"\s*(\w+)", text)
    return m.group(1).lower() if m else ""


class Metrics(pg.Workload):
    def assertNames(self, samples):
        for s in samples:
            for name in s["Points"]:
                self.assertRegex(name, NAME)

    def assertBandsAndQuantiles(self, events, samples):
        total = sums(samples)
        durations = [e["Duration"] / 1e9 for e in events if timed(e)]
        for lo, hi, label in BANDS:
            want = sum(1 for d in durations if d > max(lo, 0.000001) and d <= hi) if lo > 0 else \
                sum(1 for d in durations if 0.000001 < d <= hi)
            self.assertEqual(total[f"host.totals.queries.latency.band_{label}.count"], want, label)
        by_family = collections.defaultdict(set)
        for e in events:
            if timed(e):
                by_family[family(e)].add(e["Duration"] / 1000)
        for s in samples:
            for name, (value, _) in s["Points"].items():
                if name.startswith("host.queries.") and name.endswith(".p99_latency_us") and ".tagged." not in name:
                    fam = name[:-len(".p99_latency_us")]
                    self.assertIn(value, by_family[fam], name)

    def check_pgbench(self, mode):
        with pg.Capture(pg.SERVER.port) as cap:
            r = pg.SERVER.pgbench("-M", mode, "-c", "2", "-t", "75")
        self.assertEqual(r.returncode, 0, r.stderr)
        events = cap.replay()
        samples, n = replay_metrics(cap)
        self.assertEqual(n, len(events))
        self.assertNames(samples)
        total = sums(samples)
        # The agent's ids of each (verb, first table) of the executed statements.
        ids = collections.defaultdict(set)
        for e in events:
            if e["Action"] in ("query", "execute"):
                ids[(verb(e["Text"]), first_table(e["Text"]))].add(e["QueryID"])
        rows = pg.SERVER.control("SELECT regexp_replace(query, '\\s+', ' ', 'g'), calls, rows, total_exec_time "
                                 "FROM pg_stat_statements")
        nsamples = len(samples)
        checked = 0
        for q, calls, nrows, exec_ms in rows:
            if "pg_stat_statements" in q:
                continue
            key = (verb(q), first_table(q))
            if key[0] not in ("select", "insert", "update", "delete"):
                continue
            group = ids[key]
            self.assertTrue(group, f"no agent id for {q}")
            tput = sum(total[f"host.queries.{a}.{i:016x}.tput"] for i in group for a in "qe")
            affected = sum(total[f"host.queries.{a}.{i:016x}.affected_rows.tput"] for i in group for a in "qe")
            time_us = sum(total[f"host.queries.{a}.{i:016x}.time_us"] for i in group for a in "qe")
            self.assertEqual(tput, int(calls), q)
            self.assertEqual(affected, int(nrows), q)
            self.assertGreaterEqual(time_us, float(exec_ms) * 1000 - nsamples * 2 * len(group), q)
            checked += 1
        self.assertGreaterEqual(checked, 5)
        pg_calls, _ = pg.by_verb_pg(pg.SERVER.statements())
        for v in ("select", "insert", "update"):
            # The server counts executions only; the verb family also counts timed prepares.
            prepared = sum(1 for e in events if e["Action"] == "prepare" and timed(e) and e["Verb"] == v)
            self.assertEqual(total[f"host.verbs.{v}.tput"], pg_calls[v] + prepared, v)
        prepares = sum(1 for e in events if e["Action"] == "prepare" and timed(e))
        self.assertEqual(sum(v for k, v in total.items() if k.startswith("host.queries.p.") and k.endswith(".tput")),
                         prepares)
        self.assertEqual(total["host.totals.queries.tput"], sum(1 for e in events if timed(e)))
        self.assertBandsAndQuantiles(events, samples)

    def test_pgbench_simple(self):
        self.check_pgbench("simple")

    def test_pgbench_extended(self):
        self.check_pgbench("extended")

    def test_pgbench_prepared(self):
        self.check_pgbench("prepared")

    def test_psql_errors_and_tags(self):
        long_value = "x" * 300
        script = ["CREATE TABLE IF NOT EXISTS t14 (id int);",
                  "SELECT * FROM missing_table;",
                  "SELECT * FROM another_missing;"]
        script += ["/* app=billing */ SELECT %d FROM t14;" % i for i in range(6)]
        script += [f"/* big={long_value} */ SELECT 1 FROM t14;", "DROP TABLE t14;"]
        with pg.Capture(pg.SERVER.port) as cap:
            r = pg.SERVER.psql("-f", "-", input="\n".join(script) + "\n")
        self.assertIn("missing_table", r.stderr)
        events = cap.replay()
        samples, _ = replay_metrics(cap)
        self.assertNames(samples)
        total = sums(samples)
        log_errors = len(re.findall(r"^ERROR:", self.server_log(), re.M))
        self.assertEqual(log_errors, 2)
        self.assertEqual(total["host.totals.queries.errors.tput"], log_errors)
        self.assertEqual(total["host.totals.queries.errors.42p01.tput"], 2)
        self.assertEqual(total["host.totals.queries.errors.pgsql.42p01.tput"], 2)
        failing = {family(e) for e in events if e["Error"] == "42P01"}
        self.assertEqual(len(failing), 2)
        for f in failing:
            self.assertEqual(total[f + ".errors.42p01.tput"], 1)
            self.assertEqual(total[f + ".errors.pgsql.42p01.tput"], 1)
        self.assertEqual(total["host.queries.tagged.app.billing.tput"], 6)
        # The long value makes no family, yet its statement counts everywhere else.
        big = next(e for e in events if "big=" in e["Text"])
        self.assertEqual(total[family(big) + ".tput"], sum(1 for e in events if family(e) == family(big)))
        self.assertFalse(any(".tagged.big." in k for k in total))
        self.assertBandsAndQuantiles(events, samples)

    def test_dimensions(self):
        pg.SERVER.control("DROP DATABASE IF EXISTS sales2024")
        pg.SERVER.control("CREATE DATABASE sales2024")
        with pg.Capture(pg.SERVER.port) as cap:
            r = subprocess.run(["psql", "-h", "127.0.0.1", "-p", str(pg.SERVER.port), "-U", "postgres", "-X",
                                "-c", "SELECT 1", "sales2024"], capture_output=True, text=True,
                               env=dict(os.environ, PGSSLMODE="disable"))
            self.assertEqual(r.returncode, 0, r.stderr)
        plain, _ = replay_metrics(cap)
        self.assertFalse(any(k.startswith(("host.dbs.", "host.users.", "host.callers.")) for k in sums(plain)))
        samples, _ = replay_metrics(cap, "--dimensions")
        self.assertNames(samples)
        total = sums(samples)
        self.assertGreaterEqual(total["host.dbs.sales?.tput"], 1)
        self.assertGreaterEqual(total["host.callers.127_0_0_1.tput"], 1)
        self.assertGreaterEqual(total["host.users.postgres.tput"], 1)
        scaled, _ = replay_metrics(cap, "--subsample-factor=4")
        self.assertEqual(sums(scaled)["host.totals.queries.tput"], 4 * sums(plain)["host.totals.queries.tput"])


def main():
    global METRICS
    ap = argparse.ArgumentParser()
    ap.add_argument("--replay", required=True)
    ap.add_argument("--metrics", required=True)
    args, rest = ap.parse_known_args()
    pg.REPLAY = os.path.abspath(args.replay)
    METRICS = os.path.abspath(args.metrics)
    pg.SERVER = pg.Server()
    try:
        prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False)
    finally:
        pg.SERVER.stop()
    sys.exit(0 if prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
