#!/usr/bin/env bash
# Installs what the build needs, builds the library and runs the example host
# program on the bundled network.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
export CMAKE_BUILD_PARALLEL_LEVEL=$(nproc)
cmake --preset release >/dev/null
cmake --build --preset release --target prune_example >/dev/null
build/release/examples/prune_example
