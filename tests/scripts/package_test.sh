#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# cpack -G DEB on a scratch build: the package holds the binary and the man page, depends
# on libx11, and its binary, unpacked with dpkg -x, runs and reports a missing display.
#   package_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1 work=$2
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
build=$work/build
mkdir -p "$work"
rm -rf "$work/packages" "$work/root"

# Kept between runs: a second run only checks that the build is up to date.
cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DXPURSUIT_TESTS=OFF \
  -DXPURSUIT_SANITIZE=OFF >"$work/configure.log" 2>&1 || fail "configure: $(cat "$work/configure.log")"
cmake --build "$build" -j 2 >"$work/build.log" 2>&1 || fail "build: $(cat "$work/build.log")"
(cd "$build" && cpack -G DEB -B "$work/packages") >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"
packages=("$work"/packages/*.deb)
if [ ${#packages[@]} -ne 1 ] || [ ! -f "${packages[0]}" ]; then
  fail "cpack made no single .deb"
fi
deb=${packages[0]}

contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/xpursuit ./usr/share/man/man6/xpursuit.6; do
  grep -q " $path\$" <<<"$contents" || fail "package: $path not in $(basename "$deb")"
done
depends=$(dpkg-deb -f "$deb" Depends)
grep -Eq '(^|, )libx11-6( |,|$)' <<<"$depends" || fail "package: Depends '$depends' lacks libx11-6"

dpkg -x "$deb" "$work/root"
program=$work/root/usr/bin/xpursuit
status=0
env -u DISPLAY "$program" >"$work/stdout" 2>"$work/stderr" </dev/null || status=$?
[ "$status" -eq 1 ] || fail "unpacked binary: exit status $status, wants 1"
[ "$(cat "$work/stderr")" = "$program: cannot connect to X server (default)" ] ||
  fail "unpacked binary: stderr '$(cat "$work/stderr")'"
[ ! -s "$work/stdout" ] || fail "unpacked binary: wrote to stdout"
echo "package: $(basename "$deb"), Depends: $depends"
