#!/usr/bin/env bash
# The benchmarks build with the tests off (-DQORIN_BUILD_TESTS=OFF): the machine fixtures they share
# with the tests are a library of their own. One benchmark that uses them is configured so, in
# DIR-notests beside the build directory DIR, with DIR's settings, and its build is planned but not
# run (ninja -n): every file it needs has a rule, and its link takes the same libraries as in DIR
# (where DIR builds it), none of the project's by a bare name: a target that exists only with the
# tests would be taken for a system library and fail only at the link. Nothing is compiled, so the
# test costs a configure whatever made DIR.
# Usage: bench_without_tests_test.sh SOURCE_DIR BUILD_DIR [CMAKE_ARG ...]
set -uo pipefail
top=$1 build=$2
shift 2
dir=$build-notests
target=bench/config/config_copies_bench
fail() {
  echo "FAIL: $*"
  exit 1
}
out=$(cmake -S "$top" -B "$dir" -G Ninja -DQORIN_BUILD_TESTS=OFF -DQORIN_BUILD_BENCHMARKS=ON "$@" 2>&1) ||
  fail "configuring with the tests off: $out"
out=$(ninja -C "$dir" -n "$target" 2>&1) || fail "$target cannot be built with the tests off: $out"
# The libraries of the target's link, one a line: the project's by their path in the build
# directory, the others by their path or name.
libraries() { ninja -C "$1" -t commands "$target" | tail -n 1 | tr ' ' '\n' | grep -E '\.(a|so[.0-9]*)$|^-l' | sort -u; }
without=$(libraries "$dir")
bare=$(grep -E '^-lqorin' <<<"$without")
[[ -z "$bare" ]] || fail "$target links targets that do not exist with the tests off: $bare"
if [[ -f "$build/build.ninja" ]] && ninja -C "$build" -t query "$target" >/dev/null 2>&1; then
  with=$(libraries "$build")
  [[ "$without" == "$with" ]] ||
    fail "$target links otherwise with the tests off: $(diff <(echo "$with") <(echo "$without"))"
fi
echo "all passed"
