#!/usr/bin/env bash
# lintian_test.sh DIST_DIR: lintian finds neither errors nor warnings in the
# Debian packages and the source package (their .changes file); the
# informational tags left are printed. Skipped (77) without packages unless
# ORVELIN_REQUIRE_PACKAGES is set.
set -u
dist=$1
changes=$(ls "$dist"/orvelin_*_amd64.changes 2>/dev/null | head -n1)
if [ -z "$changes" ]; then
  echo "no Debian packages in $dist (bash scripts/package.sh makes them)"
  [ -n "${ORVELIN_REQUIRE_PACKAGES:-}" ] && exit 1
  exit 77
fi
command -v lintian >/dev/null || { echo "FAIL: lintian is not installed (scripts/setup.sh installs it)"; exit 1; }
out=$(lintian --no-cfg --info --display-info "$changes" 2>&1 | grep -v '^running with root privileges')
echo "$out"
# The .changes names every package; make sure lintian looked at each.
for p in liborvelin-ndi1 liborvelin-ndi-dev orvelin-tools; do
  grep -q "^ $p " <(sed -n '/^Description:/,/^[A-Z]/p' "$changes") || { echo "FAIL: $p is not in $changes"; exit 1; }
done
if grep -Eq '^(E|W): ' <<<"$out"; then
  echo "FAIL: lintian reports errors or warnings"
  exit 1
fi
echo "PASS: no lintian errors or warnings in $(basename "$changes")"
