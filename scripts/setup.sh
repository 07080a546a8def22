#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages. Idempotent:
# it asks apt only when something is missing.
set -euo pipefail
PACKAGES=(
  # Debian's default clang (14 on Debian 12, 19 on Debian 13) with its
  # sanitizer and libFuzzer runtimes (libclang-rt-dev follows the default).
  cmake ninja-build g++ clang python3 libclang-rt-dev googletest nlohmann-json3-dev libstb-dev zlib1g-dev libz-mingw-w64-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 fonts-wine xvfb x11-apps x11-utils xdotool imagemagick iproute2 procps
  # Firewall rules inside test namespaces: the doctor test's faults, loss on a test link.
  nftables
  # Compressed video: libjpeg-turbo and zlib natively and for MinGW (the Windows
  # tree builds libjpeg-turbo from Debian's source, with nasm for its SIMD code);
  # djpeg and tjbench for the tests and the benchmark.
  libturbojpeg0-dev zlib1g-dev libjpeg-turbo-progs nasm libz-mingw-w64-dev dpkg-dev
  # Discovery through a DNS server: libgcrypt (TSIG's HMAC-SHA256) natively and
  # for MinGW; BIND's tools (named-checkconf, dig, nsupdate) and the libraries
  # named needs. named and tsig-keygen (package bind9) are unpacked below.
  libgcrypt20-dev libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
  bind9-libs bind9-utils bind9-dnsutils libcap2 libuv1 libxml2 libjson-c5 libsystemd0
  # The link benchmark's second reference coder (ffmpeg's MJPEG encoder).
  ffmpeg
  # The link benchmark's GStreamer peer (RTP/JPEG) and the long link's delay
  # line (vde2's vde_switch and wirefilter), loss rule and TCP baseline.
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good python3-gst-1.0 vde2 iperf3
  # Packages (scripts/package.sh) and their tests: the Debian build (debhelper,
  # dpkg-dev above), man pages from --help, lintian, pkg-config, and mmdebstrap
  # for the fresh Debian root the packages are installed into.
  debhelper help2man lintian pkgconf mmdebstrap
  # orvelin-monitor serve: Prometheus' client library (metric families and its
  # text format), the HTTP server (libmicrohttpd: TLS, IPv6), the web
  # configuration's YAML, OpenSSL's base64 and constant-time compare, the
  # system's crypt (bcrypt), EBU R 128 loudness (libebur128); for the tests
  # sox (the EBU test signals), curl and openssl (TLS, a certificate), and
  # Debian's headless Chromium driven by chromium-driver and python3-selenium
  # (the screenshots read with python3-pil).
  prometheus-cpp-dev libmicrohttpd-dev libyaml-cpp-dev libssl-dev libcrypt-dev libebur128-dev
  sox curl openssl chromium chromium-driver python3-selenium python3-pil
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
# libjpeg-turbo's source for the Windows tree (through a private sources list).
"$(dirname "${BASH_SOURCE[0]}")/fetch-libjpeg-turbo.sh"

# avahi for the discovery interoperability test: Debian's packages unpacked
# into the build folder and never installed. Installing them would run their
# maintainer scripts, which start avahi-daemon on the machine's own
# interfaces; unpacked, they run only where the test starts them (inside its
# network namespaces, with a private D-Bus bus and /run).
AVAHI_DIR=${ORVELIN_BUILD:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}/avahi
if [ ! -x "$AVAHI_DIR/root/usr/sbin/avahi-daemon" ]; then
  mkdir -p "$AVAHI_DIR/debs"
  (cd "$AVAHI_DIR/debs" && apt-get download -qq avahi-daemon avahi-utils libavahi-core7 libdaemon0 \
      libavahi-client3 libavahi-common3 libavahi-common-data dbus-daemon >/dev/null 2>&1) ||
    echo "setup: avahi packages could not be fetched; the avahi interoperability test will be skipped"
  for deb in "$AVAHI_DIR"/debs/*.deb; do
    [ -f "$deb" ] && dpkg-deb -x "$deb" "$AVAHI_DIR/root"
  done
fi

# BIND's named for the DNS laboratory (scripts/dns-netns.sh): the bind9
# package unpacked into the build folder and never installed, for the same
# reason as avahi (its maintainer scripts would start named on the machine's
# own interfaces). The tests start it inside their routing namespace only.
BIND_DIR=${ORVELIN_BUILD:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}/bind9
if [ ! -x "$BIND_DIR/root/usr/sbin/named" ]; then
  mkdir -p "$BIND_DIR/debs"
  (cd "$BIND_DIR/debs" && apt-get download -qq bind9 >/dev/null 2>&1) ||
    echo "setup: bind9 could not be fetched; the DNS laboratory's tests will be skipped"
  for deb in "$BIND_DIR"/debs/bind9_*.deb; do
    [ -f "$deb" ] && dpkg-deb -x "$deb" "$BIND_DIR/root"
  done
fi
if [ -x "$BIND_DIR/root/usr/sbin/named" ] && ! "$BIND_DIR/root/usr/sbin/named" -v >/dev/null 2>&1; then
  echo "setup: $BIND_DIR/root/usr/sbin/named does not run (missing libraries?)"
fi

# Prometheus (the server and promtool) for the monitor's serve test: the
# package unpacked into the build folder and never installed, for the same
# reason (its maintainer scripts would start a Prometheus service on the
# machine). The test runs it inside its own network namespace only.
PROMETHEUS_DIR=${ORVELIN_BUILD:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}/prometheus
if [ ! -x "$PROMETHEUS_DIR/root/usr/bin/prometheus" ]; then
  mkdir -p "$PROMETHEUS_DIR/debs"
  (cd "$PROMETHEUS_DIR/debs" && apt-get download -qq prometheus >/dev/null 2>&1) ||
    echo "setup: prometheus could not be fetched; the monitor's Prometheus test will be skipped"
  for deb in "$PROMETHEUS_DIR"/debs/prometheus_*.deb; do
    [ -f "$deb" ] && dpkg-deb -x "$deb" "$PROMETHEUS_DIR/root"
  done
fi
