#!/usr/bin/env bash
# mixed_reverse.sh NATIVE_RECEIVER WINDOWS_SENDER CONFIG_DIR
#
# A sender under Wine and a native Linux receiver on this machine: starts the
# sender helper under Wine on 127.0.0.1 only (not advertised) and runs the
# native receiver helper against it with the same settings (machine name);
# the receiver requires its pictures right, all over TCP: the Windows build
# makes no shared-memory ring. Runs inside the Wine session of the Windows
# tree.
set -u
receiver=$1 sender_exe=$2 config=$3
[ -x "$receiver" ] || { echo "mixed_reverse.sh: no native receiver helper at $receiver (build the native tree first)" >&2; exit 1; }
out=$(mktemp "${TMPDIR:-/tmp}/mixed-reverse.XXXXXX")
NDI_CONFIG_DIR="Z:$config" WINEDEBUG=-all wine "$sender_exe" Reverse 0 loopback >"$out" 2>&1 </dev/null &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 1 200); do grep -q '^ready ' "$out" && break; sleep 0.1; done
port=$(tr -d '\r' <"$out" | awk '/^ready /{print $2; exit}')
[ -n "$port" ] || { echo "mixed_reverse.sh: the sender under Wine did not start" >&2; cat "$out" >&2; exit 1; }
NDI_CONFIG_DIR=$config "$receiver" "127.0.0.1:$port" 30 tcp
