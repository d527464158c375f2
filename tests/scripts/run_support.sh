# Shared by the tests that run the whole system under scripts/run, from the programs already built
# in BUILD_DIR: the package check and the build are stubbed out. Sourced after `top` (the source
# directory) and `build` are set; makes `tmp`, which goes at the end with every process still
# running on a machine below it.
tmp=$(mktemp -d /tmp/qorin-run-XXXXXX)
run_pid=""
cleanup() {
  [[ -z "$run_pid" ]] || { kill -KILL -- "-$run_pid" 2>/dev/null; wait "$run_pid" 2>/dev/null; }
  # The daemons run in sessions of their own; whatever still runs on a machine here goes.
  # (the pattern does not match its own grep)
  for p in $(grep -l "$tmp/[m]" /proc/[0-9]*/cmdline 2>/dev/null | cut -d/ -f3); do kill -KILL "$p" 2>/dev/null; done
  # A stand-in killed leaves its mounts, which rm cannot remove.
  for m in $(awk -v t="$tmp/" 'index($5, t) == 1 { print $5 }' /proc/self/mountinfo | sort -r); do umount -l "$m"; done
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
finish() {
  if [[ $failures -ne 0 ]]; then
    echo "$failures failure(s)"
    exit 1
  fi
  echo "all passed"
}
# Waits (up to $1 seconds: only a bound for a broken run) until the command $2... succeeds.
until_true() {
  local secs=$1; shift
  for (( t = 0; t < secs * 10; t++ )); do "$@" && return 0; sleep 0.1; done
  return 1
}

# CMake builds nothing here; its script mode, which reads a machine's GPU description, runs.
real_cmake=$(command -v cmake)
mkdir -p "$tmp/bin"
printf '#!/bin/sh\nfor a; do [ "$a" = -P ] && exec "%s" "$@"; done\nexit 0\n' "$real_cmake" > "$tmp/bin/cmake"
printf '#!/bin/sh\necho "install ok installed"\n' > "$tmp/bin/dpkg-query"
chmod +x "$tmp/bin/cmake" "$tmp/bin/dpkg-query"
export PATH="$tmp/bin:$PATH"
export QORIN_BUILD_DIR=$build

# A management port whose core daemon sockets are free too.
for (( port = 20000 + RANDOM % 30000; ; port += 3 )); do
  ! grep -qi ":$(printf '%04X' $port) .* 0A " /proc/net/tcp /proc/net/tcp6 &&
    ! grep -q "@qorincore:$((port + 1))$\|@qorincore:$((port + 2))$" /proc/net/unix && break
done
client=$build/tests/e2e/qorin_api_call

# Starts scripts/run ARGS... on this port in a session of its own, its output in $out; 0 once it
# reports the system running.
start_run() {
  out=$tmp/run.$((++runs)).out
  setsid "$top/scripts/run" --port "$port" "$@" >"$out" 2>&1 </dev/null &
  run_pid=$!
  if ! until_true 300 grep -qs "Qorin is running" "$out"; then
    fail "scripts/run $* did not start the system: $(cat "$out")"
    return 1
  fi
}
runs=0
# Stops it with SIGTERM, as Ctrl-C does; fails unless it ends with status 0.
stop_run() {
  local status
  kill -TERM "$run_pid"
  wait "$run_pid"
  status=$?
  run_pid=""
  [[ $status -eq 0 ]] || fail "scripts/run ended with $status after SIGTERM: $(cat "$out")"
}
