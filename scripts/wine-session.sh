#!/usr/bin/env bash
# wine-session.sh PREFIX_DIR -- command [args...]
#
# Gives the command a Wine session of its own: a WINEPREFIX in PREFIX_DIR
# (created once), an Xvfb display of its own, and one persistent wineserver for
# the whole run. Everything is torn down when the command ends, fails or hangs.
# With ORVELIN_KEEP_DISPLAY=1 an existing $DISPLAY is used instead of Xvfb.
set -u
prefix_dir=$1; shift
[ "${1:-}" = "--" ] && shift
mkdir -p "$prefix_dir"
export WINEPREFIX=$(cd "$prefix_dir" && pwd)/wineprefix
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

xvfb_pid=""
cleanup() {
  local rc=$?
  WINEPREFIX=$WINEPREFIX wineserver -k >/dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" >/dev/null 2>&1 || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ "${ORVELIN_KEEP_DISPLAY:-0}" != 1 ] || [ -z "${DISPLAY:-}" ]; then
  n=${ORVELIN_DISPLAY_BASE:-70}
  while [ -e "/tmp/.X${n}-lock" ] || [ -e "/tmp/.X11-unix/X${n}" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 "${ORVELIN_SCREEN:-1920x1200x24}" -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    [ -e "/tmp/.X11-unix/X${n}" ] && break
    sleep 0.05
  done
  export DISPLAY=":$n"
fi

if [ ! -f "$WINEPREFIX/.orvelin-ready" ]; then
  echo "wine-session: creating the Wine prefix in $WINEPREFIX (once)" >&2
  timeout 300 wineboot -i >/dev/null 2>&1 || true
  # Windows are not handed to a window manager (there is none on Xvfb): Wine
  # draws their frames itself and never waits for a manager to map or unmap.
  timeout 60 wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 || true
  timeout 120 wineserver -w >/dev/null 2>&1 || true
  touch "$WINEPREFIX/.orvelin-ready"
fi
if [ ! -f "$WINEPREFIX/.orvelin-classic" ]; then
  # The classic look instead of Wine's "Light" theme: Wine draws the themed
  # scroll bars in software, and a list box that scrolls with every new line
  # (the receiver log) costs about 11 ms a line with it and about 1 ms without.
  if timeout 60 wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\ThemeManager' /v ThemeActive /d 0 /f >/dev/null 2>&1; then
    touch "$WINEPREFIX/.orvelin-classic"
  fi
  timeout 120 wineserver -w >/dev/null 2>&1 || true
fi
# The classic title bar draws its buttons with Wine's Marlett font (Debian's
# fonts-wine), which this Wine does not find in its data folder: without it
# they show "0 1 r". Say so when it cannot be had.
fonts_dir=$WINEPREFIX/drive_c/windows/Fonts
if [ -d "$fonts_dir" ] && [ ! -f "$fonts_dir/marlett.ttf" ]; then
  if [ -f /usr/share/wine/fonts/marlett.ttf ]; then
    cp /usr/share/wine/fonts/marlett.ttf "$fonts_dir/" ||
      echo "wine-session: could not copy the Marlett font into $fonts_dir; title bar buttons will show letters" >&2
  else
    echo "wine-session: no Marlett font (/usr/share/wine/fonts/marlett.ttf, package fonts-wine); title bar buttons will show letters" >&2
  fi
fi
if [ ! -f "$WINEPREFIX/.orvelin-classic" ]; then
  echo "wine-session: the classic look could not be set in $WINEPREFIX; list boxes will scroll slowly" >&2
fi
# One wineserver for the whole run; detached, so it holds none of our pipes.
setsid wineserver -p </dev/null >/dev/null 2>&1 &
sleep 0.2
# Start Wine's own services now, detached from our output.
timeout 120 wine wineboot </dev/null >/dev/null 2>&1 || true

"$@"
