#!/usr/bin/env python3
"""End to end: api-call makes every service call against the HTTPS fake, direct and through real
proxies (tinyproxy with and without credentials, stunnel in front of it as an https proxy,
microsocks with and without credentials, a CONNECT proxy for a name never resolved here), and
under proxy-uri "auto" from the environment. The Go reader decodes every body strictly; no output
holds the API token or a proxy password.

  api_e2e.py API_CALL SOURCE_DIR [unittest args]
"""
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

API_CALL = SRC = None
GUARD = 120  # seconds: a failure guard only
TOKEN = "tok-e2e-Secret-9f3"
PW = "pr0xy-Secret-pw"
NAME = "api.zr-test.invalid"  # never resolved: only a proxy reaches it
PROXY_VARS = ["SOCKS_SERVER", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
              "NO_PROXY", "no_proxy"]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_port(port, proc):
    end = time.time() + GUARD
    while time.time() < end:
        if proc.poll() is not None:
            raise RuntimeError("peer exited: %s" % proc.args)
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("peer never listened on %d" % port)


class ConnectProxy(threading.Thread):
    """A CONNECT proxy that tunnels any host to 127.0.0.1:target; records the hosts asked for."""

    def __init__(self, target):
        super().__init__(daemon=True)
        self.target = target
        self.hosts = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.start()

    def run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = c.recv(4096)
            if not chunk:
                c.close()
                return
            data += chunk
        line = data.split(b"\r\n")[0].decode()
        self.hosts.append(line.split()[1])
        up = socket.create_connection(("127.0.0.1", self.target))
        c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

        def pipe(a, b):
            try:
                while True:
                    d = a.recv(65536)
                    if not d:
                        break
                    b.sendall(d)
            except OSError:
                pass
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pipe, args=(up, c), daemon=True).start()
        pipe(c, up)
        c.close()
        up.close()


class ApiE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zr-api-e2e-")
        cls.procs = []
        d = cls.dir
        key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        script = f"""set -e; cd {d}
openssl req -x509 {key} -keyout ca.key -out ca.crt -days 3 -subj '/CN=zr e2e CA' \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
openssl req {key} -keyout srv.key -out srv.csr -subj '/CN=localhost'
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:{NAME}\\nbasicConstraints=CA:FALSE\\n' > srv.ext
openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 3 -out srv.crt -extfile srv.ext
"""
        subprocess.run(["/bin/sh", "-c", script], check=True, capture_output=True, timeout=GUARD)
        cls.record = os.path.join(d, "record.jsonl")
        cls.script = os.path.join(d, "script.json")
        with open(cls.script, "w") as f:
            f.write("{}")
        fake = subprocess.Popen([sys.executable, os.path.join(SRC, "src/platform/http/testdata/fake_service.py"),
                                 "--record", cls.record, "--script", cls.script, "--cert", os.path.join(d, "srv.crt"),
                                 "--key", os.path.join(d, "srv.key")], stdout=subprocess.PIPE, text=True)
        cls.procs.append(fake)
        cls.fake_port = int(fake.stdout.readline())

        def tinyproxy(port, auth):
            conf = os.path.join(d, "tinyproxy-%d.conf" % port)
            with open(conf, "w") as f:
                f.write("User nobody\nGroup nogroup\nPort %d\nListen 127.0.0.1\nTimeout 120\nAllow 127.0.0.1\n"
                        "MaxClients 50\nLogLevel Critical\n" % port)
                if auth:
                    f.write("BasicAuth proxyuser %s\n" % PW)
            p = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            cls.procs.append(p)
            wait_port(port, p)

        cls.tp = free_port()
        tinyproxy(cls.tp, False)
        cls.tp_auth = free_port()
        tinyproxy(cls.tp_auth, True)
        cls.stunnel = free_port()
        conf = os.path.join(d, "stunnel.conf")
        with open(conf, "w") as f:
            f.write("foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:%d\nconnect = 127.0.0.1:%d\ncert = %s\nkey = %s\n"
                    % (cls.stunnel, cls.tp_auth, os.path.join(d, "srv.crt"), os.path.join(d, "srv.key")))
        p = subprocess.Popen(["stunnel", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.procs.append(p)
        wait_port(cls.stunnel, p)
        cls.socks = free_port()
        p = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(cls.socks)], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        cls.procs.append(p)
        wait_port(cls.socks, p)
        cls.socks_auth = free_port()
        p = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(cls.socks_auth), "-u", "sockuser", "-P", PW],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.procs.append(p)
        wait_port(cls.socks_auth, p)
        cls.connect = ConnectProxy(cls.fake_port)

        # The Go reader of request bodies, built once when Go is here.
        cls.go_reader = None
        if shutil.which("go"):
            env = dict(os.environ, GOCACHE=os.path.join(d, "go-cache"), GOPATH=os.path.join(d, "go-path"),
                       GOFLAGS="-mod=mod", GOPROXY="off", GOTOOLCHAIN="local")
            out = os.path.join(d, "api-json")
            subprocess.run(["go", "build", "-o", out, "."], cwd=os.path.join(SRC, "tests/tools/api-json"), env=env,
                           check=True, timeout=600)
            cls.go_reader = out

    @classmethod
    def tearDownClass(cls):
        for p in cls.procs:
            p.kill()
            p.wait()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def records(self):
        try:
            with open(self.record) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def call(self, *args, env=None, stdin="", uri=None):
        e = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
        e["SSL_CERT_FILE"] = os.path.join(self.dir, "ca.crt")
        e.update(env or {})
        argv = [API_CALL, "--api-uri=%s" % (uri or "https://127.0.0.1:%d" % self.fake_port), "--api-token=" + TOKEN,
                "--host-id=42"] + list(args)
        before = len(self.records())
        r = subprocess.run(argv, env=e, input=stdin, capture_output=True, text=True, timeout=GUARD)
        for text in (r.stdout, r.stderr):
            self.assertNotIn(TOKEN, text)
            self.assertNotIn(PW, text)
        return r, self.records()[before:]

    def ok(self, r, recs, n=1):
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], 'status=200 "200 OK"')
        self.assertRegex(lines[1], r"^requests=1 bytes=[1-9][0-9]*$")
        self.assertEqual(len(recs), n)

    def test_every_call_direct_and_read_by_go(self):
        profile = os.path.join(self.dir, "cpu.pprof")
        with open(profile, "wb") as f:
            f.write(bytes(range(256)))
        ops = [
            (["checkin"], "POST", "/v2/hosts/42/agents/zr-pgsql-query/checkin", ""),
            (["features"], "POST", "/v2/hosts/42/agents/zr-pgsql-query/features", ""),
            (["startup-event"], "POST", "/v2/events", ""),
            (["shutdown-event"], "POST", "/v2/events", ""),
            (["get-config"], "GET", "/v2/hosts/42/agents/zr-pgsql-query/config", ""),
            (["report-config"], "PUT", "/v2/hosts/42/agents/zr-pgsql-query/config/current?version=1", ""),
            (["queries"], "PUT", "/v2/queries", "18446744073709551615\tSELECT <>&\n1\tSELECT 2\n"),
            (["profile", "cpu", profile], "POST", "/v2/hosts/42/agents/zr-pgsql-query/profiles/cpu", ""),
        ]
        for args, method, path, stdin in ops:
            with self.subTest(op=args[0]):
                r, recs = self.call(*args, stdin=stdin)
                self.ok(r, recs)
                rec = recs[0]
                self.assertEqual((rec["method"], rec["path"]), (method, path))
                headers = {k.lower(): v for k, v in rec["headers"]}
                self.assertEqual(headers["authorization"], "Bearer " + TOKEN)
                self.assertEqual(headers["content-encoding"], "gzip")
                body = base64.b64decode(rec["body"])
                if args[0] == "report-config":
                    self.assertNotIn(TOKEN.encode(), body)
                if args[0] == "get-config":
                    self.assertEqual(body, b"{}")
                if self.go_reader:
                    f = os.path.join(self.dir, "body.json")
                    with open(f, "wb") as out:
                        out.write(body)
                    g = subprocess.run([self.go_reader, "check", method, path, f], capture_output=True,
                                       text=True, timeout=GUARD)
                    self.assertEqual(g.returncode, 0, g.stdout + g.stderr + body.decode("utf-8", "replace"))

    def test_through_proxies(self):
        cases = [
            ("tinyproxy", "http://127.0.0.1:%d" % self.tp),
            ("tinyproxy with credentials", "http://proxyuser:%s@127.0.0.1:%d" % (PW, self.tp_auth)),
            ("stunnel https proxy", "https://proxyuser:%s@127.0.0.1:%d" % (PW, self.stunnel)),
            ("microsocks", "socks5://127.0.0.1:%d" % self.socks),
            ("microsocks with credentials", "socks5://sockuser:%s@127.0.0.1:%d" % (PW, self.socks_auth)),
        ]
        for name, uri in cases:
            with self.subTest(proxy=name):
                r, recs = self.call("--proxy-uri=" + uri, "checkin")
                self.ok(r, recs)

    def test_proxy_failures(self):
        cases = [
            ("tinyproxy, wrong password", "http://proxyuser:wrong-%s@127.0.0.1:%d" % (PW, self.tp_auth),
             "Unauthorized"),  # tinyproxy's answer to wrong credentials
            ("microsocks, wrong password", "socks5://sockuser:wrong-%s@127.0.0.1:%d" % (PW, self.socks_auth),
             "rejected username/password"),
            ("microsocks, none offered", "socks5://127.0.0.1:%d" % self.socks_auth, "requires authentication"),
        ]
        for name, uri, text in cases:
            with self.subTest(proxy=name):
                r, recs = self.call("--proxy-uri=" + uri, "checkin")
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertTrue(r.stdout.startswith("error="), r.stdout)
                self.assertIn(text, r.stdout)
                self.assertIn("requests=1 bytes=", r.stdout)
                self.assertEqual(recs, [])

    def test_bad_proxy(self):
        for uri, text in [("ftp://127.0.0.1:21", "unknown scheme ftp"),
                          ("http://u:%s@h:port" % PW, 'u:xxxxx@h:port'),
                          ("socks5://h:0", "proxy: invalid port in h:0")]:
            with self.subTest(uri=uri):
                r, recs = self.call("--proxy-uri=" + uri, "checkin")
                self.assertEqual(r.returncode, 4, r.stdout + r.stderr)
                self.assertIn("bad proxy:", r.stdout)
                self.assertIn(text, r.stdout)
                self.assertEqual(recs, [])

    def test_auto_from_the_environment(self):
        dead = "127.0.0.1:%d" % free_port()
        cases = [
            ("SOCKS_SERVER", {"SOCKS_SERVER": "127.0.0.1:%d" % self.socks}, None),
            ("HTTPS_PROXY for a name", {"HTTPS_PROXY": "http://127.0.0.1:%d" % self.connect.port},
             "https://%s:%d" % (NAME, self.fake_port)),
            ("loopback goes direct", {"HTTPS_PROXY": "http://" + dead}, None),
        ]
        for name, env, uri in cases:
            with self.subTest(case=name):
                r, recs = self.call("--proxy-uri=auto", "checkin", env=env, uri=uri)
                self.ok(r, recs)
        self.assertIn("%s:%d" % (NAME, self.fake_port), self.connect.hosts)
        # Outside auto the variables are never read.
        r, recs = self.call("checkin", env={"HTTPS_PROXY": "http://" + dead, "SOCKS_SERVER": dead})
        self.ok(r, recs)

    def test_dry_run_sends_no_post(self):
        r, recs = self.call("--dry-run", "checkin")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout.splitlines(), ['status=200 "200 OK"', "requests=0 bytes=0"])
        self.assertEqual(recs, [])

    def test_status_error(self):
        with open(self.script, "w") as f:
            json.dump({"rules": [{"path": "", "status": 503, "reason": "Service Unavailable"}]}, f)
        try:
            r, recs = self.call("checkin")
        finally:
            with open(self.script, "w") as f:
                f.write("{}")
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stdout.splitlines()[0],
                         r'^error="HTTP Status Code: 503 Service Unavailable \[sending [0-9]+ bytes\]"$')


if __name__ == "__main__":
    API_CALL, SRC = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
