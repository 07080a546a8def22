#!/usr/bin/env bash
# bench/codec/run.sh [SECONDS]
#
# Our codec's speed beside libjpeg-turbo's own benchmark, on the same detailed
# 1080p picture, in both builds, each with libjpeg-turbo's SIMD on and off
# (JSIMD_FORCENONE=1): a large gap shows that the SIMD paths are in use.
#   native: codec_bench (build/native-release, no sanitizers) and Debian's tjbench
#   Wine:   codec_bench.exe and tjbench-static.exe (built by build/win from
#           Debian's libjpeg-turbo source with MinGW-w64 and nasm)
# tjbench runs with -yuv: "Comp Perf" codes from YCbCr planes and "Decomp Perf"
# decodes to planes, as our codec does. SECONDS per figure (default 3). Nothing
# here uses the network.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${ORVELIN_BUILD:-$ROOT/build}
S=${1:-3}
"$ROOT/scripts/setup.sh" >/dev/null
cmake -S "$ROOT" -B "$BUILD/native-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVELIN_SANITIZE=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$BUILD/native-release" -j2 --target codec_bench >/dev/null
cmake -S "$ROOT" -B "$BUILD/win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$BUILD/win" -j2 --target codec_bench libjpeg_turbo_win >/dev/null

work=$(mktemp -d /tmp/orvelin-codec-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
tj_args=(85 -subsamp 422 -yuv -benchtime "$S" -warmup 1 -quiet -nowrite)
tj_figures() { grep -E '^(BGR|Pixel|Format)' | sed 's/^/  tjbench: /'; }

echo "== native: our codec"
"$BUILD/native-release/bin/codec_bench" "$S" "$work/detailed.bgra"
JSIMD_FORCENONE=1 "$BUILD/native-release/bin/codec_bench" "$S"
convert -size 1920x1080 -depth 8 "bgra:$work/detailed.bgra" "$work/detailed.ppm"
echo "== native: Debian's tjbench on the detailed picture (Mpixel/s; 1080p is 2.07 Mpixel)"
tjbench "$work/detailed.ppm" "${tj_args[@]}" | tj_figures
echo "  SIMD off:"
JSIMD_FORCENONE=1 tjbench "$work/detailed.ppm" "${tj_args[@]}" | tj_figures

echo "== Wine: our codec and libjpeg-turbo's tjbench, both built with MinGW-w64"
"$ROOT/scripts/wine-session.sh" "$BUILD/win" -- sh -c "
  wine '$BUILD/win/bin/codec_bench.exe' $S
  JSIMD_FORCENONE=1 wine '$BUILD/win/bin/codec_bench.exe' $S
  wine '$BUILD/win/third_party/libjpeg-turbo/tjbench-static.exe' 'Z:$work/detailed.ppm' ${tj_args[*]} | tr -d '\r' | grep -E '^(BGR|Pixel|Format)' | sed 's/^/  tjbench: /'
  echo '  SIMD off:'
  JSIMD_FORCENONE=1 wine '$BUILD/win/third_party/libjpeg-turbo/tjbench-static.exe' 'Z:$work/detailed.ppm' ${tj_args[*]} | tr -d '\r' | grep -E '^(BGR|Pixel|Format)' | sed 's/^/  tjbench: /'
"
