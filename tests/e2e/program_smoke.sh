#!/usr/bin/env bash
# program_smoke.sh BIN_DIR
#
# The real orvelin.exe as a user runs it, inside scripts/e2e-run.sh (its own
# namespace, display and wineserver): a test source runs, the first row of the
# list and "Start Receiver" are clicked with xdotool, a screenshot must show
# the source's colour bars in the preview area, Escape closes the console and
# no orvelin.exe may be left. BIN_DIR holds orvelin.exe, orvelin-source.exe and
# the runtime; e2e_locate.exe is taken from E2E_LOCATE_DIR when set (a folder
# unpacked from the ZIP has no test programs), else from BIN_DIR.
set -u
bin=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=${E2E_ROOT:-$(cd "$here/../.." && pwd)}
work=$(mktemp -d "${TMPDIR:-/tmp}/orvelin-smoke.XXXXXX")
src_pid="" con_pid=""
finish() {
  [ -n "$con_pid" ] && kill "$con_pid" 2>/dev/null
  [ -n "$src_pid" ] && kill -INT "$src_pid" 2>/dev/null
  [ -n "$src_pid" ] && wait "$src_pid" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "FAIL: $*"
  echo "--- source output"; cat "$work/source.txt" 2>/dev/null
  [ -f "$work/shot.png" ] && cp "$work/shot.png" "${bin}/e2e-program-failed.png" && echo "screenshot: ${bin}/e2e-program-failed.png"
  exit 1
}
# The source's last "connections:" line (its output has Windows line ends).
last_connections() { tr -d '\r' <"$work/source.txt" | grep '^connections:' | tail -n1; }
shot() { xwd -root -display "$DISPLAY" | convert xwd:- "$1"; }
# The console processes of this Wine session (other sessions may run their own).
consoles() {
  local p
  for p in /proc/[0-9]*; do
    { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" || continue
    { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null | grep -q 'orvelin\.exe' && echo "${p#/proc/}"
  done
}

W=1280 H=720
wine "$bin/orvelin-source.exe" --name "Smoke Bars" --size ${W}x${H} --rate 30 --fourcc BGRA \
  </dev/null >"$work/source.txt" 2>&1 &
src_pid=$!
for _ in $(seq 1 100); do grep -q '^sending' "$work/source.txt" && break; sleep 0.2; done
grep -q '^sending' "$work/source.txt" || fail "the source did not start"

wine "$bin/orvelin.exe" </dev/null >/dev/null 2>&1 &
con_pid=$!
# shellcheck source=../../scripts/console-ui.sh
. "$root/scripts/console-ui.sh"
console_locate "${E2E_LOCATE_DIR:-$bin}" "$work" || fail "no console window"
cat "$work/where.txt"

sleep 1
shot "$work/shot.png"
area=$(python3 "$here/shot.py" area "$work/shot.png" "$dl" "$dt" "$dr" "$db") || fail "no preview area in the console"
echo "preview area: $area"

# The source takes a moment to be listed: click the first row and Start until it connects.
console_start_first_row grep -q '^connections: 1' "$work/source.txt" || fail "Start did not connect to the source"
grep -q '^tally: program=on preview=on' "$work/source.txt" || sleep 1
grep -q '^tally: program=on preview=on' "$work/source.txt" || fail "no tally on program and preview"

sleep 1.5
shot "$work/shot.png"
# shellcheck disable=SC2086
python3 "$here/shot.py" bars "$work/shot.png" $area $W $H || fail "the preview does not show the bars"

[ -n "$(consoles)" ] || fail "the console's process cannot be seen"

# Start took the keyboard focus with it when it was disabled; a click on the
# list gives it back to the dialog, so Escape reaches it as a dialog key.
console_click_list
sleep 0.2
xdotool key Escape
for _ in $(seq 1 50); do kill -0 "$con_pid" 2>/dev/null || break; sleep 0.2; done
kill -0 "$con_pid" 2>/dev/null && fail "the console did not end on Escape"
wait "$con_pid"; rc=$?
con_pid=""
left=$(consoles)
[ -z "$left" ] || fail "orvelin.exe processes left: $left"
for _ in $(seq 1 30); do [ "$(last_connections)" = "connections: 0" ] && break; sleep 0.2; done
[ "$(last_connections)" = "connections: 0" ] || fail "the source still has a receiver"
echo "console ended with status $rc; no console process left"
echo "PASS"
