#!/usr/bin/env python3
"""The sample path end to end: a psql and pgbench workload on a PostgreSQL 15 of the test's own is
captured and replayed by replay-samples, with the service API fake (HTTPS) taking the digest
uploads and the Go metrics-agent peer decoding the samples off the link.

Checks: every distinct digest reaches the fake exactly once with the id derived from its MD5, the
query log holds one row per digest, the slow, failing and warning statements arrive as samples (the
long one cut to 16,384 bytes and marked truncated), nothing holding "sampleexplain" is sampled;
every distinct query tag (database, user, client and comment tags, the denied uuid aside) reaches
the fake exactly once, under the id of its statement's digest.

    samples_e2e.py --replay build/tests/tools/replay-samples
Exits 77 when not root or a peer program is missing. Waits are failure guards only.
"""
import argparse
import base64
import csv
import hashlib
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "pgsql"))
import pgsql_e2e as pg  # noqa: E402

GUARD = 120


def md5_id(text):
    return int.from_bytes(hashlib.md5(text.encode()).digest()[:8], "big")


class Lines:
    """A child whose standard output lines are queued."""

    def __init__(self, argv, **kw):
        self.p = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True, **kw)
        self.q = queue.Queue()
        self.all = []
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.p.stdout:
            self.q.put(line.rstrip("\n"))
        self.q.put(None)

    def expect(self, prefix):
        while True:
            line = self.q.get(timeout=GUARD)
            if line is None:
                raise AssertionError("ended before " + prefix)
            self.all.append(line)
            if line.startswith(prefix):
                return line

    def rest(self):
        while True:
            try:
                line = self.q.get_nowait()
            except queue.Empty:
                return self.all
            if line is None:
                return self.all
            self.all.append(line)

    def stop(self):
        self.p.kill()
        self.p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--replay", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("capture needs root: skipped")
        return 77
    for tool in ("psql", "pgbench", "tcpdump", "openssl", "go"):
        if shutil.which(tool) is None:
            print(tool + " missing: skipped")
            return 77
    work = tempfile.mkdtemp(prefix="zr-samples-e2e-")
    os.chmod(work, 0o755)
    procs = []
    pg.SERVER = server = pg.Server()
    try:
        # The workload, captured.
        long_literal = "x" * 20000
        statements = [
            f"SELECT pg_sleep(1.5), length('{long_literal}')",
            "SELECT * FROM no_such_table_e2e",
            "DO $$ BEGIN RAISE WARNING 'careful'; END $$",
            "SELECT pg_sleep(1.1) /* sampleexplain */",
            "/* app=billing */ SELECT 1",
            "/* app=web route=checkout uuid=5 */ SELECT now()",
            "/* app=web route=checkout uuid=6 */ SELECT now()",
            "/* app=batch */ SELECT now()",
        ]
        with pg.Capture(server.port) as cap:
            for sql in statements:
                server.psql("-c", sql)
            r = server.pgbench("-n", "-M", "prepared", "-c", "2", "-t", "20")
            assert r.returncode == 0, r.stderr

        # The service fake and the metrics-agent peer.
        d = work
        key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        subprocess.run(["/bin/sh", "-c", f"""set -e; cd {d}
openssl req -x509 {key} -keyout ca.key -out ca.crt -days 3 -subj '/CN=zr e2e CA' \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
openssl req {key} -keyout srv.key -out srv.csr -subj '/CN=localhost'
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > srv.ext
openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 3 -out srv.crt -extfile srv.ext
"""], check=True, capture_output=True, timeout=GUARD)
        record = os.path.join(d, "record.jsonl")
        with open(os.path.join(d, "script.json"), "w") as f:
            f.write("{}")
        fake = Lines([sys.executable, os.path.join(SRC, "src/platform/http/testdata/fake_service.py"), "--record",
                      record, "--script", os.path.join(d, "script.json"), "--cert", os.path.join(d, "srv.crt"),
                      "--key", os.path.join(d, "srv.key")])
        procs.append(fake)
        fake_port = int(fake.q.get(timeout=GUARD))
        env = dict(os.environ, HOME=d, GOCACHE=os.path.join(d, "go-cache"), GOPATH=os.path.join(d, "go-path"),
                   GOFLAGS="-mod=mod", GOPROXY="off", GO111MODULE="on", GOTOOLCHAIN="local")
        peer_bin = os.path.join(d, "metrics-peer")
        subprocess.run(["go", "build", "-o", peer_bin, "."], cwd=os.path.join(SRC, "tests/tools/metrics-peer"),
                       env=env, check=True, timeout=600)
        run_dir = os.path.join(d, "run")
        os.makedirs(os.path.join(run_dir, "zr-pgsql-metrics_42"))
        # A server variable that leaves the slow-query threshold alone: which statements are slow
        # must not depend on when the link connects.
        peer = Lines([peer_bin, "--socket=" + os.path.join(run_dir, "zr-pgsql-metrics_42", "ipc"),
                      "--vars=1:work_mem:4MB"])
        procs.append(peer)
        peer.expect("listening")

        log = os.path.join(d, "queries.csv")
        out = subprocess.run([args.replay, f"--binding=127.0.0.1:{server.port}",
                              f"--api-uri=https://127.0.0.1:{fake_port}", "--run-dir=" + run_dir,
                              "--query-log=" + log, cap.file],
                             capture_output=True, text=True, timeout=600,
                             env=dict(os.environ, SSL_CERT_FILE=os.path.join(d, "ca.crt")))
        assert out.returncode == 0, out.stderr
        counts = dict(kv.split("=") for kv in out.stdout.split())
        assert int(counts["events"]) > 40, out.stdout

        # Every digest uploaded once, its id from its MD5.
        uploads, tag_records = [], []
        with open(record) as f:
            for line in f:
                rec = json.loads(line)
                if rec["method"] == "PUT" and rec["path"] == "/v2/queries":
                    for q in json.loads(base64.b64decode(rec["body"])):
                        # Digest uploads carry a digest; tag uploads carry tags and no digest.
                        (tag_records if q["tags"] is not None else uploads).append(q)
        ids = [u["id"] for u in uploads]
        assert len(ids) == len(set(ids)), ids
        assert len(ids) == int(counts["queued"]), (len(ids), counts)
        for u in uploads:
            assert int(u["id"]) == md5_id(u["digest"]), u
        digests = {u["digest"] for u in uploads}
        assert any("pg_sleep" in dg for dg in digests), digests
        assert any("no_such_table_" in dg for dg in digests), digests
        assert any("pgbench_accounts" in dg for dg in digests), digests

        # One query-log row per digest, four fields each.
        with open(log, newline="") as f:
            rows = list(csv.reader(f))
        assert all(len(r) == 4 for r in rows), rows
        assert sorted(r[1] for r in rows) == sorted(ids), (rows, ids)

        # The samples the peer decoded.
        samples = [json.loads(line[len("sample "):]) for line in peer.rest() if line.startswith("sample ")]
        texts = [base64.b64decode(s["Text"] or "").decode(errors="replace") for s in samples]
        assert int(counts["sent"]) == len(samples), (counts, len(samples))
        slow = [s for s, t in zip(samples, texts) if "pg_sleep(1.5)" in t]
        assert len(slow) == 1 and slow[0]["Truncated"] and len(base64.b64decode(slow[0]["Text"])) == 16384, slow
        assert slow[0]["Latency"] >= 1.5, slow
        failed = [s for s, t in zip(samples, texts) if "no_such_table_e2e" in t]
        assert len(failed) == 1 and failed[0]["SampleError"] == "42P01", failed
        warned = [s for s, t in zip(samples, texts) if "RAISE WARNING" in t]
        assert len(warned) == 1 and warned[0]["SampleWarnings"] >= 1, warned
        assert not any("sampleexplain" in t for t in texts), texts
        assert all(s["Host"] == 42 for s in samples), samples

        # The query tags: each (id, name, value) once, under the ids of uploaded digests; the
        # dimensions on every statement, the comment tags on theirs, no uuid.
        triples = [(int(q["id"]), name, v) for q in tag_records for name, values in q["tags"].items() for v in values]
        assert tag_records and all(q["digest"] == "" for q in tag_records), tag_records
        assert len(triples) == len(set(triples)), sorted(triples)
        tags_of = {}
        for i, name, v in triples:
            tags_of.setdefault(i, set()).add((name, v))
        assert set(tags_of) <= {int(i) for i in ids}, (sorted(tags_of), ids)
        for i, got in tags_of.items():
            assert {("db", "postgres"), ("user", "postgres"), ("origin", "127_0_0_1")} <= got, (i, got)
        assert not any(name == "uuid" for _, name, _ in triples), triples
        by_digest = {u["digest"]: int(u["id"]) for u in uploads}
        select_one = by_digest["select ?"]
        now = [i for dg, i in by_digest.items() if "now()" in dg]
        assert len(now) == 1, by_digest
        assert ("app", "billing") in tags_of[select_one], tags_of[select_one]
        assert {("app", "web"), ("route", "checkout"), ("app", "batch")} <= tags_of[now[0]], tags_of[now[0]]
    finally:
        for p in procs:
            p.stop()
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
