#!/usr/bin/env bash
# scripts/run supervises the daemons as a host's service manager would: a core daemon killed with
# SIGKILL is reported, started again and listens again, while the stand-in and qorin_server keep
# running; SIGTERM then stops everything with status 0. On the way, qorin_api_call's refusals. It runs the programs already built in
# BUILD_DIR: the build and the package check are stubbed out.
# Usage: run_supervision_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
top=$1 build=$2
tmp=$(mktemp -d /tmp/qorin-run-supervision-XXXXXX)
run_pid=""
cleanup() {
  [[ -z "$run_pid" ]] || { kill -KILL -- "-$run_pid" 2>/dev/null; wait "$run_pid" 2>/dev/null; }
  # The daemons run in sessions of their own; whatever still runs on this machine goes.
  # (the pattern does not match its own grep)
  for p in $(grep -l "$tmp/machin[e]" /proc/[0-9]*/cmdline 2>/dev/null | cut -d/ -f3); do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Waits (up to $1 seconds: only a bound for a broken run) until the command $2... succeeds.
until_true() {
  local secs=$1; shift
  for (( t = 0; t < secs * 10; t++ )); do "$@" && return 0; sleep 0.1; done
  return 1
}

mkdir -p "$tmp/bin"
printf '#!/bin/sh\nexit 0\n' > "$tmp/bin/cmake"
printf '#!/bin/sh\necho "install ok installed"\n' > "$tmp/bin/dpkg-query"
chmod +x "$tmp/bin/cmake" "$tmp/bin/dpkg-query"
export PATH="$tmp/bin:$PATH"
export QORIN_BUILD_DIR=$build

for (( port = 20000 + RANDOM % 30000; ; port += 3 )); do
  ! grep -qi ":$(printf '%04X' $port) .* 0A " /proc/net/tcp /proc/net/tcp6 &&
    ! grep -q "@qorincore:$((port + 1))$\|@qorincore:$((port + 2))$" /proc/net/unix && break
done
out=$tmp/run.out
setsid "$top/scripts/run" --drives 2 --drive-size 128 --port "$port" "$tmp/machine" >"$out" 2>&1 </dev/null &
run_pid=$!
running() { grep -qs "Qorin is running" "$out"; }
if ! until_true 300 running; then
  fail "scripts/run did not start the system: $(cat "$out")"
  exit 1
fi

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
client=$build/tests/e2e/qorin_api_call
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

kill -TERM "$run_pid"
wait "$run_pid"
status=$?
run_pid=""
[[ $status -eq 0 ]] || fail "scripts/run ended with $status after SIGTERM: $(cat "$out")"
for name in qorin_server qorin_core1 qorin_core0 qorin_kmod_sim; do
  grep -q "Stopping $name..." "$out" || fail "'Stopping $name...' not printed"
done

if [[ $failures -ne 0 ]]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"
