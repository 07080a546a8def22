#!/usr/bin/env bash
# settings_broken_test.sh ORVELIN_SOURCE ORVELIN_MONITOR
#
# Broken settings files meant to keep the runtime to loopback: both tools say
# on stderr what is wrong (the path and the reason, once), the source is still
# found over loopback, and not one packet goes out on the namespace's other
# interface. A folder without a file (every interface, in silence) shows that
# the count would see such packets.
#
# Runs inside a namespace of its own (scripts/netns-run.sh): its only
# interfaces are lo and a veth pair that leads nowhere but to itself.
set -u
source_bin=$1 monitor_bin=$2
work=$(mktemp -d /tmp/orvelin-settings-broken-XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
fail=0

ip link add orvs0 type veth peer name orvs1 || { echo "cannot make a veth pair" >&2; exit 1; }
for v in orvs0 orvs1; do
  sysctl -qw net.ipv6.conf.$v.disable_ipv6=1  # no router solicitations of its own
  ip link set $v multicast on
done
ip addr add 198.18.7.1/24 dev orvs0
ip link set orvs0 up
ip link set orvs1 up
sent() { cat /sys/class/net/orvs0/statistics/tx_packets; }

# case name | how to lay it out (in $dir; prints the NDI_CONFIG_DIR to use) | reason in the report
run_case() {
  local name=$1 layout=$2 reason=$3 expect_report=$4
  local dir="$work/$name"
  mkdir -p "$dir"
  local config
  config=$(cd "$dir" && eval "$layout")
  local before
  before=$(sent)
  NDI_CONFIG_DIR=$config "$source_bin" --name "Probe $name" --size 64x36 --duration 6 \
    >"$dir/source.out" 2>"$dir/source.err" &
  local pid=$!
  NDI_CONFIG_DIR=$config "$monitor_bin" list --wait 3 >"$dir/list.out" 2>"$dir/list.err"
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  local after
  after=$(sent)
  if ! grep -q "Probe $name" "$dir/list.out"; then
    echo "FAIL $name: the source was not found: $(cat "$dir/list.out" "$dir/list.err")"; fail=1
  fi
  if [ "$expect_report" = yes ]; then
    for tool in source list; do
      local err="$dir/$tool.err"
      if ! grep -q "^orvelin settings: .*$config.*$reason" "$err"; then
        echo "FAIL $name: $tool does not say \"$reason\" with the path: $(cat "$err")"; fail=1
      fi
      if ! grep -q "keeps to loopback" "$err"; then
        echo "FAIL $name: $tool does not say that it keeps to loopback: $(cat "$err")"; fail=1
      fi
      if [ -n "$(sort "$err" | uniq -d)" ]; then
        echo "FAIL $name: $tool says a line twice: $(cat "$err")"; fail=1
      fi
    done
    if [ "$after" != "$before" ]; then
      echo "FAIL $name: $((after - before)) packets went out on orvs0"; fail=1
    fi
  else
    if grep -q "orvelin settings" "$dir/source.err" "$dir/list.err"; then
      echo "FAIL $name: a report without a broken file"; fail=1
    fi
    if [ "$after" = "$before" ]; then
      echo "FAIL $name: no packet on orvs0 with every interface allowed: the count sees nothing"; fail=1
    fi
  fi
  echo "case $name: $((after - before)) packets on orvs0"
}

file='ndi-config.v1.json'
run_case missing-folder 'echo "$PWD/nothing-here"' "which does not exist" yes
run_case file-as-folder "echo '{\"ndi\": {\"adapters\": {\"allowed\": \"127.0.0.1\"}}}' > $file; echo \"\$PWD/$file\"" \
  "which is not a folder" yes
run_case cut-short "printf '{\"ndi\": {\"adapters\": {\"allowed\": [\"127.0.0.1\"' > $file; echo \"\$PWD\"" \
  "not valid JSON: line 1" yes
run_case wrong-type "printf '{\"ndi\": {\n  \"adapters\": {\"allowed\": 127}}}' > $file; echo \"\$PWD\"" \
  "line 2: ndi.adapters.allowed must be a text or a list" yes
run_case unknown-value "echo '{\"ndi\": {\"adapters\": {\"allowed\": [\"127.0.0.l\"]}}}' > $file; echo \"\$PWD\"" \
  '"127.0.0.l" is not one' yes
run_case folder-as-file "mkdir $file; echo \"\$PWD\"" "is a folder, not a file" yes
run_case no-file 'echo "$PWD"' "" no
exit $fail
