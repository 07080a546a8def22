#!/usr/bin/env bash
# e2e-run.sh PREFIX_DIR -- command [args...]
#
# Runs an end-to-end test in a network namespace of its own (only loopback),
# with a Wine session of its own inside it: a WINEPREFIX in PREFIX_DIR, its own
# Xvfb display and its own wineserver (scripts/wine-session.sh). A session that
# the caller may already have (ctest under wine-session.sh) is left alone: the
# prefix, and with it the wineserver, is another one, and the display is new.
#
# The runtime's settings are restricted to loopback too and name the machine
# E2EHOST, so sources are listed as "E2EHOST (name)". NDI_CONFIG_DIR is given
# in the Windows form (Z:\...) for Windows programs, E2E_CONFIG_DIR in the Unix
# form for native ones.
set -eu
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix_dir=$1; shift
[ "${1:-}" = "--" ] && shift
mkdir -p "$prefix_dir/ndi-config"
prefix_dir=$(cd "$prefix_dir" && pwd)
cat >"$prefix_dir/ndi-config/ndi-config.v1.json" <<'JSON'
{ "ndi": { "machinename": "E2EHOST", "adapters": { "allowed": ["127.0.0.1"] } } }
JSON
export E2E_CONFIG_DIR="$prefix_dir/ndi-config"
export NDI_CONFIG_DIR="Z:${E2E_CONFIG_DIR//\//\\}"
export E2E_ROOT="$ROOT"
unset ORVELIN_KEEP_DISPLAY
exec "$ROOT/scripts/netns-run.sh" "$ROOT/scripts/wine-session.sh" "$prefix_dir" -- "$@"
