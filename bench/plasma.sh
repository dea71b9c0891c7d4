#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# bench/plasma.sh: what the Plasma wallpaper plugin costs the whole stack, per frame.
#
#   bench/plasma.sh [--bin DIR] [--seconds N]
#
# Three desktops on kwin_wayland --virtual (one 1024x768 output, OpenGL on llvmpipe; a copy of
# its binary, the installed one carrying a file capability outside some bounding sets), each
# in a session bus of its own, as the user nobody when run as root, one after the other:
#   plugin        plasmashell with the Pursuit wallpaper (x11.xpursuit.wallpaper): kwin,
#                 plasmashell, the scene's Xvfb and xpursuit
#   image, idle   plasmashell with Plasma's own image wallpaper (its default picture): kwin and
#                 plasmashell, what Plasma costs with nothing moving
#   host          no plasmashell: xpursuit-desktop on kwin's layer shell: kwin, the host, its
#                 Xvfb and xpursuit
# After 5 s of warm-up the CPU time of each process (/proc/PID/schedstat) is read at the start
# and the end of N seconds (default 20), xpursuit's frames from its voluntary context switches
# (it sleeps once a frame). For the plugin, its trace (XPURSUIT_PLASMA_TRACE) gives each
# second's frames shown, pixels drawn (the damaged area) and bytes uploaded to the texture.
# Prints one Markdown table.
#
# --bin DIR takes xpursuit, xpursuit-desktop and the plugin (plasma/share, plasma/qml) from
# the build DIR; otherwise the project is built, Release, into build/bench-plasma.
set -euo pipefail
SECONDS=0
note() { echo "bench/plasma.sh [${SECONDS}s]: $*" >&2; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=../scripts/lib.sh
source "$root/scripts/lib.sh"
# shellcheck source=lib.sh
source "$here/lib.sh"

bin='' seconds=20
while [ $# -gt 0 ]; do
  case $1 in
    --bin) bin=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    -h|--help) sed -n '3,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) note "unknown option $1"; exit 2 ;;
  esac
  shift
done

ensure_packages xvfb kwin-wayland plasma-workspace kactivitymanagerd qtdeclarative5-dev \
  extra-cmake-modules dbus

if [ -z "$bin" ]; then
  bin=$root/build/bench-plasma
  note "building into $bin"
  mkdir -p "$bin"
  { cmake -S "$root" -B "$bin" -DCMAKE_BUILD_TYPE=Release -DXPURSUIT_TESTS=OFF -DXPURSUIT_PLASMA=ON &&
    cmake --build "$bin" -j "$(nproc 2>/dev/null || echo 2)" --target xpursuit xpursuit_desktop xpursuit_plasma
  } >"$bin/bench-plasma.log" 2>&1 || { tail -40 "$bin/bench-plasma.log" >&2; exit 1; }
fi
bin=$(cd "$bin" && pwd) # the sessions run elsewhere
for need in xpursuit xpursuit-desktop plasma/qml/x11/xpursuit/qmldir; do
  [ -e "$bin/$need" ] || { note "no $need in $bin"; exit 1; }
done

work=$(mktemp -d /tmp/xpursuit-bench-plasma.XXXXXX)
pids=()
cleanup() {
  stop_pid "${pids[@]}"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
chmod 711 "$work"
cp /usr/bin/kwin_wayland "$work/kwin_wayland"
as_user=()
[ "$(id -u)" = 0 ] && as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --pdeathsig=KILL --)

pid_in() { for _ in $(seq 600); do [ -s "$1" ] && { cat "$1"; return; }; sleep 0.05; done; }

# session WHAT(plugin|image|host): kwin, and plasmashell or the host, in a bus of their own;
# sets KWIN, SHELL_PID (plasmashell or the host), XVFB, PLAYER (xpursuit) as far as they run.
session() {
  local what=$1 home=$work/$1
  mkdir -p "$home/home/.config" "$home/run"
  chmod 700 "$home/run"
  [ "$(id -u)" = 0 ] && chown -R nobody:nogroup "$home"
  # kwin's session script: its clients and their pids, in the home the session owns.
  cat >"$home/session.sh" <<SCRIPT
#!/bin/sh
export LIBGL_ALWAYS_SOFTWARE=1 QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=bench-plasma
$work/kwin_wayland --virtual --width 1024 --height 768 --socket bench-plasma >$home/kwin.log 2>&1 &
echo \$! >$home/kwin.pid
until [ -S $home/run/bench-plasma ]; do sleep 0.05; done
if [ $what = host ]; then
  $bin/xpursuit-desktop >$home/shell.log 2>&1 &
else
  /usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd >$home/kamd.log 2>&1 &
  echo \$! >$home/kamd.pid
  sleep 1
  XDG_DATA_DIRS=$bin/plasma/share:/usr/share QML2_IMPORT_PATH=$bin/plasma/qml \
    XPURSUIT_PLASMA_PROGRAM=$bin/xpursuit XPURSUIT_PLASMA_TRACE=1 plasmashell >$home/shell.log 2>&1 &
fi
echo \$! >$home/shell.pid
wait
SCRIPT
  chmod 755 "$home/session.sh"
  "${as_user[@]}" env -i HOME="$home/home" XDG_RUNTIME_DIR="$home/run" PATH=/usr/bin:/bin \
    dbus-run-session -- "$home/session.sh" >"$home/session.log" 2>&1 &
  pids+=("$!")
  KWIN=$(pid_in "$home/kwin.pid")
  SHELL_PID=$(pid_in "$home/shell.pid")
  if [ -z "$KWIN" ] || [ -z "$SHELL_PID" ]; then
    cat "$home"/*.log >&2
    note "$what: the session did not start"
    exit 1
  fi
  [ -s "$home/kamd.pid" ] && pids=("$(cat "$home/kamd.pid")" "${pids[@]}")
  pids=("$SHELL_PID" "$KWIN" "${pids[@]}")
  if [ "$what" != host ]; then
    local bus script
    bus=$(tr '\0' '\n' <"/proc/$SHELL_PID/environ" | sed -n 's/^DBUS_SESSION_BUS_ADDRESS=//p')
    local type=org.kde.image
    [ "$what" = plugin ] && type=x11.xpursuit.wallpaper
    script="var ds = desktops(); for (var i = 0; i < ds.length; i++) ds[i].wallpaperPlugin = \"$type\";"
    wait_until 60 "${as_user[@]}" env DBUS_SESSION_BUS_ADDRESS="$bus" gdbus call --session \
      --dest org.kde.plasmashell --object-path /PlasmaShell \
      --method org.kde.PlasmaShell.evaluateScript "$script" >/dev/null 2>&1 ||
      { tail -20 "$home/shell.log" >&2; note "$what: plasmashell took no script"; exit 1; }
  fi
  XVFB='' PLAYER=''
  if [ "$what" != image ]; then
    XVFB=$(child_of "$SHELL_PID" Xvfb)
    PLAYER=$(child_of "$SHELL_PID" xpursuit)
    [ -n "$PLAYER" ] || { tail -20 "$home/shell.log" >&2; note "$what: no xpursuit"; exit 1; }
  fi
}

# measure WHAT: one desktop; prints "frames kwin shell xvfb xpursuit" (ns) and, for the
# plugin, the trace's mean drawn pixels and uploaded bytes per second.
measure() {
  local what=$1 list before=() after=() pid frames0=0 frames1=0
  note "$what: $seconds s"
  session "$what"
  sleep 5
  list=("$KWIN" "$SHELL_PID" "${XVFB:-0}" "${PLAYER:-0}")
  [ -n "$PLAYER" ] && frames0=$(switches "$PLAYER")
  for pid in "${list[@]}"; do before+=("$(cpu_ns "$pid")"); done
  local lines0
  lines0=$(wc -l <"$work/$what/shell.log")
  sleep "$seconds"
  [ -n "$PLAYER" ] && frames1=$(switches "$PLAYER")
  for pid in "${list[@]}"; do after+=("$(cpu_ns "$pid")"); done
  local traced
  traced=$(tail -n +"$((lines0 + 1))" "$work/$what/shell.log" |
    awk '/second: / { for (i = 1; i <= NF; i++) { if ($i == "frames") f += $(i - 1);
           if ($i == "pixels") p += $(i - 1); if ($i == "bytes") b += $(i - 1) } }
         END { printf "%d %d %d", f, p, b }')
  echo "$((frames1 - frames0)) $((after[0] - before[0])) $((after[1] - before[1]))" \
    "$((after[2] - before[2])) $((after[3] - before[3])) $traced" >"$work/raw-$what"
  stop_pid "$SHELL_PID" "$KWIN" "${pids[@]}"
  pids=()
}

for what in plugin image host; do
  measure "$what"
done

row() {
  awk -v label="$2" -v s="$seconds" -v what="$1" '{
      f = $1; pct = 1e7 * s
      total = $2 + $3 + $4 + $5
      per_frame = f > 0 ? sprintf("%.0f", total / f / 1000) : "-"
      shell = what == "host" ? "host" : "plasmashell"
      drawn = what == "plugin" && $6 > 0 ? sprintf("%.0f", $7 / $6) : "-"
      uploaded = what == "plugin" && $6 > 0 ? sprintf("%.0f", $8 / $6) : "-"
      ratio = what == "plugin" && $7 > 0 ? sprintf("%.2f", $8 / (4 * $7)) : "-"
      printf "| %s | %.1f | %.2f | %.2f (%s) | %s | %s | %.2f | %s | %s | %s | %s |\n", label,
        f / s, $2 / pct, $3 / pct, shell, $4 ? sprintf("%.2f", $4 / pct) : "-",
        $5 ? sprintf("%.2f", $5 / pct) : "-", total / pct, per_frame, drawn, uploaded, ratio
    }' "$work/raw-$1"
}

cat <<TABLE

Plasma benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo); $(uname -r)
kwin_wayland $(dpkg-query -W -f='${Version}' kwin-wayland 2>/dev/null) --virtual 1024x768 (llvmpipe), plasmashell $(dpkg-query -W -f='${Version}' plasma-workspace 2>/dev/null); $seconds s after 5 s of warm-up. CPU from /proc/PID/schedstat in % of one core;
frames from xpursuit's voluntary context switches; drawn and uploaded per frame from the plugin's trace.

| desktop | frames/s | kwin % | shell % | Xvfb % | xpursuit % | stack % | stack CPU per frame, µs | pixels drawn per frame | bytes uploaded per frame | uploaded / (4 x drawn) |
| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |
TABLE
row plugin "plugin in plasmashell"
row image "plasmashell, image wallpaper, idle"
row host "xpursuit-desktop on kwin's layer shell, no plasmashell"
