#!/usr/bin/env bash
# unicast.sh [NATIVE_TREE] [COUNT] [IDLE_SECONDS]
#
# Unicast DNS-SD at facility scale against BIND's named, in the DNS
# laboratory (scripts/dns-netns.sh; the script starts it itself):
#   1. COUNT (1000) sources registered from side a: how long the registrations
#      take, and how long a fresh finder in side b takes to list them all
#      (goal: within 1 s). Baseline in the same run: dig asking the same
#      questions one after another (dig -f), the cost of the answers alone.
#   2. The update load of COUNT live senders refreshing their leases: datagrams
#      per second from side a to the server over IDLE_SECONDS (60).
#   3. The query load of idle finders: datagrams per second from side b to the
#      server with three finder processes, in 10 s windows (falling with the
#      poll backoff), with COUNT live sources and with none.
# Best from a tree without sanitizers; the native test tree works too.
set -u
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [ -z "${DNS_NS_A:-}" ]; then
  exec "$ROOT/scripts/dns-netns.sh" bash "${BASH_SOURCE[0]}" "$@"
fi
tree=${1:-$ROOT/build/native} count=${2:-1000} idle=${3:-60}
helper=$tree/bin/discovery_sender_helper
[ -x "$helper" ] || { echo "unicast.sh: no $helper (build the native tree)" >&2; exit 1; }
dns="{\"ndi\": {\"orvelin\": {\"dns\": {\"domain\": \"$DNS_ZONE\", \"server\": \"$DNS_SERVER\", \"port\": $DNS_PORT"
"$ROOT/scripts/dns-netns.sh" config a "$dns, \"key_file\": \"$DNS_KEY_FILE\"}}}}"
"$ROOT/scripts/dns-netns.sh" config b "$dns}}}}"
work=$(mktemp -d /tmp/orvelin-udns-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

# Datagrams and TCP connections that reached the server (named is the only
# listener in r): queries and updates.
served() {
  ip netns exec "$DNS_NS_R" awk '/^Udp:/{u++} /^Udp:/ && u==2{s+=$2} /^Tcp:/{t++} /^Tcp:/ && t==2{s+=$7} END{print s}' /proc/net/snmp
}
# Starts a sender helper in a side reading commands from a fifo; its output in $work/NAME.out.
start() {
  local side=$1 name=$2
  mkfifo "$work/$name.in"
  "$ROOT/scripts/dns-netns.sh" exec "$side" "$helper" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  exec {fd}>"$work/$name.in"
  eval "FD_$name=$fd"
}
say() { local v=FD_$1; echo "$2" >&"${!v}"; }
wait_line() {  # name pattern seconds
  for _ in $(seq 1 $((${3} * 10))); do grep -q "$2" "$work/$1.out" && return 0; sleep 0.1; done
  return 1
}
window_rates() {  # seconds base: datagrams per second to the server in each 10 s window, less `base`
  local secs=$1 base=$2 out=""
  for _ in $(seq 1 $((secs / 10))); do
    local a b; a=$(served); sleep 10; b=$(served)
    out+="$(awk -v d=$((b - a)) -v base="$base" 'BEGIN{printf "%.1f", d / 10 - base}') "
  done
  echo "$out"
}

echo "== unicast DNS-SD, $count sources, $(head -1 "$DNS_DIR/named.log" 2>/dev/null | grep -o 'BIND [^ ]*' || echo BIND)"
# 1. Registration and listing.
start a senders
t0=$(date +%s%N)
say senders "many Bench $count 6000"
wait_line senders "^many " 600 || { echo "the senders did not start"; cat "$work/senders.err"; exit 1; }
t1=$(date +%s%N)
ptrs=0
for _ in $(seq 1 600); do
  ptrs=$(ip netns exec "$DNS_NS_B" dig +tcp +short @"$DNS_SERVER" "_ndi._tcp.$DNS_ZONE" PTR | wc -l)
  [ "$ptrs" -ge "$count" ] && break
  sleep 0.2
done
t2=$(date +%s%N)
echo "registered: $count sources advertised in $(( (t1 - t0) / 1000000 )) ms (multicast probing included); all $ptrs on the server after $(( (t2 - t0) / 1000000 )) ms"
start b fresh
say fresh "findall $count 20000"
wait_line fresh "^findall " 30 || echo "the finder did not answer"
listed=$(awk '/^findall /{print $2" sources in "$3" ms"}' "$work/fresh.out")
# Baseline: the same questions (PTR, then TXT, SRV and A of each) asked one by one by dig.
{
  echo "_ndi._tcp.$DNS_ZONE PTR +tcp"
  ip netns exec "$DNS_NS_B" dig +tcp +short @"$DNS_SERVER" "_ndi._tcp.$DNS_ZONE" PTR | while read -r inst; do
    echo "$inst TXT"; echo "$inst SRV"
  done
} >"$work/batch"
b0=$(date +%s%N)
ip netns exec "$DNS_NS_B" dig @"$DNS_SERVER" -f "$work/batch" +short >/dev/null 2>&1
b1=$(date +%s%N)
echo "fresh finder lists: $listed (goal: $count within 1000 ms)"
echo "  baseline, dig -f asking the $(wc -l <"$work/batch") questions one by one: $(( (b1 - b0) / 1000000 )) ms (A records not included)"

# 2. Update load of the live senders.
a0=$(served); sleep "$idle"; a1=$(served)
updates=$(( (a1 - a0) / idle ))
echo "update load: $updates updates/s at the server over ${idle} s for $count live senders (lease 40 s, each refreshed every 13 s: $(( count * 3 / 40 ))/s expected)"

# 3. Query load of idle finders.
for i in 1 2 3; do start b idle$i; say idle$i "watch Nothing_here $((idle * 1000 + 20000))"; done
echo "idle finders (3 processes), $count live sources: queries/s at the server (updates taken off) per 10 s window: $(window_rates "$idle" "$updates")"
echo "  (bound: each finder reads every instance's TXT every 8 s for the lease, $(( count / 8 ))/s per finder, plus the SOA and PTR polls)"
say senders "quit"
sleep 2
# Without sources (the senders deleted theirs when they quit): the zone's serial stands still.
for i in 4 5 6; do start b idle$i; say idle$i "watch Nothing_here $((idle * 1000 + 20000))"; done
sleep 20  # the first three see the sources go, their lists settle
echo "idle finders (6 processes), no sources: queries/s at the server per 10 s window: $(window_rates "$idle" 0)"
echo "  (bound: one SOA question per finder every 8 s once backed off, 0.75/s for six)"
