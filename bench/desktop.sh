#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# bench/desktop.sh: what the desktop host costs, and what a frame costs the whole desktop.
#
#   bench/desktop.sh [--bin DIR] [--seconds N] [--runs N] [--quick] [--wayland]
#
# Nine desktops, the X ones each on a fresh private Xvfb 1024x768x24 (-displayfd, -nolisten tcp; stopped
# by pid) with an hsetroot wallpaper, no window manager, run one after the other:
#   bare root      xpursuit alone on the root (the baseline: what the scene costs anyway)
#   host           xpursuit-desktop (and the xpursuit it runs), no compositor
#   host + picom   the same under picom --backend xrender
#   host + xcompmgr  the same under xcompmgr
#   host + pcmanfm   the same over pcmanfm --desktop with four icons on a plain grey
#                  wallpaper picture, idle: the host keeps
#                  a copy of its window and the icon layer above the scene, and an idle
#                  desktop should cost it nothing
#   host + pcmanfm, no layer  the same with the published wallpaper taken away (xprop
#                  -remove) once the host runs: its icon layer stays empty, as for a desktop
#                  whose icons can't be told from its wallpaper; against the row above, what
#                  the layer costs the desktop per frame (target: within noise)
#   host on sway   the Wayland back end: sway 1.7 headless (pixman) with one 1024x768
#                  output, the host showing its private Xvfb (its X server here) as the
#                  wallpaper; run as the user nobody when the bench runs as root
#   sway, fullscreen  the same under a fullscreen foot window: xpursuit is stopped, and the
#                  whole stack should be idle
#   sway, two outputs  sway with a second 1024x768 output right of the first at scale 2
#                  (512x384 logical): one scene over both, the second output's part copied
#                  into a buffer at its resolution each frame; against "host on sway", what
#                  a second, HiDPI output costs the whole stack per frame
# They run in turn, --runs times (default 1), and each figure is the median over the runs.
# After 2 s of warm-up, the CPU time of every process of the desktop (xpursuit, the host, the
# compositor or icon desktop, the X server) is read from /proc/PID/schedstat (nanoseconds on
# a CPU) at the start and the end of N seconds (default 20; --quick: 5), and xpursuit's frames from its
# voluntary context switches (it sleeps once a frame and blocks nowhere else). Prints one
# Markdown table: CPU in % of one core per process (the host's in µs over the run), the
# host's CPU against xpursuit's (target: under 1 %; 5 % on Wayland), the desktop's CPU (all
# four processes) per frame in microseconds (target on sway: under 2.5 times the bare root's),
# and in % of one core, and the four processes' resident memory at the end.
#
# The host's wake-ups per frame are its voluntary context switches over xpursuit's frames
# (target on sway: at most 1.1). --wayland runs the bare root and the three sway desktops
# only.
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
# shellcheck source=lib.sh
source "$here/lib.sh"

bin='' seconds=20 runs=1 only_wayland=0
while [ $# -gt 0 ]; do
  case $1 in
    --bin) bin=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --runs) runs=$2; shift ;;
    --quick) seconds=5 runs=1 ;;
    --wayland) only_wayland=1 ;;
    -h|--help) sed -n '3,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) note "unknown option $1"; exit 2 ;;
  esac
  shift
done

ensure_packages xvfb picom xcompmgr hsetroot pcmanfm dbus-x11 x11-utils sway foot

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
if [ ! -x "$program" ] || [ ! -x "$host" ]; then note "no xpursuit and xpursuit-desktop in $bin"; exit 1; fi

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
# pcmanfm shows (and publishes) a plain grey wallpaper picture: set to a colour, as by
# default, it publishes none, and the host's icon layer stays empty.
mkdir -p "$XDG_CONFIG_HOME/pcmanfm/default"
{ printf 'P6\n1024 768\n255\n'; head -c $((1024 * 768 * 3)) /dev/zero | tr '\0' '\140'; } \
  >"$work/wallpaper.ppm"
printf '[*]\nwallpaper_mode=stretch\nwallpaper_common=1\nwallpaper=%s\n' "$work/wallpaper.ppm" \
  >"$XDG_CONFIG_HOME/pcmanfm/default/desktop-items-0.conf"
chmod 700 "$XDG_RUNTIME_DIR"
unset XSCREENSAVER_WINDOW WAYLAND_DISPLAY XDG_SESSION_TYPE

# sway refuses to run as root: then sway and its clients run as nobody, in a home and a
# runtime folder of their own.
wl_home=$work/wl-home wl_run=$work/wl-run
mkdir -p "$wl_home" "$wl_run"
as_user=()
if [ "$(id -u)" = 0 ]; then
  chmod 711 "$work"
  chown nobody:nogroup "$wl_home" "$wl_run"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --pdeathsig=KILL --)
fi
chmod 700 "$wl_run"
printf 'output HEADLESS-1 mode 1024x768\nxwayland disable\ndefault_border none\n' >"$wl_home/sway.conf"
{
  cat "$wl_home/sway.conf"
  printf 'output HEADLESS-2 mode 1024x768 position 1024 0 scale 2\n'
} >"$wl_home/sway-two.conf"
wl_env=(env -u DISPLAY HOME="$wl_home" XDG_RUNTIME_DIR="$wl_run" XDG_CONFIG_HOME="$wl_home/.config"
  WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1)

# start_sway [OUTPUTS]: sets COMPOSITOR_PID, WAYLAND_NAME and SWAY_SOCKET once sway answers;
# with OUTPUTS 2, the second output at scale 2 beside the first.
start_sway() {
  local outputs=${1:-1} config=$wl_home/sway.conf
  [ "$outputs" = 2 ] && config=$wl_home/sway-two.conf
  rm -rf "${wl_run:?}"/*
  "${as_user[@]}" "${wl_env[@]}" WLR_HEADLESS_OUTPUTS="$outputs" sway -c "$config" \
    >"$work/sway.log" 2>&1 &
  COMPOSITOR_PID=$!
  pids+=("$COMPOSITOR_PID")
  wait_until 10 compgen -G "$wl_run/sway-ipc.*" >/dev/null ||
    { cat "$work/sway.log" >&2; note "sway did not start"; exit 1; }
  SWAY_SOCKET=$(compgen -G "$wl_run/sway-ipc.*" | head -n1)
  WAYLAND_NAME=$(cd "$wl_run" && compgen -G 'wayland-*' | grep -v lock | head -n1)
}

# on_sway COMMAND...: a client of sway, as sway's user (started in the background by the
# caller directly, not through this function, so that $! is the client's pid).
on_sway() {
  "${as_user[@]}" "${wl_env[@]}" WAYLAND_DISPLAY="$WAYLAND_NAME" SWAYSOCK="$SWAY_SOCKET" "$@"
}

# start_xvfb: a private 1024x768x24 server; sets DISPLAY and XVFB_PID.
start_xvfb() {
  start_server --log "$work/xvfb.log" Xvfb -screen 0 1024x768x24 ||
    { cat "$work/xvfb.log" >&2; note "Xvfb gave no display"; exit 1; }
  XVFB_PID=$server_pid
  pids+=("$XVFB_PID")
  export DISPLAY=$server_display
}

# measure INDEX LABEL COMPOSITOR(none|picom|xcompmgr|pcmanfm|pcmanfm-no-layer|sway|sway-fullscreen|
# sway-two)
# HOSTED(0|1): one run; appends "frames xpursuit host compositor server" (nanoseconds) and
# the four processes' RSS (kB) to raw-INDEX.
measure() {
  local index=$1 label=$2 compositor=$3 hosted=$4 compositor_pid='' host_pid='' program_pid
  local foot_pid=''
  note "$label: $seconds s"
  case $compositor in
    sway-two) start_sway 2; compositor_pid=$COMPOSITOR_PID ;;
    sway*) start_sway; compositor_pid=$COMPOSITOR_PID ;;
    *)
      start_xvfb
      hsetroot -solid '#2060a0' >/dev/null 2>&1 || true
      ;;
  esac
  case $compositor in
    picom) picom --backend xrender --config /dev/null >"$work/picom.log" 2>&1 & compositor_pid=$! ;;
    xcompmgr) xcompmgr >"$work/xcompmgr.log" 2>&1 & compositor_pid=$! ;;
    pcmanfm | pcmanfm-no-layer)
      # Its own session bus, ended with the server (--exit-with-x11).
      eval "$(dbus-launch --sh-syntax --exit-with-x11)"
      pids+=("$DBUS_SESSION_BUS_PID")
      pcmanfm --desktop >"$work/pcmanfm.log" 2>&1 &
      compositor_pid=$!
      ;;
  esac
  [ -n "$compositor_pid" ] && pids+=("$compositor_pid") && sleep 2
  if [[ $compositor == sway* ]]; then
    "${as_user[@]}" "${wl_env[@]}" WAYLAND_DISPLAY="$WAYLAND_NAME" "$host" >/dev/null \
      2>"$work/host.err" &
    host_pid=$!
    pids+=("$host_pid")
    program_pid=$(child_of "$host_pid")
    XVFB_PID=$(child_of "$host_pid" Xvfb)
    if [ "$compositor" = sway-fullscreen ]; then
      "${as_user[@]}" "${wl_env[@]}" WAYLAND_DISPLAY="$WAYLAND_NAME" foot >"$work/foot.log" 2>&1 &
      foot_pid=$!
      pids+=("$foot_pid")
      wait_until 10 on_sway swaymsg '[app_id=foot]' fullscreen enable >/dev/null 2>&1 || true
    fi
  elif [ "$hosted" = 1 ]; then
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
  if [ "$compositor" = pcmanfm-no-layer ]; then
    # Nothing to tell the icons from: the host empties its icon layer (and says so).
    xprop -root -remove _XROOTPMAP_ID
    xprop -root -remove ESETROOT_PMAP_ID
  fi
  sleep 2
  local list=("$program_pid" "${host_pid:-0}" "${compositor_pid:-0}" "$XVFB_PID") before=() after=()
  local frames0 frames1 wakes0=0 wakes1=0 pid
  frames0=$(switches "$program_pid")
  [ -n "$host_pid" ] && wakes0=$(switches "$host_pid")
  for pid in "${list[@]}"; do before+=("$(cpu_ns "$pid")"); done
  sleep "$seconds"
  frames1=$(switches "$program_pid")
  [ -n "$host_pid" ] && wakes1=$(switches "$host_pid")
  for pid in "${list[@]}"; do after+=("$(cpu_ns "$pid")"); done
  local rss=0
  for pid in "${list[@]}"; do [ "$pid" = 0 ] || rss=$((rss + $(rss_kb "$pid"))); done
  echo "$((frames1 - frames0)) $((after[0] - before[0])) $((after[1] - before[1]))" \
    "$((after[2] - before[2])) $((after[3] - before[3])) $rss $((wakes1 - wakes0))" \
    >>"$work/raw-$index"
  [ -n "$foot_pid" ] && stop_pid "$foot_pid"
  [ -n "$host_pid" ] && stop_pid "$host_pid"
  [ "$hosted" = 0 ] && stop_pid "$program_pid"
  [ -n "$compositor_pid" ] && stop_pid "$compositor_pid"
  case $compositor in pcmanfm*) stop_pid "$DBUS_SESSION_BUS_PID" ;; esac
  # Whether the icon layer showed the icons, as the row's label says.
  if grep -q "can't be told" "$work/host.err" 2>/dev/null; then
    [ "$compositor" = pcmanfm-no-layer ] || note "$label: the icon layer stayed empty"
  elif [ "$compositor" = pcmanfm-no-layer ]; then
    note "$label: the host did not empty its icon layer"
  fi
  rm -f "$work/host.err"
  [[ $compositor == sway* ]] || stop_pid "$XVFB_PID" # on sway, the host's own: gone with it
}

labels=("xpursuit alone, bare root" "host, no compositor" "host + picom (xrender)" "host + xcompmgr"
  "host over pcmanfm --desktop" "host over pcmanfm --desktop, icon layer empty"
  "host on sway (Wayland)" "host on sway, fullscreen window over it"
  "host on sway, two outputs, one at scale 2")
compositors=(none none picom xcompmgr pcmanfm pcmanfm-no-layer sway sway-fullscreen sway-two)
hosted=(0 1 1 1 1 1 1 1 1)
chosen=("${!labels[@]}")
[ "$only_wayland" = 1 ] && chosen=(0 6 7 8)
for run in $(seq "$runs"); do
  note "run $run of $runs"
  for index in "${chosen[@]}"; do
    measure "$index" "${labels[$index]}" "${compositors[$index]}" "${hosted[$index]}"
  done
done

# row INDEX: the table row of the median of each column over the runs.
row() {
  awk -v label="${labels[$1]}" -v s="$seconds" -v hosted="${hosted[$1]}" \
    -v comp="${compositors[$1]}" '
    { for (i = 1; i <= 7; i++) v[i, NR] = $i }
    function median(col,   n, i, j, t, a) {
      for (i = 1; i <= NR; i++) a[i] = v[col, i]
      for (i = 2; i <= NR; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
    }
    END {
      f = median(1); p = median(2); h = median(3); c = median(4); x = median(5); m = median(6)
      w = median(7)
      pct = 1e7 * s # nanoseconds in one percent of a core over a run
      hr = hosted ? sprintf("%.0f", h / 1000) : "-"
      cr = comp != "none" ? sprintf("%.3f", c / pct) : "-"
      ratio = hosted && p > 0 ? sprintf("%.3f %%", 100 * h / p) : "-"
      per_frame = f > 0 ? sprintf("%.1f", (p + h + c + x) / f / 1000) : "-"
      wakes = hosted && f > 0 ? sprintf("%.2f", w / f) : "-"
      printf "| %s | %.1f | %.3f | %s | %s | %.3f | %s | %s | %s | %.3f | %.1f |\n", label,
        f / s, p / pct, hr, cr, x / pct, ratio, wakes, per_frame, (p + h + c + x) / pct,
        m / 1024
    }' "$work/raw-$1"
}

cpu_model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)

cat <<EOF

Desktop host benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores, $cpu_model; $(uname -r)
Xvfb 1024x768x24, hsetroot wallpaper, no window manager; $seconds s per desktop after 2 s of
warm-up, the nine desktops in turn, $runs time(s): medians. CPU from /proc/PID/schedstat,
frames from xpursuit's voluntary context switches.
On sway the X server is the host's private Xvfb, the compositor sway itself.
picom $(dpkg-query -W -f='${Version}' picom 2>/dev/null), sway $(dpkg-query -W -f='${Version}' sway 2>/dev/null), xcompmgr $(dpkg-query -W -f='${Version}' xcompmgr 2>/dev/null), pcmanfm $(dpkg-query -W -f='${Version}' pcmanfm 2>/dev/null).

| desktop | frames/s | xpursuit CPU % | host CPU, µs in $seconds s | compositor or icon desktop CPU % | X server CPU % | host / xpursuit | host wake-ups per frame | desktop CPU per frame, µs | desktop CPU % | desktop RSS, MiB |
| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |
EOF
for index in "${chosen[@]}"; do
  row "$index"
done
