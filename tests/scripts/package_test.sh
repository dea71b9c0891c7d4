#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package as scripts/package builds it: lintian finds no error or warning, two
# builds of one commit in different directories are the same bytes, the package and a
# `cmake --install --strip` tree hold exactly the expected files, hardened and stripped, its
# desktop entry and metainfo validate, the packager is found as Debian's tools find it, and a
# home page is named only when one is given.
#   package_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1 work=$2
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
mkdir -p "$work"
rm -rf "$work/first" "$work/second" "$work/root" "$work/prefix" "$work/identity"

version=$(sed -n 's/^project(xpursuit VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
[ -n "$version" ] || fail "package: no project(VERSION) in CMakeLists.txt"

# CI has no packager of its own: the test signs as itself. The build directories are kept
# between runs, so a second run rebuilds little.
export DEBFULLNAME="xpursuit package test" DEBEMAIL="package-test@example.org"
unset SOURCE_DATE_EPOCH
build=$work/build-first
deb=$("$source_dir/scripts/package" --build-dir "$build" --out "$work/first" 2>"$work/package.log") ||
  fail "scripts/package: $(cat "$work/package.log")"
again=$("$source_dir/scripts/package" --build-dir "$work/build-second" --out "$work/second" \
  2>"$work/package-second.log") || fail "scripts/package, second build: $(cat "$work/package-second.log")"
if ! cmp -s "$deb" "$again"; then
  fail "package: two builds of one commit differ:
$(diff <(dpkg-deb -c "$deb"; dpkg-deb -I "$deb" md5sums) <(dpkg-deb -c "$again"; dpkg-deb -I "$again" md5sums))"
fi

# ---- lintian --------------------------------------------------------------------
status=0
lintian --fail-on error,warning --display-info --pedantic "$deb" >"$work/lintian.log" 2>&1 || status=$?
tags=$(grep -E '^[EWIPX]: ' "$work/lintian.log" || true)
[ "$status" -eq 0 ] || fail "lintian (status $status): $(cat "$work/lintian.log")"
echo "lintian: $(basename "$deb"): no errors or warnings; info and pedantic tags: ${tags:-none}"

# ---- control fields ---------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Version)" = "$version" ] || fail "package: Version '$(field Version)', wants $version"
[ "$(field Section)" = games ] || fail "package: Section '$(field Section)', wants games"
[ "$(field Maintainer)" = "$DEBFULLNAME <$DEBEMAIL>" ] || fail "package: Maintainer '$(field Maintainer)'"
[ "$(field Suggests)" = xserver-xephyr ] || fail "package: Suggests '$(field Suggests)'"
[ -z "$(field Homepage)" ] || fail "package: Homepage '$(field Homepage)' with none configured"
depends=$(field Depends)
for library in libc6 libx11-6; do
  grep -Eq "(^|, )$library( |,|$)" <<<"$depends" || fail "package: Depends '$depends' lacks $library"
done

# ---- the files, in the package and in an install tree ---------------------------
host=no
[ -x "$build/xpursuit-desktop" ] && host=yes
expected=(games/xpursuit share/doc/xpursuit/copyright share/doc/xpursuit/changelog.gz)
# Documents over 4 kB are gzipped, as Debian's policy asks.
for document in README.md CHANGELOG.md; do
  if [ "$(stat -c %s "$source_dir/$document")" -gt 4096 ]; then
    expected+=("share/doc/xpursuit/$document.gz")
  else
    expected+=("share/doc/xpursuit/$document")
  fi
done
for page in "$source_dir"/man/*.6.in; do
  expected+=("share/man/man6/$(basename "$page" .in).gz")
done
metainfo=$(cd "$build/packaging" && echo ./*.metainfo.xml)
if [ $host = yes ]; then
  expected+=(games/xpursuit-desktop share/applications/xpursuit.desktop
    "share/metainfo/${metainfo#./}" share/icons/hicolor/scalable/apps/xpursuit.svg)
  for size in 32 64 128; do
    expected+=("share/icons/hicolor/${size}x$size/apps/xpursuit.png")
  done
fi
want=$(printf '%s\n' "${expected[@]}" | sort)

dpkg -x "$deb" "$work/root"
has=$(cd "$work/root/usr" && find . ! -type d | sed 's|^\./||' | sort)
[ "$has" = "$want" ] || fail "package: files differ from the expected (< expected, > in the package):
$(diff <(echo "$want") <(echo "$has"))"
stray=$(cd "$work/root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$stray" ] || fail "package: files outside /usr: $stray"

cmake --install "$build" --prefix "$work/prefix" --strip >"$work/install.log" 2>&1 ||
  fail "cmake --install --strip: $(cat "$work/install.log")"
has=$(cd "$work/prefix" && find . ! -type d | sed 's|^\./||' | sort)
[ "$has" = "$want" ] || fail "cmake --install: files differ from the package's:
$(diff <(echo "$want") <(echo "$has"))"

for program in "$work"/root/usr/games/* "$work"/prefix/games/*; do
  sections=$(readelf -SW "$program" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\).*/\1/p')
  for section in .comment .note .symtab .debug_info; do
    grep -qx -- "$section" <<<"$sections" && fail "package: $program keeps its $section section"
  done
  dynamic=$(readelf -dW "$program")
  grep -q 'BIND_NOW' <<<"$dynamic" && grep -q 'PIE' <<<"$dynamic" ||
    fail "package: $program is not a PIE bound at load: $dynamic"
  readelf -lW "$program" | grep -q GNU_RELRO || fail "package: $program has no RELRO segment"
done
zcat "$work/root/usr/share/doc/xpursuit/changelog.gz" | head -1 | grep -qx "xpursuit ($version) unstable; urgency=medium" ||
  fail "package: changelog.gz does not open with version $version"

# ---- the unpacked programs run --------------------------------------------------
program=$work/root/usr/games/xpursuit
status=0
env -u DISPLAY "$program" >"$work/stdout" 2>"$work/stderr" </dev/null || status=$?
[ "$status" -eq 1 ] || fail "unpacked xpursuit: exit status $status, wants 1"
[ "$(cat "$work/stderr")" = "$program: cannot connect to X server (default)" ] ||
  fail "unpacked xpursuit: stderr '$(cat "$work/stderr")'"
[ ! -s "$work/stdout" ] || fail "unpacked xpursuit: wrote to stdout"
if [ $host = yes ]; then
  said=$(env -u DISPLAY "$work/root/usr/games/xpursuit-desktop" --version </dev/null 2>&1) ||
    fail "xpursuit-desktop --version: $said"
  grep -qF "$version" <<<"$said" || fail "xpursuit-desktop --version says '$said', not $version"
fi

# ---- desktop entry and metainfo -------------------------------------------------
said=$(desktop-file-validate "$source_dir/packaging/xpursuit.desktop" 2>&1) ||
  fail "desktop-file-validate: $said"
[ -z "$said" ] || fail "desktop-file-validate: $said"
said=$(appstreamcli validate --no-net "$build/packaging/$metainfo" 2>&1) || fail "appstreamcli validate: $said"
if [ $host = yes ]; then
  said=$(appstreamcli validate-tree --no-net "$work/root" 2>&1) || fail "appstreamcli validate-tree: $said"
fi

# ---- the packager, as Debian's tools find it, and the home page ------------------
# configure_with NAME [VAR=VALUE...] [-- CMAKE_ARGS...]: configures a scratch build with only
# the given identity (git's own settings hidden) and sets contact to the Maintainer that cpack
# would write.
configure_with() {
  local dir=$work/identity/$1 environment=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    environment+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  env -u DEBFULLNAME -u DEBEMAIL GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null \
    GIT_CONFIG_COUNT=2 GIT_CONFIG_KEY_0=user.name GIT_CONFIG_VALUE_0= \
    GIT_CONFIG_KEY_1=user.email GIT_CONFIG_VALUE_1= "${environment[@]}" \
    cmake -S "$source_dir" -B "$dir" -DXPURSUIT_TESTS=OFF "$@" >"$dir.log" 2>&1 ||
    fail "identity $(basename "$dir"): configure: $(cat "$dir.log")"
  contact=$(sed -n 's/^set(CPACK_PACKAGE_CONTACT "\(.*\)")$/\1/p' "$dir/CPackConfig.cmake")
}
mkdir -p "$work/identity"
homepage=https://example.org/xpursuit
configure_with debemail DEBEMAIL="Pat Packager <pat@example.org>" -- -DXPURSUIT_HOMEPAGE=$homepage
[ "$contact" = "Pat Packager <pat@example.org>" ] || fail "identity from DEBEMAIL alone: '$contact'"
dir=$work/identity/debemail
grep -qx "set(CPACK_DEBIAN_PACKAGE_HOMEPAGE \"$homepage\")" "$dir/CPackConfig.cmake" ||
  fail "homepage: no Homepage field in $dir/CPackConfig.cmake"
grep -qx "Source: $homepage" "$dir/packaging/copyright" || fail "homepage: not the copyright file's Source"
grep -qF "<url type=\"homepage\">$homepage</url>" "$dir/packaging/$metainfo" ||
  fail "homepage: not in the metainfo"
said=$(appstreamcli validate --no-net "$dir/packaging/$metainfo" 2>&1) ||
  fail "appstreamcli validate, with a home page: $said"
configure_with git GIT_CONFIG_VALUE_0="Git User" GIT_CONFIG_VALUE_1=git-user@example.org
[ "$contact" = "Git User <git-user@example.org>" ] || fail "identity from git: '$contact'"
configure_with none
[ -z "$contact" ] || fail "no identity: Maintainer '$contact' made up"
tr -s ' \n' '  ' <"$work/identity/none.log" | grep -q 'Set DEBFULLNAME and DEBEMAIL' ||
  fail "no identity: configure does not say how to set one: $(cat "$work/identity/none.log")"
[ ! -e "$work/identity/none/packaging/changelog" ] || fail "no identity: a changelog was signed"
status=0
(cd "$work/identity/none" && cpack -G DEB -B "$work/identity/none-packages") >"$work/identity/cpack.log" 2>&1 ||
  status=$?
[ "$status" -ne 0 ] && tr -s ' \n' '  ' <"$work/identity/cpack.log" | grep -q 'Set DEBFULLNAME and DEBEMAIL' ||
  fail "no identity: cpack (status $status) does not stop with the way to set one: $(cat "$work/identity/cpack.log")"

echo "package: $(basename "$deb"), $(wc -l <<<"$want") files, host: $host, Depends: $depends"
