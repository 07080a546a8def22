#!/usr/bin/env bash
# lab_test.sh BIND_ROOT: the DNS laboratory (scripts/dns-netns.sh) with
# Debian's own DNS tools. Side a registers a service's PTR, SRV, TXT and A
# records with a signed update, side b browses them through the router;
# updates with the wrong key, with no key and with a failing prerequisite are
# refused and leave nothing; deleted records are gone; multicast sent in a
# reaches a's link but never b; and once the laboratory ends its namespaces,
# named and its folder are gone. Exits 77 (skipped) when named is missing.
set -u
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
DNS=$(cd "$HERE/../../../scripts" && pwd)/dns-netns.sh
failures=0
fail() { echo "lab_test: FAILED: $*" >&2; failures=$((failures + 1)); }

# In a and b: dig and nsupdate against the laboratory's server, bounded.
dig_b() { "$DNS" exec b dig +time=2 +tries=2 -p "$DNS_PORT" "@$DNS_SERVER" "$@"; }
nsupdate_a() { "$DNS" exec a nsupdate -t 10 -u 2 -r 2 "$@"; }

check_layout() {
  if ip -o link show | grep -qE "$DNS_DEV_A|$DNS_DEV_B|$DNS_DEV_RA|$DNS_DEV_RB" ||
     ip -o addr show | grep -qE ' 198\.1[89]\.'; then
    fail "the links show in the machine's own namespace"
  fi
  local ns
  for ns in "$DNS_NS_A" "$DNS_NS_R" "$DNS_NS_B"; do
    ip -n "$ns" route show default | grep -q . && fail "$ns has a default route"
  done
  [ "$("$DNS" exec r sysctl -n net.ipv4.ip_forward)" = 1 ] || fail "r does not forward"
  # r has no multicast route and forwards no multicast; a and b route it to their own link only.
  local mroutes
  mroutes=$(ip -n "$DNS_NS_R" -4 route show table all | grep -E '^([a-z]+ )?2(2[4-9]|3[0-9])\.')
  [ -z "$mroutes" ] || fail "r has a multicast route: $mroutes"
  [ "$("$DNS" exec r cat /proc/sys/net/ipv4/conf/all/mc_forwarding)" = 0 ] || fail "r forwards multicast"
  ip -n "$DNS_NS_A" route show 224.0.0.0/4 | grep -q "dev $DNS_DEV_A" || fail "a routes no multicast to its link"
  ip -n "$DNS_NS_B" route show 224.0.0.0/4 | grep -q "dev $DNS_DEV_B" || fail "b routes no multicast to its link"
}

check_server() {
  [ "$(ip netns identify "$DNS_NAMED_PID")" = "$DNS_NS_R" ] || fail "named ($DNS_NAMED_PID) does not run in r"
  local listening
  listening=$("$DNS" exec r ss -Hlntu "sport = :$DNS_PORT" | awk '{ print $5 }' | sed 's/:[0-9]*$//' | sort -u | tr '\n' ' ')
  [ "$listening" = "127.0.0.1 $DNS_SERVER " ] || fail "named listens on: $listening"
  "$DNS" exec b dig +time=1 +tries=1 -p "$DNS_PORT" "@$DNS_ROUTER_B" "$DNS_ZONE" SOA >/dev/null &&
    fail "named answers on r's address on b's link"
  [ "$(stat -c %a "$DNS_KEY_FILE")" = 600 ] || fail "the key file is readable by others"
  local name secret wrong_name wrong_secret
  read -r name secret < <(sed -n 's/^key "\(.*\)" {$/\1/p; s/.*secret "\(.*\)";/\1/p' "$DNS_KEY_FILE" | tr '\n' ' ')
  read -r wrong_name wrong_secret < <(sed -n 's/^key "\(.*\)" {$/\1/p; s/.*secret "\(.*\)";/\1/p' "$DNS_WRONG_KEY_FILE" | tr '\n' ' ')
  [ "$name" = "$DNS_KEY_NAME" ] && [ "$wrong_name" = "$DNS_KEY_NAME" ] && [ -n "$secret" ] &&
    [ "$secret" != "$wrong_secret" ] || fail "the keys: '$name' '$secret', wrong '$wrong_name' '$wrong_secret'"
}

# The settings of each side, with the laboratory's extra keys (DNS_CONFIG_EXTRA,
# set below) and a side's own merged into them.
check_settings() {
  "$DNS" config a '[1]' 2>/dev/null && fail "config a accepted a JSON array"
  "$DNS" config b '{"ndi": {"adapters": {"extra": 1}, "lab": {"zone": "z"}}}' || fail "config b"
  python3 - "$DNS_CONFIG_A/ndi-config.v1.json" "$DNS_CONFIG_B/ndi-config.v1.json" <<EOF || fail "settings"
import json, sys
a = json.load(open(sys.argv[1]))["ndi"]
b = json.load(open(sys.argv[2]))["ndi"]
assert a == {"machinename": "DNS-A", "adapters": {"allowed": ["$DNS_ADDR_A"]},
             "lab": {"run": 1}}, a
assert b == {"machinename": "DNS-B", "adapters": {"allowed": ["$DNS_ADDR_B"], "extra": 1},
             "lab": {"run": 1, "zone": "z"}}, b
EOF
}

INSTANCE='DNS-A\032\(Bars\)._ndi._tcp'
register() {
  nsupdate_a -k "$DNS_KEY_FILE" <<EOF || fail "the signed update was refused"
server $DNS_SERVER $DNS_PORT
zone $DNS_ZONE
update add _ndi._tcp.$DNS_ZONE 60 PTR $INSTANCE.$DNS_ZONE
update add $INSTANCE.$DNS_ZONE 60 SRV 0 0 5961 dns-a.$DNS_ZONE
update add $INSTANCE.$DNS_ZONE 60 TXT "txtvers=1" "lab=1"
update add dns-a.$DNS_ZONE 60 A $DNS_ADDR_A
send
EOF
}

# b browses: PTR, then the instance's SRV and TXT, then the target's A (that one over TCP).
browse() {
  local instance srv txt addr
  instance=$(dig_b +short "_ndi._tcp.$DNS_ZONE" PTR)
  [ "$instance" = "$INSTANCE.$DNS_ZONE" ] || { fail "browsing from b found '$instance'"; return; }
  srv=$(dig_b +short "$instance" SRV)
  [ "$srv" = "0 0 5961 dns-a.$DNS_ZONE" ] || fail "SRV: '$srv'"
  txt=$(dig_b +short "$instance" TXT)
  [ "$txt" = '"txtvers=1" "lab=1"' ] || fail "TXT: '$txt'"
  addr=$(dig_b +short +tcp "${srv##* }" A)
  [ "$addr" = "$DNS_ADDR_A" ] || fail "A over TCP: '$addr'"
}

check_refusals() {
  # Updates the server must refuse: description|nsupdate's key option|prerequisite|its answer.
  local refusals=(
    "wrong key|-k $DNS_WRONG_KEY_FILE||BADSIG"
    "no key||| REFUSED"
    "failed prerequisite|-k $DNS_KEY_FILE|prereq nxdomain dns-a.$DNS_ZONE|YXDOMAIN"
  )
  local row what key prereq answer n=0 out
  for row in "${refusals[@]}"; do
    IFS='|' read -r what key prereq answer <<<"$row"
    n=$((n + 1))
    # shellcheck disable=SC2086  # key is an option and its argument, or nothing
    if out=$(printf 'server %s %s\nzone %s\n%s\nupdate add refused-%d.%s 60 A %s\nsend\n' \
        "$DNS_SERVER" "$DNS_PORT" "$DNS_ZONE" "$prereq" "$n" "$DNS_ZONE" "$DNS_ADDR_A" | nsupdate_a $key 2>&1); then
      fail "$what: the update was accepted"
    fi
    grep -q "$answer" <<<"$out" || fail "$what: nsupdate said '$out', not $answer"
    dig_b "refused-$n.$DNS_ZONE" A | grep -q 'status: NXDOMAIN' || fail "$what: the record was added"
  done
}

unregister() {
  nsupdate_a -k "$DNS_KEY_FILE" <<EOF || fail "the signed delete was refused"
server $DNS_SERVER $DNS_PORT
zone $DNS_ZONE
update delete _ndi._tcp.$DNS_ZONE PTR $INSTANCE.$DNS_ZONE
update delete $INSTANCE.$DNS_ZONE
update delete dns-a.$DNS_ZONE A
send
EOF
  [ -z "$(dig_b +short "_ndi._tcp.$DNS_ZONE" PTR)" ] || fail "the PTR outlived its delete"
  dig_b "$INSTANCE.$DNS_ZONE" SRV | grep -q 'status: NXDOMAIN' || fail "the instance outlived its delete"
}

# Multicast sent in a reaches r on a's link (so it was sent) and never b.
check_multicast() {
  local groups=(224.0.0.251:5353 239.255.42.99:5353) tmp side
  tmp=$(mktemp -d /tmp/orvelin-dns-lab-XXXXXX)
  "$DNS" exec r python3 "$HERE/mcast.py" recv "$DNS_SERVER" 4 "$tmp/r.ready" "${groups[@]}" >"$tmp/r" &
  local r_pid=$!
  "$DNS" exec b python3 "$HERE/mcast.py" recv "$DNS_ADDR_B" 4 "$tmp/b.ready" "${groups[@]}" >"$tmp/b" &
  local b_pid=$!
  for _ in $(seq 100); do [ -e "$tmp/r.ready" ] && [ -e "$tmp/b.ready" ] && break; sleep 0.1; done
  "$DNS" exec a python3 "$HERE/mcast.py" send "$DNS_ADDR_A" 10 "${groups[@]}" || fail "the multicast sender"
  wait "$r_pid" "$b_pid"
  for side in r b; do echo "multicast received in $side: $(tr '\n' ' ' <"$tmp/$side")"; done
  [ "$(awk '$2 > 0' "$tmp/r" | wc -l)" = 2 ] || fail "r did not receive a's multicast on a's link"
  [ "$(awk '$2 > 0' "$tmp/b" | wc -l)" = 0 ] || fail "a's multicast reached b"
  [ "$(wc -l <"$tmp/b")" = 2 ] || fail "the receiver in b did not run"
  rm -rf "$tmp"
}

if [ "${1:-}" = inside ]; then
  printf 'NS_A=%q NS_R=%q NS_B=%q NAMED=%q DIR=%q\n' \
    "$DNS_NS_A" "$DNS_NS_R" "$DNS_NS_B" "$DNS_NAMED_PID" "$DNS_DIR" >"$2"
  check_layout
  check_server
  check_settings
  register
  browse
  check_refusals
  unregister
  check_multicast
  [ "$failures" = 0 ] || { echo "--- named's output:"; cat "$DNS_DIR/named.log"; }
  exit $((failures > 0))
fi

export DNS_BIND_ROOT=${1:?usage: lab_test.sh BIND_ROOT}
if [ ! -x "$DNS_BIND_ROOT/usr/sbin/named" ]; then
  echo "lab_test: skipped: $DNS_BIND_ROOT/usr/sbin/named is missing (scripts/setup.sh)"; exit 77
fi
state=$(mktemp /tmp/orvelin-dns-lab-XXXXXX)
DNS_CONFIG_EXTRA='{"ndi": {"lab": {"run": 1}}}' "$DNS" "$0" inside "$state"
rc=$?
NS_A="" NS_R="" NS_B="" NAMED="" DIR=""
# shellcheck disable=SC1090
. "$state"
rm -f "$state"
[ -n "$NS_A" ] || { echo "lab_test: FAILED: the laboratory did not start (exit $rc)" >&2; exit 1; }
# Nothing outlives the laboratory.
for ns in "$NS_A" "$NS_R" "$NS_B"; do
  ip netns list | grep -qw "$ns" && fail "namespace $ns is left"
done
[ -d "/proc/$NAMED" ] && grep -q named "/proc/$NAMED/comm" && fail "named ($NAMED) is still running"
[ -e "$DIR" ] && fail "$DIR is left"
[ "$rc" = 0 ] || fail "the laboratory's checks (exit $rc)"
[ "$failures" = 0 ] && echo "lab_test: passed"
exit $((failures > 0))
