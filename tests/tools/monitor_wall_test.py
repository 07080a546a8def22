#!/usr/bin/env python3
"""The wall of orvelin-monitor serve in Debian's headless Chromium (driven by
chromium-driver and python3-selenium), in this test's network namespace (run
it through scripts/netns-run.sh):

three test sources (one with a tone at -20 dBFS, one stopped with SIGSTOP
part way) and serve. Chromium opens /: three tiles, each tile's picture shows
the source's colour bars (pixels read from the page's screenshot), each tile
takes at least 2 pictures a second and its picture changes (frame number,
moving square), the tone's tile and /metrics say -20 LUFS, the stopped
source's tile turns "down" within a few seconds; then two stand-ins (a sender
of ours whose pictures stop, one of other software) get tiles "stalled" and
"incompatible", each tile in the state /metrics gives; a source's own page
shows its picture and graphs. The screenshots stay in the work folder (printed
at the end).

usage: monitor_wall_test.py SOURCE MONITOR STAND_IN
"""
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
from checks import check, failures, on_deadline, wait_for

try:
    from PIL import Image
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError as e:
    print("skipped: %s (scripts/setup.sh installs python3-selenium and python3-pil)" % e)
    sys.exit(77)
if not (os.path.exists("/usr/bin/chromium") and os.path.exists("/usr/bin/chromedriver")):
    print("skipped: no chromium or chromedriver (scripts/setup.sh installs chromium-driver)")
    sys.exit(77)

SOURCE, MONITOR, STAND_IN = sys.argv[1:4]
SERVE = "127.0.0.1:19161"
MACHINE = "WALLHOST"
# The bars of the test picture (README of the tools), left to right, as R, G, B.
BARS = [(191, 191, 191), (191, 191, 0), (0, 191, 191), (0, 191, 0), (191, 0, 191), (191, 0, 0), (0, 0, 191), (0, 0, 0)]

work = tempfile.mkdtemp(prefix="orvelin-wall-test-")
children = []


def settings():
    d = os.path.join(work, "config")
    os.mkdir(d)
    with open(os.path.join(d, "ndi-config.v1.json"), "w") as f:
        f.write('{"ndi": {"machinename": "%s", "adapters": {"allowed": ["127.0.0.1"]}}}' % MACHINE)
    return d


CONFIG = settings()


def start(args, log):
    out = open(os.path.join(work, log), "w")
    p = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, env=dict(os.environ, NDI_CONFIG_DIR=CONFIG))
    children.append(p)
    return p


def get(path):
    try:
        with urllib.request.urlopen("http://%s%s" % (SERVE, path), timeout=5) as r:
            return r.read().decode()
    except OSError:
        return None


driver = None


def finish():
    if driver:
        try:
            driver.quit()
        except Exception:
            pass
    for p in children:
        if p.poll() is None:
            p.send_signal(signal.SIGCONT)
            p.terminate()
    for p in children:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
    print("work folder (screenshots, logs): " + work)
    if failures:
        for name in os.listdir(work):
            if name.endswith(".log"):
                print("--- " + name)
                print(open(os.path.join(work, name)).read()[-2000:])
        print("%d FAILED" % len(failures))
        return 1
    print("all passed")
    return 0


on_deadline(finish)


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for a in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--disable-extensions", "--window-size=1400,1000",
              "--force-device-scale-factor=1", "--user-data-dir=" + os.path.join(work, "chromium")]:
        options.add_argument(a)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver", log_output=os.path.join(work, "chromedriver.log"))
                            if "log_output" in Service.__init__.__code__.co_varnames
                            else Service("/usr/bin/chromedriver", log_path=os.path.join(work, "chromedriver.log")),
                            options=options)


def screenshot(name):
    png = driver.get_screenshot_as_png()
    with open(os.path.join(work, name), "wb") as f:
        f.write(png)
    return Image.open(io.BytesIO(png)).convert("RGB")


def tiles():
    """{name: (id, state, picture rectangle in page pixels)} of the tiles shown."""
    got = {}
    for t in driver.find_elements(By.CSS_SELECTOR, ".tile"):
        name = t.find_element(By.CSS_SELECTOR, ".name").text
        img = t.find_element(By.CSS_SELECTOR, ".shot img")
        got[name] = (int(t.get_attribute("data-id")), t.get_attribute("data-state"), img.rect)
    return got


def near(a, b, tolerance=40):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


def bars_shown(image, rect):
    """True when the picture in rect (16:9, filled) shows the eight bars at their places."""
    top = rect["y"] + rect["height"] * 0.30
    for i, colour in enumerate(BARS):
        x = rect["x"] + rect["width"] * (i + 0.5) / 8
        if not near(image.getpixel((int(x), int(top))), colour):
            return False
    return True


def moving_area(image, rect):
    """The bottom third of the picture (frame number, timecode, the square), as bytes."""
    box = (int(rect["x"]), int(rect["y"] + rect["height"] * 0.68), int(rect["x"] + rect["width"]),
           int(rect["y"] + rect["height"] * 0.97))
    return image.crop(box).tobytes()


def metric_state(name):
    """The state /metrics gives the source NAME of this machine, or None."""
    for line in (get("/metrics") or "").splitlines():
        if line.startswith("orvelin_source_state{") and '"%s (%s)"' % (MACHINE, name) in line and line.endswith(" 1"):
            return re.search(r'state="([a-z_]+)"', line).group(1)
    return None


def pictures():
    return driver.execute_script("return window.wallStats.pictures")


def main():
    global driver
    names = ["Tone", "Plain", "Stopped"]
    sources = {}
    for n in names:
        args = [SOURCE, "--name", n, "--size", "640x360", "--rate", "30000/1001"]
        if n == "Tone":
            args.append("--audio")
        sources[n] = start(args, n + ".log")
    serve = start([MONITOR, "serve", "--listen", SERVE, "--every", "1"], "serve.log")
    full = {n: "%s (%s)" % (MACHINE, n) for n in names}
    wait_for("serve watching the three sources",
             lambda: all('"%s"' % full[n] in open(os.path.join(work, "serve.log")).read() for n in names), 20)

    driver = browser()
    driver.set_page_load_timeout(20)
    driver.get("http://%s/" % SERVE)
    shown = wait_for("three live tiles with their pictures", lambda: (lambda t: t if len(t) == 3 and all(
        v[1] == "live" for v in t.values()) and all(pictures().get(str(v[0]), 0) >= 2 for v in t.values()) else None)(
        tiles()), 30)
    check(sorted(shown) == sorted(full.values()), "a tile for each source: %s" % sorted(shown))
    first = screenshot("wall.png")
    for name, (_, _, rect) in shown.items():
        check(bars_shown(first, rect), "%s's tile shows the bars" % name)

    # The pictures each tile takes over four seconds, and the square moving.
    before, t0 = pictures(), time.monotonic()
    time.sleep(4)
    after, t1 = pictures(), time.monotonic()
    second = screenshot("wall-later.png")
    for name, (tid, _, rect) in shown.items():
        rate = (after.get(str(tid), 0) - before.get(str(tid), 0)) / (t1 - t0)
        check(rate >= 2, "%s's tile takes %.1f pictures a second (at least 2)" % (name, rate))
        check(moving_area(first, rect) != moving_area(second, rect), "%s's picture changed (frame number, square)" % name)

    # Loudness of the -20 dBFS tone on both channels: -20 LUFS.
    text = driver.find_element(By.CSS_SELECTOR, '.tile[data-id="%d"]' % shown[full["Tone"]][0]).text
    check("M -20.0" in text and "LUFS" in text, "the tone's tile shows its loudness: %r" % text.replace("\n", " | "))
    metrics = get("/metrics") or ""
    line = [l for l in metrics.splitlines() if l.startswith("orvelin_source_loudness_momentary_lufs{") and "Tone" in l]
    check(len(line) == 1 and abs(float(line[0].split()[-1]) + 20) < 0.2, "/metrics: the tone at -20 LUFS: %s" % line)
    check("orvelin_monitor_build_info{" in metrics, "/metrics has orvelin_monitor_build_info")

    # The stopped source (SIGSTOP: no pictures and no keep-alives) is lost by
    # its receiver: its tile says down within a few seconds, as /metrics does.
    sources["Stopped"].send_signal(signal.SIGSTOP)
    stopped_at = time.monotonic()
    stopped_id = shown[full["Stopped"]][0]
    wait_for("the stopped source's tile says down",
             lambda: driver.find_element(By.CSS_SELECTOR, '.tile[data-id="%d"]' % stopped_id).get_attribute(
                 "data-state") == "down", 20)
    check(time.monotonic() - stopped_at < 15, "down shown %.1f s after the stop" % (time.monotonic() - stopped_at))
    check(metric_state("Stopped") == "down", "/metrics: the stopped source down too (%s)" % metric_state("Stopped"))
    states = {n: v[1] for n, v in tiles().items()}
    check(states[full["Tone"]] == "live" and states[full["Plain"]] == "live", "the others stay live: %s" % states)

    # A sender of ours whose pictures stop while it stays connected: stalled
    # once its last picture is 5 s old; one of other software:
    # incompatible. The tiles say what /metrics says.
    for n, mode in (("Paused", "pause"), ("Other", "http")):
        full[n] = "%s (%s)" % (MACHINE, n)
        start([STAND_IN, n, mode], n + ".log")
    expect = {"Paused": "stalled", "Other": "incompatible"}
    wait_for("tiles stalled and incompatible", lambda: all(
        tiles().get(full[n], (0, ""))[1] == state for n, state in expect.items()), 40)
    for n, state in expect.items():
        check(metric_state(n) == state, "/metrics: %s %s too (%s)" % (n, state, metric_state(n)))
        tile = driver.find_element(By.CSS_SELECTOR, '.tile[data-id="%d"] .badge' % tiles()[full[n]][0])
        check(tile.text == state, "%s's badge says %r" % (n, tile.text))
    screenshot("wall-stalled.png")

    # A source's own page: its picture larger, faster, and its graphs.
    tone_id = shown[full["Tone"]][0]
    driver.get("http://%s/source/%d" % (SERVE, tone_id))
    wait_for("the page's picture", lambda: pictures().get(str(tone_id), 0) >= 3, 15)
    before, t0 = pictures().get(str(tone_id), 0), time.monotonic()
    time.sleep(3)
    rate = (pictures().get(str(tone_id), 0) - before) / (time.monotonic() - t0)
    check(rate >= 5, "the source's page takes %.1f pictures a second (at least 5)" % rate)
    wait_for("four graphs with lines", lambda: len(driver.find_elements(By.CSS_SELECTOR, ".graph polyline")) == 4, 10)
    page = screenshot("source-page.png")
    big = driver.find_element(By.ID, "big").rect
    check(big["width"] > shown[full["Tone"]][2]["width"], "the page's picture is larger than the tile's")
    check(bars_shown(page, big), "the page's picture shows the bars")
    check(MACHINE + " (Tone)" in driver.find_element(By.ID, "title").text, "the page names its source")
    # SIGTERM ends serve, with a page open, with status 0 and nothing from a sanitizer.
    serve.terminate()
    check(serve.wait(timeout=20) == 0, "SIGTERM ends serve with status 0 while a page is open (%s)" % serve.returncode)
    text = open(os.path.join(work, "serve.log")).read()
    check("Sanitizer" not in text, "no sanitizer report from serve")
    return finish()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except SystemExit:
        raise
    except Exception as e:
        import traceback
        traceback.print_exc()
        check(False, "the test ran to its end (%s)" % e)
        sys.exit(finish())
