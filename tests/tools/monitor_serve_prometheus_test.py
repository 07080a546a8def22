#!/usr/bin/env python3
"""orvelin-monitor serve scraped by Debian's real Prometheus, in this test's
network namespace (run it through scripts/netns-run.sh):

three test sources (one steady, one whose stream port is throttled with tc,
one stopped with SIGSTOP part way), serve, and Prometheus (unpacked by
scripts/setup.sh into build/prometheus) scraping it every second with a copy
of the example alert rules whose `for:` times and ranges are shortened. Then
Prometheus' HTTP API must answer for each source's rate and dropped counter
and the stopped one's seconds since its last picture, and the example alert
must fire for the stopped source only. `promtool check metrics` checks a
scrape. A fourth source that starts later must be on /metrics within one
--every; when it ends it must be shown down, then be gone after the grace time.
Finally SIGTERM ends serve with status 0.

usage: monitor_serve_prometheus_test.py SOURCE MONITOR PROMETHEUS_ROOT RULES
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
from checks import check, failures, on_deadline, wait_for

SOURCE, MONITOR, PROM_ROOT, RULES = sys.argv[1:5]
PROMETHEUS = os.path.join(PROM_ROOT, "usr/bin/prometheus")
PROMTOOL = os.path.join(PROM_ROOT, "usr/bin/promtool")
MACHINE = "SERVEHOST"
EVERY = 2.0   # serve's figures window
GRACE = 3.0   # how long a vanished source stays, marked down
SERVE = "127.0.0.1:19102"
PROM = "127.0.0.1:19090"


work = tempfile.mkdtemp(prefix="orvelin-serve-test-")
children = []


def settings(name, machine, extra=""):
    d = os.path.join(work, name)
    os.mkdir(d)
    with open(os.path.join(d, "ndi-config.v1.json"), "w") as f:
        f.write('{"ndi": {"machinename": "%s", "adapters": {"allowed": ["127.0.0.1"]}%s}}' % (machine, extra))
    return d


LOCAL = settings("local", MACHINE)
# The throttled source is "another machine" so that its pictures travel over
# TCP (a ring in shared memory would pass tc by), uncompressed.
REMOTE = settings("remote", "OTHERBOX", ', "orvelin": {"video": {"compression": "off"}}')


def start(args, log, config=LOCAL):
    env = dict(os.environ, NDI_CONFIG_DIR=config)
    out = open(os.path.join(work, log), "w")
    p = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, env=env)
    children.append(p)
    return p


def log(name):
    try:
        with open(os.path.join(work, name)) as f:
            return f.read()
    except OSError:
        return ""


def source(name, config=LOCAL):
    return start([SOURCE, "--name", name, "--size", "320x180", "--rate", "30000/1001", "--audio"],
                 name + ".log", config)


def get(url, timeout=5):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.read().decode()
    except OSError:
        return None


def scrape():
    return get("http://%s/metrics" % SERVE)


def query(expr):
    """Prometheus' instant query: {source name: value}, or None while it has no answer."""
    text = get("http://%s/api/v1/query?%s" % (PROM, urllib.parse.urlencode({"query": expr})))
    if not text:
        return None
    j = json.loads(text)
    if j.get("status") != "success":
        return None
    return {r["metric"].get("source", ""): float(r["value"][1]) for r in j["data"]["result"]}


def full(name):
    return "%s (%s)" % ("OTHERBOX" if name == "Throttled" else MACHINE, name)


def finish():
    for p in children:
        if p.poll() is None:
            p.kill()
    for p in children:
        p.wait()
    subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], stderr=subprocess.DEVNULL)
    if failures:
        for name in ("serve.log", "prometheus.log"):
            print("---- %s (end)\n%s" % (name, log(name)[-3000:]))
    shutil.rmtree(work, ignore_errors=True)
    print("%d failed" % len(failures) if failures else "all passed")
    return 1 if failures else 0


on_deadline(finish)


def main():
    if not os.access(PROMETHEUS, os.X_OK):
        print("skipped: %s is missing (scripts/setup.sh unpacks it)" % PROMETHEUS)
        return 77
    rules_check = subprocess.run([PROMTOOL, "check", "rules", RULES], capture_output=True, text=True)
    check(rules_check.returncode == 0 and "SUCCESS: 7 rules found" in rules_check.stdout,
          "promtool check rules: the example rules are good (%s)" % rules_check.stdout.strip().replace("\n", " "))
    steady = source("Steady")
    throttled = source("Throttled", REMOTE)
    stalled = source("Stalled")
    # Throttle the throttled source's stream port only (its port from the list).
    listed = subprocess.run([MONITOR, "list", "--json", "--wait", "3"], capture_output=True, text=True,
                            env=dict(os.environ, NDI_CONFIG_DIR=LOCAL)).stdout
    ports = [json.loads(l)["port"] for l in listed.splitlines() if "(Throttled)" in l]
    if not check(len(ports) == 1, "the throttled source is listed with its port"):
        return finish()
    for cmd in (["tc", "qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "10", "r2q", "100000"],
                ["tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:10", "htb", "rate", "10gbit",
                 "burst", "4mb", "cburst", "4mb"],
                ["tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:30", "htb", "rate", "12mbit",
                 "ceil", "12mbit", "burst", "64kb"],
                ["tc", "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match",
                 "ip", "sport", str(ports[0]), "0xffff", "flowid", "1:30"]):
        subprocess.run(cmd, check=True, stderr=subprocess.DEVNULL)

    serve = start([MONITOR, "serve", "--listen", SERVE, "--every", str(EVERY), "--grace", str(GRACE)], "serve.log")
    # Prometheus with the example rules, their waits shortened for the test.
    with open(RULES) as f:
        rules = f.read()
    rules = re.sub(r"for: \S+", "for: 2s", rules)
    rules = re.sub(r"\[\d+m\]", "[10s]", rules)
    with open(os.path.join(work, "rules.yml"), "w") as f:
        f.write(rules)
    with open(os.path.join(work, "prometheus.yml"), "w") as f:
        f.write("global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                "rule_files: [%s]\n"
                "scrape_configs:\n"
                "  - job_name: orvelin\n"
                "    static_configs: [{targets: ['%s']}]\n" % (os.path.join(work, "rules.yml"), SERVE))
    start([PROMETHEUS, "--config.file", os.path.join(work, "prometheus.yml"), "--storage.tsdb.path",
           os.path.join(work, "tsdb"), "--web.listen-address", PROM], "prometheus.log")

    for name in ("Steady", "Throttled", "Stalled"):
        wait_for("serve watches " + name, lambda: 'watching "%s"' % full(name) in log("serve.log"))
    check(get("http://%s/healthz" % SERVE) and "orvelin_monitor_healthy 1" in get("http://%s/healthz" % SERVE),
          "/healthz says healthy")
    # Let every source deliver for a few windows, then stop one.
    wait_for("Prometheus has the stalled source's pictures",
             lambda: (query('orvelin_source_pictures_received_total{source="%s"} > 60' % full("Stalled")) or {}))
    stalled.send_signal(signal.SIGSTOP)

    # A scrape passes promtool's checks.
    text = scrape()
    check(text is not None and "orvelin_source_up" in text, "a scrape shows the sources")
    lint = subprocess.run([PROMTOOL, "check", "metrics"], input=text or "", capture_output=True, text=True)
    check(lint.returncode == 0 and not lint.stdout.strip() and not lint.stderr.strip(),
          "promtool check metrics: no problems (%s%s)" % (lint.stdout.strip(), lint.stderr.strip()))

    # A source that appears later is on /metrics within one --every.
    late = source("Late")
    wait_for("the late source starts", lambda: "sending" in log("Late.log"), timeout=20, every=0.01)
    appeared = time.monotonic()
    wait_for("the late source is scraped", lambda: 'source="%s"' % full("Late") in (scrape() or ""), timeout=20)
    delay = time.monotonic() - appeared
    check(delay <= EVERY, "the late source is on /metrics %.2f s after it started (at most --every %g s)"
          % (delay, EVERY))

    # Prometheus' answers: the rates and dropped counters ...
    # (the first window of a receiver includes its connecting, so wait for a full one)
    rates = wait_for("Prometheus has the steady source at its rate and the throttled one's", lambda: (
        lambda r: r if r and r.get(full("Steady"), 0) > 27 and full("Throttled") in r else None)(
        query("orvelin_source_pictures_per_second")))
    check(rates[full("Steady")] < 33, "the steady source's rate %.2f is its 29.97" % rates[full("Steady")])
    check(rates[full("Throttled")] < 20, "the throttled source's rate %.2f is well under 29.97" % rates[full("Throttled")])
    dropped = wait_for("Prometheus has every source's dropped counter", lambda: (lambda r: r if r and all(
        full(n) in r for n in ("Steady", "Throttled", "Stalled")) else None)(query("orvelin_source_pictures_dropped_total")))
    received = query("orvelin_source_pictures_received_total") or {}
    check(dropped[full("Steady")] <= 0.02 * received.get(full("Steady"), 0),
          "the steady source dropped next to nothing (%s of %s)" % (dropped[full("Steady")], received.get(full("Steady"))))
    served = re.search(r'orvelin_source_pictures_dropped_total\{source="%s",address="127.0.0.1"\} (\S+)'
                       % re.escape(full("Throttled")), scrape() or "")
    check(served is not None and 0 <= dropped[full("Throttled")] <= float(served.group(1)),
          "the throttled source's dropped counter in Prometheus (%s) is what serve shows (%s) or less"
          % (dropped[full("Throttled")], served and served.group(1)))
    # ... the stopped one's seconds since its last picture ...
    age = wait_for("the stalled source's age passes 6 s", lambda: (lambda r: r if r and r.get(full(
        "Stalled"), 0) > 6 else None)(query("orvelin_source_last_picture_age_seconds")))
    check(age.get(full("Steady"), 99) < 1, "the steady source's last picture is recent (%s s)" % age.get(full("Steady")))

    # (its receiver lost the connection when the keep-alives stopped)
    wait_for("the stalled source's connection is counted lost", lambda: (lambda c, n: c and n and c.get(full(
        "Stalled"), 1) == 0 and n.get(full("Stalled"), 0) >= 2)(query("orvelin_source_connections"),
                                                                query("orvelin_source_connection_changes_total")))
    # ... and the example alert fires for the stopped source only.
    def firing():
        text = get("http://%s/api/v1/alerts" % PROM)
        if not text:
            return None
        alerts = [a for a in json.loads(text)["data"]["alerts"] if a["labels"]["alertname"] == "OrvelinSourceDown"]
        on = sorted(a["labels"].get("source") for a in alerts if a["state"] == "firing")
        return on if full("Stalled") in on else None
    on = wait_for("OrvelinSourceDown fires for the stalled source", firing)
    check(on == [full("Stalled")], "OrvelinSourceDown fires for the stalled source only: %s" % on)
    # The loudness rules stay quiet: every source's tone is at -20 LUFS, its true peak -20 dBTP.
    loud = query("orvelin_source_loudness_short_term_lufs")
    check(bool(loud) and all(abs(v + 20) < 0.5 for k, v in loud.items() if k != full("Stalled")),
          "Prometheus has each source's short-term loudness at -20 LUFS: %s" % loud)
    alerts = json.loads(get("http://%s/api/v1/alerts" % PROM) or '{"data": {"alerts": []}}')["data"]["alerts"]
    noisy = [a["labels"]["alertname"] for a in alerts
             if a["labels"]["alertname"] in ("OrvelinSourceTooQuiet", "OrvelinSourceTruePeakHigh")]
    check(not noisy, "OrvelinSourceTooQuiet and OrvelinSourceTruePeakHigh stay quiet: %s" % noisy)

    # The late source leaves: marked down at once, gone after the grace time.
    late.send_signal(signal.SIGTERM)
    late.wait(10)
    left = time.monotonic()
    line = 'orvelin_source_up{source="%s",address="127.0.0.1"} 0' % full("Late")
    wait_for("the late source is shown down", lambda: line in (scrape() or ""), timeout=10)
    down_after = time.monotonic() - left
    check(down_after < GRACE, "shown down %.2f s after it left" % down_after)
    wait_for("the late source is removed", lambda: (lambda t: t is not None and full("Late") not in t)(scrape()),
             timeout=20)
    gone_after = time.monotonic() - left
    check(GRACE - 0.5 <= gone_after <= GRACE + EVERY + 2,
          "removed %.2f s after it left (grace %g s)" % (gone_after, GRACE))
    log_text = wait_for("serve logs the drop", lambda: (lambda t: t if 'dropped "%s"' % full("Late") in t else None)(
        log("serve.log")), timeout=5)
    check(log_text.find('down "%s"' % full("Late")) < log_text.find('dropped "%s"' % full("Late")),
          "serve logs down, then dropped")

    stalled.send_signal(signal.SIGCONT)
    serve.send_signal(signal.SIGTERM)
    try:
        code = serve.wait(15)
    except subprocess.TimeoutExpired:
        code = None
    check(code == 0, "SIGTERM ends serve with status 0 (%s)" % code)
    check(log("serve.log").rstrip().endswith("stopped"), "serve's last line is 'stopped'")
    reports = [l for l in log("serve.log").splitlines() if "Sanitizer" in l or "runtime error" in l]
    check(not reports, "no sanitizer report from serve %s" % reports[:3])
    return finish()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except SystemExit:
        raise
    except BaseException:
        import traceback
        traceback.print_exc()
        failures.append("exception")
        sys.exit(finish())
