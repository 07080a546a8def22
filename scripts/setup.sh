#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages. Idempotent:
# it asks apt only when something is missing.
set -euo pipefail
PACKAGES=(
  cmake ninja-build g++ clang python3 libclang-rt-14-dev googletest nlohmann-json3-dev libstb-dev zlib1g-dev libz-mingw-w64-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 fonts-wine xvfb x11-apps x11-utils xdotool imagemagick iproute2 procps
)
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
