#!/usr/bin/env bash
# deb_test.sh DIST_DIR
#
# The Debian packages of scripts/package.sh as a user gets them:
# - what they hold, where Debian puts it: the runtime under its SONAME with
#   exactly the contract's functions exported and listed in its symbols file,
#   the programs built with every hardening flag, man pages with their
#   sections;
# - installed with apt, and their dependencies from Debian's archive, into a
#   fresh Debian 12 root made by mmdebstrap (with a compiler, pkgconf, systemd
#   and man-db): the monitor's unit passes `systemd-analyze verify` and is not
#   enabled, /etc/default/orvelin-monitor is a conffile; then, chrooted in a
#   network namespace of its own (deb_root_test.sh), the source and the
#   monitor run and find each other, and a C and a C++ program built with
#   the -dev package's pkg-config file list the source.
#
# Without packages the test is skipped (status 77), unless
# ORVELIN_REQUIRE_PACKAGES is set (scripts/test.sh sets it). The fresh root
# needs root, mmdebstrap and Debian's archive (ORVELIN_DEBIAN_MIRROR, default
# http://deb.debian.org/debian).
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root_dir=$(cd "$here/../.." && pwd)

if [ "${1:-}" = "--inside" ]; then
  # In the network namespace, in a mount namespace of our own: the root's
  # /proc, /dev and /sys, then the checks chrooted.
  root=$2
  mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" && mount -t sysfs sysfs "$root/sys" ||
    { echo "FAIL: cannot mount /proc, /dev and /sys in the root"; exit 1; }
  exec chroot "$root" /bin/bash /tmp/orvelin-test/deb_root_test.sh
fi

dist=$1
skip_or_fail() {
  echo "$*"
  [ -n "${ORVELIN_REQUIRE_PACKAGES:-}" ] && exit 1
  exit 77
}
debs=()
for p in liborvelin-ndi1 liborvelin-ndi-dev orvelin-tools; do
  d=$(ls "$dist/${p}"_*.deb 2>/dev/null | head -n1)
  [ -n "$d" ] || skip_or_fail "no $p package in $dist (bash scripts/package.sh makes it)"
  debs+=("$d")
done
echo "packages: ${debs[*]}"
work=$(mktemp -d "${TMPDIR:-/tmp}/orvelin-deb.XXXXXX")
cleanup() {
  # A mount left behind by a failed namespace step must not take the root's files with it.
  if ! grep -q " $work/" /proc/mounts; then rm -rf "$work"; else echo "left $work (mounted)"; fi
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# What the packages hold.
for d in "${debs[@]}"; do dpkg-deb -x "$d" "$work/files" || fail "dpkg-deb -x $d"; done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=$work/files/usr/lib/$multiarch
check_in() {  # package, paths...
  local pkg=$1 deb; shift
  deb=$(printf '%s\n' "${debs[@]}" | grep "/${pkg}_")
  local list
  list=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||')
  for f in "$@"; do grep -qx "$f" <<<"$list" || fail "$f is not in $pkg"; done
}
check_in liborvelin-ndi1 "usr/lib/$multiarch/liborvelin-ndi.so.1.0.0" "usr/lib/$multiarch/liborvelin-ndi.so.1" \
  usr/share/doc/liborvelin-ndi1/copyright usr/share/doc/liborvelin-ndi1/changelog.gz
check_in liborvelin-ndi-dev "usr/lib/$multiarch/liborvelin-ndi.so" "usr/lib/$multiarch/pkgconfig/orvelin-ndi.pc" \
  usr/include/orvelin/Processing.NDI.Lib.h
check_in orvelin-tools usr/bin/orvelin-source usr/bin/orvelin-monitor \
  usr/share/man/man1/orvelin-source.1.gz usr/share/man/man1/orvelin-monitor.1.gz \
  lib/systemd/system/orvelin-monitor.service etc/default/orvelin-monitor usr/share/orvelin/orvelin-alerts.yml \
  usr/share/doc/orvelin-tools/copyright usr/share/doc/orvelin-tools/README.md.gz
soname=$(readelf -d "$lib/liborvelin-ndi.so.1.0.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "liborvelin-ndi.so.1" ] || fail "SONAME is '$soname'"
# Only the contract's functions are exported, and the symbols file lists exactly those.
exported=$(nm -D --defined-only "$lib/liborvelin-ndi.so.1.0.0" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sort)
extra=$(grep -v '^NDIlib_' <<<"$exported" || true)
[ -z "$extra" ] || fail "the library exports more than the contract: $(echo "$extra" | head -n5)"
dpkg-deb -e "${debs[0]}" "$work/control-lib"
listed=$(sed -n 's/^ \([^@ ]*\)@Base .*/\1/p' "$work/control-lib/symbols" | sort)
[ "$listed" = "$exported" ] || fail "the symbols file does not list the exports: $(diff <(echo "$listed") <(echo "$exported"))"
# Hardening: full RELRO with immediate binding, stack protector, fortified calls.
for f in "$lib/liborvelin-ndi.so.1.0.0" "$work/files/usr/bin/orvelin-source" "$work/files/usr/bin/orvelin-monitor"; do
  readelf -lW "$f" | grep -q GNU_RELRO || fail "$f has no RELRO"
  readelf -dW "$f" | grep -Eq 'BIND_NOW|FLAGS.*NOW' || fail "$f is not bound now"
  nm -D "$f" | grep -q __stack_chk_fail || fail "$f has no stack protector"
done
nm -D "$lib/liborvelin-ndi.so.1.0.0" | grep -q '_chk@' || fail "the runtime has no fortified calls"
# The man pages: the tools' own --help, with the sections of a Unix manual.
for t in source monitor; do
  page=$(zcat "$work/files/usr/share/man/man1/orvelin-$t.1.gz")
  for s in NAME SYNOPSIS DESCRIPTION '"EXIT STATUS"' ENVIRONMENT FILES '"SEE ALSO"'; do
    grep -q "^\.SH $s" <<<"$page" || fail "orvelin-$t(1) has no $s section"
  done
done
zcat "$work/files/usr/share/man/man1/orvelin-source.1.gz" | grep -q 'fourcc' || fail "orvelin-source's man page lacks its options"
# Every command in the SYNOPSIS (not run into DESCRIPTION), with the troff fonts taken out.
synopsis=$(zcat "$work/files/usr/share/man/man1/orvelin-monitor.1.gz" | sed -n '/^\.SH SYNOPSIS/,/^\.SH DESCRIPTION/p' |
           sed 's/\\f[BIRP]//g; s/\\[,\/]//g')
for c in list watch serve; do
  grep -q "^$c " <<<"$synopsis" || fail "orvelin-monitor(1)'s SYNOPSIS lacks $c: $synopsis"
done

# A fresh Debian 12 root with the packages installed by apt.
[ "$(id -u)" = 0 ] || skip_or_fail "the fresh root needs root"
command -v mmdebstrap >/dev/null || skip_or_fail "mmdebstrap is not installed (scripts/setup.sh installs it)"
mkdir -p "$work/debs"
cp "${debs[@]}" "$work/debs/"
mirror=${ORVELIN_DEBIAN_MIRROR:-http://deb.debian.org/debian}
echo "making a fresh Debian 12 root from $mirror"
mmdebstrap --quiet --variant=apt --include=gcc,g++,libc6-dev,pkgconf,systemd,man-db \
  --customize-hook="copy-in $work/debs /tmp" \
  --customize-hook='chroot "$1" sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends /tmp/debs/*.deb"' \
  bookworm "$work/root" "$mirror" >"$work/mmdebstrap.txt" 2>&1 ||
  { tail -n 30 "$work/mmdebstrap.txt"; fail "the packages do not install into a fresh root"; }
in_root() { chroot "$work/root" "$@"; }
in_root dpkg-query -W liborvelin-ndi1 liborvelin-ndi-dev orvelin-tools || fail "the packages are not installed"
in_root systemd-analyze verify /lib/systemd/system/orvelin-monitor.service || fail "systemd-analyze verify"
state=$(in_root systemctl is-enabled orvelin-monitor.service 2>&1)
[ "$state" = disabled ] || fail "the service is '$state' after installation, not disabled"
in_root dpkg-query -W -f='${Conffiles}\n' orvelin-tools | grep -q '/etc/default/orvelin-monitor' ||
  fail "/etc/default/orvelin-monitor is not a conffile"
echo "installed; unit verified and disabled; /etc/default/orvelin-monitor is a conffile"

mkdir -p "$work/root/tmp/orvelin-test"
cp "$here/deb_root_test.sh" "$here/list_sources.c" "$here/list_sources.cpp" "$work/root/tmp/orvelin-test/"
"$root_dir/scripts/netns-run.sh" unshare --mount --propagation private bash "$here/deb_test.sh" --inside "$work/root" ||
  fail "the packages do not work in the fresh root"
echo PASS
