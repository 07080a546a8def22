#!/usr/bin/env python3
"""The serve benchmark's body, run by bench/monitor/serve.sh inside a network
namespace: usage serve_bench.py BIN SECONDS "COUNTS"."""
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

BIN, SECS, COUNTS = sys.argv[1], float(sys.argv[2]), [int(n) for n in sys.argv[3].split()]
HZ = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
LISTEN = "127.0.0.1:19102"
EVERY = 10  # the figures window: 300 pictures, so one picture more or less is 0.33 %
RATE = 30.0
# What each source sends: 1080p30, a 1 kHz tone at -20 dBFS (RMS -23.01) on
# two channels at 48 kHz; the monitor asks for the sender's reduced picture
# (BGRX, 640 wide, aspect kept: 640x360).
EXPECTED_BYTES_PER_S = RATE * 640 * 360 * 4 + 48000 * 2 * 4

work = tempfile.mkdtemp(prefix="orvelin-serve-bench-")
with open(os.path.join(work, "ndi-config.v1.json"), "w") as f:
    f.write('{"ndi": {"machinename": "BENCH", "adapters": {"allowed": ["127.0.0.1"]}}}')
ENV = dict(os.environ, NDI_CONFIG_DIR=work)
procs = []


def start(args, log):
    p = subprocess.Popen(args, stdout=open(os.path.join(work, log), "w"), stderr=subprocess.STDOUT, env=ENV)
    procs.append(p)
    return p


def stop(ps):
    for p in ps:
        if p.poll() is None:
            p.send_signal(signal.SIGINT)
    for p in ps:
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def rss(pid):
    with open("/proc/%d/statm" % pid) as f:
        return int(f.read().split()[1]) * PAGE


def scrape():
    with urllib.request.urlopen("http://%s/metrics" % LISTEN, timeout=10) as r:
        text = r.read().decode()
    t = time.monotonic()
    values = {}
    for line in text.splitlines():
        m = re.match(r'(\w+)\{source="([^"]*)",address="[^"]*"(?:,channel="(\d+)")?\} (\S+)$', line)
        if m:
            values[(m.group(1) + ("/" + m.group(3) if m.group(3) else ""), m.group(2))] = float(m.group(4))
    return t, values


def log(name):
    with open(os.path.join(work, name)) as f:
        return f.read()


def wait_until(what, predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise SystemExit("bench: %s did not happen within %g s" % (what, timeout))
        time.sleep(0.1)


def serve(args):
    p = start([BIN + "/orvelin-monitor", "serve", "--listen", LISTEN, "--every", str(EVERY)] + args, "serve.log")
    wait_until("serve listening", lambda: "serving" in log("serve.log"), 10)
    return p


def idle_baseline():
    mon = serve(["--sources", "Nobody"])
    time.sleep(2)
    t0, m0 = time.monotonic(), ticks([mon.pid])
    time.sleep(SECS)
    cpu = 100.0 * (ticks([mon.pid]) - m0) / HZ / (time.monotonic() - t0)
    memory = rss(mon.pid)
    stop([mon])
    return cpu, memory


def off_pct(value, expected):
    return abs(value - expected) / abs(expected) * 100.0


def case(n, idle_cpu, idle_rss):
    names = ["BENCH (Bench %02d)" % i for i in range(n)]
    sources = [start([BIN + "/orvelin-source", "--name", "Bench %02d" % i, "--size", "1080p", "--rate", "30",
                      "--fourcc", "UYVY", "--audio"], "source%02d.log" % i) for i in range(n)]
    time.sleep(3)
    # The sources alone.
    t0, s0 = time.monotonic(), ticks([p.pid for p in sources])
    time.sleep(SECS / 2)
    alone = 100.0 * (ticks([p.pid for p in sources]) - s0) / HZ / (time.monotonic() - t0)
    mon = serve([])
    wait_until("every source watched", lambda: log("serve.log").count("watching") >= n, 30)
    time.sleep(EVERY + 2)  # one full window
    t1, v1 = scrape()
    m1, s1 = ticks([mon.pid]), ticks([p.pid for p in sources])
    time.sleep(SECS)
    t2, v2 = scrape()
    m2, s2 = ticks([mon.pid]), ticks([p.pid for p in sources])
    memory = rss(mon.pid)
    load = os.getloadavg()[0]
    stop([mon])
    stop(sources)
    span = t2 - t1
    mon_cpu = 100.0 * (m2 - m1) / HZ / span
    src_cpu = 100.0 * (s2 - s1) / HZ / span

    # Every figure of every source against what it sent.
    worst = {}
    kept_up = 0
    sent_rates, lost = [], []

    def figure(name, off):
        worst[name] = max(worst.get(name, 0.0), off)

    for s in names:
        d = lambda k: v2.get((k, s), float("nan")) - v1.get((k, s), float("nan"))
        received = d("orvelin_source_pictures_received_total")
        counter_rate = received / span
        dropped = d("orvelin_source_pictures_dropped_total")
        gaps = d("orvelin_source_timecode_missing_pictures_total")
        # A source that kept up sent RATE pictures a second; one that did not
        # sent fewer, all numbered and timecoded: what it sent is what was
        # received plus what was lost on the way.
        sent_rate = (received + dropped) / span
        sent_rates.append(sent_rate)
        lost.append(100.0 * dropped / max(1.0, received + dropped))
        if off_pct(sent_rate, RATE) <= 1.0:
            kept_up += 1
        figure("pictures received vs sent", off_pct(counter_rate, sent_rate))
        figure("pictures/s (window) vs sent", off_pct(v2.get(("orvelin_source_pictures_per_second", s), 0), sent_rate))
        figure("nominal rate", off_pct(v2.get(("orvelin_source_nominal_pictures_per_second", s), 0), RATE))
        figure("interval p50 vs nominal", off_pct(v2.get(("orvelin_source_picture_interval_p50_seconds", s), 0),
                                                   1.0 / RATE))
        figure("delivered bytes/s", off_pct(d("orvelin_source_delivered_bytes_total") / span,
                                            EXPECTED_BYTES_PER_S * sent_rate / RATE))
        for c in ("0", "1"):
            figure("audio peak", off_pct(v2.get(("orvelin_source_audio_peak_dbfs/" + c, s), 0), -20.0))
            figure("audio rms", off_pct(v2.get(("orvelin_source_audio_rms_dbfs/" + c, s), 0),
                                        20 * math.log10(0.1 / math.sqrt(2))))
        figure("dropped pictures", 100.0 * dropped / max(1.0, received))
        figure("timecode missing", 100.0 * gaps / max(1.0, received))
        figure("connections", off_pct(v2.get(("orvelin_source_connections", s), 0), 1))
    within = all(v <= 1.0 for v in worst.values())
    print("N=%2d  monitor %5.1f %% of a core (%4.2f %% per source; idle %4.2f %%), %5.1f MB (%4.2f MB per source "
          "above idle %.1f MB); sources %5.1f %% alone, %5.1f %% while watched; load %.1f"
          % (n, mon_cpu, (mon_cpu - idle_cpu) / n, idle_cpu, memory / 1e6, (memory - idle_rss) / 1e6 / n,
             idle_rss / 1e6, alone, src_cpu, load))
    print("      sources that kept up with 30/s (received + dropped within 1 %%): %d of %d; every figure within 1 %% of"
          " what was sent: %s" % (kept_up, n, "yes" if within else "NO"))
    print("      sent per source %.2f to %.2f pictures/s (nominal 30), lost on the way %.2f to %.2f %%"
          % (min(sent_rates), max(sent_rates), min(lost), max(lost)))
    print("      worst per figure (%%): %s" % ", ".join("%s %.2f" % (k, v) for k, v in worst.items()))
    sys.stdout.flush()


try:
    idle_cpu, idle_rss = idle_baseline()
    print("serve --every %d, 1080p30 UYVY sources with a tone, %g s a case; idle serve (no source): %.2f %% of a core,"
          " %.1f MB" % (EVERY, SECS, idle_cpu, idle_rss / 1e6))
    sys.stdout.flush()
    for n in COUNTS:
        case(n, idle_cpu, idle_rss)
finally:
    stop(procs)
    shutil.rmtree(work, ignore_errors=True)
