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
build/fuzz/tests/fuzz/velk_prune_fuzzer -max_total_time=60 -artifact_prefix=build/fuzz/ \
  build/fuzz/corpus
