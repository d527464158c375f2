#!/usr/bin/env bash
# A machine keeps its drives from run to run under scripts/run: one made with 3 drives of 160 MiB
# as the README's example makes its group (a RAID 5 group's virtual drive written and verified by
# fio, then written and read back) is refused another drive size and fewer drives (by scripts/run,
# and by the stand-in itself), its drives' files untouched; a run without options takes the drives
# and GPUs it has, says so, and finds the group OPTIMAL and the data intact. On the way a member
# drive goes (`gone 1`) and comes back (`clear 1`): the data survives, and the management daemon
# logs no error line but the events of the loss, which the event catalogue holds critical. File
# systems left stacked on the stand-in's mount points are cleared by the next start, which says so.
# Then a member goes while the configuration file cannot be written: everything stops, qorin_server's
# end named first (not the core daemons its stop ended), the failed write as the cause; the same
# cause is shown when only the last write of a SIGTERM stop fails. Last,
# qorin_server crashes: its "Fatal signal" line is the cause shown, without the shell's own notice;
# it ends by the signal, or in a build with AddressSanitizer with status 1 after the sanitizer's report.
# Usage: QORIN_SANITIZE=SANITIZERS run_machine_test.sh SOURCE_DIR BUILD_DIR
# (SANITIZERS: the build's QORIN_SANITIZE setting, which ctest passes; empty or unset: none)
set -uo pipefail
top=$1 build=$2
source "$(dirname "$0")/run_support.sh"
ulimit -c 0  # the crash below leaves no core file

machine=$tmp/machine
call() { "$client" --addr "127.0.0.1:$port" "$@"; }
# The virtual drive's block file once it is there.
vd=$machine/dev/qv0n0
vd_there() { [[ -e "$vd" ]]; }
state_is() { call DriveGroupDescribe '{"dg_id": 0}' 2>/dev/null | grep -q "\"state\": *\"$1\""; }
optimal() { state_is DGS_OPTIMAL; }
fault() { "$build/sim/kmod/qorin_kmod_sim" --root "$machine" --fault "$1" >/dev/null || fail "fault $1"; }
# Size and change time of every drive's file.
files() { stat -c '%n %s %z' "$machine"/var/lib/qorin-sim/nvme*.img; }

start_run --drives 3 --drive-size 160 "$machine" || exit 1
head -c $((16 << 20)) /dev/urandom > "$tmp/data"
nqns=$(printf '"nqn.2024-01.io.qorin:sim:QSIM%08d",' 0 1 2)
call PhysicalDriveCreate "{\"nvme_devs\": [${nqns%,}], \"wipe_meta\": true}" >/dev/null || fail "PhysicalDriveCreate"
call DriveGroupCreate '{"mode": "DGM_RAID5", "pd_ids": [0, 1, 2], "controller_id": -1}' >/dev/null || fail "DriveGroupCreate"
call VirtualDriveCreate '{"dg_id": 0, "size": "67108864"}' >/dev/null || fail "VirtualDriveCreate"
until_true 60 vd_there || fail "no $vd"
# (fio keeps its verify state in the folder it runs in)
(cd "$tmp" && fio --name=v --filename="$vd" --allow_file_create=0 --rw=write --bs=64k --size=32m --direct=1 \
  --verify=crc32c >"$tmp/fio.out" 2>&1) || fail "fio: $(cat "$tmp/fio.out")"
dd if="$tmp/data" of="$vd" bs=1M oflag=direct conv=notrunc status=none || fail "writing $vd"
cmp -n $((16 << 20)) "$tmp/data" "$vd" || fail "the data read back differs"
until_true 60 optimal || fail "the group is not OPTIMAL: $(call DriveGroupDescribe '{"dg_id": 0}' 2>&1)"
fault "gone 1"
until_true 60 state_is DGS_DEGRADED || fail "the group is not DEGRADED: $(call DriveGroupDescribe '{"dg_id": 0}' 2>&1)"
fault "clear 1"
until_true 120 optimal || fail "the group is not OPTIMAL again: $(call DriveGroupDescribe '{"dg_id": 0}' 2>&1)"
cmp -n $((16 << 20)) "$tmp/data" "$vd" || fail "the data differs after the member's return"
server_log=$machine/var/log/qorin/qorin_server.log
# The error lines of the server's log from line $1 on, without their time and level.
errors_from() { tail -n "+$1" "$server_log" | grep -a '\] \[\(error\|critical\)\] ' | sed 's/^[^]]*\] \[[^]]*\] \[[a-z]*\] //'; }
errors=$(errors_from 1)
loss="Physical Drive 1(nqn.2024-01.io.qorin:sim:QSIM00000001) state has transitioned from online to missing.
Drive Group 0 state has transitioned from optimal to degraded."
[[ "$errors" == "$loss" ]] || fail "the server logged other errors than the events of the loss: $errors"
stop_run
before=$(files)

# expect_refused TEXT CMD...: CMD exits with 1 saying TEXT, and the drives' files stay as they are.
expect_refused() {
  local text=$1 got status
  shift
  got=$("$@" 2>&1)
  status=$?
  [[ $status -eq 1 && "$got" == *"$text"* ]] || fail "'$*' exited with $status, not 1 saying '$text': $got"
  [[ "$(files)" == "$before" ]] || fail "'$*' changed the drives' files: $(files)"
}
expect_refused "the machine $machine has drives of 160 MiB (their metadata is at their end); a machine keeps its drives and GPUs, so --drive-size 128 is refused." \
  "$top/scripts/run" --port "$port" --drive-size 128 "$machine"
expect_refused "the machine $machine has 3 drives" "$top/scripts/run" --port "$port" --drives 2 "$machine"
expect_refused "holds a drive of 167772160 bytes (160 MiB), not 1073741824 bytes (1024 MiB)" \
  "$build/sim/kmod/qorin_kmod_sim" --root "$machine" --drives 3 --drive-size 1073741824

# What a stand-in killed outright leaves (twice): file systems stacked on its mount points.
for m in sys/kernel/config run/qorin/vd; do
  for i in 1 2; do mount -t tmpfs stale "$machine/$m" || fail "mount on $m"; done
done
mounts() { grep -c " $machine/$1 " /proc/self/mountinfo; }
restart_line=$(( $(wc -l < "$server_log") + 1 ))
start_run "$machine" || exit 1
for m in sys/kernel/config run/qorin/vd; do
  [[ $(mounts "$m") -eq 1 ]] || fail "$m holds $(mounts "$m") mounts, not the stand-in's alone"
  grep -qF "scripts/run: cleared 2 stale mounts left on $machine/$m by a qorin_kmod_sim that was killed." "$out" ||
    fail "the clearing of $m was not said: $(cat "$out")"
done
grep -q "drives:          3 emulated NVMe drives of 160 MiB (as many as the machine has, of the size the machine's drives have)" "$out" ||
  fail "the banner does not say the drives are the machine's: $(cat "$out")"
grep -q "GPUs:            1 (as many as the machine has)" "$out" ||
  fail "the banner does not say the GPUs are the machine's: $(cat "$out")"
until_true 60 optimal || fail "the group is not OPTIMAL again: $(call DriveGroupDescribe '{"dg_id": 0}' 2>&1)"
until_true 60 vd_there || fail "no $vd again"
cmp -n $((16 << 20)) "$tmp/data" "$vd" || fail "the data did not survive"
errors=$(errors_from "$restart_line")
[[ -z "$errors" ]] || fail "the server logged errors on the restart: $errors"
# Mount namespaces made while the machine runs hold copies of the stand-in's FUSE mounts: a
# container's, and the one the end-to-end tests start SPDK applications in. The stop ends all the same.
unshare -m sleep 300 &
copies=$!
unshare --pid --fork --mount-proc --kill-child=SIGKILL sleep 300 &
copies+=" $!"
own_ns=$(readlink /proc/self/ns/mnt)
made() { for p in $copies; do [[ "$(readlink "/proc/$p/ns/mnt")" != "$own_ns" ]] || return 1; done; }
until_true 30 made || fail "no mount namespace was made"
stop_run
kill -KILL $copies 2>/dev/null  # unshare --fork itself ignores SIGTERM
wait $copies 2>/dev/null
left=$(grep -l "$tmp/[m]achine" /proc/[0-9]*/cmdline 2>/dev/null)
[[ -z "$left" ]] || fail "processes left behind: $left"

# The configuration file cannot be written (DIR/etc mounted read-only) when a member goes:
# qorin_server stops itself with the write's error, its log says why once, and scripts/run ends
# with 1 naming that cause.
start_run "$machine" || exit 1
until_true 60 optimal || fail "the group is not OPTIMAL: $(call DriveGroupDescribe '{"dg_id": 0}' 2>&1)"
failure_line=$(( $(wc -l < "$server_log") + 1 ))
{ mount --bind "$machine/etc" "$machine/etc" && mount -o remount,bind,ro "$machine/etc"; } || fail "read-only $machine/etc"
fault "gone 1"
ended() { ! kill -0 "$run_pid" 2>/dev/null; }
until_true 180 ended || fail "scripts/run kept running: $(cat "$out")"
wait "$run_pid"
status=$?
run_pid=""
umount "$machine/etc"
[[ $status -eq 1 ]] || fail "scripts/run ended with $status, not 1: $(cat "$out")"
reason="Failed to write config to file $machine/etc/qorin.conf: Read-only file system"
# The first end named: a core daemon's, ended by the server's stop a moment before the server
# itself, would read as the failure.
first_end() { grep -m 1 "^scripts/run: .* ended with " "$out"; }
first_end | grep -qE "^scripts/run: qorin_server \(pid [0-9]+\) ended with status 226 \(error -30: Read-only file system\)" ||
  fail "the server's end is not named first, with its error: $(cat "$out")"
grep -F "  qorin_server: " "$out" | grep -qF "[critical] The server stops: $reason" ||
  fail "the cause shown is not the failed write: $(cat "$out")"
stop_lines=$(tail -n "+$failure_line" "$server_log" | grep -acF "Failed to write config to file")
[[ $stop_lines -eq 2 ]] || fail "the failure is logged $stop_lines times, not once with the stop's line: $(tail -n "+$failure_line" "$server_log")"
left=$(grep -l "$tmp/[m]achine" /proc/[0-9]*/cmdline 2>/dev/null)
[[ -z "$left" ]] || fail "processes left behind: $left"

# A SIGTERM stop whose last configuration write fails (DIR/etc read-only, nothing else wrong): the
# server's end is named with the write's error, and the critical line is shown as its cause, as when
# it stops by itself.
start_run "$machine" || exit 1
until_true 120 optimal || fail "the group is not OPTIMAL: $(call DriveGroupDescribe '{"dg_id": 0}' 2>&1)"
{ mount --bind "$machine/etc" "$machine/etc" && mount -o remount,bind,ro "$machine/etc"; } || fail "read-only $machine/etc"
kill -TERM "$run_pid"
wait "$run_pid"
status=$?
run_pid=""
umount "$machine/etc"
[[ $status -eq 1 ]] || fail "scripts/run ended with $status after SIGTERM, not 1: $(cat "$out")"
first_end | grep -qE "^scripts/run: qorin_server \(pid [0-9]+\) ended with status 226 \(error -30: Read-only file system\)" ||
  fail "the server's end at the stop is not named, with its error: $(cat "$out")"
grep -F "  qorin_server: " "$out" | grep -qF "[critical] The server stops: $reason" ||
  fail "the cause shown at the stop is not the failed write: $(cat "$out")"

# qorin_server crashes: a SIGSEGV sent to its main thread alone (tgkill, which kill(1) cannot send)
# is taken as a fault of that thread. AddressSanitizer's handler, which the crash report hands the
# fault on to, prints its own report and ends the daemon with status 1 instead of the signal.
if [[ ",${QORIN_SANITIZE:-}," == *,address,* ]]; then
  crash_end="status 1" sanitizer_report="AddressSanitizer: SEGV"
else
  crash_end="signal 11 (SIGSEGV)" sanitizer_report=""
fi
server_out=$machine/var/log/qorin/qorin_server.out  # what this run's qorin_server printed
start_run "$machine" || exit 1
server_pid=$(grep -ao 'Qorin Server starting .* (PID: [0-9]*)' "$server_log" | tail -n 1 | grep -o '[0-9]*)$' | tr -d ')')
SYS_tgkill=234  # x86-64
if ! perl -e 'syscall(0 + $ARGV[0], 0 + $ARGV[1], 0 + $ARGV[1], 11) == 0 or die "tgkill: $!\n"' "$SYS_tgkill" "$server_pid"; then
  fail "no SIGSEGV sent to qorin_server (pid $server_pid)"
  stop_run
  finish
fi
until_true 180 ended || fail "scripts/run kept running after the crash: $(cat "$out")"
wait "$run_pid"
status=$?
run_pid=""
[[ $status -eq 1 ]] || fail "scripts/run ended with $status after the crash, not 1: $(cat "$out")"
first_end | grep -qxF "scripts/run: qorin_server (pid $server_pid) ended with $crash_end; see $server_out" ||
  fail "the crash is not named first: $(cat "$out")"
if [[ -n "$sanitizer_report" ]]; then
  report_at() { grep -anF -m 1 "$1" "$server_out" | cut -d: -f1; }
  fatal_at=$(report_at "Fatal signal 11 (SIGSEGV)") sanitizer_at=$(report_at "$sanitizer_report")
  [[ -n "$fatal_at" && -n "$sanitizer_at" && $fatal_at -lt $sanitizer_at ]] ||
    fail "qorin_server's output has no \"$sanitizer_report\" report after its crash report: $(cat "$server_out")"
fi
grep -F "  qorin_server: " "$out" |
  grep -qE "\] \[qorin_server\] \[critical\] Fatal signal 11 \(SIGSEGV\) in thread $server_pid \(qorin_server\): code -6$" ||
  fail "the cause shown is not the crash report's first line: $(cat "$out")"
! grep -q "Segmentation fault" "$out" || fail "the shell's own notice of the crash was printed: $(cat "$out")"
left=$(grep -l "$tmp/[m]achine" /proc/[0-9]*/cmdline 2>/dev/null)
[[ -z "$left" ]] || fail "processes left behind: $left"
finish
