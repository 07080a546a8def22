#!/usr/bin/env bash
# fetch-libjpeg-turbo.sh [DEPS_DIR]
#
# Fetches Debian's source package libjpeg-turbo (the version of the installed
# libturbojpeg0-dev, so both trees code with the same library) into
# DEPS_DIR/libjpeg-turbo/src, for the Windows tree to build with MinGW-w64.
# apt works through a private sources list, lists and cache under DEPS_DIR/apt:
# a deb-src entry for the archive that already serves the machine's own
# libturbojpeg0-dev. No system file and no system list changes. Idempotent:
# nothing is asked when the source is there.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEPS=${1:-${ORVELIN_BUILD:-$ROOT/build}/deps}
OUT=$DEPS/libjpeg-turbo
VERSION=$(dpkg-query -W -f='${Version}' libturbojpeg0-dev)
if [ -f "$OUT/src.ok" ] && [ "$(cat "$OUT/src.ok")" = "$VERSION" ]; then
  exit 0
fi

# The archive (URI, suite, component) that serves the installed package.
read -r URI DIST < <(apt-cache policy libturbojpeg0-dev |
  awk '/^ +[0-9]+ (https?|file):/ { print $2, $3; exit }')
[ -n "${URI:-}" ] || { echo "fetch-libjpeg-turbo: no archive serves libturbojpeg0-dev" >&2; exit 1; }
SUITE=${DIST%%/*}
COMPONENT=${DIST#*/}

APT=$DEPS/apt
mkdir -p "$APT/sources.list.d" "$APT/lists/partial" "$APT/cache/archives/partial"
SIGNED=""
[ -f /usr/share/keyrings/debian-archive-keyring.gpg ] &&
  SIGNED="[signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
echo "deb-src ${SIGNED}$URI $SUITE $COMPONENT" >"$APT/sources.list"
OPTS=(-o "Dir::Etc::SourceList=$APT/sources.list" -o "Dir::Etc::SourceParts=$APT/sources.list.d"
      -o "Dir::State::Lists=$APT/lists" -o "Dir::Cache=$APT/cache" -o "APT::Sandbox::User=root")

echo "fetch-libjpeg-turbo: libjpeg-turbo $VERSION from $URI $SUITE"
apt-get "${OPTS[@]}" update -qq
rm -rf "$OUT/work" "$OUT/src"
mkdir -p "$OUT/work"
(cd "$OUT/work" && apt-get "${OPTS[@]}" source -qq "libjpeg-turbo=$VERSION" >/dev/null)
dir=$(find "$OUT/work" -mindepth 1 -maxdepth 1 -type d -name 'libjpeg-turbo-*' | head -n 1)
[ -f "$dir/CMakeLists.txt" ] || { echo "fetch-libjpeg-turbo: no source tree in $OUT/work" >&2; exit 1; }
mv "$dir" "$OUT/src"
rm -rf "$OUT/work"
echo "$VERSION" >"$OUT/src.ok"
