#!/usr/bin/env bash
# Makes the packages into build/dist (ORVELIN_BUILD/dist):
#   the Debian source package (orvelin_VERSION.dsc, .tar.xz) and, built from it
#   by dpkg-buildpackage with debian/rules (Debian's compiler and hardening
#   flags, no sanitizers, no tests), the binary packages
#     liborvelin-ndi1_VERSION_amd64.deb      the runtime, liborvelin-ndi.so.1
#     liborvelin-ndi-dev_VERSION_amd64.deb   its header, pkg-config file and link
#     orvelin-tools_VERSION_amd64.deb        orvelin-source and orvelin-monitor
#                                            with man pages and the monitor's
#                                            service (unit, /etc/default, alert rules)
#   orvelin-VERSION-win64.zip   the Windows folder: console, runtime DLL with
#                               the LGPL DLLs, both tools, README, LICENSE and
#                               THIRD-PARTY.md (build/win, the tree scripts/test.sh
#                               builds too)
# The Debian packages are built from a copy of the tree in build/deb (the
# working files as they are, without build/ and .git), so the tree itself
# stays clean. Installs what is needed first (scripts/setup.sh) unless
# ORVELIN_SKIP_SETUP is set; ORVELIN_PACKAGES=deb or zip makes only one kind.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${ORVELIN_BUILD:-$ROOT/build}
JOBS=${ORVELIN_JOBS:-$(nproc)}
DIST=$BUILD/dist
WHAT=${ORVELIN_PACKAGES:-deb zip}

[ -n "${ORVELIN_SKIP_SETUP:-}" ] || "$ROOT/scripts/setup.sh"
mkdir -p "$DIST"

version=$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Version)
release=$(sed -n 's/^project(Orvelin VERSION \([0-9]*\.[0-9]*\.[0-9]*\).*/\1/p' "$ROOT/CMakeLists.txt")
if [ "$version" != "$release" ]; then
  echo "package.sh: debian/changelog says $version, CMakeLists.txt $release" >&2
  exit 1
fi

if [[ " $WHAT " == *" deb "* ]]; then
  rm -f "$DIST"/*.deb "$DIST"/*.ddeb "$DIST"/orvelin_* "$DIST"/*.sha256 "$DIST"/SHA256SUMS*
  stage=$BUILD/deb
  rm -rf "$stage"
  mkdir -p "$stage/orvelin-$version"
  tar -C "$ROOT" --exclude=./build --exclude='./build-*' --exclude=./.git -cf - . |
    tar -C "$stage/orvelin-$version" -xf -
  (cd "$stage/orvelin-$version" && DEB_BUILD_OPTIONS="parallel=$JOBS ${DEB_BUILD_OPTIONS:-}" \
     dpkg-buildpackage -us -uc --no-sign)
  cp "$stage"/*.deb "$stage"/orvelin_"$version".dsc "$stage"/orvelin_"$version".tar.* \
     "$stage"/orvelin_"$version"_*.buildinfo "$stage"/orvelin_"$version"_*.changes "$DIST"/
  cp "$stage"/*.ddeb "$DIST"/ 2>/dev/null || true
  (cd "$DIST" && sha256sum ./*.deb >SHA256SUMS)
fi

if [[ " $WHAT " == *" zip "* ]]; then
  # libjpeg-turbo's source for the Windows tree (setup.sh fetches it too; this
  # needs no root, so it runs with ORVELIN_SKIP_SETUP as well).
  [ -z "${ORVELIN_SKIP_SETUP:-}" ] || ORVELIN_BUILD=$BUILD "$ROOT/scripts/fetch-libjpeg-turbo.sh"
  rm -f "$DIST"/orvelin-*-win64.zip "$DIST"/orvelin-*-win64.zip.sha256
  # The same configuration as scripts/test.sh's Windows tree; only what the folder holds is built.
  cmake -S "$ROOT" -B "$BUILD/win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DORVELIN_NATIVE_BUILD="$BUILD/native" \
    -DORVELIN_DIST_DIR="$DIST" >/dev/null
  cmake --build "$BUILD/win" -j "$JOBS" --target orvelin orvelin-source orvelin-monitor ndi_runtime
  (cd "$BUILD/win" && cpack -G ZIP)
fi

ls -l "$DIST"
