#!/usr/bin/env bash
# link_console.sh PREFIX_DIR BIN_DIR NATIVE_SOURCE
#
# The console on one machine and the test source on another, run through
# scripts/link-netns.sh: the native test source sends 1280x720 BGRA in side a;
# in side b a Wine session of its own (PREFIX_DIR; Xvfb and wineserver started
# inside side b, so the console's runtime sees only the link) runs the real
# orvelin.exe from BIN_DIR. The source must be listed across the link, Start
# must connect, the preview must show the bars (the two sides name different
# machines, so the pictures cross the link compressed) and tally must reach
# the source.
set -u
if [ "${1:-}" = --side-b ]; then
  shift
  bin=$1 source_out=$2
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  work=$(mktemp -d "${TMPDIR:-/tmp}/orvelin-link-console.XXXXXX")
  con_pid=""
  finish() {
    [ -n "$con_pid" ] && kill "$con_pid" 2>/dev/null && wait "$con_pid" 2>/dev/null
    rm -rf "$work"
  }
  trap finish EXIT
  fail() {
    echo "FAIL: $*"
    [ -f "$work/shot.png" ] && cp "$work/shot.png" "$bin/e2e-link-failed.png" && echo "screenshot: $bin/e2e-link-failed.png"
    exit 1
  }
  shot() { xwd -root -display "$DISPLAY" | convert xwd:- "$1"; }
  wine "$bin/orvelin.exe" </dev/null >/dev/null 2>&1 &
  con_pid=$!
  # shellcheck source=../../scripts/console-ui.sh
  . "$here/../../scripts/console-ui.sh"
  console_locate "$bin" "$work" || fail "no console window"
  # The window is drawn once a screenshot shows its preview area.
  area=""
  for _ in $(seq 1 40); do
    shot "$work/shot.png"
    area=$(python3 "$here/shot.py" area "$work/shot.png" "$dl" "$dt" "$dr" "$db") && break
    area=""
    sleep 0.5
  done
  [ -n "$area" ] || fail "no preview area in the console"
  echo "preview area: $area"
  # Discovery across the link takes a moment: click the first row and Start until it connects.
  console_start_first_row grep -q '^connections: 1' "$source_out" || fail "Start did not connect to the source across the link"
  for _ in $(seq 1 20); do grep -q '^tally: program=on preview=on' "$source_out" && break; sleep 0.5; done
  grep -q '^tally: program=on preview=on' "$source_out" || fail "no tally on program and preview at the source"
  # Pictures reach the preview a moment after the connection: look until the bars show.
  bars=""
  for _ in $(seq 1 40); do
    shot "$work/shot.png"
    # shellcheck disable=SC2086
    python3 "$here/shot.py" bars "$work/shot.png" $area 1280 720 >"$work/bars.txt" 2>&1 && { bars=1; break; }
    sleep 0.5
  done
  cat "$work/bars.txt"
  [ -n "$bars" ] || fail "the preview does not show the bars"
  echo "PASS"
  exit 0
fi

prefix_dir=$1 bin=$2 source=$3
[ -x "$source" ] || { echo "link_console: no native test source at $source (build the native tree first)" >&2; exit 1; }
[ -n "${LINK_NS_B:-}" ] || { echo "link_console: run this through scripts/link-netns.sh" >&2; exit 2; }
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=$(mktemp "${TMPDIR:-/tmp}/orvelin-link-source.XXXXXX")
chmod 644 "$out"
"$root/scripts/link-netns.sh" exec a "$source" --name "Link Bars" --size 1280x720 --rate 30 --fourcc BGRA \
  --frames 5400 >"$out" 2>&1 &
src_pid=$!
trap 'kill -INT $src_pid 2>/dev/null; wait $src_pid 2>/dev/null; rm -f "$out"' EXIT
# The Wine session of side b: its own display and wineserver inside the
# namespace; the runtime's settings in the Windows form of the path.
unset ORVELIN_KEEP_DISPLAY
ip netns exec "$LINK_NS_B" env NDI_CONFIG_DIR="Z:${LINK_CONFIG_B//\//\\}" \
  "$root/scripts/wine-session.sh" "$prefix_dir" -- bash "${BASH_SOURCE[0]}" --side-b "$bin" "$out"
rc=$?
echo "--- the source's output:"
cat "$out"
echo "--- side a's link: $(ip netns exec "$LINK_NS_A" tc -s qdisc show dev "$LINK_DEV_A" | tr -s ' \n' ' ')"
exit $rc
