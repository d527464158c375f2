#!/usr/bin/env bash
# scripts/run stops everything it started whatever became of its own output: run with both its
# streams into a pipe whose reader ends after the banner, it is stopped by a SIGINT to its process
# group (Ctrl-C on `scripts/run DIR | tee run.log`) and, run again, by a SIGHUP; each time it ends
# with status 0. Run a third time on a terminal (a pseudo-terminal of `script`) that then goes away,
# its writes failing from then on. Each time it leaves nothing running or mounted on the machine. It
# runs the programs already built in BUILD_DIR: the build and the package check are stubbed out.
# Usage: run_stop_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
top=$1 build=$2
source "$(dirname "$0")/run_support.sh"

machine=$tmp/machine
# Starts scripts/run ARGS... on this port in a session of its own, its output into a pipe whose
# reader copies it to $out and ends after the banner; 0 once the reader has ended. The status of
# scripts/run goes to $status_file. The shells around it only wait for it, whatever the signal; a
# command started in the background ignores SIGINT, which a terminal's process group does not.
start_piped() {
  out=$tmp/run.$((++runs)).out
  status_file=$tmp/status.$runs
  reader_file=$tmp/reader.$runs
  OUT=$out STATUS=$status_file READER=$reader_file env --default-signal=INT setsid bash -c '
    trap : INT HUP
    { trap : INT HUP; "$@" 2>&1; echo $? > "$STATUS"; } |
      { echo $BASHPID > "$READER"
        while IFS= read -r line; do
          printf "%s\n" "$line" >> "$OUT"
          [[ "$line" != "Ctrl-C stops it." ]] || exit 0
        done; }' piped "$top/scripts/run" --port "$port" "$@" </dev/null >/dev/null 2>&1 &
  run_pid=$!
  if ! until_true 300 grep -qs "Ctrl-C stops it." "$out"; then
    fail "scripts/run $* did not start the system: $(cat "$out" 2>/dev/null)"
    return 1
  fi
  reader_gone() { ! kill -0 "$(cat "$reader_file")" 2>/dev/null; }
  until_true 30 reader_gone || { fail "the reader did not end"; return 1; }
}
# Nothing of the machine left running or mounted once the run has stopped ($1 says how it was).
# (the pattern does not match its own grep)
running() { grep -l "$tmp/[m]achine" /proc/[0-9]*/cmdline 2>/dev/null; }
expect_nothing_left() {
  local left mounted
  left=$(running | cut -d/ -f3 | xargs -r ps -o pid=,args= -p)
  [[ -z "$left" ]] || fail "processes left behind after $1: $left"
  mounted=$(awk -v m="$machine/" 'index($5, m) == 1 { print $5 }' /proc/self/mountinfo)
  [[ -z "$mounted" ]] || fail "mounts left behind after $1: $mounted"
}
# Signal $1 to the process group of the run: it ends with status 0.
stop_with() {
  kill "-$1" -- "-$run_pid"
  until_true 300 test -s "$status_file" || fail "scripts/run did not end after SIG$1"
  wait "$run_pid"
  run_pid=""
  [[ "$(cat "$status_file" 2>/dev/null)" == 0 ]] ||
    fail "scripts/run ended with '$(cat "$status_file" 2>/dev/null)' after SIG$1 with its pipe closed; see $machine/var/log/qorin"
  expect_nothing_left "SIG$1"
}

start_piped --drives 1 --drive-size 128 "$machine" || exit 1
stop_with INT
start_piped "$machine" || exit 1
stop_with HUP

# On a terminal that goes away: `script` holds its other side and is killed outright, so the
# kernel hangs the terminal up; scripts/run, in its session, gets SIGHUP and its writes fail.
typescript=$tmp/typescript
setsid script -qfec "$(printf '%q ' "$top/scripts/run" --port "$port" "$machine")" "$typescript" \
  </dev/null >/dev/null 2>&1 &
run_pid=$!
until_true 300 grep -qs "Ctrl-C stops it." "$typescript" ||
  fail "scripts/run on a terminal did not start the system: $(cat "$typescript" 2>/dev/null)"
kill -KILL "$run_pid"
wait "$run_pid" 2>/dev/null
run_pid=""
stopped() { [[ -z "$(running)" ]]; }
until_true 300 stopped || fail "scripts/run did not stop after its terminal went away"
expect_nothing_left "the terminal went away"
finish
