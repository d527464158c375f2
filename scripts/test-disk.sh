# Sourced by scripts/test: how much disk the tests use at once. Each test's simulated machine
# reserves its drives' whole size when it starts, so the tests hold ctest's "disk" resource (in
# MiB, as each test declares it: tests/support/test_disk.h) and wait for each other within a budget
# of the free space of /tmp, where their machines are made: TEST_DISK_GIB at most (QORIN_TEST_DISK
# sets another), less when less is free. Of the budget, REMOVING_GIB may be drives of ended tests
# still being freed (their machines are removed after them, off their clock) and OTHER_GIB what the
# tests write besides drives; the rest is ctest's. The largest machine takes LARGEST_GIB.

TEST_DISK_GIB=20
REMOVING_GIB=3
OTHER_GIB=1
LARGEST_GIB=10
# What every test needs: the largest machine beside the rest of the budget.
TEST_DISK_LEAST_GIB=$((LARGEST_GIB + REMOVING_GIB + OTHER_GIB))

# test_disk_check WHO: refuses a QORIN_TEST_DISK that is no number of GiB (status 2).
test_disk_check() {
  local who=$1
  if [[ -n "${QORIN_TEST_DISK:-}" && ! "$QORIN_TEST_DISK" =~ ^[1-9][0-9]{0,4}$ ]]; then
    echo "$who: QORIN_TEST_DISK takes a number of GiB from 1 to 99999, not: $QORIN_TEST_DISK" >&2
    exit 2
  fi
}

# test_disk_budget WHO: sets test_disk_gib, the GiB the tests may use at once, and says so before
# the tests start when that is less than they need or more than /tmp has free.
test_disk_budget() {
  local who=$1 free
  # GiB free for this user; one of them stays free for everything else.
  free=$(df -Pk /tmp | awk 'NR == 2 { print int($4 / 1048576) }')
  if [[ -n "${QORIN_TEST_DISK:-}" ]]; then
    test_disk_gib=$QORIN_TEST_DISK
    ((test_disk_gib < free)) ||
      echo "$who: QORIN_TEST_DISK=$test_disk_gib GiB is more than the $free GiB free in /tmp: the tests may fill it" >&2
  else
    test_disk_gib=$((free - 1 < TEST_DISK_GIB ? free - 1 : TEST_DISK_GIB))
    ((test_disk_gib > 0)) || test_disk_gib=1
    ((test_disk_gib >= TEST_DISK_GIB)) ||
      echo "$who: /tmp has $free GiB free; the tests, which use up to $TEST_DISK_GIB GiB at once, run fewer machines at once, within $test_disk_gib GiB" >&2
  fi
  ((test_disk_gib >= TEST_DISK_LEAST_GIB)) ||
    echo "$who: the tests need $TEST_DISK_LEAST_GIB GiB of /tmp (the largest machine's $LARGEST_GIB GiB and room beside it); within $test_disk_gib GiB those that need more than $(test_disk_slots_gib) GiB do not run" >&2
  return 0
}

# The GiB of the budget that ctest hands out (one at the least).
test_disk_slots_gib() {
  local gib=$((test_disk_gib - REMOVING_GIB - OTHER_GIB))
  echo $((gib > 1 ? gib : 1))
}

# test_disk_prepare DIR: writes DIR/resources.json, the file of the resources ctest hands out, and
# sets test_disk_ctest_args, the ctest arguments that name it, and what the tests read: the folder
# their machines are made and removed in (DIR) and the bytes of removed machines that may still be
# being freed when one starts.
test_disk_prepare() {
  local dir=$1
  # Other users reach into the machines, as in /tmp: some tests run a stand-in as nobody.
  chmod 755 "$dir"
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"disk": [{"id": "tmp", "slots": %d}]}]}\n' \
    $(($(test_disk_slots_gib) * 1024)) >"$dir/resources.json"
  # ctest's own option, spelt in two parts.
  test_disk_ctest_args=("--resource-sp""ec-file" "$dir/resources.json")
  export QORIN_TEST_DIR=$dir
  export QORIN_TEST_REMOVING_BYTES=$((REMOVING_GIB << 30))
}

# test_disk_clean DIR: waits for the removal of the machines that DIR/removing still holds, clears
# what killed tests left mounted in DIR and removes it: nothing of the run stays behind.
test_disk_clean() {
  local dir=$1 m
  if [[ -d "$dir/removing" ]]; then
    [[ -z "$(ls -A "$dir/removing")" ]] || echo "test: waiting for the machines of ended tests to be removed"
    # A removal is seconds to minutes of the file system's work; one that never ends is not waited for.
    flock -x -w 1800 "$dir/removing" true ||
      echo "test: the machines of ended tests were still being removed after 30 minutes; removing what is left"
  fi
  # /proc/self/mountinfo writes a blank in a path as \040; the deepest mounts go first.
  awk -v d="$dir/" 'index($5, d) == 1 { print $5 }' /proc/self/mountinfo | sort -r |
    while read -r m; do
      umount -l -- "$m" 2>/dev/null || fusermount3 -uz -- "$m" 2>/dev/null || true
    done
  rm -rf -- "$dir"
}
