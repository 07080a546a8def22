#!/usr/bin/env bash
# zip_test.sh DIST_DIR OBJDUMP LOCATE_DIR (inside scripts/e2e-run.sh)
#
# The ZIP of scripts/package.sh as a user gets it, unpacked into a scratch
# folder: it holds the console, the runtime, the LGPL DLLs, both tools and the
# documents; the runtime imports libgcrypt-20.dll and libgpg-error-0.dll (and
# libgcrypt-20.dll the latter), both lying beside it, and nothing else but
# Windows' own DLLs, and exports only the contract's functions; the console started from there shows the test source's bars
# (tests/e2e/program_smoke.sh, with e2e_locate.exe from LOCATE_DIR).
#
# Without a ZIP the test is skipped (status 77), unless
# ORVELIN_REQUIRE_PACKAGES is set (scripts/test.sh sets it).
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
dist=$1 objdump=$2 locate=$3
zip=$(ls "$dist"/orvelin-*-win64.zip 2>/dev/null | head -n1)
if [ -z "$zip" ]; then
  echo "no Windows ZIP in $dist (bash scripts/package.sh makes it)"
  [ -n "${ORVELIN_REQUIRE_PACKAGES:-}" ] && exit 1
  exit 77
fi
echo "package: $zip"
work=$(mktemp -d "${TMPDIR:-/tmp}/orvelin-zip.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
(cd "$work" && cmake -E tar xf "$zip") || fail "cannot unpack $zip"
folder=$work/$(basename "$zip" .zip)
[ -d "$folder" ] || fail "the ZIP has no folder $(basename "$folder")"

expected="LICENSE
Processing.NDI.Lib.x64.dll
README.md
THIRD-PARTY.md
libgcrypt-20.dll
libgpg-error-0.dll
orvelin-monitor.exe
orvelin-source.exe
orvelin.exe"
got=$(cd "$folder" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort)
[ "$got" = "$expected" ] || fail "the folder holds
$got
instead of
$expected"

imports() { "$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'; }
runtime_imports=$(imports "$folder/Processing.NDI.Lib.x64.dll")
echo "runtime imports: $(echo $runtime_imports)"
for dll in libgcrypt-20.dll libgpg-error-0.dll; do
  echo "$runtime_imports" | grep -qx "$dll" || fail "the runtime does not import $dll"
done
gcrypt_imports=$(imports "$folder/libgcrypt-20.dll")
echo "libgcrypt-20.dll imports: $(echo $gcrypt_imports)"
echo "$gcrypt_imports" | grep -qx 'libgpg-error-0.dll' || fail "libgcrypt-20.dll does not import libgpg-error-0.dll"
# Every other import is a system DLL of Windows: nothing else must lie beside it.
for dll in $runtime_imports $gcrypt_imports; do
  case "$dll" in
    libgcrypt-20.dll|libgpg-error-0.dll) ;;
    *) echo "$dll" | grep -qiE '^(kernel32|user32|advapi32|ws2_32|iphlpapi|msvcrt|api-ms-win-.*)\.dll$' ||
         fail "the runtime needs $dll, which is not in the folder" ;;
  esac
done
# The runtime exports the contract's functions and nothing else.
exports=$("$objdump" -p "$folder/Processing.NDI.Lib.x64.dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\] //p')
[ -n "$exports" ] || fail "no exports read from the runtime"
extra=$(echo "$exports" | grep -v '^NDIlib_' || true)
[ -z "$extra" ] || fail "the runtime exports more than the contract: $extra"
echo "runtime exports $(echo "$exports" | wc -l) functions, all NDIlib_"

E2E_LOCATE_DIR=$locate bash "$root/tests/e2e/program_smoke.sh" "$folder"
