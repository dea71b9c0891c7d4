#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The man page renders without a warning and holds the sections a reader looks for.
#   man_test.sh SOURCE_DIR
set -euo pipefail
page=$1/man/xpursuit.6
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

warnings=$(groff -man -ww -z "$page" 2>&1) || fail "man: groff failed: $warnings"
[ -z "$warnings" ] || fail "man: groff warns: $warnings"

text=$(groff -man -ww -Tutf8 -P-cbou "$page" 2>&1)
for section in NAME SYNOPSIS DESCRIPTION OPTIONS SIGNALS 'EXIT STATUS' ENVIRONMENT \
  'BUILD-TIME SETTINGS' NOTES; do
  grep -qx "$section" <<<"$text" || fail "man: no section $section"
done
echo "man: renders cleanly with every section"
