#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/run --window inside a private Xvfb: the scene shows in the nested server's window,
# and ending it (a stop signal to the script, or the window closed) leaves nothing running.
#   run_window_test.sh XPURSUIT_BINARY SOURCE_DIR WORK_DIR interrupt|close
set -euo pipefail
binary=$1 source_dir=$2 work=$3 ending=$4
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
rm -rf "$work"
mkdir -p "$work"
log=$work/run.log

start_xvfb 640x480
start_in_session env DISPLAY="$xvfb_display" XPURSUIT_BINARY="$binary" \
  "$source_dir/scripts/run" --window 320x240 >"$log" 2>&1 </dev/null

# The nested server's window on the outer screen, found by its title.
window=''
nested_window_shown() {
  window=$(xwininfo -display "$xvfb_display" -root -children 2>/dev/null |
    awk '/"xpursuit \(320x240\)"/ { print $1; exit }')
  [ -n "$window" ]
}
wait_until 30 nested_window_shown ||
  fail "$ending: no Xephyr window on $xvfb_display; log: $(cat "$log")"

# The scene as the outer server shows it: the nested root's grey, black car bodies, white
# runaway and markings, red and blue roof lights. Xephyr copies its screen into the window
# as it changes, so look a few times.
wanted=('#404040' '#000000' '#FFFFFF' '#FF0000' '#0000FF')
missing=("${wanted[@]}")
scene_shown() {
  local colours colour
  colours=$(xwd -display "$xvfb_display" -id "$window" -silent 2>/dev/null |
    convert xwd:- -format '%c' histogram:info:- 2>/dev/null) || colours=''
  missing=()
  for colour in "${wanted[@]}"; do
    grep -q "$colour" <<<"$colours" || missing+=("$colour")
  done
  [ ${#missing[@]} -eq 0 ]
}
wait_until 30 scene_shown || fail "$ending: colours ${missing[*]} not in the nested window"

members=$(session_members "$session_pid" | wc -l)
[ "$members" -ge 3 ] || fail "$ending: wants script, Xephyr and xpursuit running, found $members"

case "$ending" in
  interrupt) # as Ctrl-C or a kill of the script; xpursuit stops first and says so
    kill -TERM "$session_pid"
    wait_for_exit "$session_pid" 30 "$ending"
    [ "$exit_status" -eq 143 ] || fail "$ending: script exit status $exit_status, wants 143"
    grep -q '^Caught Signal \[15\]$' "$log" || fail "$ending: xpursuit was not stopped by SIGTERM"
    ;;
  close) # what a window manager does to a window without WM_DELETE_WINDOW
    xkill -display "$xvfb_display" -id "$window" >/dev/null
    wait_for_exit "$session_pid" 30 "$ending"
    [ "$exit_status" -eq 0 ] ||
      fail "$ending: script exit status $exit_status, wants 0; log: $(cat "$log")"
    ;;
  *) fail "unknown ending '$ending'" ;;
esac
expect_session_gone "$session_pid" "$ending"
echo "$ending: scene shown in the nested window, everything ended"
