#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/preview on its own private Xvfb: an animated GIF of the moving scene, nothing left running.
#   preview_test.sh XPURSUIT_BINARY SOURCE_DIR WORK_DIR
set -euo pipefail
binary=$1 source_dir=$2 work=$3
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
rm -rf "$work"
mkdir -p "$work"
gif=$work/preview.gif

unset DISPLAY
start_in_session env XPURSUIT_BINARY="$binary" "$source_dir/scripts/preview" --seconds 1 \
  --size 320x240 --out "$gif"
wait_for_exit "$session_pid" 120 "preview"
[ "$exit_status" -eq 0 ] || fail "preview: exit status $exit_status"
expect_session_gone "$session_pid" "preview"

[ "$(identify -format '%m\n' "$gif" | head -n1)" = GIF ] || fail "preview: $gif is not a GIF"
frames=$(identify "$gif" | wc -l)
[ "$frames" -gt 1 ] || fail "preview: $frames frame(s), wants an animation"
[ "$(identify -format '%T\n' "$gif" | sort -u)" != 0 ] || fail "preview: frames have no delay"

# gifsicle stores only what changed: rebuild the whole frames before comparing them.
distinct=$(convert "$gif" -coalesce -format '%#\n' info: | sort -u | wc -l)
[ "$distinct" -gt $((frames / 2)) ] ||
  fail "preview: only $distinct different frames out of $frames: the scene does not move"

# The scene's colours over all frames: the grey root, black car bodies and outlines,
# white runaway and markings, red and blue roof lights, green helicopter and shirts.
colours=$(convert "$gif" -coalesce -append -format '%c' histogram:info:-)
for colour in '#404040' '#000000' '#FFFFFF' '#FF0000' '#0000FF' '#00FF00'; do
  grep -q "$colour" <<<"$colours" || fail "preview: colour $colour not in any frame"
done
echo "preview: $frames frames, $distinct different, scene colours present"
