#!/usr/bin/env bash
# Checks that every tracked C and C++ file is formatted as .clang-format says
# (clang-format 14); prints the offending lines and fails otherwise.
# `clang-format -i FILE` formats a file in place.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
git ls-files -z -- '*.c' '*.h' '*.cc' '*.cpp' '*.hpp' |
  xargs -0 --no-run-if-empty clang-format --dry-run -Werror
