#!/usr/bin/env python3
"""orvelin-monitor serve as operators deploy it, checked with curl in this
test's network namespace (run it through scripts/netns-run.sh):

- --web.config.file with TLS (a certificate made by openssl for localhost
  and 127.0.0.1) and basic auth (bcrypt hashes made by Python's crypt): no
  answer without the right password on any path (the wall, /metrics,
  /healthz, the push channel, pictures, a path that does not exist), the
  right one is let in over TLS with the given certificate, plain HTTP gets
  nothing, a bad file is refused with its reason;
- every listen form: IPv4, [::1], [::], localhost, 0.0.0.0 answer on the
  address families they name; a name that does not resolve, an IPv6 zone,
  a busy port are refused with a clear message and status 1.

usage: monitor_web_config_test.py MONITOR
"""
import crypt
import os
import signal
import subprocess
import sys
import tempfile
import time
from checks import check, failures

MONITOR = sys.argv[1]
work = tempfile.mkdtemp(prefix="orvelin-web-config-test-")


def settings():
    d = os.path.join(work, "config")
    os.mkdir(d)
    with open(os.path.join(d, "ndi-config.v1.json"), "w") as f:
        f.write('{"ndi": {"machinename": "WEBHOST", "adapters": {"allowed": ["127.0.0.1"]}}}')
    return d


ENV = dict(os.environ, NDI_CONFIG_DIR=settings())


class Serve:
    def __init__(self, args, name):
        self.log = os.path.join(work, name + ".log")
        self.p = subprocess.Popen([MONITOR, "serve"] + args, stdout=open(self.log, "w"), stderr=subprocess.STDOUT,
                                  env=ENV)

    def text(self):
        return open(self.log).read()

    def serving(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.p.poll() is None:
            if "serving " in self.text():
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
        return self.p.wait(timeout=10)


def curl(url, *args, timeout=5):
    """(HTTP status, body); status 0 when no HTTP answer came."""
    r = subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", str(timeout)] + list(args) + [url],
                       capture_output=True, text=True, errors="replace")
    body, _, code = r.stdout.rpartition("\n")
    return int(code or 0), body


def web_config():
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", os.path.join(work, "key.pem"),
                    "-out", os.path.join(work, "cert.pem")], check=True, capture_output=True)
    alice = crypt.crypt("s3cret", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
    check(alice.startswith("$2b$10$"), "Python's crypt made a bcrypt hash")
    path = os.path.join(work, "web.yml")
    with open(path, "w") as f:
        # Relative file names are the config file's folder's, as in exporter-toolkit.
        f.write("tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\nbasic_auth_users:\n  alice: '%s'\n" % alice)
    return path


def tls_and_auth():
    config = web_config()
    s = Serve(["--listen", "127.0.0.1:19171", "--web.config.file", config], "tls")
    if not check(s.serving(), "serve starts with the web config: " + s.text().strip()):
        return
    check("TLS, basic auth" in s.text(), "it says TLS and basic auth")
    base = "https://127.0.0.1:19171"
    ca = ["--cacert", os.path.join(work, "cert.pem")]
    for path in ["/", "/metrics", "/healthz", "/events", "/picture/1", "/source/1", "/wall.js", "/no/such/path"]:
        code, _ = curl(base + path, *ca)
        check(code == 401, "%s without a password: %d" % (path, code))
        code, _ = curl(base + path, *ca, "-u", "alice:wrong")
        check(code == 401, "%s with a wrong password: %d" % (path, code))
        code, _ = curl(base + path, *ca, "-u", "bob:s3cret")
        check(code == 401, "%s as an unknown user: %d" % (path, code))
    code, body = curl(base + "/metrics", *ca, "-u", "alice:s3cret")
    check(code == 200 and "orvelin_monitor_build_info{" in body, "/metrics with the password over TLS: %d" % code)
    code, body = curl(base + "/", *ca, "-u", "alice:s3cret")
    check(code == 200 and "wall.js" in body, "the wall with the password: %d" % code)
    code, body = curl(base + "/events", *ca, "-u", "alice:s3cret", timeout=1)
    check(body.startswith("retry:") and "\ndata: {\"sources\":" in body, "the push channel with the password")
    code, _ = curl("https://localhost:19171/healthz", *ca, "-u", "alice:s3cret")
    check(code == 200, "the certificate holds for the name localhost: %d" % code)
    code, _ = curl(base + "/healthz", "-u", "alice:s3cret")
    check(code == 0, "without the certificate curl does not trust it: %d" % code)
    code, _ = curl("http://127.0.0.1:19171/healthz", "-u", "alice:s3cret")
    check(code == 0, "plain HTTP gets no answer: %d" % code)
    check(s.stop() == 0, "SIGTERM ends it with status 0")
    # A bad file: refused with its reason, status 2.
    bad = os.path.join(work, "bad.yml")
    with open(bad, "w") as f:
        f.write("tls_server_config:\n  cert_file: cert.pem\n")
    r = subprocess.run([MONITOR, "serve", "--listen", "127.0.0.1:19172", "--web.config.file", bad], capture_output=True,
                       text=True, env=ENV, timeout=10)
    check(r.returncode == 2 and "bad.yml: tls_server_config: missing key_file" in r.stderr,
          "a file without key_file: status %d, %r" % (r.returncode, r.stderr.strip()))


def listen_forms():
    cases = [
        # listen, URLs that must answer, URLs that must not
        ("127.0.0.1:19181", ["http://127.0.0.1:19181/healthz"], ["http://[::1]:19181/healthz"]),
        ("[::1]:19182", ["http://[::1]:19182/healthz"], ["http://127.0.0.1:19182/healthz"]),
        ("[::]:19183", ["http://[::1]:19183/healthz"], []),
        ("localhost:19184", ["http://localhost:19184/healthz"], []),
        ("0.0.0.0:19185", ["http://127.0.0.1:19185/healthz"], []),
    ]
    for listen, good, bad in cases:
        s = Serve(["--listen", listen], "listen-" + listen.replace(":", "_").replace("[", "").replace("]", ""))
        if check(s.serving(), "serve --listen %s starts: %s" % (listen, s.text().strip().splitlines()[:1])):
            for url in good:
                code, body = curl(url)
                check(code == 200 and "orvelin_monitor_healthy 1" in body, "%s answers %s: %d" % (listen, url, code))
            for url in bad:
                code, _ = curl(url)
                check(code == 0, "%s does not answer %s: %d" % (listen, url, code))
        check(s.stop() == 0, "serve --listen %s stops with status 0" % listen)
    busy = Serve(["--listen", "127.0.0.1:19186"], "busy")
    busy.serving()
    refused = [
        ("no-such-host.invalid:19187", "cannot resolve 'no-such-host.invalid'"),
        ("[fe80::1%lo]:19187", "IPv6 zone"),
        ("[127.0.0.1]:19187", "is not an IPv6 address"),
        ("127.0.0.1:19186", "Address already in use"),
    ]
    for listen, says in refused:
        r = subprocess.run([MONITOR, "serve", "--listen", listen], capture_output=True, text=True, env=ENV, timeout=20)
        check(r.returncode == 1 and ("cannot listen on " + listen) in r.stderr and says in r.stderr,
              "--listen %s refused: status %d, %r" % (listen, r.returncode, r.stderr.strip()))
    busy.stop()


def main():
    tls_and_auth()
    listen_forms()
    print("work folder: " + work)
    if failures:
        print("%d FAILED" % len(failures))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
