#!/usr/bin/env bash
# netns-run.sh command [args...]
#
# Runs the command inside a network namespace of its own with only the loopback
# interface up and multicast routed to it, so no packet the command sends can
# leave the machine. The namespace is removed when the command ends.
set -u
ns="orvelin-$$-${RANDOM}"
ip netns add "$ns" || { echo "netns-run.sh: cannot create a network namespace (root needed)" >&2; exit 2; }
trap 'ip netns del "$ns" >/dev/null 2>&1 || true' EXIT
ip -n "$ns" link set lo up
ip -n "$ns" link set lo multicast on
ip -n "$ns" route add 224.0.0.0/4 dev lo
ip netns exec "$ns" "$@"
