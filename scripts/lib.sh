# SPDX-License-Identifier: MIT
# Plumbing shared by scripts/run, scripts/preview, scripts/test, bench/run and the script
# tests: Debian packages, private X servers found by -displayfd, waits, stopping by pid, the
# processes left in a session.
# shellcheck shell=bash disable=SC2034 # the variables set here are read by the scripts
#
# Sourced, not run.

# say MESSAGE...: on stderr, after the script's name as typed from the top ("scripts/run").
say() { echo "$(basename "$(dirname "$0")")/${0##*/}: $*" >&2; }

# scaled SECONDS: SECONDS times XPURSUIT_TEST_TIME_SCALE (1 when unset or not a positive
# number), the one knob for a loaded machine that the C++ tests read too.
scaled() {
  awk -v base="$1" -v scale="${XPURSUIT_TEST_TIME_SCALE:-1}" 'BEGIN {
    if (scale !~ /^[0-9]*\.?[0-9]+$/ || scale <= 0 || scale > 1000) scale = 1
    printf "%.1f\n", base * scale }'
}

# wait_until SECONDS COMMAND...: runs COMMAND every tenth of a second until it succeeds;
# fails once SECONDS (scaled) have gone by without that.
wait_until() {
  local limit=$1 deadline
  shift
  deadline=$(awk -v now="$(date +%s.%N)" -v s="$(scaled "$limit")" 'BEGIN { printf "%.2f", now + s }')
  until "$@"; do
    awk -v now="$(date +%s.%N)" -v end="$deadline" 'BEGIN { exit !(now >= end) }' && return 1
    sleep 0.1
  done
}

# ensure_packages [--each] PACKAGE...: installs the Debian packages that are missing, as
# root with apt-get; otherwise names them and exits. With --each a package Debian doesn't
# have is reported and passed over instead.
ensure_packages() {
  local each=0
  if [ "${1:-}" = --each ]; then
    each=1
    shift
  fi
  command -v dpkg-query >/dev/null || return 0 # not Debian: the tools must be there already
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    say "missing packages; install them with:"
    echo "  sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  if [ $each -eq 0 ]; then
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    return
  fi
  for package in "${missing[@]}"; do
    apt-get install -y -qq --no-install-recommends "$package" >/dev/null ||
      say "$package is not available"
  done
}

# start_server [--log FILE] SERVER ARGS...: starts an X server (Xvfb, Xephyr) in the
# background as "SERVER -displayfd 3 -nolisten tcp -noreset ARGS..." and waits until it
# writes its display number, that is until it takes connections. Sets server_pid and
# server_display (":N"); fails, with the server stopped, when it gives no number in 10 s
# (scaled). Its stderr goes to FILE (default: nowhere).
start_server() {
  local log=/dev/null
  if [ "${1:-}" = --log ]; then
    log=$2
    shift 2
  fi
  local program=$1 fd_file number=''
  shift
  fd_file=$(mktemp)
  "$program" -displayfd 3 -nolisten tcp -noreset "$@" 3>"$fd_file" 2>"$log" &
  server_pid=$!
  server_display=''
  wait_until 10 server_number_written || true
  rm -f "$fd_file"
  if ! [[ "$number" =~ ^[0-9]+$ ]]; then
    stop_pid "$server_pid"
    server_pid=''
    return 1
  fi
  server_display=:$number
}

# The server has written its number, or has ended; reads start_server's fd_file and sets
# its number.
server_number_written() {
  number=$(head -n1 "$fd_file")
  [ -n "$number" ] || ! kill -0 "$server_pid" 2>/dev/null
}

# stop_pid PID...: ends each process (SIGTERM) and waits for it; an empty or gone pid is
# passed over.
stop_pid() {
  local pid
  for pid in "$@"; do
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

# session_members SID: the pids of the processes still in session SID, read from /proc so
# that it needs no procps, with bash's own read: a command per entry took tens of seconds
# on a loaded machine.
session_members() {
  local stat line fields
  for stat in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$stat" || continue
    # comm may hold spaces and parentheses: the fields after its last ')' are
    # state, ppid, pgrp, session.
    read -r -a fields <<<"${line##*) }"
    [ "${fields[3]}" = "$1" ] && echo "${stat//[^0-9]/}"
  done
  return 0
}
