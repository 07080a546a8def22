#!/usr/bin/env bash
# Installs what is needed, builds the console, the runtime and the test source
# (the Windows tree), and runs a test source together with the console.
#
# With a display ($DISPLAY set) the console appears there with the source
# "Orvelin Bars" in its list, and runs until you close it; the source is
# stopped then. Both run with the runtime's settings restricted to loopback
# (a settings file with adapters.allowed = 127.0.0.1 through NDI_CONFIG_DIR).
#
# Without a display everything runs in a network namespace of its own (only
# loopback, settings restricted too) on a private Xvfb display: the source is
# selected, the receiver started, and once pictures arrive screenshots of the
# console and of the external view are written to PNG files whose paths are
# printed. Nothing is left running either way.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${ORVELIN_BUILD:-$ROOT/build}
WIN=$BUILD/win
BIN=$WIN/bin
# A Wine prefix of its own: a test run's wineserver is never touched.
SESSION=$BUILD/run-session
SOURCE_NAME="Orvelin Bars"

# The headless run, inside the namespace and the Wine session.
if [ "${1:-}" = "--headless-inside" ]; then
  set +e +o pipefail
  out=$2
  work=$(mktemp -d "${TMPDIR:-/tmp}/orvelin-run.XXXXXX")
  src_pid="" con_pid=""
  finish() {
    [ -n "$con_pid" ] && kill "$con_pid" 2>/dev/null
    [ -n "$src_pid" ] && kill -INT "$src_pid" 2>/dev/null && wait "$src_pid" 2>/dev/null
    rm -rf "$work"
  }
  trap finish EXIT
  die() { echo "run.sh: $*" >&2; exit 1; }
  shot() { xwd -root -display "$DISPLAY" | convert xwd:- "$@"; }
  connections() { tr -d '\r' <"$work/source.txt" | grep '^connections:' | tail -n1; }

  wine "$BIN/orvelin-source.exe" --name "$SOURCE_NAME" --size 1280x720 --rate 30000/1001 \
    </dev/null >"$work/source.txt" 2>&1 &
  src_pid=$!
  wine "$BIN/orvelin.exe" </dev/null >/dev/null 2>&1 &
  con_pid=$!
  # shellcheck source=console-ui.sh
  . "$ROOT/scripts/console-ui.sh"
  console_locate "$BIN" "$work" || die "the console did not appear"
  sleep 1
  shot "$work/empty.png"
  area=$(python3 "$ROOT/tests/e2e/shot.py" area "$work/empty.png" "$dl" "$dt" "$dr" "$db") || area=""

  # The first row, then Start, until the source has its receiver.
  console_start_first_row eval '[ "$(connections)" = "connections: 1" ]' ||
    die "the console did not connect to the source"
  sleep 2
  shot -crop "$((dr - dl))x$((db - dt))+$dl+$dt" +repage "$out/orvelin-console.png"
  if [ -n "$area" ]; then
    # shellcheck disable=SC2086
    if python3 "$ROOT/tests/e2e/shot.py" bars "$out/orvelin-console.png" \
        $(set -- $area; echo $(($1 - dl)) $(($2 - dt)) $(($3 - dl)) $(($4 - dt))) 1280 720 >/dev/null; then
      echo "The preview shows the source's colour bars."
    else
      echo "run.sh: the preview does not show the source's colour bars" >&2
    fi
  fi

  # The external view beside the console: X gets the dialog's right edge + 8,
  # or as far right as the whole view still fits on the screen (typed into the
  # field, Return takes it), then "Extern view" is checked.
  vw=640 vh=480 vy=0
  screen_w=$(xdpyinfo -display "$DISPLAY" | sed -n 's/^ *dimensions: *\([0-9]*\)x.*/\1/p')
  vx=$((dr + 8))
  [ -n "$screen_w" ] && [ $((vx + vw)) -gt "$screen_w" ] && vx=$((screen_w - vw))
  xdotool mousemove $(((xl + xr) / 2)) $(((xt + xb) / 2)) click 1
  xdotool key End BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace
  xdotool type "$vx"
  xdotool key Return
  xdotool mousemove $((el + 6)) $(((et + eb) / 2)) click 1
  sleep 2
  shot -crop "${vw}x${vh}+${vx}+${vy}" +repage "$out/orvelin-extern-view.png"

  # Escape closes the console (a click on the list first: Start, now disabled,
  # took the keyboard focus with it).
  console_click_list
  sleep 0.2
  xdotool key Escape
  for _ in $(seq 1 50); do kill -0 "$con_pid" 2>/dev/null || break; sleep 0.2; done
  kill -0 "$con_pid" 2>/dev/null && echo "run.sh: the console did not close on Escape; it is ended with the session" >&2
  exit 0
fi

"$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$WIN" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$WIN" -j "${ORVELIN_JOBS:-$(nproc)}" --target orvelin ndi_runtime orvelin-source e2e_locate

# Settings that keep the runtime on loopback and name the machine; Windows
# programs get the folder as a Windows path.
config=$BUILD/ndi-config-loopback
mkdir -p "$config"
cat >"$config/ndi-config.v1.json" <<'JSON'
{ "ndi": { "machinename": "ORVELIN", "adapters": { "allowed": ["127.0.0.1"] } } }
JSON
export NDI_CONFIG_DIR="Z:${config//\//\\}"

if [ -n "${DISPLAY:-}" ]; then
  echo "Starting the test source \"$SOURCE_NAME\" and the console on $DISPLAY (loopback only)."
  echo "Select \"ORVELIN ($SOURCE_NAME)\" and press Start Receiver; close the console to end."
  ORVELIN_KEEP_DISPLAY=1 "$ROOT/scripts/wine-session.sh" "$SESSION" -- bash -c '
    wine "$1/orvelin-source.exe" --name "$2" --size 1280x720 --rate 30000/1001 </dev/null >/dev/null 2>&1 &
    src=$!
    wine "$1/orvelin.exe" </dev/null >/dev/null 2>&1
    kill -INT $src 2>/dev/null
    wait $src 2>/dev/null || true' _ "$BIN" "$SOURCE_NAME"
else
  out=${ORVELIN_SCREENSHOT_DIR:-$BUILD}
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  rm -f "$out/orvelin-console.png" "$out/orvelin-extern-view.png"
  unset ORVELIN_KEEP_DISPLAY
  # A screen wide enough for the centred console and the view beside it.
  ORVELIN_SCREEN=${ORVELIN_SCREEN:-2880x1200x24} \
  "$ROOT/scripts/netns-run.sh" "$ROOT/scripts/wine-session.sh" "$SESSION" -- \
    bash "$ROOT/scripts/run.sh" --headless-inside "$out"
  echo "No display: the console ran on a private X display in a network namespace."
  [ -f "$out/orvelin-console.png" ] && echo "Screenshot of the console: $out/orvelin-console.png"
  [ -f "$out/orvelin-extern-view.png" ] && echo "Screenshot of the external view: $out/orvelin-extern-view.png"
  [ -f "$out/orvelin-console.png" ] || exit 1
fi
