#!/usr/bin/env bash
# scripts/run supervises the daemons as a host's service manager would, whenever one ends: on a fresh
# machine whose GPU description was written by hand (one line, two GPUs), both controllers come up
# ONLINE; core daemons 0 and 1 killed with SIGKILL 0.5 s apart are both reported, started again and
# listen again, while the stand-in and qorin_server keep running; core daemon 0 and then qorin_server
# killed 0.3 s apart stop everything, the server's end named, and leave no process behind. On the
# way, qorin_api_call's refusals. It runs the programs already built in BUILD_DIR: the build and the
# package check are stubbed out.
# Usage: run_supervision_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
top=$1 build=$2
source "$(dirname "$0")/run_support.sh"

machine=$tmp/machine
mkdir -p "$machine/etc/qorin_sim"
echo '{"gpus":[{"uuid":"GPU-00000000-0000-0000-0000-000000000001","name":"x","sm_count":5},{"uuid":"GPU-00000000-0000-0000-0000-000000000002","name":"y","sm_count":5}]}' \
  > "$machine/etc/qorin_sim/gpus.json"
start_run --drives 2 --drive-size 128 "$machine" || exit 1
call() { "$client" --addr "127.0.0.1:$port" "$@"; }
controllers=$(call ControllerList 2>&1)
[[ $(grep -o '"state": *"CTS_ONLINE"' <<<"$controllers" | wc -l) -eq 2 ]] ||
  fail "the controllers of the hand-written description are not both ONLINE: $controllers"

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
kmod=$(cat "$machine/run/qorin_kmod_sim.pid")
server=$(holder "$(awk -v port="$(printf '%04X' "$port")" \
  '$4 == "0A" { split($2, a, ":"); if (a[2] == port) { print $10; exit } }' /proc/net/tcp /proc/net/tcp6)")
core0=$(owner $((port + 1)))
core1=$(owner $((port + 2)))
[[ -n "$core0" && -n "$core1" && -n "$server" && -n "$kmod" ]] ||
  fail "daemons not found: cores '$core0' '$core1' server '$server' stand-in '$kmod'"

# The API client on the running system: a refusal names its gRPC code, and a request of which every
# item failed exits with 1 (its reply still printed).
call_out=$(call DriveGroupDescribe '{"dg_id": 9}' 2>&1)
call_status=$?
[[ $call_status -eq 1 && "$call_out" == *"NOT_FOUND (5): "* ]] || fail "refusal: $call_status $call_out"
call_out=$(call PhysicalDriveCreate '{"nvme_devs": ["nqn.none.1", "nqn.none.2"]}' 2>&1)
call_status=$?
[[ $call_status -eq 1 && "$call_out" == *'"pds"'*"every item of the request failed"* ]] ||
  fail "a wholly failed batch: $call_status $call_out"

# Two core daemons end one after the other: each is reported, started again and listens again.
kill -KILL "$core0"
sleep 0.5
kill -KILL "$core1"
again() { [[ $(grep -c "qorin_core[01] runs again" "$out") -eq 2 ]]; }
until_true 120 again || fail "the core daemons were not both started again: $(cat "$out")"
for c in 0 1; do
  pid_var=core$c
  grep -q "qorin_core$c (pid ${!pid_var}) ended with signal 9 (SIGKILL)" "$out" ||
    fail "the end of qorin_core$c was not reported: $(cat "$out")"
  now=$(owner $((port + 1 + c)))
  [[ -n "$now" && "$now" != "${!pid_var}" ]] || fail "no new qorin_core$c listens on port $((port + 1 + c))"
done
kill -0 "$server" 2>/dev/null || fail "qorin_server did not keep running"
kill -0 "$kmod" 2>/dev/null || fail "qorin_kmod_sim did not keep running"

# A core daemon, and then the management daemon: everything stops, the server's end named.
core0=$(owner $((port + 1)))
kill -KILL "$core0"
sleep 0.3
kill -KILL "$server"
ended() { ! kill -0 "$run_pid" 2>/dev/null; }
until_true 180 ended || fail "scripts/run kept running without qorin_server: $(cat "$out")"
wait "$run_pid"
status=$?
run_pid=""
[[ $status -eq 1 ]] || fail "scripts/run ended with $status, not 1: $(cat "$out")"
for line in "qorin_core0 (pid $core0) ended with signal 9 (SIGKILL)" \
            "qorin_server (pid $server) ended with signal 9 (SIGKILL)" "scripts/run: stopping the others." \
            "Stopping qorin_core1..." "Stopping qorin_kmod_sim..."; do
  grep -qF "$line" "$out" || fail "'$line' not printed: $(cat "$out")"
done
# (the pattern does not match its own grep)
left=$(grep -l "$tmp/[m]achine" /proc/[0-9]*/cmdline 2>/dev/null)
[[ -z "$left" ]] || fail "processes left behind: $left"
# The shell's own notice of a killed child is not among what scripts/run prints.
! grep -q "Killed" "$out" || fail "a raw notice was printed: $(cat "$out")"
finish
