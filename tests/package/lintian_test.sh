#!/usr/bin/env bash
# lintian_test.sh DIST_DIR: lintian finds no error in the Debian package
# (warnings are printed). Skipped (77) without a package unless
# ORVELIN_REQUIRE_PACKAGES is set.
set -u
dist=$1
deb=$(ls "$dist"/orvelin_*.deb 2>/dev/null | head -n1)
if [ -z "$deb" ]; then
  echo "no Debian package in $dist (bash scripts/package.sh makes it)"
  [ -n "${ORVELIN_REQUIRE_PACKAGES:-}" ] && exit 1
  exit 77
fi
command -v lintian >/dev/null || { echo "FAIL: lintian is not installed (scripts/setup.sh installs it)"; exit 1; }
out=$(lintian --no-cfg "$deb" 2>&1)
echo "$out"
if echo "$out" | grep -q '^E: '; then
  echo "FAIL: lintian reports errors"
  exit 1
fi
echo "PASS: no lintian errors in $(basename "$deb")"
