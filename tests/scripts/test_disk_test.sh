#!/usr/bin/env bash
# The test run schedules each test by the disk its program declares: ctest, reading the built
# end-to-end tests, gives every one its share of the "disk" resource, a parameterized one by the
# name its value shows too; scripts/test refuses a budget that is no number of GiB and says, before
# it builds, when the budget is less than the tests need.
# Usage: test_disk_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
top=$1 build=$2
tmp=$(mktemp -d /tmp/qorin-test-disk-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# ctest keeps its records below the folder it runs in: the listing's copy here, not the build tree.
mkdir -p "$tmp/e2e"
cp "$build/tests/e2e/CTestTestfile.cmake" "$tmp/e2e/"
# slots REGEX: the "disk" slots ctest gives the one end-to-end test whose name REGEX matches.
slots() { (cd "$tmp/e2e" && ctest --show-only=json-v1 -R "$1") | awk '/"slots"/ { print $3 }'; }
rows=(
  # What the journal cases' machines take: five drives of 2 GiB.
  "JournalFailureE2E.*/DaemonKilled50ms 10240"
  # A case named by its parameter, whose ctest name shows the value after it.
  "FailoverE2E.*/Raid6TwoMembers 4096"
  # Only the RAID 5 cases of this suite keep a journal on 1-GiB drives.
  "FailedLastCopyE2E.*/raid5_good 5120"
  "FailedLastCopyE2E.*/raid1_good 1280"
  # A test that declares nothing takes what a few small drives do.
  "QorinServerProgram.AnOrdinaryUserIsRefused 512"
)
for row in "${rows[@]}"; do
  read -r regex want <<<"$row"
  got=$(slots "$regex")
  [[ "$got" == "$want" ]] || fail "$regex holds '${got//$'\n'/ }' disk slots, not $want"
done

# scripts/test, with everything that would install or build refused, stops after what it said.
mkdir -p "$tmp/bin"
for tool in cmake ctest ninja apt-get dpkg-query sudo; do
  printf '#!/bin/sh\nexit 1\n' >"$tmp/bin/$tool"
  chmod +x "$tmp/bin/$tool"
done
run_test() { PATH="$tmp/bin:$PATH" QORIN_BUILD_DIR="$tmp/build" timeout -k 5 20 "$top/scripts/test" 2>&1; }
out=$(QORIN_TEST_DISK=lots run_test)
[[ $? -eq 2 && "$out" == *"QORIN_TEST_DISK takes a number of GiB from 1 to 99999, not: lots"* ]] ||
  fail "a budget that is no number was not refused: $out"
out=$(QORIN_TEST_DISK=8 run_test)
[[ "$out" == *"scripts/test: the tests need 14 GiB of /tmp (the largest machine's 10 GiB and room beside it); within 8 GiB those that need more than 4 GiB do not run"* ]] ||
  fail "a budget below what the tests need was not named: $out"

exit $((failures > 0))
