#!/usr/bin/env bash
# scripts/run supervises the daemons as a host's service manager would: a core daemon killed with
# SIGKILL is reported, started again and listens again, while the stand-in and qorin_server keep
# running; SIGTERM then stops everything with status 0. On the way, qorin_api_call's refusals. It runs the programs already built in
# BUILD_DIR: the build and the package check are stubbed out.
# Usage: run_supervision_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
top=$1 build=$2
source "$(dirname "$0")/run_support.sh"

start_run --drives 2 --drive-size 128 "$tmp/machine" || exit 1

# The process holding the socket of inode $1.
holder() {
  local fd
  [[ -n "$1" ]] || return 1
  fd=$(find /proc/[0-9]*/fd -lname "socket:\[$1\]" -print -quit 2>/dev/null)
  [[ -n "$fd" ]] || return 1
  fd=${fd#/proc/}; echo "${fd%%/*}"
}
# The process that owns the abstract socket "qorincore:$1".
owner() { holder "$(awk -v name="@qorincore:$1" '$8 == name { print $7; exit }' /proc/net/unix)"; }
kmod=$(cat "$tmp/machine/run/qorin_kmod_sim.pid")
server=$(holder "$(awk -v port="$(printf '%04X' "$port")" \
  '$4 == "0A" { split($2, a, ":"); if (a[2] == port) { print $10; exit } }' /proc/net/tcp /proc/net/tcp6)")
core0=$(owner $((port + 1)))
[[ -n "$core0" && -n "$server" && -n "$kmod" ]] || fail "daemons not found: core0 '$core0' server '$server' stand-in '$kmod'"

# The API client on the running system: a refusal names its gRPC code, and a request of which every
# item failed exits with 1 (its reply still printed).
call_out=$("$client" --addr "127.0.0.1:$port" DriveGroupDescribe '{"dg_id": 9}' 2>&1)
call_status=$?
[[ $call_status -eq 1 && "$call_out" == *"NOT_FOUND (5): "* ]] || fail "refusal: $call_status $call_out"
call_out=$("$client" --addr "127.0.0.1:$port" PhysicalDriveCreate '{"nvme_devs": ["nqn.none.1", "nqn.none.2"]}' 2>&1)
call_status=$?
[[ $call_status -eq 1 && "$call_out" == *'"pds"'*"every item of the request failed"* ]] ||
  fail "a wholly failed batch: $call_status $call_out"

kill -KILL "$core0"
again() { grep -qs "qorin_core0 runs again" "$out"; }
until_true 120 again || fail "qorin_core0 was not started again: $(cat "$out")"
grep -q "qorin_core0 (pid $core0) ended with signal 9 (SIGKILL)" "$out" || fail "the end was not reported: $(cat "$out")"
now=$(owner $((port + 1)))
[[ -n "$now" && "$now" != "$core0" ]] || fail "no new qorin_core0 listens on port $((port + 1))"
kill -0 "$server" 2>/dev/null || fail "qorin_server did not keep running"
kill -0 "$kmod" 2>/dev/null || fail "qorin_kmod_sim did not keep running"

stop_run
for name in qorin_server qorin_core1 qorin_core0 qorin_kmod_sim; do
  grep -q "Stopping $name..." "$out" || fail "'Stopping $name...' not printed"
done
finish
