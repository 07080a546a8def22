#!/usr/bin/env bash
# bench/console/run.sh [SECONDS] [CYCLES]
#
# The console under Wine receiving from the test source, in a network
# namespace of its own (scripts/e2e-run.sh: only loopback, settings restricted
# to loopback, its own Xvfb and wineserver):
#   - SECONDS (default 60) each at 1080p60 BGRA, 2160p60 BGRA and 1080p60 UYVY
#     (and 1080p60 BGRA once more with "Activate log" unchecked):
#     pictures sent (the source's count and the log's timecodes), received and
#     dropped (the runtime's counters), taken and painted by the console, and
#     the CPU of the console's process (console_bench, the dialog in-process);
#   - the real orvelin.exe at 1080p60 BGRA, started with xdotool: CPU of its
#     process over SECONDS, from /proc;
#   - CYCLES (default 20) of Start to first picture and Stop, with medians.
# The source is the native orvelin-source (a build without sanitizers).
#
# With BENCH_RING=0 the source gets another machine name (E2ETCP), so that the
# pictures go over TCP instead of the shared-memory ring: the baseline.
#
# Environment: ORVELIN_WIN_BUILD (default build/win) holds console_bench.exe,
# orvelin.exe and e2e_locate.exe; ORVELIN_NATIVE_BUILD (default
# build/native-bench, configured with -DORVELIN_SANITIZE=OFF) the source.
# Build them first:
#   cmake --build build/win --target console_bench orvelin e2e_locate
#   cmake -S . -B build/native-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
#     -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DORVELIN_SANITIZE=OFF
#   cmake --build build/native-bench --target orvelin-source
set -u
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
WIN=$(cd "${ORVELIN_WIN_BUILD:-$ROOT/build/win}" && pwd)
NATIVE=$(cd "${ORVELIN_NATIVE_BUILD:-$ROOT/build/native-bench}" && pwd)
SECONDS_EACH=${1:-60}
CYCLES=${2:-20}

if [ "${BENCH_INSIDE:-}" != 1 ]; then
  for f in "$WIN/bin/console_bench.exe" "$WIN/bin/orvelin.exe" "$WIN/bin/e2e_locate.exe" "$NATIVE/bin/orvelin-source"; do
    [ -e "$f" ] || { echo "bench: $f is missing (see the build commands at the top of this script)" >&2; exit 2; }
  done
  export BENCH_INSIDE=1 ORVELIN_WIN_BUILD=$WIN ORVELIN_NATIVE_BUILD=$NATIVE BENCH_RING=${BENCH_RING:-1}
  exec bash "$ROOT/scripts/e2e-run.sh" "$WIN/bench-prefix" -- bash "$ROOT/bench/console/run.sh" "$SECONDS_EACH" "$CYCLES"
fi

# Inside the namespace and the Wine session from here on.
src_pid=""
work=$(mktemp -d "${TMPDIR:-/tmp}/orvelin-bench.XXXXXX")
trap '[ -n "$src_pid" ] && kill -INT "$src_pid" 2>/dev/null; rm -rf "$work"' EXIT

# The source's settings: the console's machine name (the ring), or another one (TCP).
host=E2EHOST
source_config=$E2E_CONFIG_DIR
if [ "$BENCH_RING" = 0 ]; then
  host=E2ETCP
  source_config=$work/tcp-config
  mkdir -p "$source_config"
  sed 's/"E2EHOST"/"E2ETCP"/' "$E2E_CONFIG_DIR/ndi-config.v1.json" >"$source_config/ndi-config.v1.json"
fi
echo "== pictures from the source to the console: $([ "$BENCH_RING" = 0 ] && echo "TCP (machine names differ)" || echo "shared-memory ring (one machine name)")"

start_source() {  # name size rate fourcc
  NDI_CONFIG_DIR=$source_config "$NATIVE/bin/orvelin-source" --name "$1" --size "$2" --rate "$3" --fourcc "$4" \
    </dev/null >"$work/source.txt" 2>&1 &
  src_pid=$!
  for _ in $(seq 1 50); do grep -q '^sending' "$work/source.txt" && return 0; sleep 0.1; done
  echo "bench: the source did not start: $(cat "$work/source.txt")" >&2
  return 1
}
stop_source() {
  kill -INT "$src_pid" 2>/dev/null
  wait "$src_pid" 2>/dev/null
  src_pid=""
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
# The process of this Wine session (same WINEPREFIX) whose name (comm)
# matches $1 and, if given, whose command line matches $2.
session_pid() {
  local p
  for p in /proc/[0-9]*; do
    { grep -q -- "$1" "$p/comm"; } 2>/dev/null || continue
    { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" || continue
    if [ -n "${2:-}" ]; then { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null | grep -q -- "$2" || continue; fi
    echo "${p#/proc/}"
    return 0
  done
  return 1
}
hz=$(getconf CLK_TCK)
marks=$work/marks
mkdir -p "$marks"
export BENCH_MARK_DIR="Z:${marks//\//\\}"

echo "== console receiving for ${SECONDS_EACH} s (console_bench: the dialog and the runtime DLL in one process)"
for spec in "1080p 60 BGRA log" "2160p 60 BGRA log" "1080p 60 UYVY log" "1080p 60 BGRA nolog"; do
  set -- $spec
  name="Bench $1 $2 $3 $4"
  start_source "$name" "$1" "$2" "$3" || continue
  echo "-- $1 at $2 fps, $3, $([ "$4" = log ] && echo "log on" || echo "log off")"
  rm -f "$marks"/*
  # shellcheck disable=SC2046
  "$ROOT/scripts/wine-run.sh" "$WIN/bin/console_bench.exe" stream "$host ($name)" "$SECONDS_EACH" \
    $([ "$4" = nolog ] && echo nolog) >"$work/result.raw" 2>&1 &
  bench=$!
  # CPU of the processes around the console while the window is open.
  limit=$(( (SECONDS_EACH + 60) * 50 ))
  for ((i = 0; i < limit; i++)); do [ -e "$marks/window-open" ] && break; kill -0 $bench 2>/dev/null || break; sleep 0.02; done
  declare -A pid_of=([console_bench]="$(session_pid '^console_bench')" [wineserver]="$(session_pid '^wineserver')" \
                      [Xvfb]="$(session_pid '^Xvfb$' "^Xvfb $DISPLAY ")" [source]="$src_pid")
  declare -A c0=()
  for k in "${!pid_of[@]}"; do [ -n "${pid_of[$k]}" ] && c0[$k]=$(cpu_ticks "${pid_of[$k]}"); done
  t0=$(date +%s.%N)
  for ((i = 0; i < limit; i++)); do [ -e "$marks/window-closed" ] && break; kill -0 $bench 2>/dev/null || break; sleep 0.02; done
  t1=$(date +%s.%N)
  for k in console_bench wineserver Xvfb source; do
    [ -n "${c0[$k]:-}" ] || { echo "${k}_cpu_percent_of_one_core_from_proc (process not found)"; continue; }
    awk -v a="${c0[$k]}" -v b="$(cpu_ticks "${pid_of[$k]}")" -v hz="$hz" -v t0="$t0" -v t1="$t1" -v k="$k" \
      'BEGIN { printf "%s_cpu_percent_of_one_core_from_proc %.1f\n", k, 100 * (b - a) / hz / (t1 - t0) }'
  done
  wait $bench
  tr -d '\r' <"$work/result.raw" | tee "$work/result.txt"
  stop_source
  sent=$(sed -n 's/.*withdrawn after \([0-9]*\) frames.*/\1/p' "$work/source.txt")
  echo "source_sent_in_all $sent (from its start to its end, the window included)"
  awk -v rate="$2" '
    /^timecode_first/ { first = $2 } /^timecode_last/ { last = $2 }
    /^runtime_received/ { got = $2 } /^console_taken/ { taken = $2 }
    END { if (last > first) { sent = int((last - first) * rate / 1e7 + 1.5);
          printf "sent_in_window %d (timecodes); received %d; missing %d\n", sent, taken, sent - taken } }' \
    "$work/result.txt"
done

echo "== orvelin.exe at 1080p60 BGRA: CPU of its process over ${SECONDS_EACH} s"
if start_source "Bench Program" 1080p 60 BGRA; then
  wine "$WIN/bin/orvelin.exe" </dev/null >/dev/null 2>&1 &
  con=$!
  # shellcheck source=../../scripts/console-ui.sh
  . "$ROOT/scripts/console-ui.sh"
  console_locate "$WIN/bin" "$work" && console_start_first_row grep -q '^connections: 1' "$work/source.txt"
  if grep -q '^connections: 1' "$work/source.txt"; then
    sleep 2
    ws=$(session_pid '^wineserver') xv=$(session_pid '^Xvfb$' "^Xvfb $DISPLAY ")
    c0=$(cpu_ticks "$con") w0=$(cpu_ticks "$ws") x0=$(cpu_ticks "$xv"); t0=$(date +%s.%N)
    sleep "$SECONDS_EACH"
    c1=$(cpu_ticks "$con") w1=$(cpu_ticks "$ws") x1=$(cpu_ticks "$xv"); t1=$(date +%s.%N)
    awk -v c0="$c0" -v c1="$c1" -v w0="$w0" -v w1="$w1" -v x0="$x0" -v x1="$x1" -v t0="$t0" -v t1="$t1" -v hz="$hz" \
      'BEGIN { d = t1 - t0;
               printf "orvelin.exe cpu_percent_of_one_core %.1f (%.2f s in %.1f s)\n", 100 * (c1 - c0) / hz / d, (c1 - c0) / hz, d;
               printf "wineserver cpu_percent_of_one_core %.1f\nXvfb cpu_percent_of_one_core %.1f\n", 100 * (w1 - w0) / hz / d, 100 * (x1 - x0) / hz / d }'
  else
    echo "orvelin.exe did not connect"
  fi
  kill "$con" 2>/dev/null
  wait "$con" 2>/dev/null
  stop_source
fi

echo "== Start to first picture and Stop, ${CYCLES} times, at 1080p60 BGRA"
if start_source "Bench Start" 1080p 60 BGRA; then
  "$ROOT/scripts/wine-run.sh" "$WIN/bin/console_bench.exe" startstop "$host (Bench Start)" "$CYCLES" | tr -d '\r'
  stop_source
fi
