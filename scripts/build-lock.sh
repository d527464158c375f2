# Sourced by scripts/run and scripts/test: one command at a time configures and builds a build
# directory (and its -make and -cuda companions), since ninja does not lock its tree and two builds
# in one break it. The lock is flock(1)'s on a file in the directory, held through a descriptor of
# the shell: it goes with the process on every exit path, and the pid a dead holder left in the file
# holds nothing. The build's own processes inherit the descriptor, so a build still running after
# its command was killed keeps the next one out until it ends.

# build_dir_check DIR WHO: makes DIR and its lock file; one that this user cannot write is named,
# with whose it is and what to do, and WHO ("scripts/test") exits with 1.
build_dir_check() {
  local dir=$1 who=$2 file why at owner
  file=$dir/.qorin-build.lock
  # mkdir and the shell name the path first, then the cause; the cause alone is said.
  why=$( { mkdir -p -- "$dir" && : >>"$file"; } 2>&1 ) && return 0
  why=${why##*: }
  # What stands in the way: the lock file, or the nearest part of the path that is there.
  at=$file
  [[ -e "$at" && -w "$dir" ]] || at=$dir
  [[ "$at" == /* ]] || at=$PWD/$at
  while [[ ! -e "$at" && "$at" == */* ]]; do at=${at%/*}; done
  at=${at:-/}
  owner=$(stat -c %U -- "$at" 2>/dev/null || echo "another user")
  if [[ "$owner" == "$(id -un)" ]]; then
    echo "$who: cannot write the build directory $dir: ${why:-not writable} ($at is not writable). Make it writable, or build in a directory of your own: QORIN_BUILD_DIR=DIR $who" >&2
  else
    echo "$who: cannot write the build directory $dir: ${why:-not writable} ($at is $owner's). Run it as $owner, or build in a directory of your own: QORIN_BUILD_DIR=DIR $who" >&2
  fi
  exit 1
}

# build_lock DIR WHO: takes the lock on DIR for WHO ("scripts/run"), saying for whom it waits.
build_lock() {
  local dir=$1 who=$2 file holder said="" rc
  file=$dir/.qorin-build.lock
  build_dir_check "$dir" "$who"
  exec {build_lock_fd}>>"$file"
  if ! flock -n "$build_lock_fd"; then
    # The holder writes its pid just after taking the lock: an empty file is read again.
    while :; do
      holder=$(cat -- "$file" 2>/dev/null || true)
      if [[ -n "$holder" && "$holder" != "$said" ]]; then
        echo "$who: waiting for the build of pid ${holder%% *} (${holder#* }) in $dir"
        said=$holder
      fi
      rc=0
      flock -w 1 "$build_lock_fd" || rc=$?
      (( rc != 0 )) || break
      (( rc == 1 )) || { echo "$who: cannot lock $file (flock status $rc)" >&2; exit 1; }
    done
  fi
  printf '%s %s\n' "$$" "$who" > "$file"
}

# build_unlock: gives the lock up, before tests or the system run.
build_unlock() {
  exec {build_lock_fd}>&-
}
