#!/usr/bin/env bash
# command_line_test.sh SOURCE MONITOR (inside a network namespace of its own)
#
# The tools as Unix command lines: --version, "--" at the end of the options
# (a source whose name begins with "--" watched by that name), and a reader of
# the output that goes away (`| head -1`): the tool ends within a second, by
# SIGPIPE, with nothing on stderr.
set -u
source_bin=$1
monitor_bin=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/orvelin-cli.XXXXXX")
pids=()
finish() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap finish EXIT
mkdir -p "$work/config"
cat >"$work/config/ndi-config.v1.json" <<'JSON'
{ "ndi": { "machinename": "CLIHOST", "adapters": { "allowed": ["127.0.0.1"] } } }
JSON
export NDI_CONFIG_DIR=$work/config ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
failures=0
check() {  # what, condition...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}

# --version: the name and the release on the first line, status 0, wherever it stands.
version_cases=(
  "$source_bin --version|^orvelin-source [0-9]+\.[0-9]+\.[0-9]+$"
  "$monitor_bin --version|^orvelin-monitor [0-9]+\.[0-9]+\.[0-9]+$"
  "$monitor_bin list --version|^orvelin-monitor [0-9]+\.[0-9]+\.[0-9]+$"
  "$monitor_bin watch NAME --seconds 1 --version|^orvelin-monitor [0-9]+\.[0-9]+\.[0-9]+$"
)
for c in "${version_cases[@]}"; do
  cmd=${c%%|*} want=${c#*|}
  # shellcheck disable=SC2086
  out=$($cmd 2>&1); rc=$?
  check "'$cmd' prints the version" bash -c '[ "$1" = 0 ] && head -n1 <<<"$2" | grep -Eq "$3"' _ "$rc" "$out" "$want"
done

# "--": what follows is an operand, never an option (status 2 where the
# program takes none; the monitor's watch takes its NAME there).
usage_cases=(
  "$source_bin -- --name|unexpected argument '--name'"
  "$monitor_bin list -- --json|unexpected argument '--json'"
  "$monitor_bin watch --|watch needs the name of a source"
  "$monitor_bin watch -- A B|unexpected argument 'B'"
)
for c in "${usage_cases[@]}"; do
  cmd=${c%%|*} want=${c#*|}
  # shellcheck disable=SC2086
  out=$($cmd 2>&1); rc=$?
  check "'$cmd' is refused: $want" bash -c '[ "$1" = 2 ] && grep -qF -- "$3" <<<"$2"' _ "$rc" "$out" "$want"
done

"$source_bin" --name "--dash bars" --size 320x180 --rate 30 </dev/null >"$work/source.txt" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q '^sending' "$work/source.txt" && break; sleep 0.1; done
check "a source named '--dash bars' starts" grep -q '^sending' "$work/source.txt"
"$monitor_bin" watch --seconds 2 -- "--dash bars" >"$work/watch.txt" 2>&1
rc=$?
check "watch --seconds 2 -- '--dash bars' watches it (status $rc)" \
  bash -c '[ "$1" = 0 ] && grep -q "^watching \"CLIHOST (--dash bars)\"" "$2"' _ "$rc" "$work/watch.txt"

# A reader that goes away after the first line: the writer ends within a second
# of it, killed by SIGPIPE (141 in the shell), quietly.
now() { date +%s.%N; }
# (Bounded, so that a tool which ignores the closed pipe fails the case instead of hanging.)
pipe_watch() { timeout -s INT 20 "$monitor_bin" watch -- "--dash bars"; }
pipe_watch_json() { timeout -s INT 20 "$monitor_bin" watch --json --every 30 -- "--dash bars"; }
pipe_serve() { timeout -s INT 20 "$monitor_bin" serve --listen 127.0.0.1:19102 --every 30; }
pipe_source() { timeout -s INT 20 "$source_bin" --name Piped --size 320x180 </dev/null; }
for c in pipe_watch:1 pipe_watch_json:1 pipe_serve:3 pipe_source:1; do
  what=${c%:*} limit=${c#*:}
  rm -f "$work"/writer.* "$work/reader.end" "$work/first.txt"
  { "$what" 2>"$work/writer.err"; echo $? >"$work/writer.rc"; now >"$work/writer.end"; } |
    { head -n1 >"$work/first.txt"; now >"$work/reader.end"; }
  rc=$(cat "$work/writer.rc")
  # The runtime's own notes on stderr are no complaint about the pipe.
  grep -v '^orvelin receiver: ' "$work/writer.err" >"$work/writer.complaints"
  took=$(python3 -c "import sys; print(round(float(sys.argv[1]) - float(sys.argv[2]), 3))" \
         "$(cat "$work/writer.end")" "$(cat "$work/reader.end")")
  echo "$what: first line '$(cat "$work/first.txt")', status $rc, ended ${took} s after the reader"
  check "$what | head -1 ends within $limit s, by SIGPIPE, quietly" \
    bash -c '[ "$1" = 141 ] && python3 -c "import sys; sys.exit(float(sys.argv[1]) >= float(sys.argv[2]))" "$2" "$5" &&
             [ ! -s "$3" ] && [ -s "$4" ]' _ "$rc" "$took" "$work/writer.complaints" "$work/first.txt" "$limit"
  if [ -s "$work/writer.complaints" ]; then echo "--- stderr"; cat "$work/writer.err"; fi
done

[ "$failures" = 0 ] && echo PASS || { echo "--- source output"; cat "$work/source.txt"; echo "FAIL: $failures case(s)"; }
[ "$failures" = 0 ]
