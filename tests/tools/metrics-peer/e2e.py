#!/usr/bin/env python3
"""The link against the Go peer: metrics-link (our side) and metrics-peer (Go's encoding/gob).

Usage: e2e.py <metrics-link binary> <scratch dir>. Exits 77 when Go is not installed.
Waits are failure guards only: every step waits for a line it needs, never for time to pass.
"""
import base64
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading

GUARD = 60  # seconds before a missing line fails the test


class Proc:
    """A child whose stdout (and optionally stderr) lines are queued."""

    def __init__(self, args, stdin=None, user=None):
        pre = []
        if user:
            pre = ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups"]
        self.p = subprocess.Popen(pre + args, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.out = queue.Queue()
        self.err = queue.Queue()
        for stream, q in ((self.p.stdout, self.out), (self.p.stderr, self.err)):
            threading.Thread(target=self._pump, args=(stream, q), daemon=True).start()

    @staticmethod
    def _pump(stream, q):
        for line in stream:
            q.put(line.rstrip("\n"))
        q.put(None)

    def expect(self, pred, what, q=None):
        q = q or self.out
        seen = []
        while True:
            try:
                line = q.get(timeout=GUARD)
            except queue.Empty:
                raise AssertionError("no %s within the guard; saw %r" % (what, seen))
            if line is None:
                raise AssertionError("stream ended before %s; saw %r" % (what, seen))
            seen.append(line)
            if pred(line):
                return line, seen

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait()


def sample(i):
    return {"Query": 0x1122334455667788 + i, "Database": "db%d" % i, "User": "u", "Origin": "10.0.0.1:5000",
            "ApplicationName": "psql", "Host": 42, "Ts": 1700000000 + i, "Latency": 0.0125 * i,
            "Text": base64.b64encode(("SELECT %d" % i).encode()).decode(), "Truncated": i % 2 == 1,
            "SampleError": "", "SampleWarnings": i, "Plan": None, "FailedRules": None, "ExplainError": None,
            "ConnectionId": "c%d" % i, "Internal": None, "TextEmptyReason": ""}


def check_sample(line, want):
    got = json.loads(line[len("sample "):])
    for k, v in want.items():
        if got[k] != v:
            raise AssertionError("field %s: got %r want %r" % (k, got[k], v))


def closed_above(path, uid):
    """True when no user but root, us and uid may write path or any directory above it."""
    path = os.path.realpath(path)
    while True:
        st = os.stat(path)
        if st.st_uid not in (0, os.geteuid(), uid) or st.st_mode & 0o022:
            return False
        if path == "/":
            return True
        path = os.path.dirname(path)


def main():
    tool, work = sys.argv[1], sys.argv[2]
    if shutil.which("go") is None:
        print("go not installed: skipped")
        return 77
    os.makedirs(work, exist_ok=True)
    env = dict(os.environ, GOCACHE=os.path.join(work, "go-cache"), GOPATH=os.path.join(work, "go-path"),
               GOFLAGS="-mod=mod", GOPROXY="off", GO111MODULE="on", GOTOOLCHAIN="local")
    peer_bin = os.path.join(work, "metrics-peer")
    subprocess.run(["go", "build", "-o", peer_bin, "."], cwd=os.path.dirname(os.path.abspath(__file__)), env=env,
                   check=True)
    tmp = tempfile.mkdtemp(prefix="metrics-link.")
    os.chmod(tmp, 0o755)
    try:
        sock = os.path.join(tmp, "ipc")

        # Type 1 records arrive in order, Type 0 does not; samples come back equal field by field;
        # a restarted peer gets the definitions again.
        peer = Proc([peer_bin, "--socket=" + sock])
        peer.expect(lambda l: l.startswith("listening"), "listening")
        link = Proc([tool, "--socket=" + sock], stdin=subprocess.PIPE)
        names = []
        for _ in range(3):
            line, _ = link.expect(lambda l: True, "a server variable")
            rec = json.loads(line)
            assert rec["Type"] == 1, rec
            names.append(rec["Name"])
        assert names == ["log_min_duration_statement", "work_mem", "shared_buffers"], names
        for i in range(1, 4):
            link.p.stdin.write(json.dumps(sample(i)) + "\n")
            link.p.stdin.flush()
            line, _ = peer.expect(lambda l: l.startswith("sample "), "sample %d" % i)
            check_sample(line, sample(i))
        peer.stop()
        peer = Proc([peer_bin, "--socket=" + sock])
        peer.expect(lambda l: l.startswith("accepted"), "the redial")
        link.p.stdin.write(json.dumps(sample(4)) + "\n")
        link.p.stdin.flush()
        line, _ = peer.expect(lambda l: l.startswith("sample "), "a sample after the restart")
        check_sample(line, sample(4))
        link.p.stdin.close()
        assert link.p.wait(timeout=GUARD) == 0
        peer.stop()

        # Raw garbage after the records: the records are delivered, one decode warning, a redial.
        peer = Proc([peer_bin, "--socket=" + sock, "--mode=raw", "--raw=05ff82ffffff"])
        peer.expect(lambda l: l.startswith("listening"), "listening")
        link = Proc([tool, "--socket=" + sock], stdin=subprocess.PIPE)
        for _ in range(3):
            link.expect(lambda l: True, "a server variable")
        link.expect(lambda l: "error reading server vars:" in l, "the decode warning", q=link.err)
        peer.expect(lambda l: l == "accepted 2", "the redial")
        link.p.stdin.close()
        assert link.p.wait(timeout=GUARD) == 0
        peer.stop()

        # A peer that accepts and closes is dialled at most 5 times a second: ten redials span at
        # least two seconds of the peer's own clock. A slow machine only spreads them further.
        peer = Proc([peer_bin, "--socket=" + sock, "--mode=close"])
        peer.expect(lambda l: l.startswith("listening"), "listening")
        link = Proc([tool, "--socket=" + sock], stdin=subprocess.PIPE)
        stamps = []
        while len(stamps) < 11:
            line, _ = peer.expect(lambda l: l.startswith("accepted "), "dial %d" % (len(stamps) + 1))
            stamps.append(int(line.split(" at ")[1]))
        span = stamps[-1] - stamps[0]
        assert span >= 2000, "10 redials within %d ms: %r" % (span, stamps)
        assert link.out.empty(), "records from a peer that sent none"
        link.stop()
        peer.stop()

        # A peer of another uid: refused in a root-owned directory and in its own directory below
        # one open to all (/tmp: anyone may have made it), accepted in its own directory below
        # directories closed to other users (the build tree, when it lies in such).
        if os.geteuid() == 0 and shutil.which("setpriv"):
            import pwd
            nobody = pwd.getpwnam("nobody")
            shared = os.path.join(tmp, "shared")
            own_in_tmp = os.path.join(tmp, "own")
            closed = tempfile.mkdtemp(prefix="closed.", dir=work)
            os.chmod(closed, 0o755)
            own = os.path.join(closed, "own")
            os.mkdir(shared, 0o777)
            os.chmod(shared, 0o777)
            for d in (own_in_tmp, own):
                os.mkdir(d, 0o755)
                os.chown(d, nobody.pw_uid, nobody.pw_gid)
            # The build tree may be closed to other users: the peer runs from the scratch directory.
            nobody_peer = os.path.join(tmp, "metrics-peer")
            shutil.copy(peer_bin, nobody_peer)
            os.chmod(nobody_peer, 0o755)
            cases = [(shared, False), (own_in_tmp, False)]
            if closed_above(closed, nobody.pw_uid):
                cases.append((own, True))
            else:
                print("the scratch directory lies below one other users may write: the trusted case is skipped")
            for d, trusted in cases:
                s = os.path.join(d, "ipc")
                peer = Proc([nobody_peer, "--socket=" + s], user=nobody)
                peer.expect(lambda l: l.startswith("listening"), "listening")
                link = Proc([tool, "--socket=" + s], stdin=subprocess.PIPE)
                if not trusted:
                    # A trusted peer keeps its first connection; refused ones are dialled again.
                    peer.expect(lambda l: l == "accepted 3", "the repeated dials")
                    assert link.out.empty(), "records from an untrusted peer"
                    link.stop()  # it never connected, so its input has nowhere to go
                else:
                    link.expect(lambda l: "log_min_duration_statement" in l, "a server variable")
                    link.p.stdin.close()
                    assert link.p.wait(timeout=GUARD) == 0
                peer.stop()
            shutil.rmtree(closed, ignore_errors=True)
        else:
            print("not root or no setpriv: the peer-uid cases are skipped")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
