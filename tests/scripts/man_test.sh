#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every man/NAME.6.in as the build configures it: the project's version on its .TH line, clean
# for mandoc -Tlint and for man -l (plain and gzipped), with the sections a reader looks for.
#   man_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build_dir=$2
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

version=$(sed -n 's/^project(xpursuit VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
[ -n "$version" ] || fail "man: no project(VERSION) in CMakeLists.txt"

pages=("$source_dir"/man/*.6.in)
[ -f "${pages[0]}" ] || fail "man: no man/*.6.in"
for source in "${pages[@]}"; do
  name=$(basename "$source" .6.in)
  page=$build_dir/man/$name.6
  [ -f "$page" ] || fail "man: $name: the build made no $page"
  [ -f "$page.gz" ] || fail "man: $name: the build made no $page.gz"
  zcmp -s "$page.gz" "$page" || fail "man: $name: $page.gz is not the page"

  grep -q '@[A-Za-z_]*@' "$page" && fail "man: $name: unconfigured: $(grep '@[A-Za-z_]*@' "$page")"
  th=$(grep '^\.TH ' "$page")
  grep -Eq "^\.TH [A-Z0-9-]+ 6 [0-9]{4}-[0-9]{2}-[0-9]{2} \"[^\"]* ${version//./\\.}\"" <<<"$th" ||
    fail "man: $name: .TH line '$th' does not name section 6, a date and version $version"

  lint=$(mandoc -Tlint "$page" 2>&1) || fail "man: $name: mandoc -Tlint: $lint"
  [ -z "$lint" ] || fail "man: $name: mandoc -Tlint: $lint"
  for form in "$page" "$page.gz"; do
    warnings=$(MANWIDTH=80 man --warnings -l "$form" 2>&1 >/dev/null) ||
      fail "man: $name: man -l $form failed: $warnings"
    [ -z "$warnings" ] || fail "man: $name: man -l $form warns: $warnings"
  done

  text=$(groff -man -Tutf8 -P-cbou "$page" 2>/dev/null)
  sections=(NAME SYNOPSIS DESCRIPTION 'SEE ALSO')
  if [ "$name" = xpursuit ]; then
    sections+=(OPTIONS SIGNALS 'EXIT STATUS' ENVIRONMENT 'BUILD-TIME SETTINGS' NOTES)
  fi
  for section in "${sections[@]}"; do
    grep -qx "$section" <<<"$text" || fail "man: $name: no section $section"
  done
  echo "man: $name.6 ($version) renders cleanly with every section"
done
