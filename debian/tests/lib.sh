# SPDX-License-Identifier: MIT
# Shared by the autopkgtests: servers found by -displayfd, waits, stopping by pid and the
# processes of a session (the source tree's scripts/lib.sh), a scratch folder, clean-up at
# exit, the colours of a screen.
# shellcheck shell=bash disable=SC2034 # the variables set here are read by the tests

# shellcheck source=../../scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

scratch=$(mktemp -d "${AUTOPKGTEST_TMP:-${TMPDIR:-/tmp}}/xpursuit.XXXXXX")

# Commands run at exit, in order; the tests add to it.
cleanup=()
run_cleanup() {
  local command
  for command in "${cleanup[@]}"; do
    eval "$command" || true
  done
  rm -rf "$scratch"
}
trap run_cleanup EXIT

# colours IMAGE: the distinct colours of IMAGE ("-" for standard input), one #RRGGBB a line.
colours() {
  convert "$1" -depth 8 -format %c histogram:info:- | grep -o '#[0-9A-F]\{6\}' | sort -u
}

# shows_chase COLOURS: the white runaway, black cars and a red or blue roof light are there.
shows_chase() {
  grep -qx '#FFFFFF' <<<"$1" && grep -qx '#000000' <<<"$1" && grep -Eqx '#(FF0000|0000FF)' <<<"$1"
}

# shows_no_chase COLOURS: none of the scene's own colours but black is left.
shows_no_chase() {
  ! grep -Eqx '#(FF0000|FFFFFF|00FF00|0000FF|FFFF00)' <<<"$1"
}

# x_screen DISPLAY: the colours on the X screen DISPLAY.
x_screen() {
  xwd -root -silent -display "$1" | colours xwd:-
}

session_gone() { [ -z "$(session_members "$1")" ]; }

# exited PID: PID is no longer running (a zombie counts as gone).
exited() {
  local state
  state=$(awk '{ sub(/.*\) /, ""); print $1 }' "/proc/$1/stat" 2>/dev/null) || return 0
  [ "$state" = Z ]
}
