#!/usr/bin/env bash
# Installs what the tests need, then builds and runs the whole test suite:
# the release build, then the address and undefined-behaviour sanitizer build,
# then a one-minute differential fuzzing run of the pruning paths.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
jobs=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs CTEST_PARALLEL_LEVEL=$jobs
cmake --workflow --preset release
cmake --workflow --preset dev
# Differential fuzzing of the pruning paths against the straightforward form,
# bounded in time; the corpus is kept in the build tree between runs.
cmake --preset fuzz
cmake --build --preset fuzz
mkdir -p build/fuzz/corpus
# The fuzzer's own report (its statistics and dictionary) goes to a log; on a
# difference its last lines are shown.
log=build/fuzz/fuzz.log
if ! build/fuzz/tests/fuzz/velk_prune_fuzzer -max_total_time=60 -artifact_prefix=build/fuzz/ \
  build/fuzz/corpus >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "test.sh: FAILED: the fuzzer found a difference between pruning paths (input in" \
    "build/fuzz/, log in $log)" >&2
  exit 1
fi
runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -n 1)
tests() { grep -c '^Test Passed' "$1"; }
echo "test.sh: passed: release suite ($(tests build/release/Testing/Temporary/LastTest.log) tests)," \
  "dev suite with address and undefined-behaviour sanitizers" \
  "($(tests build/dev/Testing/Temporary/LastTest.log) tests), 60 s of differential fuzzing" \
  "(${runs:-?} inputs, no difference)"
