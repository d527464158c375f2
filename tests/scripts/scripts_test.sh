#!/usr/bin/env bash
# scripts/run and scripts/test answer -h and refuse what they do not know without building;
# scripts/run names a machine directory that cannot be one, the program holding a busy port, a
# machine's drives and GPUs that its options would change, and, to another user than root, that it
# needs root, all before building; one machine directory runs one kernel-module stand-in, which
# needs no root; qorin_core refuses a controller id that is not a number.
# Usage: scripts_test.sh SOURCE_DIR QORIN_KMOD_SIM QORIN_CORE
set -uo pipefail
top=$1 kmod=$2 core=$3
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

# Anything that would install or build leaves a mark and fails.
mkdir -p "$tmp/bin"
for tool in cmake ctest ninja apt-get dpkg-query sudo; do
  printf '#!/bin/sh\necho %s >> "%s/built"\nexit 1\n' "$tool" "$tmp" > "$tmp/bin/$tool"
  chmod +x "$tmp/bin/$tool"
done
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
printf '{\n  "gpus": [\n    {\n      "uuid": "GPU-0"\n    }\n  ]\n}\n' > "$made/etc/qorin_sim/gpus.json"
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
  mkdir "$other/kmod"
  chown 65534:65534 "$other" "$other/kmod"
  expect 1 "scripts/run: the simulated machine needs root: qorin_server refuses to start without it, and it and the core daemons lock all their memory, as on a host. Run it as root: sudo $top/scripts/run --port $port $other/machine" \
    "${nobody[@]}" "$top/scripts/run" --port "$port" "$other/machine"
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

expect 234 "Invalid controller ID = abc" "$core" --root "$machine" -c abc
expect 234 "Usage: qorin_core" "$core" --root "$machine" -c 0 extra

if [[ $failures -ne 0 ]]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"
