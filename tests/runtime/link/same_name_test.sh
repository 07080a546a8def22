#!/usr/bin/env bash
# same_name_test.sh PEER: run through scripts/link-netns.sh. Both sides'
# settings name the same machine (cloned machines, copied settings), but the
# receiver in side b reaches the sender in side a at 198.18.0.1, an address
# that is not side b's own: another machine. So no ring is offered or used,
# and the pictures cross the link compressed.
set -u
PEER=$1
LINK=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../scripts" && pwd)/link-netns.sh
for side in A B; do
  cfg_var=LINK_CONFIG_$side addr_var=LINK_ADDR_$side
  printf '{"ndi": {"machinename": "SAMEBOX", "adapters": {"allowed": ["%s"]}}}\n' "${!addr_var}" \
    >"${!cfg_var}/ndi-config.v1.json"
done
out=$(mktemp /tmp/orvelin-same-name-XXXXXX)
"$LINK" exec a "$PEER" send "$LINK_ADDR_A" 5961 >"$out" 2>&1 &
sender=$!
"$LINK" exec b "$PEER" recv "$LINK_ADDR_A:5961" 60 | tee /dev/stderr >"$out.recv"
rc=${PIPESTATUS[0]}
wait "$sender" || rc=1
cat "$out"
ring=$(sed -n 's/.*ring frames \([0-9]*\).*/\1/p' "$out.recv")
pictures=$(sed -n 's/receiver: \([0-9]*\) pictures.*/\1/p' "$out.recv")
coded=$(sed -n 's/.*coded connections \([0-9]*\).*/\1/p' "$out")
offers=$(sed -n 's/.*ring offers \([0-9]*\).*/\1/p' "$out")
sent=$(ip netns exec "$LINK_NS_A" tc -s qdisc show dev "$LINK_DEV_A" | awk '/Sent/ { print $2; exit }')
rm -f "$out" "$out.recv"
# 640x360 UYVY: 460800 bytes a picture uncompressed.
if [ "${ring:-x}" != 0 ] || [ "${offers:-x}" != 0 ] || [ "${coded:-0}" -lt 1 ] || [ -z "$pictures" ] ||
   [ -z "$sent" ] || [ "$sent" -ge $((pictures * 460800 / 4)) ]; then
  echo "same_name_test: FAILED: ring frames ${ring:-?}, ring offers ${offers:-?}, coded connections ${coded:-?}," \
       "${sent:-?} bytes on the link for ${pictures:-?} pictures" >&2
  exit 1
fi
echo "same_name_test: no ring, compressed: $sent bytes on the link for $pictures pictures (uncompressed: $((pictures * 460800)))"
exit $rc
