#!/usr/bin/env bash
# The benchmarks build with the tests off (-DQORIN_BUILD_TESTS=OFF): the machine fixtures they share
# with the tests are a library of their own. One benchmark that uses them is configured and built so,
# in DIR-notests beside the build directory DIR, with DIR's settings: at the same depth, the
# compiler cache serves what DIR compiled.
# Usage: bench_without_tests_test.sh SOURCE_DIR BUILD_DIR [CMAKE_ARG ...]
set -uo pipefail
top=$1 build=$2
shift 2
dir=$build-notests
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top} CCACHE_NOHASHDIR=1
out=$(cmake -S "$top" -B "$dir" -G Ninja -DQORIN_BUILD_TESTS=OFF -DQORIN_BUILD_BENCHMARKS=ON "$@" 2>&1 &&
      cmake --build "$dir" -j 2 --target config_copies_bench 2>&1)
status=$?
if [[ $status -ne 0 || ! -x "$dir/bench/config/config_copies_bench" ]]; then
  echo "FAIL: config_copies_bench did not build with the tests off (status $status): $out"
  exit 1
fi
echo "all passed"
