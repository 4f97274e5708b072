#!/usr/bin/env python3
"""The agent against the PostgreSQL drivers that users run, pipelining ones above all.

Starts a PostgreSQL 15 of its own (the decoder e2e's server), captures each driver workload with
tcpdump on lo, counts what the capture holds with the independent wire reader (wire.py: calls, rows
and errors as the agent counts them), rewrites the capture with the perturb tool into the timings of
clients that keep sending while the server answers (and under one seed of its random
perturbations), replays every form through the agent binary into an aggregator on a UNIX socket,
and checks that the agent's calls, rows and errors, summed over its query ids, equal the wire's.

    drivers_e2e.py --agent build/src/agents/zr-pgsql-query/zr-pgsql-query --tools build/tests/tools
                   [--save DIR] [--only NAME,...] [unittest options]

--save copies each capture as DIR/<workload>.pcap with its wire counts in DIR/<workload>.json.
The drivers come from dev/setup: Debian's python3-psycopg, python3-psycopg2, python3-asyncpg,
golang-github-jackc-pgx-v4-dev (built offline against /usr/share/gocode), libpostgresql-jdbc-java,
and the npm packages of node/package-lock.json installed into node/node_modules.
"""
import argparse
import collections
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pgsql"))
sys.path.insert(0, HERE)
import pgsql_e2e as pg  # noqa: E402
import wire  # noqa: E402

AGENT = TOOLS = SAVE = WORK = None
GUARD = 300  # seconds any one program may take before it counts as hung

# Debian's drivers are installed for Debian's interpreter, whatever python3 comes first on PATH.
DEBIAN_PYTHON = "/usr/bin/python3"
PGJDBC = "/usr/share/java/postgresql.jar"
GOPATH = "/usr/share/gocode"

# The forms each capture is replayed in besides itself: perturb's deterministic modes (alone and
# all together) and one seed of its random perturbations.
FORMS = {
    "split-8192": ["--mode=split-8192"],
    "interleave": ["--mode=interleave"],
    "ack-lag": ["--mode=ack-lag"],
    "all-three": ["--mode=split-8192,interleave,ack-lag"],
    "seed-1": ["--seed=1"],
}
if os.environ.get("ZR_SANITIZED"):
    # A sanitized agent replays several times slower: the three modes together stand for each alone.
    FORMS = {k: v for k, v in FORMS.items() if k in ("all-three", "seed-1")}


def python_workload(name):
    return lambda port: [DEBIAN_PYTHON, os.path.join(HERE, "python", "workloads.py"), name, "127.0.0.1", str(port)]


def node_workload(name):
    return lambda port: ["node", os.path.join(HERE, "node", "workloads.js"), name, "127.0.0.1", str(port)]


def go_workload(name):
    return lambda port: [os.path.join(WORK, "pgx-workloads"), name, "127.0.0.1", str(port)]


def java_workload(name):
    return lambda port: ["java", "-cp", PGJDBC, os.path.join(HERE, "java", "PgjdbcWorkloads.java"), name,
                         "127.0.0.1", str(port)]


# Workload name -> (command, whether the client writes several commands before their answers).
WORKLOADS = {
    "psycopg-executemany": (python_workload("psycopg-executemany"), True),
    "psycopg-pipeline": (python_workload("psycopg-pipeline"), True),
    "psycopg-prepare-threshold": (python_workload("psycopg-prepare-threshold"), True),
    "psycopg2-batch": (python_workload("psycopg2-batch"), False),
    "psycopg2-named-cursor": (python_workload("psycopg2-named-cursor"), False),
    "asyncpg-executemany": (python_workload("asyncpg-executemany"), True),
    "asyncpg-cursors": (python_workload("asyncpg-cursors"), False),
    "asyncpg-prepared": (python_workload("asyncpg-prepared"), False),
    "pg-pipeline": (node_workload("pg-pipeline"), True),
    "pg-pipeline-errors": (node_workload("pg-pipeline-errors"), True),
    "pg-cursor": (node_workload("pg-cursor"), False),
    "pg-copy": (node_workload("pg-copy"), False),
    "postgres-concurrent": (node_workload("postgres-concurrent"), True),
    "pgx-batch": (go_workload("pgx-batch"), True),
    "pgx-copyfrom": (go_workload("pgx-copyfrom"), False),
    "pgjdbc-batches": (java_workload("pgjdbc-batches"), True),
    "pgjdbc-cursors": (java_workload("pgjdbc-cursors"), False),
}

# The wire's counts for every capture must show that the workload did what it is named for.
SHAPES = {
    "psycopg-pipeline": lambda w: w["errors"] == 1 and w["stats"].get("skipped", 0) >= 1,
    "asyncpg-prepared": lambda w: w["by_action"]["p"]["errors"] == 1,
    "pg-pipeline-errors": lambda w: (w["calls"], w["rows"], w["errors"]) == (6, 4, 2),
    "pg-cursor": lambda w: w["rows"] == 10000 and w["messages"]["server"].get("s", 0) >= 9,
    "asyncpg-cursors": lambda w: w["messages"]["server"].get("s", 0) >= 5,
    "pgjdbc-cursors": lambda w: w["messages"]["server"].get("s", 0) >= 10,
    "psycopg2-named-cursor": lambda w: w["tags"].get("FETCH", 0) >= 10,
    "pgx-copyfrom": lambda w: w["tags"].get("COPY", 0) == 1 and w["rows"] >= 2000,
    "pg-copy": lambda w: w["tags"].get("COPY", 0) == 2,
    "pgx-batch": lambda w: w["errors"] == 1,
    "pgjdbc-batches": lambda w: w["errors"] == 1,
}


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=GUARD, **kw)


def build_go():
    """The pgx workloads, built offline against Debian's Go source tree."""
    env = dict(os.environ, GO111MODULE="off", GOPATH=GOPATH, GOPROXY="off", GOFLAGS="", CGO_ENABLED="0")
    if "GOCACHE" not in env and "HOME" not in env and "XDG_CACHE_HOME" not in env:
        env["GOCACHE"] = os.path.join(WORK, "go-build")  # go needs a build cache somewhere
    r = run(["go", "build", "-o", os.path.join(WORK, "pgx-workloads"), "pgx_workloads.go"],
            cwd=os.path.join(HERE, "go"), env=env)
    if r.returncode != 0:
        raise RuntimeError("building the pgx workloads failed:\n" + r.stderr)


def missing_drivers():
    """What dev/setup should have installed and is not there."""
    gone = []
    r = run([DEBIAN_PYTHON, "-c", "import psycopg, psycopg2, asyncpg; assert psycopg.Pipeline.is_supported()"])
    if r.returncode != 0:
        gone.append("python3-psycopg/python3-psycopg2/python3-asyncpg: " + r.stderr.strip().splitlines()[-1])
    for pkg in ("pg", "pg-cursor", "pg-copy-streams", "postgres"):
        if not os.path.exists(os.path.join(HERE, "node", "node_modules", pkg, "package.json")):
            gone.append(f"npm package {pkg} (npm ci in {os.path.join(HERE, 'node')})")
    if not os.path.exists(PGJDBC) or shutil.which("java") is None:
        gone.append("libpostgresql-jdbc-java/default-jre-headless")
    if not os.path.isdir(os.path.join(GOPATH, "src", "github.com", "jackc", "pgx", "v4")) or shutil.which("go") is None:
        gone.append("golang-github-jackc-pgx-v4-dev")
    for t in ("node", "tcpdump", "tshark"):
        if shutil.which(t) is None:
            gone.append(t)
    return gone


POINT = re.compile(r"^host\.queries\.([a-z])\.[0-9a-f]{16}\.(tput|affected_rows\.tput|errors\.tput)$")
FIELD = {"tput": "calls", "affected_rows.tput": "rows", "errors.tput": "errors"}


def agent_counts(pcap, port, dirname):
    """Replays pcap through the agent binary into an aggregator on a UNIX socket; returns the
    per-query figures summed by action ({action: {calls, rows, errors}}) and the agent's log."""
    os.makedirs(dirname)
    sock = os.path.join(dirname, "aggr.sock")
    recv = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "..", "tools", "aggr-recv.py"), "unix", sock],
                            stdout=subprocess.PIPE, text=True)
    lines = []
    try:
        for line in recv.stdout:
            if json.loads(line).get("bound"):
                break
        reader = threading.Thread(target=lambda: lines.extend(recv.stdout), daemon=True)
        reader.start()
        closed = pg.free_port()  # nothing listens there: every API call fails at once
        env = {k: v for k, v in os.environ.items() if k != "__ZR_SUPERVISOR"}
        r = run([AGENT, "-host-id=42", "-api-token=tok", "-fetch-config=false", "-log-type=stderr",
                 f"-binding=127.0.0.1:{port}", f"-dump-file={pcap}", f"-api-uri=http://127.0.0.1:{closed}",
                 f"-lock-dir={dirname}/lock", f"-run-dir={dirname}/run", f"-aggr-uri={sock}"], env=env)
        if r.returncode != 0:
            raise AssertionError(f"the agent failed with status {r.returncode} on {pcap}:\n{r.stderr[-3000:]}")
        # The agent has gone: every connection it made to the aggregator ends.
        deadline = time.monotonic() + GUARD
        while True:
            got = [json.loads(x) for x in list(lines)]
            opened = sum(1 for g in got if "connection" in g)
            if opened and opened == sum(1 for g in got if "eof" in g):
                break
            assert time.monotonic() < deadline, "the agent's aggregator connections never ended"
            time.sleep(0.05)
    finally:
        recv.kill()
        recv.wait()
        recv.stdout.close()
    by_action = collections.defaultdict(lambda: {"calls": 0, "rows": 0, "errors": 0})
    for g in got:
        assert "error" not in g, g
        for name, value, kind in g.get("record", {}).get("points", []):
            m = POINT.match(name)
            if m and kind == "c":
                by_action[m.group(1)][FIELD[m.group(2)]] += int(value)
    return dict(by_action), r.stderr


def totals(by_action):
    t = {"calls": 0, "rows": 0, "errors": 0}
    for a in by_action.values():
        for k in t:
            t[k] += a[k]
    return t


def without_zeros(by_action):
    return {a: v for a, v in sorted(by_action.items()) if any(v.values())}


class Recorded:
    """One workload's capture with its wire counts, made once per run."""

    def __init__(self, name):
        self.name = name
        self.error = None
        self.pcap = os.path.join(WORK, name + ".pcap")
        cmd, self.pipelined = WORKLOADS[name]
        for attempt in range(3):
            cap = pg.Capture(pg.SERVER.port)
            cap.file = self.pcap
            try:
                with cap:
                    r = run(cmd(pg.SERVER.port), env=dict(os.environ, PGSSLMODE="disable"))
            except RuntimeError as e:
                # tcpdump fell behind on a loaded machine: that capture says nothing, so the
                # workload (which makes its own tables afresh) is recorded again.
                if "tcpdump lost packets" in str(e) and attempt < 2:
                    print(f"RETRY {name}: {e}".splitlines()[0], flush=True)
                    continue
                raise
            break
        if r.returncode != 0 or not r.stdout.startswith("ok"):
            raise AssertionError(f"workload {name} failed ({r.returncode}):\n{r.stdout[-2000:]}{r.stderr[-3000:]}")
        self.wire = wire.read(self.pcap, f"127.0.0.1:{pg.SERVER.port}")
        if SAVE:
            shutil.copy(self.pcap, os.path.join(SAVE, name + ".pcap"))
            with open(os.path.join(SAVE, name + ".json"), "w") as f:
                json.dump(self.wire, f, indent=1)
                f.write("\n")


class Drivers(unittest.TestCase):
    maxDiff = None
    recorded = {}

    @classmethod
    def setUpClass(cls):
        gone = missing_drivers()
        if gone:
            raise RuntimeError("drivers missing (run dev/setup): " + "; ".join(gone))
        build_go()

    def recording(self, name):
        if name not in self.recorded:
            self.recorded[name] = Recorded(name)
        return self.recorded[name]

    def check(self, name):
        rec = self.recording(name)
        w = rec.wire
        self.assertGreater(w["calls"], 0)
        for k in ("cut_messages", "unanswered", "errors_unfiled", "encrypted"):
            self.assertEqual(w["stats"].get(k, 0), 0, f"{name}: {k} in {w['stats']}")
        if rec.pipelined:
            self.assertGreater(w["max_in_flight"], 1, f"{name} did not pipeline")
        if name in SHAPES:
            self.assertTrue(SHAPES[name](w), f"{name}: the workload did not do what it is for: {w}")
        port = pg.SERVER.port

        def replay(form):
            """The form's capture (made by perturb), perturb's summary and the agent's figures."""
            path, summary = rec.pcap, {}
            if form in FORMS:
                path = os.path.join(WORK, f"{name}.{form}.pcap")
                r = run([os.path.join(TOOLS, "perturb")] + FORMS[form] + [f"--binding=127.0.0.1:{port}", rec.pcap,
                                                                          path])
                if r.returncode != 0:
                    raise AssertionError(f"perturb {FORMS[form]} failed: {r.stderr}")
                summary = dict(kv.split("=") for kv in r.stdout.split())
            return (path, summary) + agent_counts(path, port, os.path.join(WORK, f"{name}.{form}.agent"))

        # The agent spends most of a replay waiting for its ticks: several run at once.
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            results = dict(zip(["capture"] + list(FORMS), pool.map(replay, ["capture"] + list(FORMS))))
        same = ("calls", "rows", "errors", "by_action", "stats", "messages", "tags")
        for form, (path, summary, _, _) in results.items():
            # Every conversation has answers to interleave and to lag; 8192-byte cuts need as much.
            for mode, key in (("interleave", "interleaved"), ("ack-lag", "ack_lagged"), ("split-8192", "split_8192")):
                if form in FORMS and mode in FORMS[form][0] and \
                        (mode != "split-8192" or w["stats"]["server_bytes"] > 3 * 8192):
                    self.assertGreater(int(summary[key]), 0, f"{name}: perturb {FORMS[form]} did nothing: {summary}")
            # The wire reader's own reassembly must see the same conversations in every form.
            again = wire.read(path, f"127.0.0.1:{port}")
            self.assertEqual({k: again[k] for k in same}, {k: w[k] for k in same}, f"{name} ({form}) on the wire")
        want = (totals(w["by_action"]), without_zeros(w["by_action"]))
        for form, (_, _, by_action, log) in results.items():
            got = (totals(by_action), without_zeros(by_action))
            figures = lambda t: "%d/%d/%d" % (t["calls"], t["rows"], t["errors"])
            print(f"RESULT {name} {form} wire={figures(want[0])} agent={figures(got[0])} "
                  f"{'exact' if got == want else 'DIFFERS'}", flush=True)
            with self.subTest(form=form):
                warn = "\n".join(line for line in log.splitlines() if "[WARN]" in line and "127.0.0.1:" in line)
                self.assertEqual(got, want, f"{name} ({form}): agent {got[0]}, wire {want[0]}\n{warn[-2000:]}")


def add_tests(names):
    for name in names:
        def test(self, name=name):
            self.check(name)
        setattr(Drivers, "test_" + name.replace("-", "_"), test)


class WireReader(unittest.TestCase):
    """The wire reader's framing against tshark's PostgreSQL dissector, on three captures."""

    # tshark's names of the message types, by direction (False: from the client).
    NAMES = {("Startup message", False): "startup", ("Simple query", False): "Q", ("Parse", False): "P",
             ("Bind", False): "B", ("Execute", False): "E", ("Describe", False): "D", ("Close", False): "C",
             ("Sync", False): "S", ("Flush", False): "H", ("Termination", False): "X",
             ("Copy data", False): "d", ("Copy completion", False): "c",
             ("Data row", True): "D", ("Command completion", True): "C", ("Ready for query", True): "Z",
             ("Parse completion", True): "1", ("Bind completion", True): "2", ("Close completion", True): "3",
             ("Portal suspended", True): "s", ("No data", True): "n", ("Row description", True): "T",
             ("Copy data", True): "d", ("Copy completion", True): "c", ("CopyIn response", True): "G",
             ("CopyOut response", True): "H", ("Parameter status", True): "S", ("Backend key data", True): "K"}

    def test_messages_and_tags_equal_tshark(self):
        for name in ("pg-pipeline", "pgjdbc-cursors", "pg-copy"):
            with self.subTest(workload=name):
                rec = Drivers.recorded.get(name) or Recorded(name)
                Drivers.recorded[name] = rec
                port = pg.SERVER.port
                names, tags = collections.Counter(), collections.Counter()
                # A loaded loopback retransmits and reorders segments (D-SACK); without reassembling out
                # of order, tshark drops the message the reordered segment completes.
                r = run(["tshark", "-r", rec.pcap, "-o", "tcp.reassemble_out_of_order:TRUE",
                         "-d", f"tcp.port=={port},pgsql", "-Y", "pgsql", "-T", "fields",
                         "-E", "occurrence=a", "-E", "aggregator=|", "-e", "tcp.srcport", "-e", "pgsql.type",
                         "-e", "pgsql.tag"])
                self.assertEqual(r.returncode, 0, r.stderr)
                for line in r.stdout.splitlines():
                    src, types, tag = (line.split("\t") + ["", ""])[:3]
                    for t in types.split("|"):
                        names[(t, src == str(port))] += 1
                    for t in filter(None, tag.split("|")):
                        tags[t.split(" ")[0]] += 1
                got = rec.wire["messages"]
                for side, from_server in (("client", False), ("server", True)):
                    self.assertEqual(sum(n for (_, s), n in names.items() if s == from_server),
                                     sum(got[side].values()), side)
                for (label, from_server), letter in self.NAMES.items():
                    self.assertEqual(names[(label, from_server)], got["server" if from_server else "client"].get(letter, 0),
                                     label)
                self.assertEqual(dict(tags), rec.wire["tags"])


def main():
    global AGENT, TOOLS, SAVE, WORK
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--tools", required=True)
    ap.add_argument("--save")
    ap.add_argument("--only")
    args, rest = ap.parse_known_args()
    AGENT, TOOLS = os.path.abspath(args.agent), os.path.abspath(args.tools)
    SAVE = os.path.abspath(args.save) if args.save else None
    if SAVE:
        os.makedirs(SAVE, exist_ok=True)
    names = args.only.split(",") if args.only else list(WORKLOADS)
    unknown = [n for n in names if n not in WORKLOADS]
    if unknown:
        print(f"unknown workloads {unknown}", file=sys.stderr)
        return 2
    add_tests(names)
    for t in ("tcpdump", "psql", pg.PGBIN + "/initdb"):
        if shutil.which(t) is None:
            print(f"{t} missing", file=sys.stderr)
            return 1
    WORK = tempfile.mkdtemp(prefix="zr-drivers-e2e-")
    os.chmod(WORK, 0o755)
    pg.REPLAY = os.path.join(TOOLS, "replay-events")
    pg.SERVER = pg.Server()
    try:
        prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
        return 0 if prog.result.wasSuccessful() else 1
    finally:
        pg.SERVER.stop()
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
