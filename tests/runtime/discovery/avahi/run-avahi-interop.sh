#!/usr/bin/env bash
# run-avahi-interop.sh AVAHI_ROOT SENDER_HELPER
#
# Our runtime against avahi, a real mDNS stack, on a link of its own: two
# network namespaces joined by a veth pair with addresses from 198.18.0.0/15
# (inside the namespaces only, no default route). Our side (ours) runs the
# sender helper; the other side (peer) runs avahi-daemon with a private D-Bus
# system bus and a private /run (a mount namespace), and avahi-browse and
# avahi-publish against it. AVAHI_ROOT holds Debian's avahi packages unpacked
# (scripts/setup.sh: never installed, so nothing can start on the machine's
# own interfaces).
#
# Checks: each side lists the other with name, address and port; goodbyes
# work both ways; a name conflict started at several delays ends with both
# names distinct and the side that held the name first keeping it.
set -u
ROOT=$1
HELPER=$2
OURS="orvelin-av-a-$$"
PEER="orvelin-av-b-$$"
WORK=$(mktemp -d /tmp/orvelin-avahi-XXXXXX)
fails=0
export LD_LIBRARY_PATH="$ROOT/usr/lib/x86_64-linux-gnu"
DBUS_DAEMON=$(command -v dbus-daemon || echo "$ROOT/usr/bin/dbus-daemon")

cleanup() {  # everything this script started, by process id, children before parents
  [ -n "${HELPER_PID:-}" ] && kill "$HELPER_PID" 2>/dev/null && wait "$HELPER_PID" 2>/dev/null
  for f in "$WORK"/out.*.pid; do [ -s "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
  touch "$WORK/stop"
  [ -n "${PEER_PID:-}" ] && wait "$PEER_PID" 2>/dev/null
  ip netns del "$OURS" 2>/dev/null
  ip netns del "$PEER" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

check() {  # description, command...
  local what=$1; shift
  if "$@"; then echo "ok   - $what"; else echo "FAIL - $what"; fails=$((fails + 1)); fi
}

# The link.
ip netns add "$OURS" || { echo "cannot create namespaces (root needed)"; exit 2; }
ip netns add "$PEER"
ip link add vours netns "$OURS" type veth peer name vpeer netns "$PEER"
for side in "$OURS:vours:198.18.0.1" "$PEER:vpeer:198.18.0.2"; do
  IFS=: read -r ns dev addr <<<"$side"
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$addr/24" dev "$dev"
  ip -n "$ns" link set "$dev" up multicast on
  ip -n "$ns" route add 224.0.0.0/4 dev "$dev"
done

# The peer: a private bus and avahi-daemon in a mount namespace with its own /run.
cat >"$WORK/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/> <allow own="*"/> <allow send_destination="*"/> <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
cat >"$WORK/avahi.conf" <<EOF
[server]
host-name=avahipeer
use-ipv4=yes
use-ipv6=no
allow-interfaces=vpeer
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
EOF
cat >"$WORK/peer.sh" <<EOF
mount -t tmpfs tmpfs /run
mkdir -p /run/dbus /run/avahi-daemon
# avahi-daemon wants its user to exist: it does in this mount namespace only.
cp /etc/passwd "$WORK/passwd"; cp /etc/group "$WORK/group"
echo "avahi:x:0:0:avahi:/run/avahi-daemon:/usr/sbin/nologin" >>"$WORK/passwd"
echo "avahi:x:0:" >>"$WORK/group"
mount --bind "$WORK/passwd" /etc/passwd
mount --bind "$WORK/group" /etc/group
"$DBUS_DAEMON" --config-file="$WORK/bus.conf" --nofork --nopidfile &
daemons=\$!
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket
for _ in \$(seq 50); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.1; done
"$ROOT/usr/sbin/avahi-daemon" -f "$WORK/avahi.conf" --no-drop-root --no-chroot --no-rlimits >"$WORK/avahi.log" 2>&1 &
daemons="\$daemons \$!"
# Commands for the peer arrive as files; each runs with the private bus.
while [ ! -f "$WORK/stop" ]; do
  for c in "$WORK"/cmd-*; do
    [ -f "\$c" ] || continue
    r="$WORK/run-\${c##*/cmd-}"
    mv "\$c" "\$r"; bash "\$r" &
  done
  sleep 0.05
done
sleep 0.5  # the commands' shells end once their programs were stopped
kill \$daemons 2>/dev/null
wait
EOF
ip netns exec "$PEER" unshare -m bash "$WORK/peer.sh" &
PEER_PID=$!

n=0
peer() {  # runs a command on the peer side in the background; output in $LAST, process id in $LAST.pid
  n=$((n + 1))
  printf '%s\n' "cd '$WORK'; $* >'$WORK/out.$n' 2>&1 & echo \$! >'$WORK/out.$n.pid'; wait" >"$WORK/tmp-$n"
  mv "$WORK/tmp-$n" "$WORK/cmd-$n"
  LAST="$WORK/out.$n"
}
stop_peer() {  # the peer command whose output is $1; returns once it has ended
  for _ in $(seq 50); do [ -s "$1.pid" ] && break; sleep 0.1; done
  local pid
  pid=$(cat "$1.pid")
  kill "$pid" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
}
# Waits up to SECONDS for FILE to hold a line matching the grep PATTERN.
wait_line() {  # SECONDS PATTERN FILE
  local end=$((SECONDS + $1))
  while [ "$SECONDS" -lt "$end" ]; do grep -q -- "$2" "$3" 2>/dev/null && return 0; sleep 0.05; done
  grep -q -- "$2" "$3" 2>/dev/null
}

# Ours: the sender helper with settings restricted to the veth address.
mkdir -p "$WORK/ndi"
echo '{"ndi": {"machinename": "PEERTEST", "adapters": {"allowed": ["198.18.0.1"]}}}' >"$WORK/ndi/ndi-config.v1.json"
coproc HELPERPROC { ip netns exec "$OURS" env NDI_CONFIG_DIR="$WORK/ndi" "$HELPER"; }
HELPER_PID=$HELPERPROC_PID
exec 5<&"${HELPERPROC[0]}" 6>&"${HELPERPROC[1]}"
say() { echo "$1" >&6; }
hear() { LINE=""; read -r -t "${1:-10}" LINE <&5; }
find_sources() {  # ms -> $WORK/list: what the helper's finder lists, one "name address" per line
  say "find $1"
  hear 15
  local count=${LINE#found }
  : >"$WORK/list"
  [[ "$count" =~ ^[0-9]+$ ]] || return
  for ((i = 0; i < count; i++)); do hear 2; echo "${LINE#*: }" >>"$WORK/list"; done
}
# Asks our finder again and again (MS each) for up to SECONDS until COMMAND
# (run on $WORK/list) holds; the last list stays in $WORK/list.
wait_list() {  # SECONDS MS COMMAND...
  local end=$((SECONDS + $1)) ms=$2
  shift 2
  while :; do
    find_sources "$ms"
    "$@" && return 0
    [ "$SECONDS" -lt "$end" ] || return 1
  done
}

# Wait for avahi to run.
for _ in $(seq 100); do grep -q "Server startup complete" "$WORK/avahi.log" 2>/dev/null && break; sleep 0.1; done
check "avahi-daemon runs on the peer's veth" grep -q "Server startup complete" "$WORK/avahi.log"

# avahi sees our sender.
say "advertise Bars 5960"
hear 10
check "our sender is announced" test "$LINE" = "advertised PEERTEST (Bars)"
peer "timeout 15 '$ROOT/usr/bin/avahi-browse' -rp _ndi._tcp"
BROWSE_OURS=$LAST
check "avahi lists ours with address and port" wait_line 15 '^=;vpeer;IPv4;PEERTEST\\032\\040Bars\\041;_ndi._tcp;local;PEERTEST.local;198.18.0.1;5960;' "$BROWSE_OURS"
stop_peer "$BROWSE_OURS"

# Our finder sees avahi's service.
peer "'$ROOT/usr/bin/avahi-publish' -s 'AVAHI (Cam)' _ndi._tcp 5999 groups=public"
PUBLISH_OUT=$LAST
check "avahi publishes its service" wait_line 15 "^Established under name 'AVAHI (Cam)'" "$PUBLISH_OUT"
check "ours lists avahi's with address and port" wait_list 15 1000 grep -qx 'AVAHI (Cam) 198.18.0.2:5999' "$WORK/list"

# Goodbyes: avahi's withdrawal reaches our finder long before the TTL ends;
# our withdrawal reaches avahi's browser.
peer "'$ROOT/usr/bin/avahi-browse' -p _ndi._tcp"
BROWSE_OUT=$LAST
# The browser runs once it lists ours (and avahi's own).
check "avahi's browser lists ours" wait_line 15 '^+;vpeer;IPv4;PEERTEST\\032\\040Bars\\041;_ndi._tcp;local' "$BROWSE_OUT"
stop_peer "$PUBLISH_OUT"
# Well within the record's TTL (75 s and more): only the goodbye can do it.
check "avahi's goodbye removes its source from our finder" \
  wait_list 10 300 bash -c "grep -q 'PEERTEST (Bars)' '$WORK/list' && ! grep -q 'AVAHI (Cam)' '$WORK/list'"
say "withdraw"
hear 5
check "our goodbye removes ours from avahi's browser" wait_line 10 '^-;vpeer;IPv4;PEERTEST\\032\\040Bars\\041;_ndi._tcp;local' "$BROWSE_OUT"

# Name conflicts: avahi asks for "PEERTEST (Bars)" first, ours a moment later
# ("held": as soon as avahi reports the name established, and a second and
# three seconds after that). Both end with distinct names whatever the delay.
# While both are still probing (avahi also needs a moment to get the request
# over D-Bus) RFC 6762 8.2's comparison of the proposed records decides; once
# avahi holds the name, ours is the one renamed.
for delay in 0 0.3 0.6 held held+1 held+3; do
  peer "'$ROOT/usr/bin/avahi-publish' -s 'PEERTEST (Bars)' _ndi._tcp 6001"
  PUB=$LAST
  if [ "${delay#held}" = "$delay" ]; then
    sleep "$delay"
  else
    for _ in $(seq 100); do grep -q "^Established" "$PUB" && break; sleep 0.05; done
    sleep "${delay#held+}" 2>/dev/null
  fi
  say "advertise Bars 5961"
  hear 15
  ours=${LINE#advertised }
  # Ours has its name once advertised; avahi's once it says so.
  wait_line 15 "^Established under name" "$PUB"
  theirs=$(sed -n "s/^Established under name '\(.*\)'$/\1/p" "$PUB" | tail -1)
  check "delay $delay s: two names (ours '$ours', avahi's '$theirs')" \
    test -n "$ours" -a -n "$theirs" -a "$ours" != "$theirs" -a "${ours#PEERTEST (Bars}" != "$ours"
  if [ "${delay#held}" != "$delay" ]; then
    check "delay $delay s: ours is renamed" test "$ours" = "PEERTEST (Bars (2))"
    check "delay $delay s: avahi keeps its name" bash -c "test '$theirs' = 'PEERTEST (Bars)' && ! grep -qi collision '$PUB'"
  fi
  say "withdraw"; hear 5
  stop_peer "$PUB"
  # Both goodbyes are through before the next round: our finder lists neither name.
  wait_list 10 300 bash -c "! grep -q '^PEERTEST (Bars' '$WORK/list'" ||
    check "delay $delay s: both names withdrawn" false
done

if [ "$fails" -ne 0 ]; then
  echo "--- avahi log"; cat "$WORK/avahi.log"
  echo "--- publisher"; cat "$PUBLISH_OUT" 2>/dev/null
fi
echo "avahi interop: $fails failed"
[ "$fails" -eq 0 ]
