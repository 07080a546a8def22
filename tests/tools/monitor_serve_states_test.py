#!/usr/bin/env python3
"""orvelin-monitor serve's one state per source through its lifecycle, scraped
by Debian's real Prometheus with the example alert rules (their `for:` times
shortened), in this test's network namespace (run it through
scripts/netns-run.sh):

  Live    a test source: live
  Paused  a sender of ours that sends a second of pictures, then none: live, then stalled
  Blank   a sender of ours that never sends a picture: no pictures yet
  Other   advertised, its port answers HTTP (other NDI software): incompatible
  Mute    advertised, its port takes the connection and says nothing: incompatible
  Dead    a test source that is stopped, then started again: live, down, live

serve watches them by name with a grace time of 3 s: the stopped source stays,
down, well beyond it, its OrvelinSourceDown alert goes on firing, and when it is
back it is live on the same series (its counter goes on). The incompatible
sources get OrvelinSourceIncompatible and never OrvelinSourceDown.

usage: monitor_serve_states_test.py SOURCE MONITOR STAND_IN PROMETHEUS_ROOT RULES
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

SOURCE, MONITOR, STAND_IN, PROM_ROOT, RULES = sys.argv[1:6]
PROMETHEUS = os.path.join(PROM_ROOT, "usr/bin/prometheus")
MACHINE = "STATEHOST"
GRACE = 3.0
SERVE = "127.0.0.1:19112"
PROM = "127.0.0.1:19091"
NAMES = ("Live", "Paused", "Blank", "Other", "Mute", "Dead")

work = tempfile.mkdtemp(prefix="orvelin-states-test-")
children = []


def full(name):
    return "%s (%s)" % (MACHINE, name)


CONFIG = os.path.join(work, "settings")
os.mkdir(CONFIG)
with open(os.path.join(CONFIG, "ndi-config.v1.json"), "w") as f:
    f.write('{"ndi": {"machinename": "%s", "adapters": {"allowed": ["127.0.0.1"]}}}' % MACHINE)


def start(args, log):
    out = open(os.path.join(work, log), "w")
    p = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, env=dict(os.environ, NDI_CONFIG_DIR=CONFIG))
    children.append(p)
    return p


def log(name):
    try:
        with open(os.path.join(work, name)) as f:
            return f.read()
    except OSError:
        return ""


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.read().decode()
    except OSError:
        return None


def states():
    """{source: state} from serve's orvelin_source_state, the one whose value is 1."""
    text = get("http://%s/metrics" % SERVE) or ""
    found = {}
    for m in re.finditer(r'^orvelin_source_state\{source="([^"]*)",address="[^"]*",state="([a-z_]+)"\} 1$', text, re.M):
        found[m.group(1)] = m.group(2)
    return found


def series(metric, name):
    m = re.search(r'^%s\{source="%s",address="([^"]*)"\} (\S+)$' % (metric, re.escape(full(name))),
                  get("http://%s/metrics" % SERVE) or "", re.M)
    return (m.group(1), float(m.group(2))) if m else None


def firing(alertname):
    text = get("http://%s/api/v1/alerts" % PROM)
    if not text:
        return None
    return sorted(a["labels"].get("source") for a in json.loads(text)["data"]["alerts"]
                  if a["labels"]["alertname"] == alertname and a["state"] == "firing")


def in_state(wanted):
    s = states()
    return s if all(s.get(full(n)) == st for n, st in wanted.items()) else None


def finish():
    for p in children:
        if p.poll() is None:
            p.kill()
    for p in children:
        p.wait()
    if failures:
        for name in ("serve.log", "prometheus.log"):
            print("---- %s (end)\n%s" % (name, log(name)[-3000:]))
        print("---- states now: %s" % states())
    shutil.rmtree(work, ignore_errors=True)
    print("%d failed" % len(failures) if failures else "all passed")
    return 1 if failures else 0


on_deadline(finish)


def test_source(name):
    return start([SOURCE, "--name", name, "--size", "320x180", "--rate", "30000/1001"], name + ".log")


def main():
    if not os.access(PROMETHEUS, os.X_OK):
        print("skipped: %s is missing (scripts/setup.sh unpacks it)" % PROMETHEUS)
        return 77
    test_source("Live")
    dead = test_source("Dead")
    for name, mode in (("Paused", "pause"), ("Blank", "blank"), ("Other", "http"), ("Mute", "mute")):
        start([STAND_IN, name, mode], name + ".log")
    for name in NAMES:
        wait_for(name + " is ready", lambda: "ready" in log(name + ".log") or "sending" in log(name + ".log"), 20)

    with open(RULES) as f:
        rules = re.sub(r"for: \S+", "for: 2s", f.read())
    with open(os.path.join(work, "rules.yml"), "w") as f:
        f.write(rules)
    with open(os.path.join(work, "prometheus.yml"), "w") as f:
        f.write("global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                "rule_files: [%s]\n"
                "scrape_configs:\n"
                "  - job_name: orvelin\n"
                "    static_configs: [{targets: ['%s']}]\n" % (os.path.join(work, "rules.yml"), SERVE))
    serve = start([MONITOR, "serve", "--listen", SERVE, "--every", "1", "--grace", str(GRACE),
                   "--sources", ",".join(NAMES)], "serve.log")
    start([PROMETHEUS, "--config.file", os.path.join(work, "prometheus.yml"), "--storage.tsdb.path",
           os.path.join(work, "tsdb"), "--web.listen-address", PROM], "prometheus.log")

    # Every state, each source in its own (Paused: live first, then stalled).
    wait_for("the paused source is live with its pictures", lambda: in_state({"Paused": "live"}), 30, 0.05)
    seen = wait_for("live, stalled, no pictures yet and incompatible", lambda: in_state({
        "Live": "live", "Dead": "live", "Paused": "stalled", "Blank": "no_pictures_yet", "Other": "incompatible",
        "Mute": "incompatible"}))
    check(len(seen) == len(NAMES), "one state for each source: %s" % seen)
    on = wait_for("OrvelinSourceDown fires for the stalled and the blank source",
                  lambda: (lambda f: f if f and full("Paused") in f and full("Blank") in f else None)(
                      firing("OrvelinSourceDown")))
    check(on == sorted([full("Paused"), full("Blank")]), "OrvelinSourceDown for those two only: %s" % on)
    quiet = wait_for("OrvelinSourceIncompatible fires for the sources of other software",
                     lambda: (lambda f: f if f and len(f) == 2 else None)(firing("OrvelinSourceIncompatible")))
    check(quiet == sorted([full("Other"), full("Mute")]), "OrvelinSourceIncompatible for those two: %s" % quiet)
    check(not set(quiet) & set(firing("OrvelinSourceDown") or []), "and no OrvelinSourceDown for them")
    # The runtime says so on its debug channel (serve's standard error) once a source, however often it retried.
    for name in ("Other", "Mute"):
        said = log("serve.log").count('NDI runtime: cannot receive "%s"' % full(name))
        check(said == 1, "the debug channel names %s once (%d times)" % (name, said))

    # The dead source: down at once, and kept well beyond the grace time.
    before = series("orvelin_source_pictures_received_total", "Dead")
    check(before is not None and before[1] > 0, "the dead source had pictures before (%s)" % (before,))
    dead.send_signal(signal.SIGTERM)
    dead.wait(10)
    stopped = time.monotonic()
    wait_for("the stopped source is down", lambda: in_state({"Dead": "down"}), 10)
    wait_for("OrvelinSourceDown fires for the stopped source",
             lambda: full("Dead") in (firing("OrvelinSourceDown") or []))
    time.sleep(max(0.0, stopped + GRACE + 4 - time.monotonic()))
    check(states().get(full("Dead")) == "down", "still down %.1f s after it stopped (grace %g s)"
          % (time.monotonic() - stopped, GRACE))
    check(full("Dead") in (firing("OrvelinSourceDown") or []), "and its alert still fires")
    check('dropped "%s"' % full("Dead") not in log("serve.log"), "serve did not drop it")

    # Back: live on the same series.
    test_source("Dead")
    wait_for("the source is live again", lambda: in_state({"Dead": "live"}), 30)
    after = wait_for("its pictures are counted on", lambda: (lambda s: s if s and s[1] > before[1] else None)(
        series("orvelin_source_pictures_received_total", "Dead")), 20)
    check(after[0] == before[0], "the same series (address %s, then %s)" % (before[0], after[0]))
    wait_for("its alert resolves", lambda: full("Dead") not in (firing("OrvelinSourceDown") or [full("Dead")]), 20)

    serve.send_signal(signal.SIGTERM)
    try:
        code = serve.wait(15)
    except subprocess.TimeoutExpired:
        code = None
    check(code == 0, "SIGTERM ends serve with status 0 (%s)" % code)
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
