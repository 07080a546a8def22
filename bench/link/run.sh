#!/usr/bin/env bash
# bench/link/run.sh
#
# Pictures across links of 1 Gbit/s, 100 Mbit/s and 50 Mbit/s between two
# machines on one machine (scripts/link-netns.sh --rate: namespaces a and b,
# a veth pair, tbf on each sending side). Each case runs for
# LINK_BENCH_SECONDS (default 60), the sender (link_bench send) in side a and
# the receiver (link_bench recv, colour format UYVY_BGRA: 8 bits) in side b:
#   1 Gbit/s   1080p60 UYVY, 1080p60 BGRA, 2160p30 UYVY, 2160p60 UYVY of the
#              test picture, uncompressed ("compression": "off") beside
#              compressed (the default between two machines); 1080p60 UYVY of
#              the real-looking contents; 1080p60 P216 and PA16 compressed
#   100, 50    1080p60 UYVY of the test picture and of both real-looking
#              contents, compressed
# Real-looking contents, made with ffmpeg's lavfi sources and written as raw
# pictures first (one second of them, repeated), so that making them costs
# the sender nothing: "noise" (testsrc2 with temporal noise, camera-like) and
# "mandel" (the mandelbrot zoom scaled to the size).
# Per case:
#   sent / received / lost (sent - received; the receiver's runtime counters
#   beside it), Mbit/s on the wire (tx_bytes of side a's veth per second of
#   video), Y PSNR of received pictures against the same picture regenerated
#   from its number, submit -> capture latency p50/p99 (the steady clock the
#   two processes share), CPU of the sender and of the receiver process per
#   second of video (% of one core, /proc/self/stat).
# Then 1080p60 UYVY once more with both sides' settings naming the same machine
# (cloned machines): the two are still two machines, so the pictures must
# arrive compressed and none through a shared-memory ring; printed beside the
# compressed case of different names above: the share of received pictures
# that came compressed, ring pictures, and Mbit/s on the wire.
# Beside each case of real-looking contents, in the same run on the same link
# and pictures: GStreamer's RTP/JPEG pipeline (bench/link/gst_peer.py:
# appsrc ! jpegenc quality=85 ! rtpjpegpay ! udpsink in side a, udpsrc !
# rtpjpegdepay ! jpegdec ! fakesink in side b), its row marked "gstreamer-rtp"
# (lost: pictures that never came out of its decoder whole), then the ratios
# of our receiver's CPU, latency p50/p99 and sender's CPU to its.
# References in the same run, on the same 1080p picture and one core: ffmpeg's
# MJPEG encoder (planar 4:2:2 in, pictures a second from its user CPU time)
# and libjpeg-turbo's tjbench (-yuv 4:2:2, quality 85).
#
# LINK_BENCH_RATES="1gbit 100mbit 50mbit" (the default) chooses the links.
# LINK_BENCH_CPUS=LIST (taskset -c LIST) runs both ends of every case, ours and
# GStreamer's, on the same CPUs, as two machines' worth of load on one.
# LINK_BENCH_ONLY=PATTERN runs only the cases whose "WIDTH HEIGHT RATE FOURCC
# CONTENT MODE" matches (grep), for trying things out.
# Builds link_bench without sanitizers in build/native-release. Needs root (namespaces).
set -u
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${ORVELIN_BUILD:-$ROOT/build}
SECS=${LINK_BENCH_SECONDS:-60}
BIN=${LINK_BENCH_BIN:-$BUILD/native-release/bin/link_bench}  # LINK_BENCH_BIN: another build of it (a baseline)

if [ "${LINK_BENCH_INSIDE:-}" != 1 ]; then
  "$ROOT/scripts/setup.sh" >/dev/null || exit 2
  cmake -S "$ROOT" -B "$BUILD/native-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVELIN_SANITIZE=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null || exit 2
  cmake --build "$BUILD/native-release" -j2 --target link_bench >/dev/null || exit 2
  export LINK_BENCH_INSIDE=1
  # The real-looking contents: one second of raw pictures of each size and
  # format the cases use, made once for every link.
  LINK_BENCH_CONTENTS=$(mktemp -d "${TMPDIR:-/tmp}/orvelin-link-contents.XXXXXX")
  export LINK_BENCH_CONTENTS
  trap 'rm -rf "$LINK_BENCH_CONTENTS"' EXIT
  for size in 1920x1080; do
    for pf in uyvy422:UYVY; do
      ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i "testsrc2=size=$size:rate=60,noise=alls=12:allf=t+u" \
        -frames:v 60 -pix_fmt "${pf%%:*}" -f rawvideo "$LINK_BENCH_CONTENTS/noise-$size-${pf##*:}.raw" || exit 2
      ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i "mandelbrot=size=480x270:rate=60,scale=$size" \
        -frames:v 60 -pix_fmt "${pf%%:*}" -f rawvideo "$LINK_BENCH_CONTENTS/mandel-$size-${pf##*:}.raw" || exit 2
    done
  done
  status=0
  for rate in ${LINK_BENCH_RATES:-1gbit 100mbit 50mbit}; do
    "$ROOT/scripts/link-netns.sh" --rate "$rate" bash "${BASH_SOURCE[0]}" || status=1
  done
  exit $status
fi

# From here on inside link-netns.sh (the machine's own namespace; everything
# that sends runs in side a or b).
LINK=$ROOT/scripts/link-netns.sh
GST_PEER=$ROOT/bench/link/gst_peer.py
PIN=()
[ -n "${LINK_BENCH_CPUS:-}" ] && PIN=(taskset -c "$LINK_BENCH_CPUS")
work=$(mktemp -d "${TMPDIR:-/tmp}/orvelin-link-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" "$2" | head -n1; }

settings() {  # side address compression [machine]
  printf '{"ndi": {"machinename": "%s", "adapters": {"allowed": ["%s"]}, "orvelin": {"video": {"compression": "%s"}}}}\n' \
    "${4:-LINK-$1}" "$2" "$3" >"$( [ "$1" = A ] && echo "$LINK_CONFIG_A" || echo "$LINK_CONFIG_B")/ndi-config.v1.json"
}

case_no=0
run_case() {  # width height rate fourcc content(test|noise|mandel) compression(off|auto) [machine name of both sides]
  local w=$1 h=$2 rate=$3 fourcc=$4 content=$5 mode=$6 machine=${7:-} name
  ours_p50='' ours_p99='' ours_send='' ours_recv='' ours_lost=''
  [ -n "${LINK_BENCH_ONLY:-}" ] && ! grep -q -- "$LINK_BENCH_ONLY" <<<"$*" && return
  if [ "$content" = test ]; then
    export LINK_BENCH_CONTENT=test
  else
    export LINK_BENCH_CONTENT="file:$LINK_BENCH_CONTENTS/$content-${w}x$h-$fourcc.raw"
  fi
  case_no=$((case_no + 1)); name="Bench $case_no"
  settings A "$LINK_ADDR_A" "$mode" "$machine"
  settings B "$LINK_ADDR_B" "$mode" "$machine"
  "$LINK" exec b timeout $((SECS + 120)) "${PIN[@]}" "$BIN" recv "${machine:-LINK-A} ($name)" "$w" "$h" "$rate" "$fourcc" 90 \
    >"$work/recv.txt" 2>"$work/recv.err" &
  local recv_pid=$!
  "$LINK" exec a timeout $((SECS + 120)) "${PIN[@]}" "$BIN" send "$name" "$w" "$h" "$rate" "$fourcc" "$SECS" "$LINK_DEV_A" \
    >"$work/send.txt" 2>"$work/send.err"
  wait "$recv_pid"
  local sent received
  sent=$(field sent "$work/send.txt") received=$(field received "$work/recv.txt")
  if [ -z "$sent" ] || [ -z "$received" ]; then
    printf '%-21s %-4s failed: %s %s\n' "${h}p$rate $fourcc $content" "$mode" "$(cat "$work/send.err")" "$(cat "$work/recv.err")"
    return
  fi
  ours_p50=$(field lat_p50_ms "$work/recv.txt") ours_p99=$(field lat_p99_ms "$work/recv.txt")
  ours_send=$(field cpu_pct "$work/send.txt") ours_recv=$(field cpu_pct "$work/recv.txt") ours_lost=$((sent - received))
  printf '%-21s %-12s %6s %6s %6s %6s/%-6s %7s %5s/%-5s %6s/%-6s %6s %6s\n' "${h}p$rate $fourcc $content" \
    "$([ "$mode" = off ] && echo uncompressed || echo compressed)${machine:+ same-name}" "$sent" "$received" $((sent - received)) \
    "$(field runtime_received "$work/recv.txt")" "$(field runtime_dropped "$work/recv.txt")" \
    "$(field wire_mbps "$work/send.txt")" "$(field psnr_min "$work/recv.txt")" "$(field psnr_mean "$work/recv.txt")" \
    "$(field lat_p50_ms "$work/recv.txt")" "$(field lat_p99_ms "$work/recv.txt")" \
    "$(field cpu_pct "$work/send.txt")" "$(field cpu_pct "$work/recv.txt")"
  echo "    the sender's runtime lost $(field coder_lost "$work/send.txt") in its coder and $(field queue_lost "$work/send.txt") in the connection's queue ($(field lost_first_second "$work/send.txt") of them in the first second); coded for $(field tier0_mbps "$work/send.txt") Mbit/s at the end"
  local coded rings
  coded=$(field coded "$work/recv.txt") rings=$(field ring "$work/recv.txt")
  awk -v c="$coded" -v r="$received" -v ring="$rings" \
      -v sring="$(field ring_pictures "$work/send.txt")" -v m="$(field wire_mbps "$work/send.txt")" 'BEGIN {
    printf "    arrived compressed: %d of the %d pictures that arrived (%.2f %%), through a ring: %d (sender: %d), wire %.1f Mbit/s\n",
      c, r, (r > 0 ? 100 * c / r : 0), ring, sring, m }'
  if [ -n "$machine" ]; then
    awk -v c="$coded" -v r="$received" -v ring="$rings" 'BEGIN {
      ok = (r > 0 && c >= 0.99 * r && ring == 0)
      printf "    same machine name on both sides: %s (goal: at least 99 %% compressed, no ring)\n", ok ? "met" : "NOT met" }'
  fi
  grep -v '^$' "$work/send.err" "$work/recv.err" | sed 's/^/    /' | head -n 5
  # The machine is shared: its load over the last minute, beside each case.
  echo "    load average: $(cut -d' ' -f1-3 /proc/loadavg)"
}

# GStreamer's RTP/JPEG peer on the pictures and link of the case just run, and
# the ratios of ours to its (below 1: ours costs less, or waits less).
ours_p50='' ours_p99='' ours_send='' ours_recv='' ours_lost=''
gst_case() {  # width height rate content
  local w=$1 h=$2 rate=$3 content=$4
  [ -n "${LINK_BENCH_ONLY:-}" ] && ! grep -q -- "$LINK_BENCH_ONLY" <<<"$w $h $rate UYVY $content auto" && return
  local file="$LINK_BENCH_CONTENTS/$content-${w}x$h-UYVY.raw"
  "$LINK" exec b timeout $((SECS + 120)) "${PIN[@]}" "$GST_PEER" recv "$rate" "$LINK_ADDR_B" 5004 90 \
    >"$work/gst-recv.txt" 2>"$work/gst-recv.err" &
  local recv_pid=$!
  sleep 2  # the receiving pipeline is up before the first packet
  "$LINK" exec a timeout $((SECS + 120)) "${PIN[@]}" "$GST_PEER" send "$w" "$h" "$rate" "$SECS" "$file" "$LINK_ADDR_B" 5004 "$LINK_DEV_A" \
    >"$work/gst-send.txt" 2>"$work/gst-send.err"
  wait "$recv_pid"
  local sent received
  sent=$(field sent "$work/gst-send.txt") received=$(field received "$work/gst-recv.txt")
  if [ -z "$sent" ] || [ -z "$received" ]; then
    printf '%-21s %-12s failed: %s %s\n' "${h}p$rate UYVY $content" gstreamer-rtp \
      "$(head -c 300 "$work/gst-send.err")" "$(head -c 300 "$work/gst-recv.err")"
    return
  fi
  local p50 p99 scpu rcpu
  p50=$(field lat_p50_ms "$work/gst-recv.txt") p99=$(field lat_p99_ms "$work/gst-recv.txt")
  scpu=$(field cpu_pct "$work/gst-send.txt") rcpu=$(field cpu_pct "$work/gst-recv.txt")
  printf '%-21s %-12s %6s %6s %6s %13s %7s %11s %6s/%-6s %6s %6s\n' "${h}p$rate UYVY $content" gstreamer-rtp \
    "$sent" "$received" $((sent - received)) - "$(field wire_mbps "$work/gst-send.txt")" - "$p50" "$p99" "$scpu" "$rcpu"
  awk -v a="$ours_recv" -v b="$rcpu" -v c="$ours_p50" -v d="$p50" -v e="$ours_p99" -v f="$p99" -v g="$ours_send" \
      -v k="$scpu" -v ol="$ours_lost" -v gl=$((sent - received)) 'function r(x, y) { return y > 0 ? sprintf("%.2fx", x / y) : "-" }
    BEGIN { printf "    ours / gstreamer-rtp: receiver CPU %s, latency p50 %s, p99 %s, sender CPU %s; lost %d against %d\n",
      r(a, b), r(c, d), r(e, f), r(g, k), ol, gl }'
  grep -v '^$' "$work/gst-send.err" "$work/gst-recv.err" | sed 's/^/    /' | head -n 5
}

references() {
  local loops=4 frames
  frames=$((60 * (loops + 1)))
  "$BIN" dump 1920 1080 60 "$work/pic" || { echo "references: the picture could not be written"; return; }
  echo "== references on one core, the same 1080p picture (4:2:2)"
  local out
  out=$(ffmpeg -hide_banner -nostdin -benchmark -threads 1 -f rawvideo -pix_fmt yuvj422p -s 1920x1080 -r 60 \
    -stream_loop "$loops" -i "$work/pic.yuv422p" -c:v mjpeg -q:v 3 -threads 1 -f null - 2>&1)
  local utime kb
  utime=$(sed -n 's/.*bench: utime=\([0-9.]*\)s.*/\1/p' <<<"$out" | tail -n1)
  kb=$(sed -n 's/.*video:\([0-9]*\)kB.*/\1/p' <<<"$out" | tail -n1)
  if [ -n "$utime" ] && [ -n "$kb" ]; then
    awk -v f="$frames" -v u="$utime" -v kb="$kb" 'BEGIN {
      printf "  ffmpeg mjpeg -q:v 3: %d pictures in %.2f s user CPU: %.1f pictures/s, %.1f Mbit/s at 60\n",
        f, u, f / u, kb * 1024 * 8 / f * 60 / 1e6 }'
  else
    echo "  ffmpeg: no figures"; tail -n 3 <<<"$out"
  fi
  convert -size 1920x1080 -depth 8 "bgra:$work/pic.bgra" "$work/pic.ppm"
  tjbench "$work/pic.ppm" 85 -subsamp 422 -yuv -benchtime 3 -warmup 1 -quiet -nowrite |
    grep -E '^(BGR|Pixel|Format)' | sed 's/^/  tjbench q85: /'
  echo "  (tjbench: Mpixel/s; one 1080p picture is 2.07 Mpixel)"
  rm -f "$work/pic.yuv422p"
}

echo "link benchmark: $SECS s a case, side a $LINK_ADDR_A -> side b $LINK_ADDR_B, tbf $LINK_RATE${LINK_BENCH_CPUS:+, both ends on CPUs $LINK_BENCH_CPUS}"
[ "$LINK_RATE" = 1gbit ] && references
echo "== across the $LINK_RATE link"
printf '%-21s %-12s %6s %6s %6s %13s %7s %11s %13s %6s %6s\n' case path sent recvd lost "runtime r/d" Mbit/s \
  "PSNR min/av" "lat p50/p99" "send%" "recv%"
if [ "$LINK_RATE" = 1gbit ]; then
  for c in "1920 1080 60 UYVY" "1920 1080 60 BGRA" "3840 2160 30 UYVY" "3840 2160 60 UYVY"; do
    # shellcheck disable=SC2086
    run_case $c test off
    # shellcheck disable=SC2086
    run_case $c test auto
  done
  for content in noise mandel; do
    run_case 1920 1080 60 UYVY $content auto
    gst_case 1920 1080 60 $content
  done
  run_case 1920 1080 60 P216 test auto
  run_case 1920 1080 60 PA16 test auto
  # Beside "1080p60 UYVY compressed" above (two machine names), same run.
  run_case 1920 1080 60 UYVY test auto SAMEBOX
else
  run_case 1920 1080 60 UYVY test auto
  for content in noise mandel; do
    run_case 1920 1080 60 UYVY $content auto
    gst_case 1920 1080 60 $content
  done
fi
echo "(lost: pictures submitted that never reached the receiver; runtime r/d: the receiver's received/dropped"
echo " counters; Mbit/s: side a's veth per second of video; latency in ms; CPU in % of one core per second of video)"
