#!/usr/bin/env python3
"""The serve benchmark's body, run by bench/monitor/serve.sh inside a network
namespace: usage serve_bench.py BIN SECONDS "COUNTS" [page]. With "page", each
case is measured again with the wall open in headless Chromium (Debian's
chromium, chromium-driver, python3-selenium)."""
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
PAGE_TOO = len(sys.argv) > 4 and sys.argv[4] == "page"
HZ = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
LISTEN = "127.0.0.1:19161"
EVERY = 20  # the figures window: 600 pictures, so one picture more or less is 0.17 %
RATE = 30.0
# What each source sends: 1080p30, a 1 kHz tone at -20 dBFS (RMS -23.01) on
# two channels at 48 kHz, one block of 1600 samples per picture; the monitor
# asks for the sender's reduced picture (BGRX, 640 wide, aspect kept: 640x360).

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


def rss_shared_file(pid):
    """The part of the resident memory that is mapped files and shared memory
    (above all the local senders' rings, which the sender's pictures fill
    anyway): resident, but no memory of the monitor's own."""
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return sum(int(fields.get(k, "0 kB").split()[0]) * 1024 for k in ("RssFile", "RssShmem"))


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
    global idle_private
    idle_private = memory - rss_shared_file(mon.pid)
    stop([mon])
    return cpu, memory


idle_private = 0  # the idle serve's resident memory without mapped files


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
    memory, shared = rss(mon.pid), rss_shared_file(mon.pid)
    load = os.getloadavg()[0]
    # The window's rate against the runtime's counter over the same window:
    # scrape every 20 ms; when a source's window figure changes, its window
    # closed between the last two scrapes (the counters there are taken as
    # the middle of the two) and began EVERY seconds before.
    history = {s: [] for s in names}
    shown = {s: v2.get(("orvelin_source_pictures_per_second", s)) for s in names}
    window_vs_counter = {}
    deadline = time.monotonic() + 2 * EVERY + 3
    while len(window_vs_counter) < n and time.monotonic() < deadline:
        t, v = scrape()
        for s in names:
            received = v.get(("orvelin_source_pictures_received_total", s), 0)
            history[s].append((t, received))
            now_shown = v.get(("orvelin_source_pictures_per_second", s))
            h = history[s]
            if s in window_vs_counter or now_shown == shown[s] or len(h) < 2:
                shown[s] = now_shown
                continue
            shown[s] = now_shown
            close_t = (h[-2][0] + h[-1][0]) / 2
            if h[0][0] > close_t - EVERY:
                continue  # the window began before this phase
            at_close = (h[-2][1] + h[-1][1]) / 2
            before = min(h, key=lambda e: abs(e[0] - (close_t - EVERY)))
            window_vs_counter[s] = (now_shown, (at_close - before[1]) / (close_t - before[0]))
        time.sleep(0.02)
    page = wall_open(mon, n) if PAGE_TOO else None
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
        dropped = d("orvelin_source_pictures_dropped_total")
        gaps = d("orvelin_source_timecode_missing_pictures_total")
        # A source that kept up sent RATE pictures a second; one that did not
        # sent fewer, all numbered and timecoded. The runtime's received
        # counter includes the pictures lost on the way (by their numbers),
        # so it is what the source sent.
        sent_rate = received / span
        sent_rates.append(sent_rate)
        lost.append(100.0 * dropped / max(1.0, received))
        if off_pct(sent_rate, RATE) <= 1.0:
            kept_up += 1
        if s in window_vs_counter:
            shown_rate, counted_rate = window_vs_counter[s]
            figure("pictures/s (window) vs received", off_pct(shown_rate, counted_rate))
        else:
            figure("pictures/s (window) not caught", 100.0)
        figure("nominal rate", off_pct(v2.get(("orvelin_source_nominal_pictures_per_second", s), 0), RATE))
        figure("interval p50 vs nominal", off_pct(v2.get(("orvelin_source_picture_interval_p50_seconds", s), 0),
                                                   1.0 / RATE))
        # Delivered: each reduced picture 640x360 BGRX, each audio frame 1600 samples of 2 channels (4 bytes).
        figure("delivered bytes vs received frames", off_pct(
            d("orvelin_source_delivered_bytes_total"),
            (received - dropped) * 640 * 360 * 4 + d("orvelin_source_audio_frames_received_total") * 1600 * 2 * 4))
        for c in ("0", "1"):
            figure("audio peak", off_pct(v2.get(("orvelin_source_audio_peak_dbfs/" + c, s), 0), -20.0))
            figure("audio rms", off_pct(v2.get(("orvelin_source_audio_rms_dbfs/" + c, s), 0),
                                        20 * math.log10(0.1 / math.sqrt(2))))
        # Pictures lost on the way, counted twice independently: by the
        # runtime's picture numbers (dropped) and by the timecodes (missing).
        figure("dropped vs timecode-missing (of sent)", 100.0 * abs(dropped - gaps) / max(1.0, received))
        figure("connections", off_pct(v2.get(("orvelin_source_connections", s), 0), 1))
    within = all(v <= 1.0 for v in worst.values())
    print("N=%2d  monitor %5.1f %% of a core (%4.2f %% per source; idle %4.2f %%), %5.1f MB (%4.2f MB per source "
          "above idle %.1f MB); sources %5.1f %% alone, %5.1f %% while watched; load %.1f"
          % (n, mon_cpu, (mon_cpu - idle_cpu) / n, idle_cpu, memory / 1e6, (memory - idle_rss) / 1e6 / n,
             idle_rss / 1e6, alone, src_cpu, load))
    print("      sources that kept up with 30/s (within 1 %%): %d of %d; every figure within 1 %% of"
          " what was sent and received: %s" % (kept_up, n, "yes" if within else "NO"))
    print("      sent per source %.2f to %.2f pictures/s (nominal 30), lost on the way %.2f to %.2f %%"
          % (min(sent_rates), max(sent_rates), min(lost), max(lost)))
    print("      worst per figure (%%): %s" % ", ".join("%s %.2f" % (k, v) for k, v in worst.items()))
    print("      of the memory, mapped files and the senders' rings: %.1f MB; the rest %.2f MB per source above idle"
          % (shared / 1e6, (memory - shared - idle_private) / 1e6 / n))
    if page:
        page_cpu, page_rss, page_shared, rates = page
        print("      with the wall open: monitor %5.1f %% of a core (%4.2f %% per source, %+.2f against without), "
              "%5.1f MB (%4.2f MB per source above idle; without mapped files and rings %4.2f, %+.2f against "
              "without); pictures per tile %.2f to %.2f a second (goal: 2)"
              % (page_cpu, (page_cpu - idle_cpu) / n, (page_cpu - mon_cpu) / n, page_rss / 1e6,
                 (page_rss - idle_rss) / 1e6 / n, (page_rss - page_shared - idle_private) / 1e6 / n,
                 ((page_rss - page_shared) - (memory - shared)) / 1e6 / n, min(rates), max(rates)))
    sys.stdout.flush()


def wall_open(mon, n):
    """The wall in headless Chromium for SECS: the monitor's CPU and memory, each tile's pictures a second."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for a in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--disable-extensions", "--window-size=1600,1200",
              "--user-data-dir=" + os.path.join(work, "chromium")]:
        options.add_argument(a)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.get("http://%s/" % LISTEN)
        count = lambda: driver.execute_script("return window.wallStats.pictures")
        wait_until("every tile showing pictures", lambda: len(count()) >= n, 30)
        time.sleep(3)
        p0, t0, m0 = count(), time.monotonic(), ticks([mon.pid])
        time.sleep(SECS)
        p1, t1, m1 = count(), time.monotonic(), ticks([mon.pid])
        memory, shared = rss(mon.pid), rss_shared_file(mon.pid)
    finally:
        driver.quit()
    rates = [(p1.get(k, 0) - p0.get(k, 0)) / (t1 - t0) for k in p1]
    return 100.0 * (m1 - m0) / HZ / (t1 - t0), memory, shared, rates or [0.0]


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
