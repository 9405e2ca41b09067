#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/debian-packages.txt that are
# not installed yet. Needs root (or sudo) only when something is missing.
#   scripts/setup.sh        every package (the build and the tests)
#   scripts/setup.sh build  only what building the library and the tools needs
#                           (the lines not tagged `test`)
# When another apt or dpkg process holds the package lock, apt waits up to ten
# minutes for it instead of failing at once.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scope=${1:-all}
case $scope in
  all | build) ;;
  *) echo "usage: scripts/setup.sh [all|build]" >&2; exit 2 ;;
esac

wanted=()
while read -r pkg tags; do
  case $pkg in '' | '#'*) continue ;; esac
  tags=${tags%%#*}
  if [ "$scope" = build ] && [[ " $tags " == *" test "* ]]; then continue; fi
  wanted+=("$pkg")
done < "$here/debian-packages.txt"
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null; then
  sudo=(sudo)
else
  echo "setup: these Debian packages are missing and there is no root access: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
lock=(-o DPkg::Lock::Timeout=600)
echo "setup: if another apt or dpkg process holds the lock, waiting for it (up to 10 minutes)" >&2
"${sudo[@]}" apt-get "${lock[@]}" update -qq
"${sudo[@]}" apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
