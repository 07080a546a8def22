#!/usr/bin/env bash
# link_test.sh SOURCE RECEIVER: run through scripts/link-netns.sh. The test
# source sends 1280x720 UYVY in side a; link_receiver in side b finds it at
# 198.18.0.1, receives 60 pictures with the bars, and sees tally reach the
# source, and the pictures crossed the link compressed. The source stops by
# itself at its frame limit (or is ended here).
set -u
SOURCE=$1 RECEIVER=$2
LINK=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../scripts" && pwd)/link-netns.sh
# The link exists only inside the namespaces: no veth end and no 198.18
# address in the machine's own namespace, no default route on either side.
if ip -o link show | grep -qE "$LINK_DEV_A|$LINK_DEV_B" || ip -o addr show | grep -q ' 198\.18\.'; then
  echo "link_test: the link shows in the machine's own namespace" >&2; exit 1
fi
for ns in "$LINK_NS_A" "$LINK_NS_B"; do
  if ip -n "$ns" route show default | grep -q .; then echo "link_test: $ns has a default route" >&2; exit 1; fi
done
out=$(mktemp /tmp/orvelin-link-source-XXXXXX)
"$LINK" exec a "$SOURCE" --name Bars --size 1280x720 --rate 30 --fourcc UYVY --frames 1800 >"$out" 2>&1 &
source_pid=$!
recv_out=$(mktemp /tmp/orvelin-link-receiver-XXXXXX)
"$LINK" exec b "$RECEIVER" "LINK-A (Bars)" 1280 720 60 "$LINK_ADDR_A" "$out" | tee "$recv_out"
rc=${PIPESTATUS[0]}
kill "$source_pid" 2>/dev/null
wait "$source_pid" 2>/dev/null
# The two sides name different machines, so the pictures travel compressed:
# side a's link carried far less than the pictures that arrived would take
# uncompressed (1280x720 UYVY: 1843200 bytes each).
sent=$(ip netns exec "$LINK_NS_A" tc -s qdisc show dev "$LINK_DEV_A" | awk '/Sent/ { print $2; exit }')
frames=$(sed -n 's/.*runtime counters: \([0-9]*\) received.*/\1/p' "$recv_out")
rm -f "$recv_out"
if [ -z "$frames" ] || [ -z "$sent" ] || [ "$frames" -lt 1 ] || [ "$sent" -ge $((frames * 1843200 / 4)) ]; then
  echo "link_test: FAILED: ${sent:-?} bytes on side a's link for ${frames:-?} pictures: not compressed" >&2
  rc=1
else
  echo "link_test: $sent bytes on side a's link for $frames pictures (uncompressed: $((frames * 1843200)))"
fi
echo "--- the source's output:"
cat "$out"
rm -f "$out"
echo "--- side a's link: $(ip netns exec "$LINK_NS_A" tc -s qdisc show dev "$LINK_DEV_A" | tr -s ' \n' ' ')"
exit $rc
