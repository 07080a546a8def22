#!/bin/bash
# deb_root_test.sh: run by deb_test.sh inside the fresh Debian root where the
# packages were installed with apt (chrooted, in a network namespace of its
# own with only the loopback interface). Uses only what the packages put in
# /usr; list_sources.c and list_sources.cpp lie beside this script.
set -u
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/orvelin-root.XXXXXX)
mkdir -p "$work/config"
cat >"$work/config/ndi-config.v1.json" <<'JSON'
{ "ndi": { "machinename": "DEBHOST", "adapters": { "allowed": ["127.0.0.1"] } } }
JSON
export NDI_CONFIG_DIR=$work/config
src_pid=""
finish() { [ -n "$src_pid" ] && kill -INT "$src_pid" 2>/dev/null && wait "$src_pid" 2>/dev/null; }
trap finish EXIT
fail() { echo "FAIL: $*"; echo "--- source output"; cat "$work/source.txt" 2>/dev/null; exit 1; }

# C and C++ programs built with the -dev package's pkg-config file.
flags=$(pkg-config --cflags --libs orvelin-ndi) || fail "pkg-config does not know orvelin-ndi"
echo "pkg-config: $flags"
# shellcheck disable=SC2086
cc -std=c99 -Wall -Wextra -Werror -o "$work/list_sources_c" "$here/list_sources.c" $flags ||
  fail "the C program does not build against the installed header"
# shellcheck disable=SC2086
c++ -std=c++17 -Wall -Wextra -Werror -o "$work/list_sources_cpp" "$here/list_sources.cpp" $flags ||
  fail "the C++ program does not build against the installed header"

for t in orvelin-source orvelin-monitor; do
  v=$("$t" --version | head -n1)
  echo "$v"
  [[ "$v" =~ ^$t\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "$t --version says '$v'"
done

orvelin-source --name "Deb Bars" --size 640x360 --rate 30 </dev/null >"$work/source.txt" 2>&1 &
src_pid=$!
for _ in $(seq 1 150); do grep -q '^sending' "$work/source.txt" && break; sleep 0.2; done
grep -q '^sending' "$work/source.txt" || fail "the test source did not start"
# The running source maps the packaged library, and no other copy of it.
maps=$(grep -o '/[^ ]*liborvelin-ndi[^ ]*' "/proc/$src_pid/maps" | sort -u)
echo "source maps: $maps"
multiarch=$(gcc -print-multiarch)
[ "$maps" = "/usr/lib/$multiarch/liborvelin-ndi.so.1.0.0" ] || fail "the source does not run on the packaged library"

listed=""
for _ in $(seq 1 10); do
  listed=$(orvelin-monitor list --wait 2) && echo "$listed" | grep -q 'DEBHOST (Deb Bars)' && break
done
echo "$listed"
echo "$listed" | grep -q 'DEBHOST (Deb Bars)' || fail "orvelin-monitor does not list the source"

orvelin-monitor watch "Deb Bars" --seconds 3 >"$work/watch.txt" 2>&1
rc=$?
tail -n 3 "$work/watch.txt"
[ "$rc" = 0 ] || fail "orvelin-monitor watch ended with status $rc"
grep -q '^watching "DEBHOST (Deb Bars)"' "$work/watch.txt" || fail "the monitor did not watch the source"
grep -q 'new video data  ( 640 x 360 )' "$work/watch.txt" || fail "the monitor received no pictures"
grep -q '^connections: 1' "$work/source.txt" || fail "the source never saw the monitor connect"

for p in list_sources_c list_sources_cpp; do
  "$work/$p" "DEBHOST (Deb Bars)" >"$work/$p.txt" 2>&1 || { cat "$work/$p.txt"; fail "$p did not list the source"; }
  echo "$p: $(tr '\n' ' ' <"$work/$p.txt")"
done
echo "PASS (inside the root)"
