#!/usr/bin/env python3
"""End-to-end tests of the PostgreSQL decoder.

Starts a PostgreSQL 15 server of its own (initdb as the postgres user into a temporary directory,
127.0.0.1, a free port, pg_stat_statements loaded), captures each workload with tcpdump on lo
filtered to the server's port, replays the capture through replay-events and checks the events
against what the server executed: pg_stat_statements calls and rows, and the server's log.

    pgsql_e2e.py --replay build/tests/tools/replay-events [unittest options]
"""
import argparse
import collections
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

PGBIN = "/usr/lib/postgresql/15/bin"
REPLAY = None
SERVER = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def as_postgres(*cmd, **kw):
    return subprocess.run(["runuser", "-u", "postgres", "--"] + list(cmd), check=True, **kw)


class Server:
    """A throw-away PostgreSQL server. Control queries go over its UNIX socket, so they never
    appear in the captures, which are filtered to the TCP port."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zr-pgsql-e2e-")
        shutil.chown(self.dir, "postgres")
        os.chmod(self.dir, 0o755)
        self.data = os.path.join(self.dir, "data")
        self.log = os.path.join(self.dir, "server.log")
        self.port = free_port()
        as_postgres(PGBIN + "/initdb", "-D", self.data, "-A", "trust", "-U", "postgres",
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        key, crt = os.path.join(self.data, "server.key"), os.path.join(self.data, "server.crt")
        as_postgres("openssl", "req", "-new", "-x509", "-days", "2", "-nodes", "-subj", "/CN=localhost",
                    "-keyout", key, "-out", crt, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chmod(key, 0o600)
        with open(os.path.join(self.data, "postgresql.conf"), "a") as f:
            f.write(f"""
listen_addresses = '127.0.0.1'
port = {self.port}
unix_socket_directories = '{self.dir}'
shared_preload_libraries = 'pg_stat_statements'
pg_stat_statements.track = all
pg_stat_statements.track_utility = on
ssl = on
log_min_messages = warning
log_min_error_statement = error
log_line_prefix = ''
logging_collector = off
max_prepared_transactions = 0
""")
        as_postgres(PGBIN + "/pg_ctl", "-D", self.data, "-l", self.log, "-w", "start", stdout=subprocess.DEVNULL)
        self.control("CREATE EXTENSION pg_stat_statements")
        self.pgbench("-i", "-s", "1", "-q", tcp=False)

    def stop(self):
        as_postgres(PGBIN + "/pg_ctl", "-D", self.data, "-m", "immediate", "-w", "stop",
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def control(self, sql):
        out = subprocess.run(["psql", "-h", self.dir, "-p", str(self.port), "-U", "postgres", "-X", "-qAtF", "\t",
                              "-v", "ON_ERROR_STOP=1", "-c", sql, "postgres"],
                             check=True, capture_output=True, text=True).stdout
        return [line.split("\t") for line in out.splitlines() if line]

    def pgbench(self, *args, tcp=True):
        host = ["-h", "127.0.0.1"] if tcp else ["-h", self.dir]
        return subprocess.run(["pgbench"] + host + ["-p", str(self.port), "-U", "postgres"] + list(args) + ["postgres"],
                              capture_output=True, text=True, env=dict(os.environ, PGSSLMODE="disable"))

    def psql(self, *args, input=None, env=None):
        e = dict(os.environ, PGSSLMODE="disable")
        e.update(env or {})
        return subprocess.run(["psql", "-h", "127.0.0.1", "-p", str(self.port), "-U", "postgres", "-X"] + list(args)
                              + ["postgres"], input=input, capture_output=True, text=True, env=e)

    def statements(self):
        """pg_stat_statements entries (query, calls, rows), without the control queries."""
        rows = self.control("SELECT regexp_replace(query, '\\s+', ' ', 'g'), calls, rows FROM pg_stat_statements")
        return [(q, int(c), int(r)) for q, c, r in rows if "pg_stat_statements" not in q]

    def log_size(self):
        return os.path.getsize(self.log)

    def log_since(self, offset):
        with open(self.log, errors="replace") as f:
            f.seek(offset)
            return f.read()


class Capture:
    """tcpdump on lo, filtered to the server's port, for the duration of a with-block."""

    def __init__(self, port):
        self.port = port
        self.file = os.path.join(SERVER.dir, f"capture-{time.monotonic_ns()}.pcap")

    def __enter__(self):
        self.proc = subprocess.Popen(["tcpdump", "-i", "lo", "--immediate-mode", "-B", "131072", "-U", "-n", "-w", self.file, f"tcp port {self.port}"],
                                     stderr=subprocess.PIPE, text=True)
        # A recorder kept waiting for a CPU by the other tests' load overflows its ring while a
        # workload bursts, and the capture is then refused. Without the right to raise it, it runs as
        # it is.
        try:
            os.setpriority(os.PRIO_PROCESS, self.proc.pid, -10)
        except OSError:
            pass
        # tcpdump says so once the capture runs; immediate mode hands every packet over at once,
        # so none waits in the kernel ring when the capture is stopped.
        line = self.proc.stderr.readline()
        if "listening" not in line:
            raise RuntimeError("tcpdump did not start: " + line)
        return self

    def __exit__(self, *exc):
        time.sleep(0.3)
        self.proc.send_signal(signal.SIGINT)
        _, err = self.proc.communicate(timeout=30)
        # A capture that lost packets cannot be compared with what the server did.
        dropped = re.search(r"(\d+) packets dropped by kernel", err)
        if dropped is None or int(dropped.group(1)) != 0:
            raise RuntimeError("tcpdump lost packets: " + err)

    def replay(self):
        out = subprocess.run([REPLAY, f"--binding=127.0.0.1:{self.port}", self.file], check=True,
                             capture_output=True, text=True, timeout=600)
        lines = out.stdout.splitlines()
        assert lines and lines[-1].startswith("events="), out.stdout[-500:] + out.stderr
        events = [json.loads(line) for line in lines[:-1]]
        assert int(lines[-1][len("events="):]) == len(events)
        return events


def executions(events):
    return [e for e in events if e["Action"] in ("query", "execute")]


def by_verb_pg(statements):
    """Calls and rows per leading keyword of the server's statement texts."""
    calls, rows = collections.Counter(), collections.Counter()
    for q, c, r in statements:
        m = re.match(r"\s*(\w+)", q)
        verb = m.group(1).lower() if m else ""
        calls[verb] += c
        rows[verb] += r
    return calls, rows


def by_verb_events(events):
    calls, rows = collections.Counter(), collections.Counter()
    for e in executions(events):
        calls[e["Verb"]] += 1
        rows[e["Verb"]] += e["AffectedRows"]
    return calls, rows


class Workload(unittest.TestCase):
    def setUp(self):
        SERVER.control("SELECT pg_stat_statements_reset()")
        self.log_offset = SERVER.log_size()

    def server_log(self):
        return SERVER.log_since(self.log_offset)

    def assertDmlMatches(self, events, verbs=("select", "insert", "update", "delete")):
        pg_calls, pg_rows = by_verb_pg(SERVER.statements())
        ev_calls, ev_rows = by_verb_events(events)
        for v in verbs:
            self.assertEqual(ev_calls[v], pg_calls[v], f"calls of {v}")
            self.assertEqual(ev_rows[v], pg_rows[v], f"rows of {v}")

    def assertErrorsMatchLog(self, events):
        log_errors = len(re.findall(r"^ERROR:", self.server_log(), re.M))
        self.assertEqual(sum(1 for e in events if e["Error"]), log_errors)

    def assertCommon(self, events):
        for e in events:
            self.assertGreater(e["Duration"], 0)
            self.assertEqual(e["User"], "postgres")
            self.assertEqual(e["Database"], "postgres")
            self.assertTrue(e["Origin"].startswith("127.0.0.1:"))
            self.assertNotEqual(e["ConnectionId"], "")


PSQL_SCRIPT = r"""
CREATE TABLE items (id int PRIMARY KEY, name text, price numeric);
INSERT INTO items VALUES (1, 'apple', 1.5), (2, 'pear', 2.25), (3, 'plum', 0.5);
SELECT name FROM items WHERE id = 1;
SELECT name FROM items WHERE id = 2;
SELECT * FROM items WHERE id IN (1, 2);
SELECT * FROM items WHERE id IN (1, 2, 3);
/* app=billing team=core */ UPDATE items SET price = price * 2 WHERE id = 3;
SELECT * FROM missing_table;
DO $$ BEGIN RAISE WARNING 'careful'; RAISE NOTICE 'fyi'; END $$;
COPY items (id, name, price) FROM STDIN;
4	fig	3
5	kiwi	4
\.
COPY items TO STDOUT;
PREPARE byid (int) AS SELECT name FROM items WHERE id = $1;
EXECUTE byid(4);
EXECUTE byid(5);
DEALLOCATE byid;
LISTEN jobs;
NOTIFY jobs, 'go';
CREATE FUNCTION add2(a int, b int) RETURNS int LANGUAGE sql AS 'SELECT a + b';
SELECT add2(40, 2);
CREATE PROCEDURE touch() LANGUAGE sql AS $$ UPDATE items SET price = price WHERE id = 1 $$;
CALL touch();
DELETE FROM items WHERE id > 3;
DROP TABLE items;
DROP FUNCTION add2;
DROP PROCEDURE touch;
"""


MULTI = "CREATE TEMP TABLE m (v int); INSERT INTO m VALUES (1), (2); SELECT * FROM m; UPDATE m SET v = v + 1"


class PsqlScript(Workload):
    def test_script(self):
        with Capture(SERVER.port) as cap:
            r = SERVER.psql("-f", "-", input=PSQL_SCRIPT)
            # -c sends its text as one Query message; -f sends each statement on its own.
            multi = SERVER.psql("-c", MULTI)
        self.assertIn("missing_table", r.stderr)
        self.assertEqual(multi.returncode, 0, multi.stderr)
        events = cap.replay()
        self.assertCommon(events)
        texts = [e["Text"] for e in events]
        ev = {e["Text"]: e for e in events}

        # Literals and IN lists collapse into one identifier each.
        self.assertEqual(ev["SELECT name FROM items WHERE id = 1;"]["QueryID"],
                         ev["SELECT name FROM items WHERE id = 2;"]["QueryID"])
        self.assertEqual(ev["SELECT * FROM items WHERE id IN (1, 2);"]["QueryID"],
                         ev["SELECT * FROM items WHERE id IN (1, 2, 3);"]["QueryID"])
        self.assertEqual(ev["INSERT INTO items VALUES (1, 'apple', 1.5), (2, 'pear', 2.25), (3, 'plum', 0.5);"]
                         ["AffectedRows"], 3)
        tagged = next(e for e in events if e["Verb"] == "update" and "app=billing" in e["Text"])
        self.assertIn({"Name": "app", "Value": "billing"}, tagged["Tags"])
        self.assertIn({"Name": "team", "Value": "core"}, tagged["Tags"])
        self.assertEqual(tagged["AffectedRows"], 1)
        self.assertEqual(ev["SELECT * FROM missing_table;"]["Error"], "42P01")
        warned = next(e for e in events if e["Text"].startswith("DO $$"))
        self.assertEqual(warned["Warnings"], len(re.findall(r"^WARNING:", self.server_log(), re.M)))
        self.assertEqual(warned["Warnings"], 1)
        copy_in = next(e for e in events if e["Text"].startswith("COPY items (id, name, price) FROM STDIN"))
        self.assertEqual(copy_in["AffectedRows"], 2)
        copy_out = ev["COPY items TO STDOUT;"]
        self.assertEqual(copy_out["AffectedRows"], 5)
        # One Query message, one event, the rows of its statements added up.
        combined = ev[MULTI]
        self.assertEqual(combined["AffectedRows"], 2 + 2 + 2)
        prep = ev["PREPARE byid (int) AS SELECT name FROM items WHERE id = $1;"]
        self.assertEqual(prep["Action"], "prepare")
        for t in ("EXECUTE byid(4);", "EXECUTE byid(5);"):
            self.assertEqual(ev[t]["Action"], "execute")
            self.assertEqual(ev[t]["QueryID"], prep["QueryID"])
            self.assertEqual(ev[t]["Verb"], "select")
            self.assertEqual(ev[t]["AffectedRows"], 1)
        self.assertEqual(ev["DEALLOCATE byid;"]["Action"], "close")
        notes = [e for e in events if e["IsCursorOp"] and e["Action"] == "execute" and e["Text"] == ""]
        self.assertEqual(len(notes), 1)
        self.assertEqual(notes[0]["AffectedRows"], 1)
        self.assertEqual(ev["SELECT add2(40, 2);"]["AffectedRows"], 1)
        self.assertEqual(ev["CALL touch();"]["Verb"], "call")
        self.assertEqual(ev["DELETE FROM items WHERE id > 3;"]["AffectedRows"], 2)

        # Every statement psql sent is there once (the multi-statement string is one message).
        sent = [s for s in re.split(r";\n", PSQL_SCRIPT) if s.strip() and not s.strip().startswith("\\")]
        self.assertEqual(len(executions(events)) + sum(1 for e in events if e["Action"] in ("prepare", "close")),
                         len(texts))
        self.assertGreaterEqual(len(events), len(sent) - 2)
        self.assertErrorsMatchLog(events)
        # What the server counted: rows of the data statements.
        pg = {q: (c, r) for q, c, r in SERVER.statements()}
        pg_delete = [v for q, v in pg.items() if q.startswith("DELETE FROM items")]
        self.assertEqual(pg_delete, [(1, 2)])


class Pgbench(Workload):
    def run_mode(self, mode):
        with Capture(SERVER.port) as cap:
            r = SERVER.pgbench("-n", "-M", mode, "-t", "150", "-c", "2", "-j", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        events = cap.replay()
        self.assertCommon(events)
        self.assertDmlMatches(events)
        self.assertEqual(sum(1 for e in events if e["Error"]), 0)
        # Seven statements per transaction, whatever the protocol.
        self.assertEqual(sum(1 for e in executions(events) if e["Verb"] in ("begin", "end", "select", "update",
                                                                           "insert")), 2 * 150 * 7 + 2)
        return events

    def test_simple(self):
        events = self.run_mode("simple")
        self.assertTrue(all(e["Action"] == "query" for e in events))
        self.assertTrue(all(e["Text"] for e in events))

    def test_extended(self):
        events = self.run_mode("extended")
        upd = [e for e in events if e["Verb"] == "update"]
        # Text-format values are written in as quoted literals.
        self.assertTrue(all(re.search(r" = \w+ \+ '-?\d+' WHERE \w+ = '\d+';$", e["Text"]) for e in upd),
                        [e["Text"] for e in upd[:3]])

    def test_prepared(self):
        events = self.run_mode("prepared")
        prepares = [e for e in events if e["Action"] == "prepare"]
        self.assertEqual(len(prepares), 2 * 7)
        ids = {e["QueryID"] for e in prepares}
        self.assertTrue(all(e["QueryID"] in ids for e in events if e["Action"] == "execute"))

    def test_pipeline(self):
        script = os.path.join(SERVER.dir, "pipeline.sql")
        with open(script, "w") as f:
            f.write("\\set aid random(1, 100000)\n\\startpipeline\nSELECT abalance FROM pgbench_accounts WHERE aid = :aid;\n"
                    "UPDATE pgbench_tellers SET tbalance = tbalance + 1 WHERE tid = 1;\nSELECT 1;\n\\endpipeline\n")
        os.chmod(script, 0o644)
        with Capture(SERVER.port) as cap:
            r = SERVER.pgbench("-n", "-M", "extended", "-t", "100", "-c", "2", "-f", script)
        self.assertEqual(r.returncode, 0, r.stderr)
        events = cap.replay()
        self.assertCommon(events)
        self.assertDmlMatches(events)
        self.assertEqual(sum(1 for e in events if e["Verb"] == "update"), 200)


def msg(t, body=b""):
    return t + struct.pack(">I", len(body) + 4) + body


def cstr(s):
    return s.encode() + b"\0"


class RawClient:
    """Just enough of the frontend protocol to send extended-protocol batches as we like."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        body = struct.pack(">I", 196608) + cstr("user") + cstr("postgres") + cstr("database") + cstr("postgres") + b"\0"
        self.sock.sendall(struct.pack(">I", len(body) + 4) + body)
        self.until(b"Z")
        self.buf = b""

    def read_msg(self):
        while len(getattr(self, "buf", b"")) < 5 or len(self.buf) < 1 + struct.unpack(">I", self.buf[1:5])[0]:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf = getattr(self, "buf", b"") + chunk
        n = 1 + struct.unpack(">I", self.buf[1:5])[0]
        m, self.buf = self.buf[:n], self.buf[n:]
        return m[:1], m[5:]

    def until(self, t, count=1):
        got = []
        while count:
            m = self.read_msg()
            got.append(m)
            if m[0] == t:
                count -= 1
        return got

    def send(self, *msgs):
        self.sock.sendall(b"".join(msgs))

    def close(self):
        self.send(msg(b"X"))
        self.sock.close()


def parse(name, sql):
    return msg(b"P", cstr(name) + cstr(sql) + struct.pack(">H", 0))


def bind(portal, stmt):
    return msg(b"B", cstr(portal) + cstr(stmt) + struct.pack(">HHH", 0, 0, 0))


def execute(portal, limit=0):
    return msg(b"E", cstr(portal) + struct.pack(">I", limit))


class RawProtocol(Workload):
    def test_error_inside_pipeline(self):
        with Capture(SERVER.port) as cap:
            c = RawClient(SERVER.port)
            c.send(parse("", "SELECT 1/0"), bind("", ""), execute(""), parse("", "SELECT 22"), bind("", ""),
                   execute(""), msg(b"S"), parse("", "SELECT 33"), bind("", ""), execute(""), msg(b"S"))
            got = c.until(b"Z", 2)
            c.close()
        self.assertIn(b"E", [t for t, _ in got])
        events = cap.replay()
        self.assertCommon(events)
        self.assertEqual([(e["Error"], e["AffectedRows"]) for e in executions(events)], [("22012", 0), ("", 1)])
        self.assertErrorsMatchLog(events)
        self.assertEqual(sum(c for q, c, r in SERVER.statements() if q.startswith("SELECT")), 1)

    def test_row_limited_portal_and_close(self):
        with Capture(SERVER.port) as cap:
            c = RawClient(SERVER.port)
            c.send(msg(b"Q", cstr("BEGIN")))
            c.until(b"Z")
            c.send(parse("s1", "SELECT g FROM generate_series(1, 10) g"), bind("c1", "s1"), execute("c1", 3), msg(b"H"))
            c.until(b"s")
            c.send(execute("c1", 3), msg(b"H"))
            c.until(b"s")
            c.send(execute("c1", 0), msg(b"C", b"P" + cstr("c1")), msg(b"C", b"S" + cstr("s1")), msg(b"S"))
            c.until(b"Z")
            c.send(msg(b"Q", cstr("COMMIT")))
            c.until(b"Z")
            c.close()
        events = cap.replay()
        self.assertCommon(events)
        runs = [e for e in events if e["Action"] == "execute"]
        self.assertEqual([(e["AffectedRows"], e["IsCursorOp"]) for e in runs], [(3, False), (3, True), (4, True)])
        prep = [e for e in events if e["Action"] == "prepare"]
        self.assertEqual(len(prep), 1)
        self.assertTrue(all(e["QueryID"] == prep[0]["QueryID"] for e in runs))
        # The server counts a portal run in chunks as one call, with the rows of its last chunk.
        pg = [(c, r) for q, c, r in SERVER.statements() if "generate_series" in q]
        self.assertEqual(pg, [(1, runs[-1]["AffectedRows"])])
        self.assertEqual(sum(e["AffectedRows"] for e in runs), 10)


class Ssl(Workload):
    def test_ssl_connection_is_skipped(self):
        with Capture(SERVER.port) as cap:
            enc = SERVER.psql("-c", "SELECT 'encrypted'", env={"PGSSLMODE": "require"})
            plain = SERVER.psql("-c", "SELECT 'plain'")
        self.assertEqual(enc.returncode, 0, enc.stderr)
        self.assertEqual(plain.returncode, 0, plain.stderr)
        events = cap.replay()
        self.assertEqual([e["Text"] for e in events], ["SELECT 'plain'"])

    def test_capture_starting_inside_tls(self):
        session = subprocess.Popen(["psql", "-h", "127.0.0.1", "-p", str(SERVER.port), "-U", "postgres", "-X", "-q",
                                    "postgres"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   env=dict(os.environ, PGSSLMODE="require"), text=True)
        session.stdin.write("SELECT 1;\n")
        session.stdin.flush()
        time.sleep(1)
        with Capture(SERVER.port) as cap:
            session.stdin.write("SELECT 2;\nSELECT 3;\n")
            session.stdin.flush()
            time.sleep(0.5)
        session.communicate("\\q\n", timeout=30)
        self.assertEqual(cap.replay(), [])


def main():
    global REPLAY, SERVER
    ap = argparse.ArgumentParser()
    ap.add_argument("--replay", required=True)
    args, rest = ap.parse_known_args()
    REPLAY = os.path.abspath(args.replay)
    for tool in ("tcpdump", "psql", "pgbench", PGBIN + "/initdb"):
        if shutil.which(tool) is None:
            print(f"{tool} missing", file=sys.stderr)
            return 1
    SERVER = Server()
    try:
        prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
        return 0 if prog.result.wasSuccessful() else 1
    finally:
        SERVER.stop()


if __name__ == "__main__":
    sys.exit(main())
