#!/usr/bin/env python3
"""Captures real statements from psql and pgbench.

Starts a PostgreSQL server of its own (initdb into a temporary directory, 127.0.0.1, a free port,
log_statement=all), runs pgbench (initialisation, the built-in scripts, simple and extended
protocols) and psql (meta-commands and a script of statements with IN lists, VALUES lists and
comments) against it, and harvests the statements from the server log.

    capture_corpus.py capture OUT.jsonl --tool build/tests/tools/digest
        writes one JSON object per statement: {"source": "pgbench" | "psql", "text", and the
        digest, verb, truncated flag and tags the tool gives}
    capture_corpus.py check --tool build/tests/tools/digest --corpus testdata/digest/corpus.jsonl
        captures afresh and checks that pgbench's statements give pgbench's digests and that every
        digest is one the corpus knows
"""
import argparse
import json
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile

PGBIN = "/usr/lib/postgresql/15/bin"

PSQL_META = [r"\d", r"\dt", r"\dt+", r"\di", r"\dv", r"\ds", r"\dn", r"\df", r"\du", r"\dx", r"\l",
             r"\d pgbench_accounts", r"\d+ pgbench_branches", r"\dp", r"\dT", r"\dC", r"\dd", r"\db",
             r"\dconfig work_mem", r"\sf pg_catalog.now"]

PSQL_SCRIPT = """
CREATE TABLE orders (id bigint PRIMARY KEY, customer_id int, status text, total numeric, note text,
                     created_at timestamptz DEFAULT now(), tags text[]);
INSERT INTO orders (id, customer_id, status, total, note, tags) VALUES
  (1, 10, 'new', 12.50, 'first', ARRAY['a','b']),
  (2, 11, 'paid', 99.99, E'it\\'s paid', ARRAY['c']),
  (3, 12, 'new', 0.5, $$dollar 'quoted'$$, '{}');
INSERT INTO orders VALUES (4, 13, 'void', -1, NULL, NULL) ON CONFLICT (id) DO NOTHING;
/* app=billing user=jane.doe */ SELECT * FROM orders WHERE id = 1;
SELECT id, status FROM orders WHERE customer_id IN (10, 11, 12, 13) ORDER BY id LIMIT 10;
SELECT count(*) FROM orders WHERE status IN ('new', 'paid') AND total > 10.5;
SELECT * FROM orders /* route=replica */ WHERE tags && ARRAY['a', 'x'] AND note LIKE 'f%';
UPDATE orders SET status = 'shipped', total = total * 1.1 WHERE id IN (SELECT id FROM orders WHERE status = 'paid');
SELECT o.id, CASE WHEN o.total > 50 THEN 'big' WHEN o.total > 10 THEN 'medium' ELSE 'small' END AS size
  FROM orders o JOIN pgbench_branches b ON b.bid = o.customer_id - 9 WHERE o.created_at > now() - interval '1 day';
WITH recent AS (SELECT * FROM orders WHERE created_at > '2020-01-01') SELECT status, sum(total) FROM recent GROUP BY status;
DELETE FROM orders WHERE id = 4 RETURNING id;
SELECT $tag$literal with ; and 'quotes'$tag$ AS x, NULL::text IS NULL, B'101', X'FF';
/* uuid=0f8fad5b-d9cb-469f-a165-70867728950e trace=abc123 */ SELECT 1;
SELECT 1; SELECT 2;
BEGIN;
SAVEPOINT s1;
SELECT pg_sleep(0);
ROLLBACK TO SAVEPOINT s1;
COMMIT;
PREPARE q1 (int) AS SELECT * FROM orders WHERE id = $1;
EXECUTE q1(2);
DEALLOCATE q1;
SELECT "id", "Status"  FROM (SELECT id, status AS "Status" FROM orders) AS "Sub" WHERE "id" <> 7;
SELECT * FROM orders WHERE (id, customer_id) IN ((1, 10), (2, 11), (3, 12));
EXPLAIN SELECT * FROM orders WHERE id = 3;
VACUUM orders;
ANALYZE orders;
DROP TABLE orders;
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def as_postgres(cmd, **kw):
    if os.geteuid() == 0:
        cmd = ["runuser", "-u", "postgres", "--"] + cmd
    return subprocess.run(cmd, check=True, **kw)


def harvest(log):
    """Statements of the log's "statement:" and "execute <name>:" entries."""
    entry = re.compile(r"^<\d+> (\w+):  (.*)$")
    out, cur = [], None
    for line in log.splitlines():
        m = entry.match(line)
        if m:
            if cur is not None:
                out.append(cur)
            cur = None
            kind, body = m.groups()
            if kind != "LOG":
                continue
            s = re.match(r"^(?:statement|execute [^:]*): (.*)$", body, re.S)
            if s:
                cur = s.group(1)
        elif cur is not None:
            cur += "\n" + line
    if cur is not None:
        out.append(cur)
    return out


def capture(transactions):
    """Runs the peers against a server of its own; returns [{"source", "text"}] in log order."""
    tmp = tempfile.mkdtemp(prefix="zr-digest-corpus-")
    try:
        if os.geteuid() == 0:
            pw = pwd.getpwnam("postgres")
            os.chown(tmp, pw.pw_uid, pw.pw_gid)
        data, logf = os.path.join(tmp, "data"), os.path.join(tmp, "server.log")
        port = str(free_port())
        as_postgres([f"{PGBIN}/initdb", "-D", data, "-U", "postgres", "--auth=trust", "-E", "UTF8", "--locale=C",
                     "--no-sync"], stdout=subprocess.DEVNULL)
        opts = (f"-p {port} -k {tmp} -c listen_addresses=127.0.0.1 -c log_statement=all "
                "-c log_line_prefix='<%p> ' -c logging_collector=off -c log_destination=stderr -c fsync=off "
                "-c synchronous_commit=off")
        as_postgres([f"{PGBIN}/pg_ctl", "-D", data, "-o", opts, "-l", logf, "-w", "start"], stdout=subprocess.DEVNULL)
        try:
            env = dict(os.environ, PGHOST="127.0.0.1", PGPORT=port, PGUSER="postgres", PGDATABASE="postgres")

            # The log is split by source through markers the harvest recognises.
            def mark(name):
                subprocess.run([f"{PGBIN}/psql", "-X", "-qAtc", f"SELECT 'zr-corpus-{name}'"], env=env, check=True,
                               stdout=subprocess.DEVNULL)

            mark("pgbench")
            run = dict(env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run([f"{PGBIN}/pgbench", "-i", "-s", "1", "-q"], **run)
            n = str(transactions)
            subprocess.run([f"{PGBIN}/pgbench", "-t", n, "-c", "2"], **run)
            subprocess.run([f"{PGBIN}/pgbench", "-t", n, "-S", "-M", "extended"], **run)
            subprocess.run([f"{PGBIN}/pgbench", "-t", n, "-N", "-M", "prepared"], **run)
            mark("psql")
            script = "\n".join(PSQL_META) + "\n" + PSQL_SCRIPT
            r = subprocess.run([f"{PGBIN}/psql", "-X", "-v", "ON_ERROR_STOP=1"], input=script.encode(), env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if r.returncode != 0:
                sys.exit("psql script failed: " + r.stderr.decode(errors="replace"))
        finally:
            as_postgres([f"{PGBIN}/pg_ctl", "-D", data, "-m", "fast", "-w", "stop"], stdout=subprocess.DEVNULL)
        with open(logf, encoding="utf-8", errors="replace") as f:
            statements = harvest(f.read())
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    source, rows = None, []
    for s in statements:
        m = re.fullmatch(r"SELECT 'zr-corpus-(\w+)'", s)
        if m:
            source = m.group(1)
        elif source:
            rows.append({"source": source, "text": s})
    return rows


def digest_all(tool, texts):
    """Digests of texts by the test tool (one JSON object each)."""
    data = b"".join(t.encode() + b"\0" for t in texts)
    out = subprocess.run([tool, "-0"], input=data, check=True, stdout=subprocess.PIPE).stdout.decode()
    return [json.loads(line) for line in out.splitlines()]


# What pgbench's built-in scripts digest to; the literals vary from run to run, the digests do not.
PGBENCH_DIGESTS = {
    "begin",
    "end",
    "update pgbench_accounts set abalance=abalance + ? where aid=?",
    "select abalance from pgbench_accounts where aid=?",
    "update pgbench_tellers set tbalance=tbalance + ? where tid=?",
    "update pgbench_branches set bbalance=bbalance + ? where bid=?",
    "insert into pgbench_history (tid, bid, aid, delta, mtime) values (?)",
    "update pgbench_accounts set abalance=abalance + $? where aid=$?",
    "select abalance from pgbench_accounts where aid=$?",
    "insert into pgbench_history (tid, bid, aid, delta, mtime) values (?)",
}
PGBENCH_TRANSACTION = re.compile(r"(?is)^\s*(begin|end|update pgbench_|select abalance|insert into pgbench_history)")


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("capture", help="write the corpus, with the tool's digests as expected values")
    c.add_argument("out")
    c.add_argument("--tool", required=True)
    c.add_argument("--transactions", type=int, default=25)
    c.add_argument("--per-digest", type=int, default=4, help="statements kept per pgbench digest")
    k = sub.add_parser("check", help="capture afresh and check the digests against the corpus")
    k.add_argument("--tool", required=True)
    k.add_argument("--corpus", required=True)
    args = ap.parse_args()

    if args.cmd == "capture":
        rows, seen, per = [], set(), {}
        captured = capture(args.transactions)
        for r, d in zip(captured, digest_all(args.tool, [r["text"] for r in captured])):
            if r["text"] in seen:
                continue
            key = (r["source"], d["digest"])
            if r["source"] == "pgbench" and per.get(key, 0) >= args.per_digest:
                continue
            seen.add(r["text"])
            per[key] = per.get(key, 0) + 1
            rows.append(dict(r, digest=d["digest"], verb=d["verb"], truncated=d["truncated"], tags=d["tags"]))
        with open(args.out, "w", encoding="utf-8") as f:
            for r in rows:
                f.write(json.dumps(r, ensure_ascii=False) + "\n")
        print(f"{len(rows)} statements", file=sys.stderr)
        return

    known = set()
    with open(args.corpus, encoding="utf-8") as f:
        for line in f:
            known.add(json.loads(line)["digest"])
    captured = capture(5)
    failures = []
    for r, d in zip(captured, digest_all(args.tool, [r["text"] for r in captured])):
        if r["source"] == "pgbench" and PGBENCH_TRANSACTION.match(r["text"]) and d["digest"] not in PGBENCH_DIGESTS:
            failures.append(f"pgbench statement {r['text']!r} gave {d['digest']!r}")
        if d["digest"] not in known:
            failures.append(f"{r['source']} statement {r['text']!r} gave the unknown digest {d['digest']!r}")
    for f in failures:
        print(f)
    if failures:
        sys.exit(1)
    print(f"{len(captured)} statements checked")


if __name__ == "__main__":
    main()
