#!/usr/bin/env bash
# link-netns.sh [--rate RATE] command [args...]
#   Two machines on one machine: makes two network namespaces, "a" and "b",
#   joined by a veth pair (198.18.0.1 in a, 198.18.0.2 in b; addresses of the
#   benchmarking range that exist only inside these namespaces, no default
#   route, nothing joined to the machine's own interfaces), multicast routed
#   over the veth, and each end's sending side limited like a gigabit link
#   (tc tbf rate 1gbit burst 256kb latency 5ms). Each side gets a settings
#   folder whose ndi-config.v1.json restricts the runtime to its veth address
#   and names a machine of its own (LINK-A, LINK-B), so the two ends behave as
#   two machines. Then runs the command in the machine's own namespace (it must
#   start nothing that sends there) with these variables set:
#     LINK_NS_A, LINK_NS_B          the namespaces' names
#     LINK_ADDR_A, LINK_ADDR_B      198.18.0.1, 198.18.0.2
#     LINK_CONFIG_A, LINK_CONFIG_B  the settings folders (for NDI_CONFIG_DIR)
#     LINK_DEV_A, LINK_DEV_B        the veth ends (for tc -s qdisc show)
#   and removes everything when it ends.
#   --rate RATE sets the link's rate: 1gbit (the default), 100mbit, 50mbit or
#   any other tc rate; "off" leaves the veth unlimited. LINK_RATE in the
#   environment does the same (the option wins); the rate in use is exported
#   as LINK_RATE.
#
# link-netns.sh exec a|b command [args...]
#   From within that command: runs a command in side a or b with its settings.
set -u
if [ "${1:-}" = exec ]; then
  side=$2; shift 2
  case $side in
    a) exec ip netns exec "$LINK_NS_A" env NDI_CONFIG_DIR="$LINK_CONFIG_A" "$@" ;;
    b) exec ip netns exec "$LINK_NS_B" env NDI_CONFIG_DIR="$LINK_CONFIG_B" "$@" ;;
    *) echo "link-netns.sh: side a or b" >&2; exit 2 ;;
  esac
fi

rate=${LINK_RATE:-1gbit}
while [ $# -gt 0 ]; do
  case $1 in
    --rate) [ $# -ge 2 ] || { echo "link-netns.sh: --rate RATE" >&2; exit 2; }; rate=$2; shift 2 ;;
    --rate=*) rate=${1#--rate=}; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
case $rate in
  off | [0-9]*[kmg]bit | [0-9]*bit) ;;
  *) echo "link-netns.sh: --rate: not a rate: $rate (1gbit, 100mbit, 50mbit, off)" >&2; exit 2 ;;
esac
[ $# -gt 0 ] || { echo "usage: link-netns.sh [--rate RATE] command [args...]" >&2; exit 2; }
export LINK_RATE=$rate

id="$$-${RANDOM}"
export LINK_NS_A="orvelin-link-$id-a" LINK_NS_B="orvelin-link-$id-b"
export LINK_DEV_A="olk${id%%-*}a" LINK_DEV_B="olk${id%%-*}b"
export LINK_ADDR_A=198.18.0.1 LINK_ADDR_B=198.18.0.2
conf=$(mktemp -d /tmp/orvelin-link-XXXXXX)
export LINK_CONFIG_A="$conf/a" LINK_CONFIG_B="$conf/b"
cleanup() {
  ip netns del "$LINK_NS_A" >/dev/null 2>&1 || true
  ip netns del "$LINK_NS_B" >/dev/null 2>&1 || true
  rm -rf "$conf"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$LINK_NS_A" && ip netns add "$LINK_NS_B" ||
  { echo "link-netns.sh: cannot create network namespaces (root needed)" >&2; exit 2; }
# The pair is made inside side a, so its ends never exist in the machine's namespace.
ip -n "$LINK_NS_A" link add "$LINK_DEV_A" type veth peer name "$LINK_DEV_B" netns "$LINK_NS_B" || exit 2
for side in A B; do
  ns_var=LINK_NS_$side dev_var=LINK_DEV_$side addr_var=LINK_ADDR_$side cfg_var=LINK_CONFIG_$side
  ns=${!ns_var} dev=${!dev_var} addr=${!addr_var} cfg=${!cfg_var}
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$addr/30" dev "$dev"
  ip -n "$ns" link set "$dev" up
  ip -n "$ns" link set "$dev" multicast on
  ip -n "$ns" route add 224.0.0.0/4 dev "$dev"
  if [ "$rate" != off ]; then
    ip netns exec "$ns" tc qdisc add dev "$dev" root tbf rate "$rate" burst 256kb latency 5ms || exit 2
  fi
  mkdir -p "$cfg"
  printf '{"ndi": {"machinename": "LINK-%s", "adapters": {"allowed": ["%s"]}}}\n' "$side" "$addr" \
    >"$cfg/ndi-config.v1.json"
done
"$@"
