#!/usr/bin/env bash
# Sets the project's version: VERSION (read by CMake, hence the library's
# soname, the CMake package, velk.pc and `velk --version`), the Python
# package's __version__ (read by pyproject.toml) and the R package's
# DESCRIPTION. The test velk_versions_agree checks that they agree.
#   scripts/set-version.sh 1.2.3
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
version=${1:?usage: scripts/set-version.sh MAJOR.MINOR.PATCH}
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "not a version: $version" >&2; exit 2; }
echo "$version" > VERSION
sed -i "s/^__version__ = \".*\"$/__version__ = \"$version\"/" bindings/python/velk/__init__.py
sed -i "s/^Version: .*/Version: $version/" bindings/r/DESCRIPTION
echo "version $version"
