#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages as scripts/package builds them through dpkg-buildpackage: lintian finds
# no error or warning in the .dsc, the .changes and the three .debs; the source package comes out
# the same bytes twice and builds on its own, unpacked elsewhere, into the same .debs; each
# binary package holds exactly its files, hardened and stripped, with its dependencies; the
# packager is found as Debian's tools find it and never made up; and the autopkgtest passes on
# the built packages, installed on this machine (and removed again when they were not there).
#
#   package_test.sh SOURCE_DIR WORK_DIR [SANITIZED]
#
# The packages are Release builds of their own whatever the build around the test, so a
# sanitized build (SANITIZED ON) skips the test: the plain pass runs it. The packages are built
# with DEB_BUILD_OPTIONS=nocheck: the suite around this test runs the tests themselves.
set -euo pipefail
source_dir=$1 work=$2 sanitized=${3:-OFF}
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
if [ "$sanitized" = ON ]; then
  echo "package: skipped in a sanitized build; the plain build runs it"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"

version=$(sed -n 's/^project(xpursuit VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
[ -n "$version" ] || fail "package: no project(VERSION) in CMakeLists.txt"
debian_version=$version-1

# CI has no packager of its own: the test signs as itself.
export DEBFULLNAME="xpursuit package test" DEBEMAIL="package-test@example.org"
export DEB_BUILD_OPTIONS=nocheck
unset SOURCE_DATE_EPOCH

# ---- one build by scripts/package, one of its source package unpacked elsewhere ---------
"$source_dir/scripts/package" --build-dir "$work/first" >"$work/first.list" 2>"$work/first.log" ||
  fail "scripts/package: $(cat "$work/first.log")"
dsc=$work/first/xpursuit_$debian_version.dsc
changes=$work/first/xpursuit_${debian_version}_$(dpkg-architecture -qDEB_HOST_ARCH).changes
program_deb=$(grep -x ".*/xpursuit_${debian_version}_[a-z0-9]*\.deb" "$work/first.list") ||
  fail "scripts/package printed no xpursuit .deb: $(cat "$work/first.list")"
host_deb=$(grep -x ".*/xpursuit-desktop_${debian_version}_[a-z0-9]*\.deb" "$work/first.list") ||
  fail "scripts/package printed no xpursuit-desktop .deb: $(cat "$work/first.list")"
plasma_deb=$(grep -x ".*/xpursuit-plasma_${debian_version}_[a-z0-9]*\.deb" "$work/first.list") ||
  fail "scripts/package printed no xpursuit-plasma .deb: $(cat "$work/first.list")"
for file in "$dsc" "$changes"; do
  grep -qxF "$file" "$work/first.list" || fail "scripts/package did not print $file: $(cat "$work/first.list")"
done

"$source_dir/scripts/package" --build-dir "$work/second" --source-only >"$work/second.list" \
  2>"$work/second.log" || fail "scripts/package --source-only: $(cat "$work/second.log")"
for part in "xpursuit_$debian_version.dsc" "xpursuit_$version.orig.tar.xz" "xpursuit_$debian_version.debian.tar.xz"; do
  cmp -s "$work/first/$part" "$work/second/$part" || fail "package: two source packages of one commit differ in $part"
done
# The source package alone, as Debian builds it.
mkdir "$work/second/unpacked"
(cd "$work/second/unpacked" && dpkg-source -x "../xpursuit_$debian_version.dsc" "xpursuit-$version") \
  >"$work/unpack.log" 2>&1 || fail "dpkg-source -x: $(cat "$work/unpack.log")"
(cd "$work/second/unpacked/xpursuit-$version" && dpkg-buildpackage -us -uc -b "-J$(nproc)") \
  >"$work/second-build.log" 2>&1 || fail "dpkg-buildpackage on the unpacked source: $(tail -n 40 "$work/second-build.log")"
for deb in "$work"/first/*.deb; do
  again=$work/second/unpacked/$(basename "$deb")
  [ -f "$again" ] || fail "package: the build of the unpacked source made no $(basename "$deb")"
  cmp -s "$deb" "$again" || fail "package: two builds of one commit differ in $(basename "$deb"):
$(diff <(dpkg-deb -c "$deb"; dpkg-deb -I "$deb" md5sums) <(dpkg-deb -c "$again"; dpkg-deb -I "$again" md5sums))"
done
echo "package: two builds, in two directories, one from the source package alone: the same bytes"

# ---- lintian --------------------------------------------------------------------
status=0
lintian --fail-on error,warning --display-info --pedantic "$dsc" "$changes" "$program_deb" "$host_deb" "$plasma_deb" \
  >"$work/lintian.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "lintian (status $status): $(cat "$work/lintian.log")"
tags=$(grep -E '^[EWIPX]: ' "$work/lintian.log" || true)
echo "lintian: .dsc, .changes and the three .debs: no errors or warnings; info and pedantic tags: ${tags:-none}"

# ---- the source package's fields -------------------------------------------------
source_field() { sed -n "s/^$1: //p" "$dsc"; }
[ "$(source_field Version)" = "$debian_version" ] || fail "source: Version '$(source_field Version)'"
[ "$(source_field Format)" = "3.0 (quilt)" ] || fail "source: Format '$(source_field Format)'"
[ "$(source_field Maintainer)" = "$DEBFULLNAME <$DEBEMAIL>" ] || fail "source: Maintainer '$(source_field Maintainer)'"
build_depends=$(source_field Build-Depends)
for need in 'debhelper-compat (= 13)' cmake libx11-dev libx11-xcb-dev libxext-dev libxrandr-dev \
  libxcomposite-dev libxdamage-dev libxfixes-dev libxres-dev libwayland-dev wayland-protocols \
  libgdk-pixbuf-2.0-dev libpng-dev zlib1g-dev libxau-dev 'libgtest-dev <!nocheck>' 'xvfb <!nocheck>' \
  qtdeclarative5-dev extra-cmake-modules; do
  grep -Fq "$need" <<<"$build_depends" || fail "source: Build-Depends '$build_depends' lacks $need"
done
stage=$work/first/xpursuit-$version
grep -qx 'Rules-Requires-Root: no' "$stage/debian/control" || fail "source: Rules-Requires-Root is not no"
grep -qx 'export DEB_BUILD_MAINT_OPTIONS = hardening=+all' "$stage/debian/rules" || fail "debian/rules: no hardening=+all"
[ -z "$(source_field Homepage)" ] || fail "source: Homepage '$(source_field Homepage)' with none given"

# ---- each binary package: fields and files ---------------------------------------
# depends_of DEB: its Depends, one package name a line.
depends_of() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u; }
# files_of DEB: the files and links it installs, without the leading ./ .
files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort; }

for deb in "$program_deb" "$host_deb" "$plasma_deb"; do
  for field in Version:"$debian_version" Section:games Priority:optional \
    Maintainer:"$DEBFULLNAME <$DEBEMAIL>"; do
    [ "$(dpkg-deb -f "$deb" "${field%%:*}")" = "${field#*:}" ] ||
      fail "$(basename "$deb"): ${field%%:*} '$(dpkg-deb -f "$deb" "${field%%:*}")', wants '${field#*:}'"
  done
done

# xpursuit: libX11 (libX11-xcb and libxcb with it) and the C and C++ runtime, nothing else.
depends=$(depends_of "$program_deb")
unexpected=$(grep -Evx 'libc6|libgcc-s1|libstdc\+\+6|libx11-6|libx11-xcb1|libxcb1' <<<"$depends" || true)
[ -z "$unexpected" ] || fail "xpursuit: depends on $(tr '\n' ' ' <<<"$unexpected")"
grep -qx libx11-6 <<<"$depends" || fail "xpursuit: Depends lacks libx11-6: $depends"
# xpursuit-desktop: this very xpursuit, Xvfb for its Wayland back end, no window manager or
# compositor.
host_depends=$(dpkg-deb -f "$host_deb" Depends)
grep -Eq "(^|, )xpursuit \(= $debian_version\)(,|$)" <<<"$host_depends" ||
  fail "xpursuit-desktop: Depends '$host_depends' lacks xpursuit (= $debian_version)"
host_names=$(depends_of "$host_deb")
for need in xvfb libx11-6; do
  grep -qx "$need" <<<"$host_names" || fail "xpursuit-desktop: Depends '$host_depends' lacks $need"
done
for unwanted in picom xcompmgr sway openbox fvwm i3-wm xfwm4 ctwm weston; do
  grep -qx "$unwanted" <<<"$host_names" && fail "xpursuit-desktop depends on $unwanted"
done
for field in Recommends Pre-Depends; do
  [ -z "$(dpkg-deb -f "$host_deb" "$field")" ] || fail "xpursuit-desktop: $field '$(dpkg-deb -f "$host_deb" "$field")'"
done
# Qt comes with the Plasma plugin alone.
grep -q '^libqt' <<<"$host_names" && fail "xpursuit-desktop depends on Qt: $host_depends"
# xpursuit-plasma: this very xpursuit, Xvfb for its scenes, Qt 5 Quick; no compositor.
plasma_depends=$(dpkg-deb -f "$plasma_deb" Depends)
grep -Eq "(^|, )xpursuit \(= $debian_version\)(,|$)" <<<"$plasma_depends" ||
  fail "xpursuit-plasma: Depends '$plasma_depends' lacks xpursuit (= $debian_version)"
plasma_names=$(depends_of "$plasma_deb")
for need in xvfb libqt5quick5 libx11-6; do
  grep -qx "$need" <<<"$plasma_names" || fail "xpursuit-plasma: Depends '$plasma_depends' lacks $need"
done
for unwanted in kwin-wayland plasma-workspace sway; do
  grep -qx "$unwanted" <<<"$plasma_names" && fail "xpursuit-plasma depends on $unwanted"
done

# Documents over 4 kB are gzipped (dh_compress), changelogs always.
document() { if [ "$(stat -c %s "$source_dir/$1")" -gt 4096 ]; then echo "$2.gz"; else echo "$2"; fi; }
want=$(printf '%s\n' usr/games/xpursuit usr/share/man/man6/xpursuit.6.gz \
  usr/share/doc/xpursuit/copyright usr/share/doc/xpursuit/changelog.Debian.gz \
  usr/share/doc/xpursuit/changelog.gz "$(document README.md usr/share/doc/xpursuit/README.md)" | sort)
has=$(files_of "$program_deb")
[ "$has" = "$want" ] || fail "xpursuit: files differ from the expected (< expected, > in the package):
$(diff <(echo "$want") <(echo "$has"))"
# The host's metainfo, beside the Plasma plugin's.
metainfo=''
for file in "$stage/obj-"*/packaging/*.metainfo.xml; do
  [ "${file##*/}" = x11.xpursuit.wallpaper.metainfo.xml ] || metainfo=./${file##*/}
done
want=$(printf '%s\n' usr/games/xpursuit-desktop usr/share/man/man6/xpursuit-desktop.6.gz \
  usr/share/doc/xpursuit-desktop/copyright usr/share/doc/xpursuit-desktop/changelog.Debian.gz \
  usr/share/doc/xpursuit-desktop/changelog.gz usr/share/applications/xpursuit.desktop \
  "usr/share/metainfo/${metainfo#./}" usr/share/icons/hicolor/scalable/apps/xpursuit.svg \
  usr/share/icons/hicolor/{32x32,64x64,128x128}/apps/xpursuit.png | sort)
has=$(files_of "$host_deb")
[ "$has" = "$want" ] || fail "xpursuit-desktop: files differ from the expected (< expected, > in the package):
$(diff <(echo "$want") <(echo "$has"))"
qml=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/qt5/qml/x11/xpursuit
wallpaper=usr/share/plasma/wallpapers/x11.xpursuit.wallpaper
want=$(printf '%s\n' "$qml/qmldir" "$qml/libxpursuitplugin.so" "$wallpaper/metadata.json" \
  "$wallpaper/contents/config/main.xml" "$wallpaper/contents/ui/main.qml" \
  "$wallpaper/contents/ui/config.qml" usr/share/metainfo/x11.xpursuit.wallpaper.metainfo.xml \
  usr/share/doc/xpursuit-plasma/copyright usr/share/doc/xpursuit-plasma/changelog.Debian.gz \
  usr/share/doc/xpursuit-plasma/changelog.gz | sort)
has=$(files_of "$plasma_deb")
[ "$has" = "$want" ] || fail "xpursuit-plasma: files differ from the expected (< expected, > in the package):
$(diff <(echo "$want") <(echo "$has"))"

root=$work/root
dpkg -x "$program_deb" "$root"
dpkg -x "$host_deb" "$root"
dpkg -x "$plasma_deb" "$root"
for program in "$root"/usr/games/*; do
  sections=$(readelf -SW "$program" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\).*/\1/p')
  for section in .comment .note .symtab .debug_info; do
    grep -qx -- "$section" <<<"$sections" && fail "package: $program keeps its $section section"
  done
  dynamic=$(readelf -dW "$program")
  if ! grep -q 'BIND_NOW' <<<"$dynamic" || ! grep -q 'PIE' <<<"$dynamic"; then
    fail "package: $program is not a PIE bound at load: $dynamic"
  fi
  # Read whole before grep: with pipefail, grep -q leaving early would fail the pipe.
  segments=$(readelf -lW "$program")
  grep -q GNU_RELRO <<<"$segments" || fail "package: $program has no RELRO segment"
  symbols=$(readelf -sW --dyn-syms "$program")
  grep -q '__[a-z]*_chk@' <<<"$symbols" || fail "package: $program calls no fortified function"
done
# The module: a shared object, hardened and stripped as the programs are, that Qt can load.
module=$root/$qml/libxpursuitplugin.so
sections=$(readelf -SW "$module" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\).*/\1/p')
for section in .comment .symtab .debug_info; do
  grep -qx -- "$section" <<<"$sections" && fail "package: the Plasma module keeps its $section section"
done
dynamic=$(readelf -dW "$module")
grep -q 'BIND_NOW' <<<"$dynamic" || fail "package: the Plasma module is not bound at load: $dynamic"
grep -q 'qt_plugin_instance' <<<"$(readelf -sW --dyn-syms "$module")" ||
  fail "package: the Plasma module is no Qt plugin"
for doc in xpursuit xpursuit-desktop xpursuit-plasma; do
  first=$(zcat "$root/usr/share/doc/$doc/changelog.Debian.gz")
  [ "${first%%$'\n'*}" = "xpursuit ($debian_version) unstable; urgency=medium" ] ||
    fail "$doc: changelog.Debian.gz does not open with version $debian_version"
  zcmp -s "$root/usr/share/doc/$doc/changelog.gz" "$source_dir/CHANGELOG.md" ||
    fail "$doc: changelog.gz is not CHANGELOG.md"
done
said=$(desktop-file-validate "$root/usr/share/applications/xpursuit.desktop" 2>&1) || fail "desktop-file-validate: $said"
[ -z "$said" ] || fail "desktop-file-validate: $said"
said=$(appstreamcli validate-tree --no-net "$root" 2>&1) || fail "appstreamcli validate-tree: $said"
echo "package: the three packages hold their files, hardened and stripped; xpursuit depends on $(tr '\n' ' ' <<<"$depends")"

# ---- the packager, as Debian's tools find it, and the home page ------------------
# source_with NAME [VAR=VALUE...] [-- OPTIONS...]: the source package alone, with only the
# given identity (git's own settings hidden); sets status and maintainer (its Maintainer).
source_with() {
  local dir=$work/identity/$1 environment=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    environment+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  status=0
  env -u DEBFULLNAME -u DEBEMAIL GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null \
    GIT_CONFIG_COUNT=2 GIT_CONFIG_KEY_0=user.name GIT_CONFIG_VALUE_0= \
    GIT_CONFIG_KEY_1=user.email GIT_CONFIG_VALUE_1= "${environment[@]}" \
    "$source_dir/scripts/package" --build-dir "$dir" --source-only "$@" >"$dir.out" 2>"$dir.log" || status=$?
  maintainer=$(sed -n 's/^Maintainer: //p' "$dir/xpursuit_$debian_version.dsc" 2>/dev/null || true)
}
mkdir -p "$work/identity"
homepage=https://example.org/xpursuit
source_with debemail DEBEMAIL="Pat Packager <pat@example.org>" -- --homepage "$homepage"
[ "$status" -eq 0 ] || fail "identity from DEBEMAIL alone: $(cat "$work/identity/debemail.log")"
[ "$maintainer" = "Pat Packager <pat@example.org>" ] || fail "identity from DEBEMAIL alone: '$maintainer'"
grep -qx "Homepage: $homepage" "$work/identity/debemail/xpursuit_$debian_version.dsc" ||
  fail "--homepage: no Homepage field in the .dsc"
grep -q "^ -- Pat Packager <pat@example.org>  " "$work/identity/debemail/xpursuit-$version/debian/changelog" ||
  fail "identity from DEBEMAIL alone: debian/changelog is signed otherwise"
source_with git GIT_CONFIG_VALUE_0="Git User" GIT_CONFIG_VALUE_1=git-user@example.org
[ "$maintainer" = "Git User <git-user@example.org>" ] || fail "identity from git: '$maintainer' ($(cat "$work/identity/git.log"))"
source_with none
[ "$status" -ne 0 ] || fail "no identity: scripts/package went on"
if [ -n "$maintainer" ] || [ -e "$work/identity/none/xpursuit-$version/debian/changelog" ]; then
  fail "no identity: a package was signed '$maintainer'"
fi
tr -s ' \n' '  ' <"$work/identity/none.log" | grep -q 'Set DEBFULLNAME and DEBEMAIL' ||
  fail "no identity: scripts/package does not say how to set one: $(cat "$work/identity/none.log")"
echo "package: the packager from DEBFULLNAME and DEBEMAIL, DEBEMAIL alone or git, none made up"

# ---- autopkgtest, on this machine ---------------------------------------------------
[ "$(id -u)" -eq 0 ] || fail "autopkgtest: installing the packages here needs root"
command -v autopkgtest >/dev/null || fail "autopkgtest is missing (apt-get install autopkgtest)"
installed_before=()
for package in xpursuit xpursuit-desktop xpursuit-plasma; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' &&
    installed_before+=("$package")
done
if [ ${#installed_before[@]} -eq 0 ]; then
  cleanup+=("dpkg --purge xpursuit-plasma xpursuit-desktop xpursuit >'$work/purge.log' 2>&1")
fi
status=0
autopkgtest --output-dir "$work/autopkgtest" "$program_deb" "$host_deb" "$plasma_deb" "$dsc" -- null \
  >"$work/autopkgtest.log" 2>&1 || status=$?
summary=$(sed -n '/^[a-z0-9-]* *\(PASS\|FAIL\|SKIP\|flaky\)/p' "$work/autopkgtest/summary" 2>/dev/null || true)
for test in root-window desktop-picom desktop-sway plasma-module; do
  grep -Eq "^$test +PASS" <<<"$summary" || {
    echo "autopkgtest $test: $(grep -E "^$test " <<<"$summary" || echo 'did not run')" >&2
    failed=yes
  }
done
if [ "${failed:-no}" = yes ]; then
  fail "autopkgtest (status $status): $summary
$(grep -h '^FAIL' "$work/autopkgtest/"*-stderr 2>/dev/null || tail -n 30 "$work/autopkgtest.log")"
fi
echo "autopkgtest: $(tr '\n' ';' <<<"$summary")"
