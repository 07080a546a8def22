#!/usr/bin/python3
# gst_peer.py: GStreamer's RTP/JPEG pipeline as the link benchmark's peer
# (bench/link/run.sh), fed the same raw pictures as link_bench.
#
#   gst_peer.py send WIDTH HEIGHT RATE SECONDS FILE HOST PORT [DEVICE]
#       appsrc (UYVY pictures read from FILE, at most RATE of them, repeated)
#       ! jpegenc quality=85 ! rtpjpegpay ! udpsink HOST:PORT; submits
#       RATE*SECONDS pictures at RATE a second on its own steady clock. The
#       time of each picture's submission (CLOCK_MONOTONIC, which every
#       process of the machine shares) is its presentation time, and so, at
#       90 kHz with no offset, the RTP timestamp of its packets. Prints the
#       pictures sent, its CPU per second of video and, given the link's
#       DEVICE, the bytes it sent per second of video (tx_bytes).
#   gst_peer.py recv RATE ADDRESS PORT WAIT_SECONDS
#       udpsrc ADDRESS:PORT ! rtpjpegdepay ! jpegdec ! fakesink; receives until
#       no picture came for 3 s: pictures decoded, submit -> decoded latency
#       p50/p99 (now against the RTP timestamp of the picture's packets), its
#       CPU per second of video.
# The pipelines run in GStreamer's own threads; Python only stamps the pictures
# going in and, once a picture, looks at the one coming out (two pad probes).
import os
import sys
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

IDLE_END = 3.0  # seconds without a picture that end receiving
RTP_CLOCK = 90000


def cpu_seconds():
    t = os.times()
    return t.user + t.system


def tx_bytes(dev):
    if not dev:
        return 0
    with open(f"/sys/class/net/{dev}/statistics/tx_bytes") as f:
        return int(f.read())


def percentile(values, q):
    if not values:
        return 0.0
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def wait_state(pipeline):
    pipeline.set_state(Gst.State.PLAYING)
    ok, state, _ = pipeline.get_state(10 * Gst.SECOND)
    if ok == Gst.StateChangeReturn.FAILURE:
        sys.exit("gst_peer: the pipeline did not start")


def bus_error(pipeline):
    msg = pipeline.get_bus().pop_filtered(Gst.MessageType.ERROR)
    if msg:
        err, dbg = msg.parse_error()
        return f"{err.message} ({dbg})"
    return None


def send(w, h, rate, seconds, path, host, port, dev):
    size = w * h * 2
    pictures = []
    with open(path, "rb") as f:
        while len(pictures) < max(1, rate):
            data = f.read(size)
            if len(data) < size:
                break
            pictures.append(Gst.Buffer.new_wrapped(data))
    if not pictures:
        sys.exit(f"gst_peer: no {w}x{h} UYVY picture in {path}")
    # A coder that falls behind loses the oldest waiting picture, as ours does.
    pipeline = Gst.parse_launch(
        f"appsrc name=src format=time is-live=true max-buffers=2 leaky-type=downstream "
        f"caps=video/x-raw,format=UYVY,width={w},height={h},framerate={rate}/1 "
        f"! jpegenc quality=85 ! rtpjpegpay timestamp-offset=0 mtu=1400 "
        f"! udpsink host={host} port={port} sync=false async=false"
    )
    src = pipeline.get_by_name("src")
    wait_state(pipeline)
    time.sleep(1)
    total = rate * seconds
    tx0, cpu0 = tx_bytes(dev), cpu_seconds()
    t0 = time.monotonic()
    late = 0
    for n in range(total):
        due = t0 + n / rate
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        elif -delay > 1 / rate:
            late += 1
        buf = pictures[n % len(pictures)].copy()  # shares the picture's memory
        buf.pts = time.monotonic_ns()
        buf.duration = Gst.SECOND // rate
        src.emit("push-buffer", buf)
    cpu1 = cpu_seconds()
    src.emit("end-of-stream")
    pipeline.get_bus().timed_pop_filtered(5 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    time.sleep(1)
    tx1 = tx_bytes(dev)
    err = bus_error(pipeline)
    pipeline.set_state(Gst.State.NULL)
    video_s = total / rate
    print(f"gst_send sent={total} late={late} cpu_pct={100 * (cpu1 - cpu0) / video_s:.1f} "
          f"wire_mbps={(tx1 - tx0) * 8 / video_s / 1e6 if dev else 0:.1f}", flush=True)
    if err:
        print(f"gst_peer send: {err}", file=sys.stderr)


class Received:
    def __init__(self):
        self.count = 0
        self.first_ts = None
        self.highest = 0  # pictures after the first, by RTP timestamp
        self.latency_ms = []
        self.cpu_first = 0.0
        self.cpu_last = 0.0
        self.last = 0.0
        self.ts_by_pts = {}  # depayloaded pictures waiting for their decoding: pts -> RTP timestamp


def recv(rate, address, port, wait_s):
    pipeline = Gst.parse_launch(
        f"udpsrc name=udp address={address} port={port} buffer-size=4194304 "
        f"caps=application/x-rtp,media=video,clock-rate={RTP_CLOCK},encoding-name=JPEG,payload=26 "
        f"! rtpjpegdepay name=depay ! jpegdec name=dec ! fakesink sync=false"
    )
    depay, dec = pipeline.get_by_name("depay"), pipeline.get_by_name("dec")
    r = Received()
    per_picture = RTP_CLOCK / rate

    def on_depayloaded(_pad, info):
        # The depayloader pushes a picture while handling its last packet, so
        # the last RTP timestamp it saw is the picture's.
        buf = info.get_buffer()
        ok, ts = depay.get_property("stats").get_uint("timestamp")
        if ok:
            r.ts_by_pts[buf.pts] = ts
            if len(r.ts_by_pts) > 64:  # pictures the decoder refused
                r.ts_by_pts.pop(next(iter(r.ts_by_pts)))
        return Gst.PadProbeReturn.OK

    def on_decoded(_pad, info):
        now90 = (time.monotonic_ns() * RTP_CLOCK // Gst.SECOND) & 0xFFFFFFFF
        ts = r.ts_by_pts.pop(info.get_buffer().pts, None)
        if ts is None:
            return Gst.PadProbeReturn.OK
        if r.count == 0:
            r.first_ts, r.cpu_first = ts, cpu_seconds()
        r.count += 1
        r.highest = max(r.highest, round(((ts - r.first_ts) & 0xFFFFFFFF) / per_picture))
        r.latency_ms.append(((now90 - ts) & 0xFFFFFFFF) * 1000 / RTP_CLOCK)
        r.cpu_last = cpu_seconds()
        r.last = time.monotonic()
        return Gst.PadProbeReturn.OK

    depay.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, on_depayloaded)
    dec.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, on_decoded)
    wait_state(pipeline)
    give_up = time.monotonic() + wait_s
    while (time.monotonic() - r.last < IDLE_END) if r.count else (time.monotonic() < give_up):
        time.sleep(0.2)
    err = bus_error(pipeline)
    pipeline.set_state(Gst.State.NULL)
    video_s = (r.highest + 1) / rate if r.count else 1.0
    print(f"gst_recv received={r.count} span={r.highest + 1 if r.count else 0} "
          f"lat_p50_ms={percentile(r.latency_ms, 0.5):.1f} lat_p99_ms={percentile(r.latency_ms, 0.99):.1f} "
          f"cpu_pct={100 * (r.cpu_last - r.cpu_first) / video_s:.1f}", flush=True)
    if err:
        print(f"gst_peer recv: {err}", file=sys.stderr)
    return 0 if r.count else 1


def main(argv):
    Gst.init(None)
    if len(argv) >= 9 and argv[1] == "send":
        send(int(argv[2]), int(argv[3]), int(argv[4]), int(argv[5]), argv[6], argv[7], int(argv[8]),
             argv[9] if len(argv) > 9 else "")
        return 0
    if len(argv) == 6 and argv[1] == "recv":
        return recv(int(argv[2]), argv[3], int(argv[4]), float(argv[5]))
    print("usage: gst_peer.py send WIDTH HEIGHT RATE SECONDS FILE HOST PORT [DEVICE]\n"
          "       gst_peer.py recv RATE ADDRESS PORT WAIT_SECONDS", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
