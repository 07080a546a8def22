#!/usr/bin/env python3
"""orvelin-monitor doctor in this test's network namespace (run it through
scripts/netns-run.sh), with faults made on purpose. Each case runs doctor with
--json and checks its exit status and the finding that names the fault:

  no source at all; a source it can receive; the source's port filtered by an
  nftables rule; multicast DNS dropped by an nftables rule; a name announced
  for a port where nothing listens, where something else answers, or where a
  listener says nothing; settings that allow an adapter this machine lacks;
  a broken settings file; a unicast DNS server that does not answer (and
  one that does); BIND's named on loopback: its zone browsed and a TSIG key
  accepted, a zone it does not serve, a key it does not know, a secret it
  does not share, a key file that is missing; and a source in a second namespace, across a veth
  pair, whose advertised address this side has no route to, or reaches only
  through an adapter that the settings exclude.

usage: monitor_doctor_test.py SOURCE MONITOR ANNOUNCER [BIND_ROOT]
  ANNOUNCER: a program that reads "advertise NAME PORT" on stdin and
  announces NAME at PORT without a stream (the discovery tests' sender helper).
  BIND_ROOT: where scripts/setup.sh unpacked named and tsig-keygen (usr/sbin);
  the named cases are skipped, and say so, when named is not there.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from checks import check, failures

SOURCE, MONITOR, ANNOUNCER = sys.argv[1:4]
BIND_ROOT = sys.argv[4] if len(sys.argv) > 4 else ""
MACHINE = "DOCTORHOST"
work = tempfile.mkdtemp(prefix="orvelin-doctor-")


def settings(name, text):
    folder = os.path.join(work, name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "ndi-config.v1.json"), "w") as f:
        f.write(text)
    return folder


LOOPBACK = settings("loopback", json.dumps({"ndi": {"machinename": MACHINE, "adapters": {"allowed": ["127.0.0.1"]}}}))


def doctor(*args, config=LOOPBACK, wait="1.5"):
    env = dict(os.environ, NDI_CONFIG_DIR=config)
    p = subprocess.run([MONITOR, "doctor", *args, "--json", "--wait", wait], env=env, capture_output=True,
                       text=True, timeout=60)
    lines = [json.loads(line) for line in p.stdout.splitlines() if line.strip()]
    return p.returncode, [l for l in lines if "check" in l], lines[-1] if lines else {}, p.stderr


def finding(findings, check_name, verdict, text):
    return any(f["check"] == check_name and f["verdict"] == verdict and text in f["detail"] for f in findings)


def case(what, args, status, check_name, verdict, text, **kw):
    code, findings, result, err = doctor(*args, **kw)
    shown = "\n        ".join(json.dumps(f) for f in findings) + ("\n        stderr: " + err if err else "")
    named = finding(findings, check_name, verdict, text)
    check(code == status, "%s: exit %d (got %d)" % (what, status, code) + ("" if code == status and named else
                                                                          "\n        " + shown))
    check(named, "%s: %s %s says \"%s\"" % (what, verdict, check_name, text))
    check(result.get("exit") == code, "%s: the last line gives the exit status" % what)
    return findings


def nft(*rules):
    subprocess.run(["nft", "flush", "ruleset"], check=True)
    for r in rules:
        subprocess.run(["nft"] + r.split(), check=True)


class Announcer:
    """Announces names at ports with no stream behind them."""

    def __init__(self):
        self.p = subprocess.Popen([ANNOUNCER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                  env=dict(os.environ, NDI_CONFIG_DIR=LOOPBACK))

    def advertise(self, name, port):
        self.p.stdin.write("advertise %s %d\n" % (name.replace(" ", "_"), port))
        self.p.stdin.flush()
        return self.p.stdout.readline().strip()

    def close(self):
        try:
            self.p.stdin.write("quit\n")
            self.p.stdin.flush()
        except BrokenPipeError:
            pass
        self.p.wait(timeout=10)


def listener(port, answer):
    """A TCP port that answers every connection with `answer` (None: says nothing)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(8)
    held = []

    def serve():
        while True:
            try:
                c, _ = s.accept()
            except OSError:
                return
            if answer is not None:
                c.sendall(answer)
            held.append(c)
    threading.Thread(target=serve, daemon=True).start()
    return s


def unreachable_case():
    """The announcer in a namespace of its own at 198.18.9.2/24; this side
    has 198.18.9.1/32 on its end of the veth: multicast crosses, but this
    side has no route to the advertised address."""
    other = "orvelin-doctor-peer-%d" % os.getpid()
    run = lambda *a: subprocess.run(list(a), check=True)
    run("ip", "netns", "add", other)
    try:
        run("ip", "link", "add", "orvd0", "type", "veth", "peer", "name", "orvd1")
        run("ip", "link", "set", "orvd1", "netns", other)
        run("ip", "addr", "add", "198.18.9.1/32", "dev", "orvd0")
        run("ip", "link", "set", "orvd0", "up", "multicast", "on")
        run("ip", "-n", other, "addr", "add", "198.18.9.2/24", "dev", "orvd1")
        run("ip", "-n", other, "link", "set", "orvd1", "up", "multicast", "on")
        run("ip", "-n", other, "link", "set", "lo", "up")
        peer = settings("peer", json.dumps({"ndi": {"machinename": "PEER", "adapters": {"allowed": ["198.18.9.2"]}}}))
        here = settings("veth", json.dumps({"ndi": {"adapters": {"allowed": ["198.18.9.1"]}}}))
        p = subprocess.Popen(["ip", "netns", "exec", other, ANNOUNCER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True, env=dict(os.environ, NDI_CONFIG_DIR=peer))
        try:
            p.stdin.write("advertise Far_Away 5961\n")
            p.stdin.flush()
            check(p.stdout.readline().strip() == "advertised PEER (Far Away)", "announced across the veth pair")
            case("an advertised address with no route to it", ["Far Away"], 13, "route", "fail", "no route",
                 config=here, wait="5")
        finally:
            p.stdin.write("quit\n")
            p.stdin.flush()
            p.wait(timeout=10)
    finally:
        subprocess.run(["ip", "link", "del", "orvd0"], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "del", other])


def excluded_adapter_case():
    """The announcer in a namespace of its own, across a veth pair, at
    198.18.11.2/24. This side has 198.18.10.1/24 on its end of that pair (the
    one adapter its settings allow: multicast crosses there) and reaches
    198.18.11.0/24 only through a second adapter, 198.18.11.1/24 on another
    veth pair, which the settings leave out."""
    other = "orvelin-doctor-excl-%d" % os.getpid()
    run = lambda *a: subprocess.run(list(a), check=True)
    run("ip", "netns", "add", other)
    try:
        run("ip", "link", "add", "orvd2", "type", "veth", "peer", "name", "orvd3")
        run("ip", "link", "set", "orvd3", "netns", other)
        run("ip", "addr", "add", "198.18.10.1/24", "dev", "orvd2")
        run("ip", "link", "set", "orvd2", "up", "multicast", "on")
        run("ip", "link", "add", "orvd4", "type", "veth", "peer", "name", "orvd5")
        run("ip", "addr", "add", "198.18.11.1/24", "dev", "orvd4")
        run("ip", "link", "set", "orvd4", "up")
        run("ip", "link", "set", "orvd5", "up")
        # Answers from 198.18.11.2 arrive on orvd2, the way back is orvd4: no reverse-path filter here.
        for conf in ("all", "default", "orvd2"):
            run("sysctl", "-q", "-w", "net.ipv4.conf.%s.rp_filter=0" % conf)
        run("ip", "-n", other, "addr", "add", "198.18.11.2/24", "dev", "orvd3")
        run("ip", "-n", other, "link", "set", "orvd3", "up", "multicast", "on")
        run("ip", "-n", other, "link", "set", "lo", "up")
        run("ip", "-n", other, "route", "add", "198.18.10.0/24", "dev", "orvd3")
        peer = settings("excl-peer", json.dumps({"ndi": {"machinename": "PEER", "adapters": {"allowed": ["198.18.11.2"]}}}))
        here = settings("excl-here", json.dumps({"ndi": {"adapters": {"allowed": ["198.18.10.1"]}}}))
        p = subprocess.Popen(["ip", "netns", "exec", other, ANNOUNCER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True, env=dict(os.environ, NDI_CONFIG_DIR=peer))
        try:
            p.stdin.write("advertise Other_Side 5961\n")
            p.stdin.flush()
            check(p.stdout.readline().strip() == "advertised PEER (Other Side)", "announced for the excluded adapter")
            f = case("a source reached only through an excluded adapter", ["Other Side"], 13, "route", "fail",
                     "reached only through orvd4 198.18.11.1, an adapter that adapters.allowed excludes", config=here,
                     wait="5")
            check(finding(f, "interface", "note", "adapters.allowed leaves it out") and any(
                x["check"] == "interface" and x["subject"] == "orvd4 198.18.11.1" and x["verdict"] == "note" for x in f),
                "an excluded adapter: its interface finding names it as left out")
            check(not any(x["check"] in ("port", "protocol") for x in f),
                  "an excluded adapter: no connection tried through it")
        finally:
            p.stdin.write("quit\n")
            p.stdin.flush()
            p.wait(timeout=10)
    finally:
        for link in ("orvd2", "orvd4"):
            subprocess.run(["ip", "link", "del", link], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "del", other])


def named_case():
    """named on 127.0.0.1:5396, primary for doctor.test. with updates allowed
    for one TSIG key; one source registered in it with nsupdate."""
    named = os.path.join(BIND_ROOT, "usr/sbin/named")
    keygen = os.path.join(BIND_ROOT, "usr/sbin/tsig-keygen")
    if not (os.access(named, os.X_OK) and os.access(keygen, os.X_OK) and shutil.which("nsupdate")):
        print("SKIPPED the named cases: no named at %s (scripts/setup.sh unpacks it)" % named, flush=True)
        return
    d = os.path.join(work, "named")
    os.makedirs(d)
    keys = {}
    for name, keyname in (("good", "doctor-key"), ("wrong", "doctor-key"), ("other", "other-key")):
        keys[name] = os.path.join(d, name + ".key")
        with open(keys[name], "w") as f:
            subprocess.run([keygen, "-a", "hmac-sha256", keyname], stdout=f, check=True)
        os.chmod(keys[name], 0o600)
    with open(os.path.join(d, "named.conf"), "w") as f:
        f.write("""options {
  directory "%(d)s"; pid-file "%(d)s/named.pid"; session-keyfile "%(d)s/session.key";
  managed-keys-directory "%(d)s"; listen-on port 5396 { 127.0.0.1; }; listen-on-v6 { none; };
  recursion no; dnssec-validation no; notify no; allow-transfer { none; };
};
controls { };
include "%(key)s";
zone "doctor.test." { type primary; file "%(d)s/zone.db"; update-policy { grant doctor-key zonesub ANY; }; };
""" % {"d": d, "key": keys["good"]})
    with open(os.path.join(d, "zone.db"), "w") as f:
        f.write("$ORIGIN doctor.test.\n$TTL 60\n@ IN SOA ns1 hostmaster 1 3600 600 86400 10\n@ IN NS ns1\n"
                "ns1 IN A 127.0.0.1\n")
    log = open(os.path.join(d, "named.log"), "w")
    server = subprocess.Popen([named, "-g", "-4", "-n", "1", "-c", os.path.join(d, "named.conf")],
                              stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    try:
        registered = False
        for _ in range(100):
            p = subprocess.run(["nsupdate", "-k", keys["good"]], input="server 127.0.0.1 5396\n"
                               "update add _ndi._tcp.doctor.test. 60 PTR DNSHOST\\032(Cam)._ndi._tcp.doctor.test.\n"
                               "send\n", text=True, capture_output=True)
            if p.returncode == 0:
                registered = True
                break
            if server.poll() is not None:
                break
            time.sleep(0.1)
        if not check(registered, "named runs and takes a signed update"):
            log.flush()
            print(open(os.path.join(d, "named.log")).read())
            return

        def unicast(name, domain, key=None, key_name="doctor-key"):
            dns = {"domain": domain, "server": "127.0.0.1", "port": 5396}
            if key:
                dns.update({"key_file": key, "key_name": key_name})
            return settings(name, json.dumps({"ndi": {"adapters": {"allowed": ["127.0.0.1"]}, "orvelin": {"dns": dns}}}))
        f = case("named: the zone and the key", [], 3, "zone", "ok", "browsable; 1 source registered",
                 config=unicast("named-good", "doctor.test", keys["good"]), wait="0.5")
        check(finding(f, "key", "ok", "key doctor-key. accepted"), "named: the key is accepted")
        f = case("named: no key in the settings", [], 3, "key", "note", "no key in the settings",
                 config=unicast("named-nokey", "doctor.test"), wait="0.5")
        check(finding(f, "zone", "ok", "browsable"), "named: browsable without a key")
        case("named: a zone it does not serve", [], 7, "zone", "fail", "REFUSED",
             config=unicast("named-zone", "elsewhere.test", keys["good"]), wait="0.5")
        case("named: a secret it does not share", [], 8, "key", "fail", "BADSIG",
             config=unicast("named-badsig", "doctor.test", keys["wrong"]), wait="0.5")
        case("named: a key it does not know", [], 8, "key", "fail", "BADKEY",
             config=unicast("named-badkey", "doctor.test", keys["other"], "other-key"), wait="0.5")
        case("named: a key file that is missing", [], 8, "key", "fail", "cannot be read",
             config=unicast("named-nofile", "doctor.test", os.path.join(d, "missing.key")), wait="0.5")
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        log.close()


def main():
    # Nothing there: multicast works on loopback, but no one answers.
    f = case("no source", [], 3, "sources", "fail", "none found")
    check(finding(f, "mdns", "ok", "our own question came back"), "no source: multicast itself works")
    check(finding(f, "settings", "ok", "adapters.allowed: 127.0.0.1"), "no source: the settings in effect are shown")
    case("a name no one has", ["Nobody"], 3, "source", "fail", "not found")

    src = subprocess.Popen([SOURCE, "--name", "Probe", "--size", "64x36"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, env=dict(os.environ, NDI_CONFIG_DIR=LOOPBACK))
    try:
        f = case("a source of ours", ["Probe"], 0, "protocol", "ok", "speaks our protocol", wait="5")
        check(finding(f, "mdns", "ok", "answers from 127.0.0.1"), "a source of ours: its host answered")
        check(finding(f, "port", "ok", "accepts"), "a source of ours: its port accepts")
        case("the same, by its full name", [MACHINE + " (Probe)"], 0, "source", "ok", "found", wait="5")

        nft("add table inet t", "add chain inet t in { type filter hook input priority 0 ; }",
            "add rule inet t in tcp dport 5961 drop")
        case("its port filtered", ["Probe"], 14, "port", "fail", "filtered", wait="5")
        nft("add table inet t", "add chain inet t in { type filter hook input priority 0 ; }",
            "add rule inet t in udp dport 5353 drop")
        case("multicast DNS dropped", ["Probe"], 12, "mdns", "fail", "did not come back")
        nft()
    finally:
        nft()
        src.terminate()
        src.wait(timeout=10)

    ann = Announcer()
    try:
        check(ann.advertise("Nothing There", 6101).endswith("(Nothing There)"), "announced a port with no listener")
        case("a port where nothing listens", ["Nothing There"], 14, "port", "fail", "refused", wait="5")
        http = listener(6102, b"HTTP/1.0 400 Bad Request\r\n\r\n")
        check(ann.advertise("Other Kind", 6102).endswith("(Other Kind)"), "announced a port of another protocol")
        case("a port of another protocol", ["Other Kind"], 15, "protocol", "fail", "another protocol", wait="5")
        quiet = listener(6103, None)
        check(ann.advertise("Says Nothing", 6103).endswith("(Says Nothing)"), "announced a silent port")
        case("a port that says nothing", ["Says Nothing"], 15, "protocol", "fail", "said nothing", wait="5")
        http.close()
        quiet.close()
    finally:
        ann.close()

    unreachable_case()
    excluded_adapter_case()

    def dns_settings(name, port):
        return settings(name, json.dumps({"ndi": {"adapters": {"allowed": ["127.0.0.1"]}, "orvelin": {
            "dns": {"domain": "studio.test", "server": "127.0.0.1", "port": port}}}}))
    case("a unicast DNS server that does not answer", [], 9, "dns", "fail", "no answer",
         config=dns_settings("dns-silent", 5399))
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 5398))

    def answer():
        while True:
            try:
                q, peer = server.recvfrom(1500)
            except OSError:
                return
            server.sendto(q[:2] + bytes([q[2] | 0x80, 3]) + q[4:], peer)  # NXDOMAIN
    threading.Thread(target=answer, daemon=True).start()
    case("a unicast DNS server that answers", [], 3, "dns", "ok", "answers questions for studio.test",
         config=dns_settings("dns-answers", 5398))
    server.close()
    named_case()

    absent = settings("absent-adapter", json.dumps({"ndi": {"adapters": {"allowed": ["198.18.99.1"]}}}))
    case("an adapter this machine lacks", [], 11, "interface", "fail", "no interface here has this address",
         config=absent)
    broken = settings("broken", '{"ndi": {"adapters": {"allowed": 127}}}')
    f = case("a broken settings file", [], 10, "settings", "fail", "ndi.adapters.allowed must be", config=broken)
    check(finding(f, "interface", "ok", "used") and not any(
        f2["check"] == "interface" and f2["verdict"] == "ok" and "127.0.0.1" not in f2["subject"] for f2 in f),
        "a broken settings file: loopback is the only interface used")
    case("a folder that does not exist", [], 10, "settings", "fail", "which does not exist",
         config=os.path.join(work, "no-such-folder"))


try:
    main()
finally:
    shutil.rmtree(work, ignore_errors=True)
print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
