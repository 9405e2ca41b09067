#!/usr/bin/env bash
# Installs what the build needs, builds the library and the velk tool, and runs
# `velk demo`: a generated example network pruned under each rule.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
export CMAKE_BUILD_PARALLEL_LEVEL=$(nproc)
cmake --preset release >/dev/null
cmake --build --preset release --target velk >/dev/null
build/release/tools/velk/velk demo
