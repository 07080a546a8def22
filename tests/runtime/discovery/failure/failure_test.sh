#!/usr/bin/env bash
# failure_test.sh PEER FINDER: run through scripts/link-netns.sh. Two sources
# in side a ("Dies" and "Lives"); in side b a process with a finder and a
# receiver of each (failure_peer watch) and another process with just a
# finder (discovery_sender_helper). Everything side b hears from side a loses
# 3 % of its packets (nftables at b's input), and side b's connections to
# Lives are dropped, so that its receiver's connections keep failing while
# Lives answers every question. Then Dies is killed (SIGKILL) while it is
# being received:
#   - Dies leaves both finders within 15 s (the receiving process reconfirms
#     its records after the failed connection; the other finder sees the
#     questions go unanswered),
#   - Lives, whose connections fail but which answers, is never missing.
set -u
PEER=$1
FINDER=$2
LINK=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../../scripts" && pwd)/link-netns.sh
work=$(mktemp -d /tmp/orvelin-failure-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "failure_test: FAILED: $*" >&2
  echo "--- watch:" >&2; cat "$work/watch.out" >&2
  echo "--- other finder:" >&2; cat "$work/finder.out" >&2
  exit 1
}
# Waits up to $2 seconds for a line of file $1 matching $3; prints it.
await() {
  local end=$((SECONDS + $2))
  while [ $SECONDS -lt $end ]; do
    if grep -m1 -E "$3" "$1"; then return 0; fi
    sleep 0.2
  done
  return 1
}

ip netns exec "$LINK_NS_B" nft -f - <<NFT || { echo "failure_test: nftables not usable" >&2; exit 1; }
table ip orvelin_failure {
  chain input { type filter hook input priority 0; policy accept; ip saddr $LINK_ADDR_A numgen random mod 1000 < 30 drop; }
  chain output { type filter hook output priority 0; policy accept; }
}
NFT

"$LINK" exec a "$PEER" send Dies >"$work/dies.out" 2>&1 &
dies=$!
pids+=("$dies")
"$LINK" exec a "$PEER" send Lives >"$work/lives.out" 2>&1 &
pids+=($!)

mkfifo "$work/watch.in" "$work/finder.in"
"$LINK" exec b "$PEER" watch "LINK-A (Dies)" "LINK-A (Lives)" 30 <"$work/watch.in" >"$work/watch.out" 2>&1 &
pids+=($!)
exec 3>"$work/watch.in"
"$LINK" exec b "$FINDER" <"$work/finder.in" >"$work/finder.out" 2>&1 &
pids+=($!)
exec 4>"$work/finder.in"
echo "watch LINK-A_(Dies) 30000" >&4

await "$work/watch.out" 60 '^(receiving|no pictures|not listed)' >/dev/null || fail "the watching process never received Dies"
grep -q '^receiving' "$work/watch.out" || fail "the watching process never received Dies"
await "$work/finder.out" 30 '^(listed|missing)' | grep -q '^listed' || fail "the other finder never listed Dies"
lives_port=$(sed -n 's/^listed LINK-A (Lives) .*:\([0-9]*\)$/\1/p' "$work/watch.out")
[ -n "$lives_port" ] || fail "no address for Lives"
ip netns exec "$LINK_NS_B" nft add rule ip orvelin_failure output ip daddr "$LINK_ADDR_A" tcp dport "$lives_port" drop ||
  fail "cannot block the connections to Lives"
echo go >&3
sleep 2  # the receiver of Lives has begun to fail
kill -KILL "$dies"
echo killed >&3
echo "gone 20000" >&4

await "$work/watch.out" 60 '^lives connections' >/dev/null || fail "the watching process did not finish"
other=$(await "$work/finder.out" 30 '^(gone|still)') || fail "the other finder did not finish"
echo quit >&4
gone=$(sed -n 's/^dies gone \([0-9]*\)$/\1/p' "$work/watch.out")
missing=$(sed -n 's/^lives missing \([0-9]*\) of .*/\1/p' "$work/watch.out")
connections=$(sed -n 's/^lives connections \([0-9]*\)$/\1/p' "$work/watch.out")
other_gone=$(echo "$other" | sed -n 's/^gone \([0-9]*\)$/\1/p')
cat "$work/watch.out"
echo "other finder: $other"
[ -n "$gone" ] && [ "$gone" -le 15000 ] || fail "Dies was not dropped by the receiving process within 15 s"
[ -n "$other_gone" ] && [ "$other_gone" -le 15000 ] || fail "Dies was not dropped by the other finder within 15 s"
[ "${connections:-x}" = 0 ] || fail "the connections to Lives were not blocked"
[ "${missing:-x}" = 0 ] || fail "Lives, which answers, was missing from the list"
echo "failure_test: Dies left the receiving process after $gone ms and the other finder after $other_gone ms;" \
     "Lives, unreachable over a lossy link but answering, stayed listed"
