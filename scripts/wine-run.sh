#!/usr/bin/env bash
# Runs one Windows program under Wine inside the session that wine-session.sh
# prepared (prefix, display, persistent wineserver). CMake uses it as the
# emulator of the Windows tree.
#
# The program's output goes through a file: Wine's helper processes (services,
# the desktop process) outlive the program and would otherwise keep the
# caller's pipes open, so a caller reading to the end would never finish.
set -u
if [ -z "${WINEPREFIX:-}" ] || [ -z "${DISPLAY:-}" ]; then
  echo "wine-run.sh: run this inside scripts/wine-session.sh (WINEPREFIX and DISPLAY are not set)" >&2
  exit 2
fi
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
trap 'rm -f "$out"' EXIT
tail -f "$out" --pid=$$ 2>/dev/null &
wine "$@" >"$out" 2>&1 </dev/null
rc=$?
sleep 0.1
exit $rc
