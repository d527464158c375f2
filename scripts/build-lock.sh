# Sourced by scripts/run and scripts/test: one command at a time configures and builds a build
# directory (and its -make and -cuda companions), since ninja does not lock its tree and two builds
# in one break it. The lock is flock(1)'s on a file in the directory, held through a descriptor of
# the shell: it goes with the process on every exit path, and the pid a dead holder left in the file
# holds nothing. The build's own processes inherit the descriptor, so a build still running after
# its command was killed keeps the next one out until it ends.

# build_lock DIR WHO: takes the lock on DIR for WHO ("scripts/run"), saying for whom it waits.
build_lock() {
  local dir=$1 who=$2 file holder said="" rc
  file=$dir/.qorin-build.lock
  mkdir -p -- "$dir"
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
