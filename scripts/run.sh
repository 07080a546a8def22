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
  for _ in $(seq 1 60); do
    "$ROOT/scripts/wine-run.sh" "$BIN/e2e_locate.exe" 2>/dev/null | tr -d '\r' >"$work/where.txt"
    grep -q '^dialog' "$work/where.txt" && break
    sleep 0.5
  done
  grep -q '^dialog' "$work/where.txt" || die "the console did not appear"
  read -r _ dl dt dr db < <(grep '^dialog' "$work/where.txt")
  read -r _ ll lt _ _ < <(grep '^list' "$work/where.txt")
  read -r _ _ _ _ hb < <(grep '^header' "$work/where.txt")
  read -r _ sl st sr sb < <(grep '^start' "$work/where.txt")
  read -r _ el et _ eb < <(grep '^extern' "$work/where.txt")
  read -r _ xl xt xr xb < <(grep '^viewx' "$work/where.txt")
  [ "$hb" -gt "$lt" ] || hb=$((lt + 24))
  sleep 1
  shot "$work/empty.png"
  area=$(python3 "$ROOT/tests/e2e/shot.py" area "$work/empty.png" "$dl" "$dt" "$dr" "$db") || area=""

  # The first row, then Start, until the source has its receiver.
  for _ in $(seq 1 20); do
    xdotool mousemove $((ll + 25)) $((hb + 8)) click 1
    sleep 0.3
    xdotool mousemove $(((sl + sr) / 2)) $(((st + sb) / 2)) click 1
    sleep 1
    [ "$(connections)" = "connections: 1" ] && break
  done
  [ "$(connections)" = "connections: 1" ] || die "the console did not connect to the source"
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

  # The external view beside the console: X gets the dialog's right edge + 8
  # (typed into the field, Return takes it), then "Extern view" is checked.
  vx=$((dr + 8)) vy=0 vw=640 vh=480
  xdotool mousemove $(((xl + xr) / 2)) $(((xt + xb) / 2)) click 1
  xdotool key End BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace
  xdotool type "$vx"
  xdotool key Return
  xdotool mousemove $((el + 6)) $(((et + eb) / 2)) click 1
  sleep 2
  shot -crop "${vw}x${vh}+${vx}+${vy}" +repage "$out/orvelin-extern-view.png"

  # Escape closes the console (a click on the list first: Start, now disabled,
  # took the keyboard focus with it).
  xdotool mousemove $((ll + 25)) $((hb + 8)) click 1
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
  "$ROOT/scripts/netns-run.sh" "$ROOT/scripts/wine-session.sh" "$SESSION" -- \
    bash "$ROOT/scripts/run.sh" --headless-inside "$out"
  echo "No display: the console ran on a private X display in a network namespace."
  [ -f "$out/orvelin-console.png" ] && echo "Screenshot of the console: $out/orvelin-console.png"
  [ -f "$out/orvelin-extern-view.png" ] && echo "Screenshot of the external view: $out/orvelin-extern-view.png"
  [ -f "$out/orvelin-console.png" ] || exit 1
fi
