#!/usr/bin/env bash
# Makes the packages into build/dist (ORVELIN_BUILD/dist):
#   orvelin_VERSION_amd64.deb   the native runtime (liborvelin-ndi.so.1, header,
#                               pkg-config file), orvelin-source and
#                               orvelin-monitor with man pages (build/package:
#                               Release, no sanitizers, no tests)
#   orvelin-VERSION-win64.zip   the Windows folder: console, runtime DLL with
#                               the LGPL DLLs, both tools, README, LICENSE and
#                               THIRD-PARTY.md (build/win, the tree scripts/test.sh
#                               builds too)
# Installs what is needed first (scripts/setup.sh) unless ORVELIN_SKIP_SETUP is set.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${ORVELIN_BUILD:-$ROOT/build}
JOBS=${ORVELIN_JOBS:-$(nproc)}
DIST=$BUILD/dist

[ -n "${ORVELIN_SKIP_SETUP:-}" ] || "$ROOT/scripts/setup.sh"
mkdir -p "$DIST"
rm -f "$DIST"/orvelin_*.deb "$DIST"/orvelin-*-win64.zip "$DIST"/*.sha256

cmake -S "$ROOT" -B "$BUILD/package" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DORVELIN_SANITIZE=OFF -DORVELIN_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DORVELIN_DIST_DIR="$DIST" >/dev/null
cmake --build "$BUILD/package" -j "$JOBS"
(cd "$BUILD/package" && cpack -G DEB)

# The same configuration as scripts/test.sh's Windows tree; only what the folder holds is built.
cmake -S "$ROOT" -B "$BUILD/win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DORVELIN_NATIVE_BUILD="$BUILD/native" \
  -DORVELIN_DIST_DIR="$DIST" >/dev/null
cmake --build "$BUILD/win" -j "$JOBS" --target orvelin orvelin-source orvelin-monitor ndi_runtime
(cd "$BUILD/win" && cpack -G ZIP)

ls -l "$DIST"
