#!/usr/bin/env bash
# Installs what the tests need, then builds and runs the whole test suite:
# the release build, then the address and undefined-behaviour sanitizer build.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
jobs=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs CTEST_PARALLEL_LEVEL=$jobs
cmake --workflow --preset release
cmake --workflow --preset dev
