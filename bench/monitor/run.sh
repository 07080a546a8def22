#!/usr/bin/env bash
# bench/monitor/run.sh [SECONDS]
#
# orvelin-monitor's own CPU cost, in a network namespace of its own with
# loopback-only settings. A 1080p60 test source (with tone and metadata) is
# received by two processes at the same time: the bare receiver (same
# receiver settings, every frame given straight back) and orvelin-monitor
# watch --json with figures every second (its output into a file). Both
# processes' CPU (utime + stime from /proc) is taken over SECONDS (default 20)
# after a warm-up of 3 s; the monitor's extra is the difference, in % of one
# core. Once with a UYVY source (the runtime converts to BGRA) and once with a
# BGRA source. Then the time of a 1080p snapshot (snapshot_bench).
#
# Build first (no sanitizers):
#   cmake -S . -B build/native-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
#     -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DORVELIN_SANITIZE=OFF
#   cmake --build build/native-bench --target orvelin-source orvelin-monitor bare_receiver snapshot_bench
set -u
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN=$(cd "${ORVELIN_NATIVE_BUILD:-$ROOT/build/native-bench}" && pwd)/bin
SECS=${1:-20}

if [ "${BENCH_INSIDE:-}" != 1 ]; then
  for f in orvelin-source orvelin-monitor bare_receiver snapshot_bench; do
    [ -x "$BIN/$f" ] || { echo "bench: $BIN/$f is missing (see the build commands at the top)" >&2; exit 2; }
  done
  export BENCH_INSIDE=1
  exec "$ROOT/scripts/netns-run.sh" bash "${BASH_SOURCE[0]}" "$SECS"
fi

# Inside the namespace from here on.
work=$(mktemp -d "${TMPDIR:-/tmp}/orvelin-monitor-bench.XXXXXX")
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT
echo '{"ndi":{"machinename":"BENCH","adapters":{"allowed":["127.0.0.1"]}}}' >"$work/ndi-config.v1.json"
export NDI_CONFIG_DIR=$work
HZ=$(getconf CLK_TCK)
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }

run_case() {  # fourcc
  local name="Bench $1" frames=$(( (SECS + 15) * 60 ))
  "$BIN/orvelin-source" --name "$name" --size 1080p --rate 60000/1001 --fourcc "$1" --audio --metadata \
    --frames "$frames" >"$work/source.txt" 2>&1 &
  local src=$!; pids+=("$src")
  sleep 1
  "$BIN/bare_receiver" "BENCH ($name)" $((SECS + 6)) >"$work/bare.txt" 2>&1 &
  local bare=$!; pids+=("$bare")
  "$BIN/orvelin-monitor" watch "$name" --json --every 1 --seconds $((SECS + 6)) >"$work/monitor.json" 2>&1 &
  local mon=$!; pids+=("$mon")
  sleep 3
  local b0 m0 b1 m1
  b0=$(ticks $bare); m0=$(ticks $mon)
  sleep "$SECS"
  b1=$(ticks $bare); m1=$(ticks $mon)
  wait $bare $mon 2>/dev/null
  kill -INT $src 2>/dev/null; wait $src 2>/dev/null
  local pics lines
  pics=$(grep -o '"event":"summary".*' "$work/monitor.json" | grep -o '"pictures":[0-9]*' | head -1)
  lines=$(wc -l <"$work/monitor.json")
  awk -v b=$((b1 - b0)) -v m=$((m1 - m0)) -v hz="$HZ" -v s="$SECS" -v f="$1" -v p="$pics" -v l="$lines" \
      -v bp="$(cat "$work/bare.txt")" 'BEGIN {
    bc = 100 * b / hz / s; mc = 100 * m / hz / s
    printf "1080p59.94 %s + tone + metadata, %d s: bare receiver %.1f %% of a core (%s), monitor --json %.1f %% (%s, %d lines); monitor extra %.1f %% of a core\n", f, s, bc, bp, mc, p, l, mc - bc }'
}

run_case UYVY
run_case BGRA
"$BIN/snapshot_bench" 20 "$work"
