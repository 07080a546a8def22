#!/usr/bin/env bash
# Installs what is needed, builds the console and runs it under Wine.
#
# With a display ($DISPLAY set) the console appears there and runs until you
# close it. Without one it runs on a private Xvfb display for a few seconds,
# writes a screenshot and prints its path.
#
# The runtime is restricted to loopback (a settings file with adapters.allowed
# = 127.0.0.1 through NDI_CONFIG_DIR), so nothing is sent off this machine.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${ORVELIN_BUILD:-$ROOT/build}

"$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$BUILD/win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$BUILD/win" -j "$(nproc)" --target orvelin

export NDI_CONFIG_DIR="$BUILD/ndi-config-loopback"
mkdir -p "$NDI_CONFIG_DIR"
cat >"$NDI_CONFIG_DIR/ndi-config.v1.json" <<'JSON'
{ "ndi": { "adapters": { "allowed": ["127.0.0.1"] } } }
JSON

SHOT=${ORVELIN_SCREENSHOT:-$BUILD/orvelin-console.png}
if [ -n "${DISPLAY:-}" ]; then
  ORVELIN_KEEP_DISPLAY=1 "$ROOT/scripts/wine-session.sh" "$BUILD/win" -- \
    "$ROOT/scripts/wine-run.sh" "$BUILD/win/bin/orvelin.exe"
else
  "$ROOT/scripts/wine-session.sh" "$BUILD/win" -- bash -c '
    "$1/scripts/wine-run.sh" "$2/win/bin/orvelin.exe" & pid=$!
    sleep "${ORVELIN_SHOW_SECONDS:-6}"
    xwd -root -display "$DISPLAY" | convert xwd:- "$3"
    kill $pid 2>/dev/null; wait $pid 2>/dev/null || true' _ "$ROOT" "$BUILD" "$SHOT"
  echo "No display: the console ran on a private X display; screenshot: $SHOT"
fi
