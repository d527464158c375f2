#!/usr/bin/env bash
# scripts/run and scripts/test answer -h and refuse what they do not know without building;
# scripts/run names a machine directory that cannot be one, the program holding a busy port, a
# machine's drives and GPUs (its GPU description read as JSON) that its options would change, a GPU
# description the GPU stand-ins could not use, and, to another user than root, that it needs root
# (with the command to paste), before making anything, all before building; scripts/test names a
# build directory its user cannot write, before a word about the disk; one machine directory runs
# one kernel-module stand-in, which needs no root; two commands build in one build directory one at
# a time; qorin_core refuses a controller id that is not a number.
# Usage: scripts_test.sh SOURCE_DIR QORIN_KMOD_SIM QORIN_CORE QORIN_INSTALL_SIM
set -uo pipefail
top=$1 kmod=$2 core=$3 installer=$4
tmp=$(mktemp -d /tmp/qorin-scripts-XXXXXX)
pids=()
other=""  # a directory of another user's
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$tmp" ${other:+"$other"}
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
# expect STATUS TEXT CMD...: CMD exits with STATUS and its output (both streams) holds TEXT. A
# command that goes on running instead of refusing is ended (status 124).
expect() {
  local want=$1 text=$2
  shift 2
  local out status
  out=$(timeout -k 5 20 "$@" 2>&1)
  status=$?
  [[ $status -eq $want ]] || fail "'$*' exited with $status, not $want: $out"
  [[ "$out" == *"$text"* ]] || fail "'$*' did not say '$text': $out"
}

# Anything that would install or build leaves a mark and fails. CMake's script mode, which reads a
# machine's GPU description, builds nothing and runs.
real_cmake=$(command -v cmake)
mkdir -p "$tmp/bin"
for tool in cmake ctest ninja apt-get dpkg-query sudo; do
  printf '#!/bin/sh\necho %s >> "%s/built"\nexit 1\n' "$tool" "$tmp" > "$tmp/bin/$tool"
  chmod +x "$tmp/bin/$tool"
done
cat > "$tmp/bin/cmake" <<EOF
#!/bin/sh
for a; do [ "\$a" = -P ] && exec "$real_cmake" "\$@"; done
echo cmake >> "$tmp/built"
exit 1
EOF
export PATH="$tmp/bin:$PATH"
export QORIN_BUILD_DIR="$tmp/build"

for script in run test; do
  for help in -h --help; do
    expect 0 "Usage: scripts/$script" "$top/scripts/$script" "$help"
  done
  expect 2 "Usage: scripts/$script" "$top/scripts/$script" --bogus
done
expect 2 "Usage: scripts/run" "$top/scripts/run" dir1 dir2
# A drive smaller than its metadata area and the smallest data area could not be claimed.
expect 2 "--drive-size takes a number from 128 to" "$top/scripts/run" --drive-size 127
expect 2 "QORIN_SANITIZE" "$top/scripts/test" '-DQORIN_SANITIZE=address;rm'
expect 2 "QORIN_JOBS takes a number" env QORIN_JOBS=0 "$top/scripts/run"
expect 2 "QORIN_JOBS takes a number" env QORIN_JOBS=all "$top/scripts/test"
# A label reaches ctest as a whole-name pattern: anything else is refused before the build.
expect 2 "-L takes a label" "$top/scripts/test" -L 'thread|.*'
expect 2 "-L takes a label" "$top/scripts/test" -L
# A machine directory below a file is refused before anything is built.
touch "$tmp/file"
expect 1 "$tmp/file is not a directory" "$top/scripts/run" "$tmp/file/machine"
# One that cannot be made for another cause is named with that cause, once.
if [[ $EUID -eq 0 ]]; then
  nodir=/proc/qorin-none-$$/machine
  out=$("$top/scripts/run" "$nodir" 2>&1)
  [[ $? -eq 1 && "$out" == "scripts/run: cannot make the machine directory $nodir: No such file or directory" ]] ||
    fail "the message for a machine directory that cannot be made: $out"
fi

# A busy management port or core daemon socket is named with the program holding it, before the
# build. socat holds them: a TCP listener, and an abstract Unix socket named as a core daemon's.
free_port() {
  local p
  for (( p = 20000 + RANDOM % 30000; ; p += 3 )); do
    ! grep -qi ":$(printf '%04X' $p) .* 0A " /proc/net/tcp /proc/net/tcp6 &&
      ! grep -q "@qorincore:$((p + 1))$\|@qorincore:$((p + 2))$" /proc/net/unix && break
  done
  echo "$p"
}
# hold ADDRESS [NAME]: socat listening on ADDRESS (an abstract socket's NAME given apart, as socat
# wants its colons escaped); its pid in $held once the address is taken.
hold() {
  socat -u "$1" /dev/null 2>"$tmp/socat.err" &
  held=$!
  pids+=("$held")
  for _ in $(seq 250); do
    case "$1" in
      TCP*) grep -qi ":$(printf '%04X' "$port") .* 0A " /proc/net/tcp && return 0 ;;
      *) grep -q "@$2$" /proc/net/unix && return 0 ;;
    esac
    sleep 0.02
  done
  fail "socat did not listen on $1: $(cat "$tmp/socat.err")"
  return 1
}
port=$(free_port)
if hold "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr"; then
  expect 1 "port $port (management API) is in use by socat (pid $held)" "$top/scripts/run" --port "$port" "$tmp/busy"
  kill "$held"; wait "$held" 2>/dev/null
fi
port=$(free_port)
if hold "ABSTRACT-LISTEN:qorincore\\:$((port + 2))" "qorincore:$((port + 2))"; then
  expect 1 "controller 1 core daemon socket qorincore:$((port + 2)) (port $((port + 2))) is in use by socat (pid $held)" \
    "$top/scripts/run" --port "$port" "$tmp/busy"
  kill "$held"; wait "$held" 2>/dev/null
fi

# A machine keeps its drives (their metadata is at their end) and GPUs: other ones are refused,
# naming what it has, and its drives' files stay as they are.
made="$tmp/made"
mkdir -p "$made/var/lib/qorin-sim" "$made/etc/qorin_sim"
for i in 0 1 2; do truncate -s 160M "$made/var/lib/qorin-sim/nvme$i.img"; done
printf '{\n  "gpus": [\n    {\n      "name": "GPU A"\n    }\n  ]\n}\n' > "$made/etc/qorin_sim/gpus.json"
files() { stat -c '%n %s %y' "$made"/var/lib/qorin-sim/*; }
before=$(files)
keeps="; a machine keeps its drives and GPUs, so"
expect 1 "the machine $made has drives of 160 MiB (their metadata is at their end)$keeps --drive-size 1024 is refused. Run it without --drive-size, or make a new machine in another DIR." \
  "$top/scripts/run" --drive-size 1024 "$made"
expect 1 "the machine $made has 3 drives (nvme0.img to nvme2.img under $made/var/lib/qorin-sim), whose drive groups would lose members$keeps --drives 2 is refused. Run it without --drives or with at least 3" \
  "$top/scripts/run" --drives 2 "$made"
expect 1 "the machine $made has 1 GPU ($made/etc/qorin_sim/gpus.json)$keeps --gpus 2 is refused." \
  "$top/scripts/run" --gpus 2 "$made"
[[ "$(files)" == "$before" ]] || fail "the machine's drives changed: $(files)"
# The GPU description is JSON, read in any layout, and held to what the GPU stand-ins can use and
# run: one their own loader (the installer stand-in's) refuses, scripts/run refuses, naming the file
# and the cause (a field of another type or out of its range, too few SMs for the engine, a UUID or
# PCI address that two GPUs share, a compute capability or a memory size the core daemon cannot run
# on, where it runs without a BAR1 window); one they take is counted (two GPUs on one line are two),
# unless it lists none or more than the installer stand-in takes. Rows: whether the loader TAKES or
# REFUSES it, scripts/run's options, the description (DIR: a directory in its place), what
# scripts/run says after "scripts/run: ".
gpus="$tmp/gpus/etc/qorin_sim/gpus.json"
cannot="the machine's GPU description $gpus"
mend="; mend it, or make a new machine in another DIR."
entry="$cannot has an entry the GPU stand-ins cannot use:"
seventeen=$(printf '{}, %.0s' $(seq 16))
gpu_rows=(
  TAKES "--gpus 1" '{"gpus": [{"uuid": "GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "memory_mib": 17592186044415}, {"sm_count": 5.9, "fan_speed_pct": true, "pci_bus_id": "0x0001:0x3c:1f.0", "compute_capability": "9.0a", "temperature_c": 50.5, "mig_instances": []}]}'
    "the machine $tmp/gpus has 2 GPUs ($gpus)$keeps --gpus 1 is refused."
  REFUSES "" '{"gpus": [{"name": "GPU A"}' "$cannot cannot be read (failed parsing json string"
  TAKES "" '{"gpus": []}' "$cannot lists no GPUs$mend"
  TAKES "--gpus 2" '{"gpus": []}' "$cannot lists no GPUs$mend"
  TAKES "" "{\"gpus\": [$seventeen{}]}" "$cannot lists 17 GPUs, more than the 16 a machine can have$mend"
  REFUSES "" DIR "$cannot is a directory, not a file$mend"
  REFUSES "" '{"gpus": [1]}' "$entry gpus[0] is not an object$mend"
  REFUSES "" '{"gpus": [{}, {"uuid": "GPU-0"}]}' "$entry gpus[1].uuid \"GPU-0\" is not a GPU UUID (GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx, in lower case)$mend"
  REFUSES "" '{"gpus": [{"pci_bus_id": "0000:3b:00.1"}]}' "$entry gpus[0].pci_bus_id \"0000:3b:00.1\" is not the PCI address of a function 0 (dddd:bb:dd.0)$mend"
  REFUSES "" '{"gpus": [{"compute_capability": "9"}]}' "$entry gpus[0].compute_capability \"9\" is not MAJOR.MINOR$mend"
  TAKES "--gpus 1" '{"gpus": [{"compute_capability": "12.0", "bar1_mib": 0}, {"compute_capability": "+07.5"}]}'
    "the machine $tmp/gpus has 2 GPUs ($gpus)$keeps --gpus 1 is refused."
  REFUSES "" '{"gpus": [{"compute_capability": "6.1"}]}' "$entry gpus[0].compute_capability \"6.1\" has a major the core daemon does not run (7, 8, 9 or 12)$mend"
  REFUSES "" '{"gpus": [{}, {"compute_capability": "13.0"}]}' "$entry gpus[1].compute_capability \"13.0\" has a major the core daemon does not run (7, 8, 9 or 12)$mend"
  REFUSES "" '{"gpus": [{"compute_capability": "-8.0"}]}' "$entry gpus[0].compute_capability \"-8.0\" has a major the core daemon does not run"
  REFUSES "" '{"gpus": [{"compute_capability": "4294967303.0"}]}' "$entry gpus[0].compute_capability \"4294967303.0\" has a major the core daemon does not run"
  REFUSES "" '{"gpus": [{"memory_mib": 0.5}]}' "$entry gpus[0].memory_mib 0.5 is below 1: the core daemon keeps its tables in GPU memory$mend"
  REFUSES "" '{"gpus": [{"uuid": "GPU-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"}]}' "$entry gpus[0].uuid \"GPU-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\" is not a GPU UUID (GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx, in lower case)$mend"
  REFUSES "" '{"gpus": [{"sm_count": 0.5}]}' "$entry gpus[0].sm_count 0.5 is below 5: the engine's primary grid runs on all SMs but 4 and needs one at least$mend"
  REFUSES "" '{"gpus": [{"sm_count": 3}]}' "$entry gpus[0].sm_count 3 is below 5"
  REFUSES "" '{"gpus": [{"sm_count": 2147483648}]}' "$entry gpus[0].sm_count 2147483648 is above 2147483647$mend"
  REFUSES "" '{"gpus": [{"sm_count": 4294967296}]}' "$entry gpus[0].sm_count 4294967296 is above 2147483647$mend"
  REFUSES "" '{"gpus": [{"memory_mib": 17592186044416}]}' "$entry gpus[0].memory_mib 17592186044416 is above 17592186044415: sizes are kept in bytes, in 64 bits$mend"
  REFUSES "" '{"gpus": [{"temperature_c": -1}]}' "$entry gpus[0].temperature_c -1 is below 0$mend"
  REFUSES "" '{"gpus": [{"pci_bus_id": "100000000:3b:00.0"}]}' "$entry gpus[0].pci_bus_id \"100000000:3b:00.0\" is not the PCI address of a function 0 (dddd:bb:dd.0)$mend"
  REFUSES "" '{"gpus": [{"uuid": "GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"}, {"uuid": "GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"}]}' "$entry gpus[1] has the UUID GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9 of gpus[0]$mend"
  REFUSES "" '{"gpus": [{}, {"pci_bus_id": "0x0:3B:0.0"}]}' "$entry gpus[1] has the PCI address 0000:3b:00.0 of gpus[0]$mend"
  REFUSES "" '{"gpus": [{"memory_mib": true}]}' "$entry gpus[0].memory_mib is not a number$mend"
  REFUSES "" '{"gpus": [{"ecc_enabled": 1}]}' "$entry gpus[0].ecc_enabled is not true or false$mend"
  REFUSES "" '{"gpus": [{"mig_instances": ["MIG-1", 2]}]}' "$entry gpus[0].mig_instances is not a list of strings$mend"
  REFUSES "" '{"gpus": [{"name": null}]}' "$entry gpus[0].name is not a string$mend"
)
for (( r = 0; r < ${#gpu_rows[@]}; r += 4 )); do
  loader=${gpu_rows[r]} opts=${gpu_rows[r + 1]} text=${gpu_rows[r + 2]} says=${gpu_rows[r + 3]}
  rm -rf "$tmp/gpus"
  mkdir -p "${gpus%/*}"
  if [[ "$text" == DIR ]]; then mkdir "$gpus"; else echo "$text" > "$gpus"; fi
  # shellcheck disable=SC2086  # the options are words
  expect 1 "scripts/run: $says" "$top/scripts/run" $opts "$tmp/gpus"
  got=$(timeout -k 5 20 "$installer" --root "$tmp/gpus" 2>&1)
  if [[ "$got" == *"cannot read the machine's GPU description"* ]]; then
    [[ $loader == REFUSES ]] || fail "the GPU stand-ins' loader refused $text: $got"
  else
    [[ $loader == TAKES ]] || fail "the GPU stand-ins' loader took $text: $got"
  fi
done
[[ ! -e "$tmp/built" ]] || fail "installed or built: $(cat "$tmp/built")"
[[ ! -e "$tmp/build" ]] || fail "a build directory was made"

# Another user than root is told at once that the machine needs root, and why; the stand-in alone
# runs as that user.
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if [[ $EUID -ne 0 ]]; then
  echo "skipped: running as another user needs root"
elif ! "${nobody[@]}" test -x "$top/scripts/run" 2>/dev/null || ! "${nobody[@]}" test -x "$kmod" 2>/dev/null; then
  echo "skipped: user nobody cannot run $top/scripts/run and $kmod (or setpriv is missing)"
else
  other=$(mktemp -d /tmp/qorin-nobody-XXXXXX)
  mkdir "$other/kmod" "$other/build-of-root" "$other/bin"
  # The package check and install, which nobody may reach, leave a mark.
  for tool in dpkg-query apt-get sudo; do
    printf '#!/bin/sh\necho %s >> "%s/checked"\nexit 1\n' "$tool" "$other" > "$other/bin/$tool"
    chmod +x "$other/bin/$tool"
  done
  # /tmp nearly full, as while a full run's machines hold the disk: a refusal still comes alone.
  printf '#!/bin/sh\necho "Filesystem 1024-blocks Used Available Capacity Mounted on"\necho "tmp 41943040 26214400 15728640 63%% /tmp"\n' \
    > "$other/bin/df"
  chmod +x "$other/bin/df"
  chown 65534:65534 "$other" "$other/kmod"
  # as_nobody SAYS CMD...: CMD run by nobody exits with 1 saying exactly SAYS.
  as_nobody() {
    local says=$1 got status
    shift
    got=$(timeout -k 5 20 "${nobody[@]}" "$@" 2>&1)
    status=$?
    [[ $status -eq 1 && "$got" == "$says" ]] || fail "'$*' as nobody exited with $status saying: $got; not 1 saying: $says"
  }
  # The command to paste is the script as given, its arguments quoted for the shell; whether the user
  # could make the directory or not, nothing is made. scripts/test names a build directory the user
  # cannot write, whose it is, and what to do, before anything is installed.
  needs_root="scripts/run: the simulated machine needs root: qorin_server refuses to start without it, and it and the core daemons lock all their memory, as on a host. Run it as root: sudo $top/scripts/run"
  as_nobody "$needs_root" "$top/scripts/run"
  as_nobody "$needs_root --port $port $other/machine" "$top/scripts/run" --port "$port" "$other/machine"
  as_nobody "$needs_root $tmp/of-root/machine" "$top/scripts/run" "$tmp/of-root/machine"
  as_nobody "$needs_root $other/a\\ b\\'s" "$top/scripts/run" "$other/a b's"
  as_nobody "scripts/test: cannot write the build directory $other/build-of-root: Permission denied ($other/build-of-root is root's). Run it as root, or build in a directory of your own: QORIN_BUILD_DIR=DIR scripts/test" \
    env PATH="$other/bin:$PATH" QORIN_BUILD_DIR="$other/build-of-root" "$top/scripts/test"
  for dir in "$other/machine" "$tmp/of-root/machine" "$other/a b's"; do
    [[ ! -e "$dir" ]] || fail "$dir was made for a user who is refused"
  done
  [[ -z "$(ls -A "$other/build-of-root")" ]] || fail "scripts/test made files in a build directory it cannot write"
  [[ ! -e "$other/checked" ]] || fail "scripts/test checked the packages before naming the build directory"
  "${nobody[@]}" "$kmod" --root "$other/kmod" --drives 1 --drive-size 1048576 > "$other/kmod.out" 2>&1 &
  pids+=("$!")
  until_there() { for _ in $(seq 500); do [[ -S "$1" ]] && return 0; kill -0 "${pids[-1]}" 2>/dev/null || return 1; sleep 0.02; done; return 1; }
  if until_there "$other/kmod/dev/qorin"; then
    kill -TERM "${pids[-1]}"
    wait "${pids[-1]}" || fail "the stand-in as nobody did not stop cleanly: $(cat "$other/kmod.out")"
  else
    fail "the stand-in did not start as nobody: $(cat "$other/kmod.out")"
  fi
fi

# Starts a stand-in on $1 and waits for its control device; the pid is in $started. As scripts/run
# does, a socket a killed stand-in left behind goes first.
start_kmod() {
  rm -f "$1/dev/qorin"
  "$kmod" --root "$1" --drives 1 > "$tmp/kmod.out" 2>&1 &
  started=$!
  pids+=("$started")
  for _ in $(seq 500); do
    [[ -S "$1/dev/qorin" ]] && return 0
    kill -0 "$started" 2>/dev/null || break
    sleep 0.02
  done
  fail "the stand-in did not start: $(cat "$tmp/kmod.out")"
  return 1
}
listing() { (cd "$1" && find dev sys run | sort); }

machine="$tmp/machine"
mkdir -p "$machine"
if start_kmod "$machine"; then
  first=$started
  before=$(listing "$machine")
  expect 1 "in use by qorin_kmod_sim (pid $first)" "$kmod" --root "$machine" --drives 1
  expect 1 "in use by qorin_kmod_sim (pid $first)" "$top/scripts/run" "$machine"
  kill -0 "$first" 2>/dev/null || fail "the first stand-in did not keep running"
  [[ "$(listing "$machine")" == "$before" ]] || fail "the machine changed under the first stand-in"
  [[ -p "$(find "$machine/sys" -name bind -print -quit)" ]] || fail "the bind FIFO is gone"
  kill -TERM "$first"
  wait "$first" || fail "the first stand-in did not stop cleanly"
  grep -q "stopping on signal 15" "$machine/var/log/qorin/qorin_kmod_sim.log" ||
    fail "the stand-in's log file lacks its lines"
fi
[[ ! -e "$tmp/built" ]] || fail "installed or built: $(cat "$tmp/built")"

# A stand-in that died leaves its pid file behind but no lock.
if start_kmod "$machine"; then
  kill -KILL "$started"
  wait "$started" 2>/dev/null
  [[ -s "$machine/run/qorin_kmod_sim.pid" ]] || fail "the killed stand-in left no pid file"
  if start_kmod "$machine"; then
    kill -TERM "$started"
    wait "$started" || fail "the stand-in after a dead one did not stop cleanly"
  fi
fi

# Two commands on one build directory build one at a time: while a scripts/run builds, another
# scripts/run (of another machine) and scripts/test wait, naming it; no two builds overlap, the
# -make and -cuda companions' included; the pid a dead holder left in the lock file holds nothing;
# and neither the stand-in a run starts nor ctest runs under the lock. The build is a stand-in: the
# first step holds on until both others wait, and each marks itself busy while it runs. The
# stand-in it starts checks and ends, which the run reports as a failed start.
if [[ $EUID -ne 0 ]]; then
  echo "skipped: the build lock is met through scripts/run, which needs root"
else
  lk=$tmp/lock
  lbuild=$lk/build
  mkdir -p "$lk/bin" "$lbuild"
  cat > "$lk/bin/cmake" <<EOF
#!/bin/sh
for a; do [ "\$a" = -P ] && exec "$real_cmake" "\$@"; done
[ "\$1" = --build ] || exit 0
mkdir "$lk/busy" 2>/dev/null || echo "\$PPID: cmake \$*" >> "$lk/overlaps"
echo "\$PPID" >> "$lk/builds"
until [ -e "$lk/go" ]; do sleep 0.05; done
sleep 0.2
rmdir "$lk/busy"
EOF
  # What runs after the build: the lock's file is open neither here nor in the command that started it.
  cat > "$lk/bin/after-build" <<EOF
#!/bin/sh
find /proc/\$\$/fd /proc/\$PPID/fd -lname '*/.qorin-build.lock' 2>/dev/null | grep -q . &&
  echo "\$PPID: \$0" >> "$lk/held"
echo "\$PPID" >> "$lk/ran"
exit 0
EOF
  printf '#!/bin/sh\necho "install ok installed"\n' > "$lk/bin/dpkg-query"
  chmod +x "$lk/bin/"*
  cp "$lk/bin/after-build" "$lk/bin/ctest"
  for prog in sim/kmod/qorin_kmod_sim core/qorin_core server/service/qorin_server sim/installer/qorin_install_sim; do
    mkdir -p "$lbuild/${prog%/*}"
    cp "$lk/bin/after-build" "$lbuild/$prog"
  done
  sh -c 'exit 0' &
  dead=$!
  wait "$dead"
  echo "$dead scripts/run" > "$lbuild/.qorin-build.lock"
  # lock_cmd NAME CMD...: runs CMD in the background on the build stand-in; its pid in $NAME.
  lock_cmd() {
    local name=$1; shift
    PATH="$lk/bin:$PATH" QORIN_BUILD_DIR=$lbuild "$@" > "$lk/$name.out" 2>&1 </dev/null &
    printf -v "$name" %s "$!"
    pids+=("$!")
  }
  waits_for_first() { grep -q "waiting for the build of pid $first (scripts/run) in $lbuild" "$lk/$1.out"; }
  lock_cmd first "$top/scripts/run" --port "$(free_port)" "$lk/m1"
  if until_true 20 test -d "$lk/busy"; then
    lock_cmd second "$top/scripts/run" --port "$(free_port)" "$lk/m2"
    lock_cmd third "$top/scripts/test"
    until_true 20 waits_for_first second || fail "the second scripts/run did not wait for the first: $(cat "$lk/second.out")"
    until_true 20 waits_for_first third || fail "scripts/test did not wait for the first scripts/run: $(cat "$lk/third.out")"
  else
    fail "the first scripts/run did not build: $(cat "$lk/first.out")"
  fi
  touch "$lk/go"
  for name in first second third; do
    wait "${!name}"
    status=$?
    [[ $name != third || $status -eq 0 ]] || fail "scripts/test ended with $status: $(cat "$lk/third.out")"
    grep -qx "${!name}" "$lk/builds" || fail "the $name command did not build: $(cat "$lk/$name.out")"
    grep -qx "${!name}" "$lk/ran" || fail "the $name command did not go on after its build: $(cat "$lk/$name.out")"
  done
  ! grep -q waiting "$lk/first.out" || fail "the first scripts/run waited for a dead holder: $(cat "$lk/first.out")"
  [[ ! -e "$lk/overlaps" ]] || fail "builds overlapped: $(cat "$lk/overlaps")"
  [[ ! -e "$lk/held" ]] || fail "the build lock was held after the build: $(cat "$lk/held")"
fi

expect 234 "Invalid controller ID = abc" "$core" --root "$machine" -c abc
expect 234 "Usage: qorin_core" "$core" --root "$machine" -c 0 extra

if [[ $failures -ne 0 ]]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"
