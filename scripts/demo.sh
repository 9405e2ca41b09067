#!/usr/bin/env bash
# Installs what the build needs, builds the library and the velk tool (and
# velk-mpi when MPI is installed), installs them so that `velk` runs by name,
# and runs `velk demo`: a generated example network pruned under each rule.
#
# The prefix is /usr/local when run as root, else ~/.local; VELK_PREFIX
# chooses another. The build tree is build/demo.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh build
if [ -n "${VELK_PREFIX:-}" ]; then
  prefix=$VELK_PREFIX
elif [ "$(id -u)" -eq 0 ]; then
  prefix=/usr/local
else
  prefix=$HOME/.local
fi
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_TESTS=OFF \
  -DVELK_BUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build build/demo >/dev/null
cmake --install build/demo >/dev/null
# A new library in /usr/local/lib: let the loader's cache know.
if [ "$(id -u)" -eq 0 ] && [ "$prefix" = /usr/local ] && command -v ldconfig >/dev/null; then
  ldconfig
fi
tools=velk
[ -x "$prefix/bin/velk-mpi" ] && tools="velk and velk-mpi"
echo "demo: installed $tools into $prefix/bin (library in $prefix/lib)" >&2
"$prefix/bin/velk" demo
case ":$PATH:" in
  *":$prefix/bin:"*) ;;
  *) echo "demo: $prefix/bin is not on PATH; to run velk by name: export PATH=\"$prefix/bin:\$PATH\"" >&2 ;;
esac
