#!/usr/bin/env bash
# mixed.sh NATIVE_SENDER WINDOWS_TEST CONFIG_DIR
#
# A native Linux sender and a receiver under Wine on this machine: starts the
# native sender helper on 127.0.0.1 only (not advertised) with the same
# settings (machine name) as the Windows test, runs the test under Wine with
# the sender's address, and requires that no picture went through a
# shared-memory ring: a receiver under Wine maps none (it cannot check the
# file as a native one does) and does not ask for one. Runs inside the Wine
# session of the Windows tree.
set -u
helper=$1 test_exe=$2 config=$3
[ -x "$helper" ] || { echo "mixed.sh: no native sender helper at $helper (build the native tree first)" >&2; exit 1; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=$(mktemp "${TMPDIR:-/tmp}/mixed.XXXXXX")
NDI_CONFIG_DIR=$config "$helper" Mixed 0 loopback >"$out" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 1 100); do grep -q '^ready ' "$out" && break; sleep 0.1; done
port=$(awk '/^ready /{print $2; exit}' "$out")
[ -n "$port" ] || { echo "mixed.sh: the native sender did not start" >&2; cat "$out" >&2; exit 1; }
ORVELIN_MIXED_SENDER=127.0.0.1:$port NDI_CONFIG_DIR="Z:$config" WINEDEBUG=-all \
  "$here/../../scripts/wine-run.sh" "$test_exe" --gtest_color=no
rc=$?
# The sender prints its count once a second: wait for one printed after the
# receiver ended, so that it counts every picture the receiver took.
before=$(grep -c '^ring ' "$out")
for _ in $(seq 1 100); do [ "$(grep -c '^ring ' "$out")" -gt "$before" ] && break; sleep 0.1; done
ring=$(awk '/^ring /{n=$2} END{print n+0}' "$out")
echo "mixed.sh: the native sender put $ring pictures through a ring"
grep -v '^ring ' "$out" >&2
[ "$rc" = 0 ] || exit "$rc"
[ "$ring" -eq 0 ] || { echo "mixed.sh: pictures went through a ring to the receiver under Wine" >&2; exit 1; }
