#!/usr/bin/env bash
# tsig_same.sh NATIVE_TOOL WINDOWS_TOOL
# The Windows build (libgcrypt for MinGW, linked statically) signs a DNS update
# exactly as the native build does, and checks an answer's signature.
set -u
native=$1 windows=$2
[ -x "$native" ] || { echo "tsig_same.sh: no native tool at $native (build the native tree first)" >&2; exit 1; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/orvelin-tsig.XXXXXX")
trap 'rm -rf "$dir"' EXIT
# A key in BIND's format; the secret is 32 random bytes, new every run.
printf 'key "orvelin-update" {\n\talgorithm hmac-sha256;\n\tsecret "%s";\n};\n' \
  "$(head -c 32 /dev/urandom | base64)" >"$dir/update.key"
"$native" "$dir/update.key" >"$dir/native.txt" || { echo "native tool failed" >&2; exit 1; }
WINEDEBUG=-all "$(dirname "${BASH_SOURCE[0]}")/../../scripts/wine-run.sh" "$windows" "Z:${dir//\//\\}\\update.key" \
  | tr -d '\r' >"$dir/windows.txt" || { echo "Windows tool failed" >&2; cat "$dir/windows.txt" >&2; exit 1; }
cat "$dir/windows.txt"
grep -qx 'answer verified' "$dir/windows.txt" || { echo "the Windows build did not verify the answer" >&2; exit 1; }
cmp "$dir/native.txt" "$dir/windows.txt" || { echo "the builds sign differently" >&2; diff "$dir/native.txt" "$dir/windows.txt" >&2; exit 1; }
echo "tsig_same.sh: both builds sign the same bytes"
