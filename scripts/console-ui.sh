# console-ui.sh: sourced by the scripts that drive the real orvelin.exe with
# xdotool (the run command's headless mode, the program smoke test, the
# console benchmark). Needs DISPLAY and WINEPREFIX of the running session.
#
#   console_locate BIN_DIR WORK_DIR
#       waits up to 30 s for the console's window and sets, in screen pixels,
#       dl dt dr db (dialog), ll lt (source list), hb (bottom of its header),
#       sl st sr sb (Start Receiver), el et eb (Extern view), xl xt xr xb (the
#       X field); returns 1 when no console appeared.
#   console_start_first_row CONNECTED_COMMAND...
#       clicks the first row of the list and Start until CONNECTED_COMMAND
#       succeeds (the source takes a moment to be listed), at most 20 tries;
#       returns 1 when it never did.
#   console_click_list
#       clicks the first row: gives the keyboard focus back to the dialog
#       (Start, disabled after a start, took it with it).

console_locate() {
  local bin=$1 work=$2 root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  for _ in $(seq 1 60); do
    "$root/scripts/wine-run.sh" "$bin/e2e_locate.exe" 2>/dev/null | tr -d '\r' >"$work/where.txt"
    grep -q '^dialog' "$work/where.txt" && break
    sleep 0.5
  done
  grep -q '^dialog' "$work/where.txt" || return 1
  read -r _ dl dt dr db < <(grep '^dialog' "$work/where.txt")
  read -r _ ll lt _ _ < <(grep '^list' "$work/where.txt")
  read -r _ _ _ _ hb < <(grep '^header' "$work/where.txt")
  read -r _ sl st sr sb < <(grep '^start' "$work/where.txt")
  read -r _ el et _ eb < <(grep '^extern' "$work/where.txt")
  read -r _ xl xt xr xb < <(grep '^viewx' "$work/where.txt")
  # A list without a visible header: the first row sits just below its top.
  [ "$hb" -gt "$lt" ] || hb=$((lt + 24))
  return 0
}

console_click_list() {
  xdotool mousemove $((ll + 25)) $((hb + 8)) click 1
}

console_start_first_row() {
  for _ in $(seq 1 20); do
    console_click_list
    sleep 0.3
    xdotool mousemove $(((sl + sr) / 2)) $(((st + sb) / 2)) click 1
    # Connected within a few seconds, or the source was not listed yet: try again.
    for _ in $(seq 1 30); do
      "$@" && return 0
      sleep 0.1
    done
  done
  return 1
}
