#!/usr/bin/env bash
# reproducible_test.sh DIST_DIR: the Debian packages built again by
# scripts/package.sh from a copy of the tree in another folder (under TMPDIR)
# are the same bytes as those in DIST_DIR: nothing of the folder, the time or
# the machine's state gets into them. DIST_DIR must have been made from this
# tree as it is (scripts/test.sh makes it just before the tests). Skipped (77)
# without packages unless ORVELIN_REQUIRE_PACKAGES is set.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
dist=$1
if ! ls "$dist"/orvelin-tools_*.deb >/dev/null 2>&1; then
  echo "no Debian packages in $dist (bash scripts/package.sh makes them)"
  [ -n "${ORVELIN_REQUIRE_PACKAGES:-}" ] && exit 1
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/orvelin-again.XXXXXX")
trap 'rm -rf "$work"' EXIT
ORVELIN_BUILD=$work/elsewhere/build ORVELIN_SKIP_SETUP=1 ORVELIN_PACKAGES=deb ORVELIN_JOBS=${ORVELIN_JOBS:-2} \
  bash "$root/scripts/package.sh" >"$work/build.txt" 2>&1 || { tail -n 30 "$work/build.txt"; echo "FAIL: the second build"; exit 1; }
status=0
for f in "$dist"/*.deb "$dist"/orvelin_*.dsc "$dist"/orvelin_*.tar.xz; do
  b=$(basename "$f")
  if cmp -s "$f" "$work/elsewhere/build/dist/$b"; then
    echo "same: $b"
  else
    echo "FAIL: $b differs when built in $work/elsewhere"
    status=1
  fi
done
[ "$status" = 0 ] && echo "PASS: the packages are the same bytes from another folder"
exit $status
