#!/usr/bin/env bash
# scripts/setup.sh against stand-ins for dpkg-query, apt-get, id and sudo:
# `build` installs only the lines not tagged `test`, the default installs
# every line, apt waits for the package lock, and nothing runs when every
# package is installed already.
#   setup_test.sh <source dir> <scratch dir>
set -euo pipefail
source_dir=$1
work=$2
rm -rf "$work"
mkdir -p "$work/bin"
fail() { echo "FAIL: $*" >&2; exit 1; }

cat > "$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
# Every package in $INSTALLED is installed; no other.
for last; do :; done
case " $INSTALLED " in *" $last "*) printf 'install ok installed' ;; *) exit 1 ;; esac
STUB
cat > "$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "$*" >> "$APT_LOG"
STUB
printf '#!/bin/sh\necho 1000\n' > "$work/bin/id"
printf '#!/bin/sh\necho sudo >> "$APT_LOG"\nexec "$@"\n' > "$work/bin/sudo"
chmod +x "$work/bin/"*
export PATH="$work/bin:$PATH" APT_LOG="$work/apt.log"

list=$source_dir/scripts/debian-packages.txt
all=$(grep -vE '^\s*(#|$)' "$list" | awk '{print $1}' | tr '\n' ' ')
build=$(grep -vE '^\s*(#|$)' "$list" | awk '$2 != "test" {print $1}' | tr '\n' ' ')
[ -n "$build" ] && [ "$build" != "$all" ] || fail "the package list has no build-only and test-only lines"

for scope in build all; do
  rm -f "$APT_LOG"
  INSTALLED="" "$source_dir/scripts/setup.sh" $([ $scope = build ] && echo build) 2> "$work/err"
  grep -q "waiting for it" "$work/err" || fail "$scope: no word about waiting for the lock"
  install_line=$(grep ' install ' "$APT_LOG") || fail "$scope: apt-get install was not run"
  [ "$(head -1 "$APT_LOG")" = sudo ] || fail "$scope: not run through sudo"
  for call in "$(grep ' update' "$APT_LOG")" "$install_line"; do
    [[ $call == "-o DPkg::Lock::Timeout=600 "* ]] || fail "$scope: apt-get without the lock timeout: $call"
  done
  expected=$([ $scope = build ] && echo "$build" || echo "$all")
  asked=$(echo "$install_line" | sed 's/.*--no-install-recommends //')
  [ "$asked " = "$expected" ] || fail "$scope: asked for '$asked', expected '$expected'"
done

rm -f "$APT_LOG"
INSTALLED="$all" "$source_dir/scripts/setup.sh"
[ ! -e "$APT_LOG" ] || fail "apt-get ran although every package was installed"
INSTALLED="$build" "$source_dir/scripts/setup.sh" build
[ ! -e "$APT_LOG" ] || fail "apt-get ran for build although every build package was installed"
echo "setup.sh: build and all select their packages; apt waits for the lock"
