#!/usr/bin/env bash
# run-interop.sh WORKDIR NETNS_RUN TEST [ARGS...]
#
# Installs the pinned bonjour-service into WORKDIR (from the npm registry, once,
# outside the namespace), then runs the test inside a network namespace of its own.
set -euo pipefail
work="$1"; netns_run="$2"; shift 2
src="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$work"
if [ ! -d "$work/node_modules/bonjour-service" ] || ! cmp -s "$src/package-lock.json" "$work/package-lock.json"; then
  cp "$src/package.json" "$src/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
export NODE_PATH="$work/node_modules"
export MDNS_PEER="$src/mdns_peer.js"
exec "$netns_run" "$@"
