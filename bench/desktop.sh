#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# bench/desktop.sh: what the desktop host costs, and what a frame costs the whole desktop.
#
#   bench/desktop.sh [--bin DIR] [--seconds N] [--runs N] [--quick]
#
# Five desktops, each on a fresh private Xvfb 1024x768x24 (-displayfd, -nolisten tcp; stopped
# by pid) with an hsetroot wallpaper, no window manager, run one after the other:
#   bare root      xpursuit alone on the root (the baseline: what the scene costs anyway)
#   host           xpursuit-desktop (and the xpursuit it runs), no compositor
#   host + picom   the same under picom --backend xrender
#   host + xcompmgr  the same under xcompmgr
#   host + pcmanfm   the same over pcmanfm --desktop with four icons, idle: the host keeps
#                  a copy of its window, and an idle desktop should cost it nothing
# They run in turn, --runs times (default 1), and each figure is the median over the runs.
# After 2 s of warm-up, the CPU time of every process of the desktop (xpursuit, the host, the
# compositor or icon desktop, the X server) is read from /proc/PID/schedstat (nanoseconds on
# a CPU) at the start and the end of N seconds (default 20; --quick: 5), and xpursuit's frames from its
# voluntary context switches (it sleeps once a frame and blocks nowhere else). Prints one
# Markdown table: CPU in % of one core per process (the host's in µs over the run), the
# host's CPU against xpursuit's (target: under 1 %), and the desktop's CPU (all four
# processes) per frame in microseconds.
#
# --bin DIR takes xpursuit and xpursuit-desktop from DIR (bench/run passes its build);
# otherwise the main project is built, Release, into build/bench-desktop.
set -euo pipefail
SECONDS=0
note() { echo "bench/desktop.sh [${SECONDS}s]: $*" >&2; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=../scripts/lib.sh
source "$root/scripts/lib.sh"

bin='' seconds=20 runs=1
while [ $# -gt 0 ]; do
  case $1 in
    --bin) bin=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --runs) runs=$2; shift ;;
    --quick) seconds=5 runs=1 ;;
    -h|--help) sed -n '3,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) note "unknown option $1"; exit 2 ;;
  esac
  shift
done

ensure_packages xvfb picom xcompmgr hsetroot pcmanfm dbus-x11

if [ -z "$bin" ]; then
  bin=$root/build/bench-desktop
  note "building into $bin"
  mkdir -p "$bin"
  { cmake -S "$root" -B "$bin" -DCMAKE_BUILD_TYPE=Release -DXPURSUIT_TESTS=OFF &&
    cmake --build "$bin" -j "$(nproc 2>/dev/null || echo 2)" --target xpursuit xpursuit_desktop
  } >"$bin/bench-desktop.log" 2>&1 || { tail -40 "$bin/bench-desktop.log" >&2; exit 1; }
fi
program=$bin/xpursuit
host=$bin/xpursuit-desktop
[ -x "$program" ] && [ -x "$host" ] || { note "no xpursuit and xpursuit-desktop in $bin"; exit 1; }

work=$(mktemp -d /tmp/xpursuit-bench-desktop.XXXXXX)
pids=()
cleanup() {
  stop_pid "${pids[@]}"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME/Desktop" "$XDG_RUNTIME_DIR"
touch "$HOME/Desktop/"{notes.txt,todo.txt,report.txt,list.txt}
chmod 700 "$XDG_RUNTIME_DIR"
unset XSCREENSAVER_WINDOW WAYLAND_DISPLAY XDG_SESSION_TYPE

# start_xvfb: a private 1024x768x24 server; sets DISPLAY and XVFB_PID.
start_xvfb() {
  start_server --log "$work/xvfb.log" Xvfb -screen 0 1024x768x24 ||
    { cat "$work/xvfb.log" >&2; note "Xvfb gave no display"; exit 1; }
  XVFB_PID=$server_pid
  pids+=("$XVFB_PID")
  export DISPLAY=$server_display
}

cpu_ns() { awk '{ print $1 }' "/proc/$1/schedstat" 2>/dev/null || echo 0; }
switches() { awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

# The child xpursuit of a host, once it runs.
child_of() {
  local child=''
  for _ in $(seq 100); do
    child=$(ps -o pid= --ppid "$1" | tr -d ' ' | head -n1)
    [ -n "$child" ] && break
    sleep 0.05
  done
  echo "$child"
}

# measure INDEX LABEL COMPOSITOR(none|picom|xcompmgr|pcmanfm) HOSTED(0|1): one run; appends
# "frames xpursuit host compositor server" (nanoseconds) to raw-INDEX.
measure() {
  local index=$1 label=$2 compositor=$3 hosted=$4 compositor_pid='' host_pid='' program_pid
  note "$label: $seconds s"
  start_xvfb
  hsetroot -solid '#2060a0' >/dev/null 2>&1 || true
  case $compositor in
    picom) picom --backend xrender --config /dev/null >"$work/picom.log" 2>&1 & compositor_pid=$! ;;
    xcompmgr) xcompmgr >"$work/xcompmgr.log" 2>&1 & compositor_pid=$! ;;
    pcmanfm)
      # Its own session bus, ended with the server (--exit-with-x11).
      eval "$(dbus-launch --sh-syntax --exit-with-x11)"
      pids+=("$DBUS_SESSION_BUS_PID")
      pcmanfm --desktop >"$work/pcmanfm.log" 2>&1 &
      compositor_pid=$!
      ;;
  esac
  [ -n "$compositor_pid" ] && pids+=("$compositor_pid") && sleep 2
  if [ "$hosted" = 1 ]; then
    "$host" >/dev/null 2>"$work/host.err" &
    host_pid=$!
    pids+=("$host_pid")
    program_pid=$(child_of "$host_pid")
  else
    "$program" >/dev/null 2>&1 &
    program_pid=$!
    pids+=("$program_pid")
  fi
  [ -n "$program_pid" ] || { note "$label: xpursuit did not start"; cat "$work/host.err" >&2; exit 1; }
  sleep 2
  local list=("$program_pid" "${host_pid:-0}" "${compositor_pid:-0}" "$XVFB_PID") before=() after=()
  local frames0 frames1 pid
  frames0=$(switches "$program_pid")
  for pid in "${list[@]}"; do before+=("$( [ "$pid" = 0 ] && echo 0 || cpu_ns "$pid")"); done
  sleep "$seconds"
  frames1=$(switches "$program_pid")
  for pid in "${list[@]}"; do after+=("$( [ "$pid" = 0 ] && echo 0 || cpu_ns "$pid")"); done
  echo "$((frames1 - frames0)) $((after[0] - before[0])) $((after[1] - before[1]))" \
    "$((after[2] - before[2])) $((after[3] - before[3]))" >>"$work/raw-$index"
  [ -n "$host_pid" ] && stop_pid "$host_pid"
  [ "$hosted" = 0 ] && stop_pid "$program_pid"
  [ -n "$compositor_pid" ] && stop_pid "$compositor_pid"
  [ "$compositor" = pcmanfm ] && stop_pid "$DBUS_SESSION_BUS_PID"
  stop_pid "$XVFB_PID"
}

labels=("xpursuit alone, bare root" "host, no compositor" "host + picom (xrender)" "host + xcompmgr"
  "host over pcmanfm --desktop")
compositors=(none none picom xcompmgr pcmanfm)
hosted=(0 1 1 1 1)
for run in $(seq "$runs"); do
  note "run $run of $runs"
  for index in "${!labels[@]}"; do
    measure "$index" "${labels[$index]}" "${compositors[$index]}" "${hosted[$index]}"
  done
done

# row INDEX: the table row of the median of each column over the runs.
row() {
  awk -v label="${labels[$1]}" -v s="$seconds" -v hosted="${hosted[$1]}" \
    -v comp="${compositors[$1]}" '
    { for (i = 1; i <= 5; i++) v[i, NR] = $i }
    function median(col,   n, i, j, t, a) {
      for (i = 1; i <= NR; i++) a[i] = v[col, i]
      for (i = 2; i <= NR; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
    }
    END {
      f = median(1); p = median(2); h = median(3); c = median(4); x = median(5)
      pct = 1e7 * s # nanoseconds in one percent of a core over a run
      hr = hosted ? sprintf("%.0f", h / 1000) : "-"
      cr = comp != "none" ? sprintf("%.3f", c / pct) : "-"
      ratio = hosted && p > 0 ? sprintf("%.3f %%", 100 * h / p) : "-"
      per_frame = f > 0 ? (p + h + c + x) / f / 1000 : 0
      printf "| %s | %.1f | %.3f | %s | %s | %.3f | %s | %.1f |\n", label, f / s, p / pct, hr, cr,
        x / pct, ratio, per_frame
    }' "$work/raw-$1"
}

cpu_model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)

cat <<EOF

Desktop host benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores, $cpu_model; $(uname -r)
Xvfb 1024x768x24, hsetroot wallpaper, no window manager; $seconds s per desktop after 2 s of
warm-up, the five desktops in turn, $runs time(s): medians. CPU from /proc/PID/schedstat,
frames from xpursuit's voluntary context switches.
picom $(dpkg-query -W -f='${Version}' picom 2>/dev/null), xcompmgr $(dpkg-query -W -f='${Version}' xcompmgr 2>/dev/null), pcmanfm $(dpkg-query -W -f='${Version}' pcmanfm 2>/dev/null).

| desktop | frames/s | xpursuit CPU % | host CPU, µs in $seconds s | compositor or icon desktop CPU % | X server CPU % | host / xpursuit | desktop CPU per frame, µs |
| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |
EOF
for index in "${!labels[@]}"; do
  row "$index"
done
