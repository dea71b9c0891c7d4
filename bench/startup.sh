#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# bench/startup.sh: what xpursuit's start-up costs from exec to the first frame with many
# root children, locally and over a slow link, against the old one-read-per-child walk.
#
#   bench/startup.sh [--runs N] [--keep]
#
# Builds xpursuit (Release, no tests) into build/bench-startup and the tools under
# bench/tools/ beside it. For 0, 100, 1000 and 10000 root children (held by
# bench-root-children on a private Xvfb 1024x768x24, started with -displayfd and stopped by
# pid) it runs, through bench-link-proxy:
#
# - round trips from exec to the first ClearArea (-count: the proxy hands the server's bytes
#   over only when the program waits for them, so the count is exact whatever the load);
# - time from exec to the first ClearArea on the plain local link and through the proxy
#   holding every chunk 10 ms each way (20 ms round trips, like ssh -X to a nearby host):
#   medians of --runs runs (default 3) [min-max].
#
# "xpursuit" is the whole program as built: its first ClearArea is the first frame's first
# erase, after the connection, the lookup, the sprites and the palette. "old walk" is
# bench-old-vroot-walk, the lookup as xpursuit 1.0.0 made it (XInternAtom, XQueryTree, one
# XGetWindowProperty per child) followed at once by one ClearArea: the old program's start-up
# cost at least that much. Through the slow link it runs once at 1000 children (about half a
# minute) and not at all at 10000, where the figure is its local time plus its counted round
# trips x 20 ms, marked as an estimate.
set -euo pipefail
SECONDS=0
note() { echo "bench/startup.sh [${SECONDS}s]: $*" >&2; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=../scripts/lib.sh
source "$root/scripts/lib.sh"
build=$root/build/bench-startup
delay_ms=10

runs=3 keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '3,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) note "unknown option $1"; exit 2 ;;
  esac
  shift
done

ensure_packages g++ cmake make libx11-dev libx11-xcb-dev xvfb

note "building into $build"
mkdir -p "$build/tools"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DXPURSUIT_TESTS=OFF \
  >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target xpursuit \
  >"$build/build.log" 2>&1 || { tail -40 "$build/build.log" >&2; exit 1; }
for tool in link_proxy old_vroot_walk root_children; do
  cc -std=c99 -O2 -Wall -Wextra -o "$build/tools/$tool" "$here/tools/$tool.c" -lX11 ||
    { note "cannot build $tool"; exit 1; }
done
program=$build/xpursuit
proxy=$build/tools/link_proxy
old_walk=$build/tools/old_vroot_walk

work=$(mktemp -d /tmp/xpursuit-startup.XXXXXX)
pids=()
cleanup() {
  stop_pid "${pids[@]}"
  if [ $keep -eq 1 ]; then
    note "logs kept in $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start_xvfb: a private 1024x768x24 server; sets REPLY to its display number, XVFB_PID.
start_xvfb() {
  start_server --log "$work/xvfb.log" Xvfb -screen 0 1024x768x24 ||
    { cat "$work/xvfb.log" >&2; note "Xvfb gave no display"; exit 1; }
  XVFB_PID=$server_pid
  pids+=("$XVFB_PID")
  REPLY=${server_display#:}
}

# stats: numbers on stdin -> "median min max"
stats() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) { print "nan nan nan"; exit }
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR] }'
}
# spread "median min max" -> "M [min-max]" in whole milliseconds
spread() {
  local m lo hi
  read -r m lo hi <<<"$1"
  printf '%.0f [%.0f-%.0f]' "$m" "$lo" "$hi"
}
# field NAME < proxy output -> its value
field() { awk -v n="$1" '{ for (i = 1; i < NF; ++i) if ($i == n) print $(i + 1) }'; }

# measure DISPLAY MODE... -- PROGRAM: one proxied run; prints the proxy's line.
measure() {
  local display=$1
  shift
  "$proxy" -server "$display" "$@" 2>>"$work/proxy.log"
}

rows=()
for children in 0 100 1000 10000; do
  note "$children root children"
  start_xvfb
  display=$REPLY server=$XVFB_PID
  DISPLAY=:$display "$build/tools/root_children" "$children" >"$work/children.out" &
  holder=$!
  pids+=("$holder")
  for _ in $(seq 600); do
    grep -q ready "$work/children.out" && break
    sleep 0.05
  done
  grep -q ready "$work/children.out" || { note "the children never came"; exit 1; }

  new_trips=$(measure "$display" -count -- "$program" | field round_trips)
  old_trips=$(measure "$display" -count -- "$old_walk" | field round_trips)
  : >"$work/new-local" ; : >"$work/old-local" ; : >"$work/new-slow" ; : >"$work/old-slow"
  for _ in $(seq "$runs"); do
    measure "$display" -- "$program" | field first_clear_ms >>"$work/new-local"
    measure "$display" -- "$old_walk" | field first_clear_ms >>"$work/old-local"
    measure "$display" -delay "$delay_ms" -- "$program" | field first_clear_ms >>"$work/new-slow"
  done
  old_slow_runs=$runs
  [ "$children" -ge 1000 ] && old_slow_runs=1
  [ "$children" -ge 10000 ] && old_slow_runs=0
  for _ in $(seq "$old_slow_runs"); do
    measure "$display" -delay "$delay_ms" -- "$old_walk" | field first_clear_ms >>"$work/old-slow"
  done
  new_local=$(stats <"$work/new-local") old_local=$(stats <"$work/old-local")
  new_slow=$(stats <"$work/new-slow")
  if [ "$old_slow_runs" -eq 0 ]; then
    read -r old_median _ <<<"$old_local"
    old_slow_text="$(awk -v l="$old_median" -v t="$old_trips" -v d="$delay_ms" \
      'BEGIN { printf "%.0f", l + t * 2 * d }') (estimate)"
  elif [ "$old_slow_runs" -eq 1 ]; then
    old_slow_text="$(awk '{ printf "%.0f", $1 }' "$work/old-slow") (1 run)"
  else
    old_slow_text=$(spread "$(stats <"$work/old-slow")")
  fi
  rows+=("| $children | $new_trips | $(spread "$new_local") | $(spread "$new_slow") | $old_trips | $(spread "$old_local") | $old_slow_text |")
  stop_pid "$holder"
  stop_pid "$server"
done

cpu_model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
cat <<EOF

xpursuit start-up benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores, $cpu_model;
$(uname -r); load average $(cut -d' ' -f1-3 /proc/loadavg). Exec to the first ClearArea;
times in ms, medians of $runs runs [min-max]; slow link: ${delay_ms} ms each way.

| root children | xpursuit: round trips | xpursuit: local | xpursuit: slow link | old walk: round trips | old walk: local | old walk: slow link |
| ---: | ---: | ---: | ---: | ---: | ---: | ---: |
EOF
printf '%s\n' "${rows[@]}"
note "done"
