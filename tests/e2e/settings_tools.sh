#!/usr/bin/env bash
# settings_tools.sh BIN_DIR
#
# The Windows orvelin-source.exe and orvelin-monitor.exe with settings files
# they cannot use, inside scripts/e2e-run.sh (its own namespace and Wine
# session): each prints the runtime's report on stderr (the path, the reason,
# that it keeps to loopback), the source is still listed over loopback, and
# doctor names the file and ends with status 10.
set -u
bin=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/orvelin-settings-tools.XXXXXX")
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
export WINEDEBUG=-all
fail=0
winpath() { echo "Z:${1//\//\\}"; }

check_case() {  # name, folder (Unix form), reason
  local name=$1 dir=$2 reason=$3
  local config
  config=$(winpath "$dir")
  NDI_CONFIG_DIR=$config wine "$bin/orvelin-source.exe" --name "Probe $name" --size 64x36 --duration 8 \
    >"$work/$name.source.out" 2>"$work/$name.source.err" </dev/null &
  local pid=$!
  NDI_CONFIG_DIR=$config wine "$bin/orvelin-monitor.exe" list --wait 4 >"$work/$name.list.out" 2>"$work/$name.list.err" </dev/null
  NDI_CONFIG_DIR=$config wine "$bin/orvelin-monitor.exe" doctor --wait 1 >"$work/$name.doctor.out" 2>"$work/$name.doctor.err" </dev/null
  local doctor_status=$?
  wait "$pid"
  for tool in source list; do
    local err="$work/$name.$tool.err"
    grep -q "orvelin settings: .*$reason" "$err" || { echo "FAIL $name: $tool does not say \"$reason\": $(cat "$err")"; fail=1; }
    grep -q "keeps to loopback" "$err" || { echo "FAIL $name: $tool does not say it keeps to loopback"; fail=1; }
  done
  grep -q "Probe $name" "$work/$name.list.out" || { echo "FAIL $name: the source is not listed: $(cat "$work/$name.list.out")"; fail=1; }
  [ "$doctor_status" = 10 ] || { echo "FAIL $name: doctor ended with $doctor_status, not 10"; fail=1; }
  grep -q "^fail  settings .*$reason" "$work/$name.doctor.out" || {
    echo "FAIL $name: doctor does not name the problem: $(cat "$work/$name.doctor.out")"; fail=1; }
  echo "case $name: done"
}

check_case missing-folder "$work/no-such-folder" "which does not exist"
mkdir -p "$work/cut"
printf '{"ndi": {"adapters": {"allowed": ["127.0.0.1"' >"$work/cut/ndi-config.v1.json"
check_case cut-short "$work/cut" "not valid JSON: line 1"
exit $fail
