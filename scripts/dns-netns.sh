#!/usr/bin/env bash
# dns-netns.sh command [args...]
#   A DNS server between two machines that share no link, all on one machine:
#   three network namespaces, client a, router r and client b. a and r are
#   joined by a veth pair (198.18.1.1 in a, 198.18.1.2 in r, /24), r and b by
#   another (198.19.1.2 in r, 198.19.1.1 in b, /24); r forwards unicast between
#   them, a and b have a route to the other's subnet through r and no default
#   route, and nothing is joined to the machine's own interfaces. Multicast is
#   routed in a and b to their own veth only and r routes none, so mDNS stays on
#   each client's link: a and b can find each other only through the server.
#   BIND's named (unpacked with tsig-keygen by scripts/setup.sh into
#   build/bind9/root, or
#   $DNS_BIND_ROOT) runs in r as a plain child process, listening on
#   198.18.1.2 and 127.0.0.1 there, primary for one zone that accepts DNS
#   UPDATEs signed with a TSIG key (HMAC-SHA256, `update-policy { grant KEY
#   zonesub ANY; }`). Each client gets a settings folder whose
#   ndi-config.v1.json restricts the runtime to its veth address and names a
#   machine of its own (DNS-A, DNS-B). Then runs the command in the machine's
#   own namespace (it must start nothing that sends there) with these set:
#     DNS_NS_A, DNS_NS_R, DNS_NS_B  the namespaces' names
#     DNS_ADDR_A, DNS_ADDR_B        198.18.1.1, 198.19.1.1
#     DNS_SERVER, DNS_PORT          198.18.1.2, 53 (named's address in r)
#     DNS_ROUTER_B                  198.19.1.2 (r's address on b's link)
#     DNS_DEV_A, DNS_DEV_RA, DNS_DEV_RB, DNS_DEV_B  the veth ends (a-r, r-b)
#     DNS_ZONE                      the zone, with its final dot
#                                   (default orvelin.test.; may be set before)
#     DNS_KEY_NAME                  the TSIG key's name (default orvelin-update)
#     DNS_KEY_FILE                  the key in BIND's format (as tsig-keygen
#                                   prints it: key "NAME" { algorithm
#                                   hmac-sha256; secret "BASE64"; };), mode 0600
#     DNS_WRONG_KEY_FILE            another secret under the same name (refused)
#     DNS_DIR                       named's folder: named.conf, the zone and
#                                   its journal, named.log (named's output)
#     DNS_NAMED_PID                 named's process
#     DNS_CONFIG_A, DNS_CONFIG_B    the settings folders (for NDI_CONFIG_DIR)
#   and removes everything (named first) when it ends. Exits 77 when named is
#   missing (tests take that as skipped), 2 when the laboratory cannot be made.
#
# dns-netns.sh exec a|b|r command [args...]
#   From within that command: runs a command in a namespace; in a and b with
#   NDI_CONFIG_DIR set to that side's settings folder.
#
# dns-netns.sh named stop|start
#   From within that command: stops named (and waits until it is gone) or
#   starts it again on the same folder, zone and journal (and waits until it
#   answers): a server outage.
#
# dns-netns.sh config a|b EXTRA_JSON
#   From within that command: rewrites that side's ndi-config.v1.json as the
#   side's own settings, with DNS_CONFIG_EXTRA (if set) and then EXTRA_JSON
#   merged in, key by key at every depth (each a JSON object, e.g.
#   '{"ndi": {"some": {"key": 1}}}'). DNS_CONFIG_EXTRA set before the
#   laboratory starts goes into both sides' settings from the start. Inside
#   this script the same is the function `dns_write_config side extra_json`;
#   `dns_side_json side` holds the settings every run gets.
set -u
SCRIPTS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# dns_side_json a|b: the side's own settings, before any extra keys. Settings
# that every laboratory run needs on both sides belong here.
dns_side_json() {
  local side=${1^^} addr_var=DNS_ADDR_${1^^}
  printf '{"ndi": {"machinename": "DNS-%s", "adapters": {"allowed": ["%s"]}}}' "$side" "${!addr_var}"
}

# dns_write_config a|b extra_json: writes the side's ndi-config.v1.json: its
# own settings, then DNS_CONFIG_EXTRA, then extra_json merged in (the file is
# left as it was when either is not a JSON object).
dns_write_config() {
  local cfg_var=DNS_CONFIG_${1^^}
  local file=${!cfg_var}/ndi-config.v1.json
  mkdir -p "${!cfg_var}" &&
    python3 - "$(dns_side_json "$1")" "${DNS_CONFIG_EXTRA:-}" "${2:-}" >"$file.new" <<'EOF' && mv "$file.new" "$file"
import json, sys
def merge(base, extra):
    for key, value in extra.items():
        if isinstance(value, dict) and isinstance(base.get(key), dict):
            merge(base[key], value)
        else:
            base[key] = value
    return base
settings = json.loads(sys.argv[1])
for text in sys.argv[2:]:
    extra = json.loads(text) if text.strip() else {}
    if not isinstance(extra, dict):
        sys.exit("dns-netns.sh: extra settings must be a JSON object: " + text)
    merge(settings, extra)
print(json.dumps(settings))
EOF
  local rc=$?
  rm -f "$file.new"
  return $rc
}

BIND_ROOT=${DNS_BIND_ROOT:-${ORVELIN_BUILD:-$SCRIPTS/../build}/bind9/root}
NAMED=$BIND_ROOT/usr/sbin/named
KEYGEN=$BIND_ROOT/usr/sbin/tsig-keygen  # part of Debian's bind9, beside named

# named_running PID: true while the process lives (a zombie does not).
named_running() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "${state#Z}" = "$state" ]
}

# named_answers: true once named answers the zone's SOA from a.
named_answers() {
  ip netns exec "$DNS_NS_A" dig +short +time=1 +tries=1 -p "$DNS_PORT" "@$DNS_SERVER" "$DNS_ZONE" SOA 2>/dev/null | grep -q .
}

# named_current: the running named's process (the one started last).
named_current() {
  cat "$DNS_DIR/named.current" 2>/dev/null || echo "$DNS_NAMED_PID"
}

case "${1:-}" in
  named)
    case ${2:-} in
      stop)
        pid=$(named_current)
        [ -n "$pid" ] || exit 1
        kill "$pid" 2>/dev/null
        for _ in $(seq 100); do named_running "$pid" || exit 0; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null
        for _ in $(seq 50); do named_running "$pid" || exit 0; sleep 0.1; done
        exit 1 ;;
      start)
        ip netns exec "$DNS_NS_R" "$NAMED" -g -4 -n 1 -c "$DNS_DIR/named.conf" </dev/null >>"$DNS_DIR/named.log" 2>&1 &
        echo $! >"$DNS_DIR/named.current"
        for _ in $(seq 60); do
          named_answers && exit 0
          sleep 0.5
        done
        echo "dns-netns.sh: named did not answer after its restart" >&2
        exit 1 ;;
      *) echo "dns-netns.sh: named stop|start" >&2; exit 2 ;;
    esac ;;
  exec)
    side=${2:-}; shift 2
    case $side in
      a) exec ip netns exec "$DNS_NS_A" env NDI_CONFIG_DIR="$DNS_CONFIG_A" "$@" ;;
      b) exec ip netns exec "$DNS_NS_B" env NDI_CONFIG_DIR="$DNS_CONFIG_B" "$@" ;;
      r) exec ip netns exec "$DNS_NS_R" "$@" ;;
      *) echo "dns-netns.sh: side a, b or r" >&2; exit 2 ;;
    esac ;;
  config)
    case ${2:-} in
      a|b) dns_write_config "$2" "${3:-}"; exit ;;
      *) echo "dns-netns.sh: config a|b EXTRA_JSON" >&2; exit 2 ;;
    esac ;;
  "") echo "usage: dns-netns.sh command [args...]" >&2; exit 2 ;;
esac

if [ ! -x "$NAMED" ]; then
  echo "dns-netns.sh: $NAMED is missing (scripts/setup.sh unpacks it)" >&2; exit 77
fi
for tool in named-checkconf dig nsupdate python3; do
  command -v "$tool" >/dev/null || { echo "dns-netns.sh: $tool is missing (scripts/setup.sh)" >&2; exit 2; }
done

id="$$-${RANDOM}"
export DNS_NS_A="orvelin-dns-$id-a" DNS_NS_R="orvelin-dns-$id-r" DNS_NS_B="orvelin-dns-$id-b"
export DNS_DEV_A="odn${id%%-*}a" DNS_DEV_RA="odn${id%%-*}ra" DNS_DEV_RB="odn${id%%-*}rb" DNS_DEV_B="odn${id%%-*}b"
export DNS_ADDR_A=198.18.1.1 DNS_SERVER=198.18.1.2 DNS_ROUTER_B=198.19.1.2 DNS_ADDR_B=198.19.1.1
export DNS_PORT=53
zone=${DNS_ZONE:-orvelin.test.}
export DNS_ZONE=${zone%.}.
export DNS_KEY_NAME=${DNS_KEY_NAME:-orvelin-update}
DNS_DIR=$(mktemp -d /tmp/orvelin-dns-XXXXXX) || exit 2
export DNS_DIR DNS_KEY_FILE="$DNS_DIR/update.key" DNS_WRONG_KEY_FILE="$DNS_DIR/wrong.key"
export DNS_CONFIG_A="$DNS_DIR/config-a" DNS_CONFIG_B="$DNS_DIR/config-b"
export DNS_NAMED_PID=""

cleanup() {
  local restarted
  restarted=$(cat "$DNS_DIR/named.current" 2>/dev/null)
  if [ -n "$restarted" ]; then
    kill "$restarted" 2>/dev/null
    for _ in $(seq 50); do named_running "$restarted" || break; sleep 0.1; done
    kill -9 "$restarted" 2>/dev/null
  fi
  if [ -n "$DNS_NAMED_PID" ]; then
    kill "$DNS_NAMED_PID" 2>/dev/null
    for _ in $(seq 50); do named_running "$DNS_NAMED_PID" || break; sleep 0.1; done
    kill -9 "$DNS_NAMED_PID" 2>/dev/null
    wait "$DNS_NAMED_PID" 2>/dev/null
  fi
  for ns in "$DNS_NS_A" "$DNS_NS_R" "$DNS_NS_B"; do ip netns del "$ns" >/dev/null 2>&1 || true; done
  rm -rf "$DNS_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# make_links: the namespaces, the two links and the routes.
make_links() {
  ip netns add "$DNS_NS_A" && ip netns add "$DNS_NS_R" && ip netns add "$DNS_NS_B" ||
    { echo "dns-netns.sh: cannot create network namespaces (root needed)" >&2; return 1; }
  # The pairs are made inside r, so their ends never exist in the machine's namespace.
  ip -n "$DNS_NS_R" link add "$DNS_DEV_RA" type veth peer name "$DNS_DEV_A" netns "$DNS_NS_A" || return 1
  ip -n "$DNS_NS_R" link add "$DNS_DEV_RB" type veth peer name "$DNS_DEV_B" netns "$DNS_NS_B" || return 1
  local ns dev addr
  while read -r ns dev addr; do
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "$addr/24" dev "$dev" || return 1
    ip -n "$ns" link set "$dev" up
  done <<EOF
$DNS_NS_A $DNS_DEV_A $DNS_ADDR_A
$DNS_NS_R $DNS_DEV_RA $DNS_SERVER
$DNS_NS_R $DNS_DEV_RB $DNS_ROUTER_B
$DNS_NS_B $DNS_DEV_B $DNS_ADDR_B
EOF
  ip netns exec "$DNS_NS_R" sysctl -qw net.ipv4.ip_forward=1 || return 1
  ip -n "$DNS_NS_A" route add 198.19.1.0/24 via "$DNS_SERVER" || return 1
  ip -n "$DNS_NS_B" route add 198.18.1.0/24 via "$DNS_ROUTER_B" || return 1
  # Multicast only onto each client's own link; r has no multicast route.
  ip -n "$DNS_NS_A" link set "$DNS_DEV_A" multicast on
  ip -n "$DNS_NS_A" route add 224.0.0.0/4 dev "$DNS_DEV_A" || return 1
  ip -n "$DNS_NS_B" link set "$DNS_DEV_B" multicast on
  ip -n "$DNS_NS_B" route add 224.0.0.0/4 dev "$DNS_DEV_B" || return 1
}

# write_named_files: the keys, named.conf and the zone in DNS_DIR.
write_named_files() {
  (umask 077 &&
    "$KEYGEN" -a hmac-sha256 "$DNS_KEY_NAME" >"$DNS_KEY_FILE" &&
    "$KEYGEN" -a hmac-sha256 "$DNS_KEY_NAME" >"$DNS_WRONG_KEY_FILE") || return 1
  cat >"$DNS_DIR/named.conf" <<EOF
options {
  directory "$DNS_DIR";
  pid-file "$DNS_DIR/named.pid";
  session-keyfile "$DNS_DIR/session.key";
  managed-keys-directory "$DNS_DIR";
  listen-on port $DNS_PORT { $DNS_SERVER; 127.0.0.1; };
  listen-on-v6 { none; };
  recursion no;
  dnssec-validation no;
  notify no;
  allow-transfer { none; };
  // BIND 9.18.28 and later refuse a 101st record in one set by default; every
  // source is one PTR in the set of _ndi._tcp.<zone>.
  max-records-per-type 0;
};
controls { };
include "$DNS_KEY_FILE";
zone "$DNS_ZONE" {
  type primary;
  file "$DNS_DIR/zone.db";
  update-policy { grant $DNS_KEY_NAME zonesub ANY; };
};
EOF
  cat >"$DNS_DIR/zone.db" <<EOF
\$ORIGIN $DNS_ZONE
\$TTL 60
@    IN SOA ns1 hostmaster 1 3600 600 86400 10
@    IN NS  ns1
ns1  IN A   $DNS_SERVER
EOF
}

# start_named: named in r, waited for until it answers from a (30 s at most).
start_named() {
  named-checkconf -z "$DNS_DIR/named.conf" >"$DNS_DIR/checkconf.log" 2>&1 ||
    { echo "dns-netns.sh: named.conf rejected:" >&2; cat "$DNS_DIR/checkconf.log" >&2; return 1; }
  ip netns exec "$DNS_NS_R" "$NAMED" -g -4 -n 1 -c "$DNS_DIR/named.conf" >"$DNS_DIR/named.log" 2>&1 &
  DNS_NAMED_PID=$!
  for _ in $(seq 60); do
    if ! kill -0 "$DNS_NAMED_PID" 2>/dev/null; then break; fi
    if named_answers; then return 0; fi
    sleep 0.5
  done
  echo "dns-netns.sh: named did not answer; its output:" >&2
  cat "$DNS_DIR/named.log" >&2
  return 1
}

make_links || exit 2
write_named_files || exit 2
dns_write_config a && dns_write_config b || exit 2
start_named || exit 2
"$@"
