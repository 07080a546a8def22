#!/usr/bin/env bash
# Installs what is needed, builds every tree and runs every test:
#   native (clang, AddressSanitizer + UndefinedBehaviorSanitizer): the runtime
#   native-tsan (ThreadSanitizer): the runtime's threaded tests (label tsan)
#   win (MinGW-w64, run under Wine on a private Xvfb): the console and its tests
#   deb (scripts/package.sh): the Debian packages and the ZIP that the package tests install and unpack
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${ORVELIN_BUILD:-$ROOT/build}
JOBS=${ORVELIN_JOBS:-$(nproc)}

"$ROOT/scripts/setup.sh"

configure() {  # dir, extra cmake arguments...
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVELIN_WERROR=ON -DORVELIN_DIST_DIR="$BUILD/dist" "$@" >/dev/null
}

configure "$BUILD/native" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build "$BUILD/native" -j "$JOBS"
configure "$BUILD/native-tsan" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DORVELIN_TSAN=ON
cmake --build "$BUILD/native-tsan" -j "$JOBS"
configure "$BUILD/win" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DORVELIN_NATIVE_BUILD="$BUILD/native"
cmake --build "$BUILD/win" -j "$JOBS"
# The packages (dpkg-buildpackage in build/deb, and the ZIP from build/win above), for the package tests.
ORVELIN_SKIP_SETUP=1 "$ROOT/scripts/package.sh"
export ORVELIN_REQUIRE_PACKAGES=1

status=0
echo "== native tests"
ctest --test-dir "$BUILD/native" --output-on-failure || status=1
echo "== ThreadSanitizer tests"
ctest --test-dir "$BUILD/native-tsan" -L tsan --output-on-failure || status=1
echo "== console tests under Wine"
"$ROOT/scripts/wine-session.sh" "$BUILD/win" -- ctest --test-dir "$BUILD/win" --output-on-failure || status=1
exit $status
