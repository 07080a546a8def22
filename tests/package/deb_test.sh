#!/usr/bin/env bash
# deb_test.sh DIST_DIR [CXX]
#
# The Debian package of scripts/package.sh as a user gets it: unpacked into a
# scratch root (dpkg-deb -x), with nothing of a build tree on the library
# path. The files are where Debian puts them; the tools run on the packaged
# library and, in a network namespace of their own, the monitor lists and
# watches the test source; a small C++ program built with the package's
# pkg-config file lists the source too.
#
# Without a package the test is skipped (status 77), unless
# ORVELIN_REQUIRE_PACKAGES is set (scripts/test.sh sets it).
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ "${1:-}" = "--inside" ]; then
  # Inside the namespace: WORK holds root/ (the unpacked package) and list_sources.
  work=$2
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  lib=$work/root/usr/lib/$multiarch
  bin=$work/root/usr/bin
  mkdir -p "$work/config"
  cat >"$work/config/ndi-config.v1.json" <<'JSON'
{ "ndi": { "machinename": "DEBHOST", "adapters": { "allowed": ["127.0.0.1"] } } }
JSON
  export NDI_CONFIG_DIR=$work/config LD_LIBRARY_PATH=$lib
  src_pid=""
  finish() { [ -n "$src_pid" ] && kill -INT "$src_pid" 2>/dev/null && wait "$src_pid" 2>/dev/null; }
  trap finish EXIT
  fail() { echo "FAIL: $*"; echo "--- source output"; cat "$work/source.txt"; exit 1; }

  "$bin/orvelin-source" --name "Deb Bars" --size 640x360 --rate 30 </dev/null >"$work/source.txt" 2>&1 &
  src_pid=$!
  for _ in $(seq 1 150); do grep -q '^sending' "$work/source.txt" && break; sleep 0.2; done
  grep -q '^sending' "$work/source.txt" || fail "the test source did not start"
  # The running source maps the packaged library, and no other copy of it.
  maps=$(grep -o '/[^ ]*liborvelin-ndi[^ ]*' "/proc/$src_pid/maps" | sort -u)
  echo "source maps: $maps"
  [ "$maps" = "$lib/liborvelin-ndi.so.1.0.0" ] || fail "the source does not run on the packaged library"

  listed=""
  for _ in $(seq 1 10); do
    listed=$("$bin/orvelin-monitor" list --wait 2) && echo "$listed" | grep -q 'DEBHOST (Deb Bars)' && break
  done
  echo "$listed"
  echo "$listed" | grep -q 'DEBHOST (Deb Bars)' || fail "orvelin-monitor does not list the source"

  "$bin/orvelin-monitor" watch "Deb Bars" --seconds 3 >"$work/watch.txt" 2>&1
  rc=$?
  tail -n 3 "$work/watch.txt"
  [ "$rc" = 0 ] || fail "orvelin-monitor watch ended with status $rc"
  grep -q '^watching "DEBHOST (Deb Bars)"' "$work/watch.txt" || fail "the monitor did not watch the source"
  grep -q 'new video data  ( 640 x 360 )' "$work/watch.txt" || fail "the monitor received no pictures"
  grep -q '^connections: 1' "$work/source.txt" || fail "the source never saw the monitor connect"

  "$work/list_sources" "DEBHOST (Deb Bars)" >"$work/list.txt" 2>&1 || { cat "$work/list.txt"; fail "the pkg-config program did not list the source"; }
  cat "$work/list.txt"
  echo "PASS"
  exit 0
fi

dist=$1
cxx=${2:-c++}
deb=$(ls "$dist"/orvelin_*.deb 2>/dev/null | head -n1)
if [ -z "$deb" ]; then
  echo "no Debian package in $dist (bash scripts/package.sh makes it)"
  [ -n "${ORVELIN_REQUIRE_PACKAGES:-}" ] && exit 1
  exit 77
fi
echo "package: $deb"
work=$(mktemp -d "${TMPDIR:-/tmp}/orvelin-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb -x"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=$work/root/usr/lib/$multiarch

# Files where Debian puts them.
for f in usr/bin/orvelin-source usr/bin/orvelin-monitor \
         "usr/lib/$multiarch/liborvelin-ndi.so.1.0.0" "usr/lib/$multiarch/liborvelin-ndi.so.1" \
         "usr/lib/$multiarch/liborvelin-ndi.so" "usr/lib/$multiarch/pkgconfig/orvelin-ndi.pc" \
         usr/include/orvelin/Processing.NDI.Lib.h \
         usr/share/man/man1/orvelin-source.1.gz usr/share/man/man1/orvelin-monitor.1.gz \
         usr/share/doc/orvelin/copyright usr/share/doc/orvelin/changelog.gz; do
  [ -e "$work/root/$f" ] || fail "$f is not in the package"
done
soname=$(readelf -d "$lib/liborvelin-ndi.so.1.0.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "liborvelin-ndi.so.1" ] || fail "SONAME is '$soname'"
# Only the contract's functions are exported.
extra=$(nm -D --defined-only "$lib/liborvelin-ndi.so.1.0.0" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | grep -v '^NDIlib_' || true)
[ -z "$extra" ] || fail "the library exports more than the contract: $(echo "$extra" | head -n5)"
# The man pages are the tools' own --help.
zcat "$work/root/usr/share/man/man1/orvelin-source.1.gz" | grep -q 'fourcc' || fail "orvelin-source's man page lacks its options"
zcat "$work/root/usr/share/man/man1/orvelin-monitor.1.gz" | grep -q 'expect\\\?-rate' || fail "orvelin-monitor's man page lacks its options"
# Dependencies from dpkg-shlibdeps.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for d in libc6 libstdc++6 libgcrypt20 libturbojpeg0; do
  echo "$depends" | grep -q "$d" || fail "Depends lacks $d"
done
# The tools resolve the runtime to the scratch root's library.
for t in orvelin-source orvelin-monitor; do
  where=$(env -u LD_PRELOAD LD_LIBRARY_PATH="$lib" ldd "$work/root/usr/bin/$t" | awk '/liborvelin-ndi/ {print $3}')
  [ "$where" = "$lib/liborvelin-ndi.so.1" ] || fail "$t finds the runtime at '$where'"
done

# A program built against the package with pkg-config.
flags=$(PKG_CONFIG_PATH="$lib/pkgconfig" PKG_CONFIG_LIBDIR="$lib/pkgconfig" pkg-config --cflags --libs orvelin-ndi) ||
  fail "pkg-config does not know orvelin-ndi"
echo "pkg-config: $flags"
# shellcheck disable=SC2086
"$cxx" -std=c++17 -o "$work/list_sources" "$here/list_sources.cpp" $flags || fail "the pkg-config program does not build"

"$root/scripts/netns-run.sh" bash "$here/deb_test.sh" --inside "$work"
