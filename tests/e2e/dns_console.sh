#!/usr/bin/env bash
# dns_console.sh PREFIX_DIR BIN_DIR NATIVE_SOURCE
#
# The console and the test source on two subnets that share no link, run
# through scripts/dns-netns.sh: multicast DNS cannot cross the router between
# them, only the DNS server in the router can tell the console of the source.
# The native test source registers itself there from side a (with the key);
# in side b the console (with only the domain and the server in its settings)
# runs under a Wine session of its own, as in link_console.sh, whose side-b
# part this reuses: the source must be listed, Start must connect, the preview
# must show the bars and tally must reach the source.
set -u
prefix_dir=$1 bin=$2 source=$3
[ -x "$source" ] || { echo "dns_console: no native test source at $source (build the native tree first)" >&2; exit 1; }
[ -n "${DNS_NS_B:-}" ] || { echo "dns_console: run this through scripts/dns-netns.sh" >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
dns="{\"ndi\": {\"orvelin\": {\"dns\": {\"domain\": \"$DNS_ZONE\", \"server\": \"$DNS_SERVER\", \"port\": $DNS_PORT"
"$root/scripts/dns-netns.sh" config a "$dns, \"key_file\": \"$DNS_KEY_FILE\"}}}}" || exit 2
"$root/scripts/dns-netns.sh" config b "$dns}}}}" || exit 2
out=$(mktemp "${TMPDIR:-/tmp}/orvelin-dns-source.XXXXXX")
chmod 644 "$out"
"$root/scripts/dns-netns.sh" exec a "$source" --name "DNS Bars" --size 1280x720 --rate 30 --fourcc BGRA \
  --frames 5400 >"$out" 2>&1 &
src_pid=$!
trap 'kill -INT $src_pid 2>/dev/null; wait $src_pid 2>/dev/null; rm -f "$out"' EXIT
unset ORVELIN_KEEP_DISPLAY
ip netns exec "$DNS_NS_B" env NDI_CONFIG_DIR="Z:${DNS_CONFIG_B//\//\\}" \
  "$root/scripts/wine-session.sh" "$prefix_dir" -- bash "$here/link_console.sh" --side-b "$bin" "$out"
rc=$?
echo "--- the source's output:"
cat "$out"
echo "--- what the server holds:"
ip netns exec "$DNS_NS_B" dig +short @"$DNS_SERVER" "_ndi._tcp.$DNS_ZONE" PTR
exit $rc
