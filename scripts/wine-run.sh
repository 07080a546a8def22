#!/usr/bin/env bash
# Runs one Windows program under Wine inside the session that wine-session.sh
# prepared (prefix, display, persistent wineserver). CMake uses it as the
# emulator of the Windows tree.
set -u
if [ -z "${WINEPREFIX:-}" ] || [ -z "${DISPLAY:-}" ]; then
  echo "wine-run.sh: run this inside scripts/wine-session.sh (WINEPREFIX and DISPLAY are not set)" >&2
  exit 2
fi
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
exec wine "$@"
