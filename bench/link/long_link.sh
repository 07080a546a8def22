#!/usr/bin/env bash
# bench/link/long_link.sh
#
# 1080p60 UYVY of the real-looking "noise" content (compressed) across a long
# link, beside iperf3's TCP in the same conditions, with BBR (the default
# here) and with a loss-based congestion control, without loss and with 1 %
# loss. A namespace may make only reno or bbr its default (CUBIC, Windows'
# default, needs the machine's own allowed list changed): reno stands in for
# it as the loss-based one, in both our runtime and iperf3.
# Three namespaces: side a (198.18.0.1), a middle one and side b
# (198.18.0.2); the middle one bridges a's veth to a vde_switch hub's tap and
# b's veth to another hub's tap, and a wirefilter joins the two hubs,
# delaying each way by half the round trip. Each side's veth is limited by tbf to the
# link's rate; loss is an nftables rule at side b's input. Nothing is joined
# to the machine's own interfaces.
# Per case: iperf3's TCP rate, then ours: pictures sent/received, Mbit/s on
# the wire, the rate the coder aimed at the end, its share of iperf3's rate,
# Y PSNR and latency p50/p99 (goal: p99 <= 3 round trips + 100 ms).
#
# LONG_LINK_RATE (default 100mbit), LONG_LINK_RTT_MS (50), LONG_LINK_SECONDS
# (30 a case), LONG_LINK_LOSS_PERMILLE ("0 10"), LONG_LINK_CC ("bbr reno");
# LONG_LINK_BASELINE=PATH: another build's link_bench (e.g. of an earlier
# commit) runs each case as well, its row marked "baseline".
# Needs root (namespaces); builds link_bench as bench/link/run.sh does.
set -u
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${ORVELIN_BUILD:-$ROOT/build}
RATE=${LONG_LINK_RATE:-100mbit} RTT=${LONG_LINK_RTT_MS:-50} SECS=${LONG_LINK_SECONDS:-30}
BIN=${LINK_BENCH_BIN:-$BUILD/native-release/bin/link_bench}
"$ROOT/scripts/setup.sh" >/dev/null || exit 2
cmake -S "$ROOT" -B "$BUILD/native-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVELIN_SANITIZE=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null || exit 2
cmake --build "$BUILD/native-release" -j2 --target link_bench >/dev/null || exit 2

id="$$-$RANDOM"
A="orvelin-ll-$id-a" M="orvelin-ll-$id-m" B="orvelin-ll-$id-b"
work=$(mktemp -d /tmp/orvelin-long-link-XXXXXX)
cleanup() {
  for f in "$work"/switch*.pid "$work/filter.pid"; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
  for ns in "$A" "$M" "$B"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
for ns in "$A" "$M" "$B"; do ip netns add "$ns" || { echo "long_link: namespaces need root" >&2; exit 2; }; ip -n "$ns" link set lo up; done
ip -n "$A" link add lla type veth peer name lma netns "$M" || exit 2
ip -n "$B" link add llb type veth peer name lmb netns "$M" || exit 2
ip netns exec "$M" sysctl -qw net.unix.max_dgram_qlen=8192
# (Debian's wirefilter plugs two switches together: one hub per tap)
ip netns exec "$M" vde_switch --hub --tap lta -s "$work/sw1" -d -p "$work/switch1.pid" || exit 2
ip netns exec "$M" vde_switch --hub --tap ltb -s "$work/sw2" -d -p "$work/switch2.pid" || exit 2
for _ in $(seq 50); do [ -e "$work/sw1/ctl" ] && [ -e "$work/sw2/ctl" ] && break; sleep 0.1; done
# (in the foreground it reads commands from its input and ends at its end)
ip netns exec "$M" wirefilter -v "$work/sw1:$work/sw2" -d $((RTT / 2)) --daemon --pidfile "$work/filter.pid" || exit 2
for pair in "br0 lma lta" "br1 lmb ltb"; do
  set -- $pair
  ip -n "$M" link add "$1" type bridge && ip -n "$M" link set "$2" master "$1" && ip -n "$M" link set "$3" master "$1" || exit 2
  ip -n "$M" link set "$1" up; ip -n "$M" link set "$2" up; ip -n "$M" link set "$3" up
done
for side in "$A lla 198.18.0.1 LINK-A" "$B llb 198.18.0.2 LINK-B"; do
  set -- $side
  ip -n "$1" addr add "$3/24" dev "$2" && ip -n "$1" link set "$2" up && ip -n "$1" link set "$2" multicast on || exit 2
  ip -n "$1" route add 224.0.0.0/4 dev "$2"
  ip netns exec "$1" tc qdisc add dev "$2" root tbf rate "$RATE" burst 256kb latency $((RTT + 20))ms || exit 2
  mkdir -p "$work/$4"
  printf '{"ndi": {"machinename": "%s", "adapters": {"allowed": ["%s"]}}}\n' "$4" "$3" >"$work/$4/ndi-config.v1.json"
done
ip netns exec "$B" nft add table inet longlink
ip netns exec "$B" nft add chain inet longlink input '{ type filter hook input priority 0; }'

ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=60,noise=alls=12:allf=t+u" \
  -frames:v 60 -pix_fmt uyvy422 -f rawvideo "$work/noise.raw" || exit 2
export LINK_BENCH_CONTENT="file:$work/noise.raw"
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" "$2" | head -n1; }
echo "long link: $RATE, delay line ${RTT} ms round trip, $SECS s a case"
printf '%-6s %-5s %8s | %-8s %6s %6s %7s %7s %6s %11s %13s %8s\n' cc loss iperf3 build sent recvd Mbit/s target "of ip3" "PSNR min/av" "lat p50/p99" "p99 goal"
status=0
n=0
for cc in ${LONG_LINK_CC:-bbr reno}; do
  for loss in ${LONG_LINK_LOSS_PERMILLE:-0 10}; do
    n=$((n + 1))
    ip netns exec "$B" nft flush chain inet longlink input
    [ "$loss" -gt 0 ] && ip netns exec "$B" nft add rule inet longlink input ip saddr 198.18.0.1 numgen random mod 1000 '<' "$loss" drop
    ip netns exec "$A" sysctl -qw net.ipv4.tcp_congestion_control="$cc" || { status=1; continue; }
    ip netns exec "$B" sysctl -qw net.ipv4.tcp_congestion_control="$cc" || { status=1; continue; }
    ip netns exec "$B" timeout 40 iperf3 -s -1 -B 198.18.0.2 >/dev/null 2>&1 &
    sleep 0.5
    ip3=$(ip netns exec "$A" timeout 40 iperf3 -c 198.18.0.2 -C "$cc" -t 10 -O 2 -J 2>/dev/null |
      /usr/bin/python3 -c 'import json,sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))' 2>/dev/null)
    wait
    for build in ours ${LONG_LINK_BASELINE:+baseline}; do
    n=$((n + 1))
    bin=$BIN
    [ "$build" = baseline ] && bin=$LONG_LINK_BASELINE
    ip netns exec "$B" env NDI_CONFIG_DIR="$work/LINK-B" timeout $((SECS + 120)) "$bin" recv "LINK-A (Long $n)" 1920 1080 60 UYVY 90 \
      >"$work/recv.txt" 2>"$work/recv.err" &
    rpid=$!
    ip netns exec "$A" env NDI_CONFIG_DIR="$work/LINK-A" timeout $((SECS + 120)) "$bin" send "Long $n" 1920 1080 60 UYVY "$SECS" lla \
      >"$work/send.txt" 2>"$work/send.err"
    wait "$rpid"
    sent=$(field sent "$work/send.txt") got=$(field received "$work/recv.txt")
    if [ -z "$sent" ] || [ -z "$got" ]; then
      printf '%-6s %-5s %8s | %-8s failed: %s %s\n' "$cc" "$((loss / 10)).$((loss % 10))%" "${ip3:-?}" "$build" "$(head -c 200 "$work/send.err")" "$(head -c 200 "$work/recv.err")"
      status=1; continue
    fi
    awk -v build="$build" -v cc="$cc" -v loss="$loss" -v ip3="${ip3:-0}" -v sent="$sent" -v got="$got" -v wire="$(field wire_mbps "$work/send.txt")" \
        -v target="$(field tier0_mbps "$work/send.txt")" -v pmin="$(field psnr_min "$work/recv.txt")" \
        -v pmean="$(field psnr_mean "$work/recv.txt")" -v p50="$(field lat_p50_ms "$work/recv.txt")" \
        -v p99="$(field lat_p99_ms "$work/recv.txt")" -v rtt="$RTT" 'BEGIN {
      printf "%-6s %-5s %8.1f | %-8s %6d %6d %7.1f %7.1f %5.0f%% %5.1f/%-5.1f %6.1f/%-6.1f %8d\n", cc, sprintf("%.1f%%", loss / 10), ip3, build,
        sent, got, wire, target, (ip3 > 0 ? 100 * wire / ip3 : 0), pmin, pmean, p50, p99, 3 * rtt + 100 }'
    echo "    load average: $(cut -d' ' -f1-3 /proc/loadavg)"
    done
  done
done
echo "(iperf3 and Mbit/s: Mbit/s of TCP; target: what our coder aimed at the end; of ip3: our wire rate against iperf3's;"
echo " goals: >= 70 % of iperf3, >= 99 % arrive, p99 <= 3 round trips + 100 ms)"
exit $status
