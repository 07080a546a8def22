#!/usr/bin/env bash
# bench/monitor/serve.sh [SECONDS] [COUNTS] [page]
#
# orvelin-monitor serve watching N 1080p30 test sources (UYVY with a tone) in
# a network namespace of its own with loopback-only settings, for each N in
# COUNTS (default "1 4 8 16"), each case measured over SECONDS (default 20):
# the monitor's CPU (% of one core, from /proc) and resident memory, per
# watched source, beside the same run's baselines (an idle serve that watches
# nothing; the N sources alone, before serve starts); the sources' own CPU;
# and every figure on /metrics against what each source sent (1 % tolerance).
# The sources run on the same machine: where they cannot keep up, it says so.
# With "page" (the default), each case is measured again with the wall open
# in Debian's headless Chromium: the monitor's CPU and memory per source
# beside the same case without the page, and each tile's pictures a second
# (goals: at most 1.5 % of a core and 3 MB per source; 2 pictures a second a
# tile for 16 sources). "nopage" leaves the browser out.
#
# Build first (no sanitizers):
#   cmake -S . -B build/native-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
#     -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DORVELIN_SANITIZE=OFF
#   cmake --build build/native-bench --target orvelin-source orvelin-monitor
set -u
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN=$(cd "${ORVELIN_NATIVE_BUILD:-$ROOT/build/native-bench}" && pwd)/bin
for f in orvelin-source orvelin-monitor; do
  [ -x "$BIN/$f" ] || { echo "bench: $BIN/$f is missing (see the build commands at the top)" >&2; exit 2; }
done
# Debian's Python: python3-selenium is installed for it.
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
exec "$ROOT/scripts/netns-run.sh" "$PY" "$ROOT/bench/monitor/serve_bench.py" "$BIN" "${1:-20}" "${2:-1 4 8 16}" "${3:-page}"
