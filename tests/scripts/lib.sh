# SPDX-License-Identifier: MIT
# Shared helpers of the script tests: failing with a message, a private Xvfb, sessions.
# shellcheck shell=bash disable=SC2034 # the variables set here are read by the tests

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# start_xvfb WxH: starts a private Xvfb (killed by pid at exit) and sets xvfb_display.
start_xvfb() {
  local fd_file
  fd_file=$(mktemp)
  Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 "$1x24" 3>"$fd_file" 2>/dev/null &
  xvfb_pid=$!
  cleanup+=("kill $xvfb_pid 2>/dev/null; wait $xvfb_pid 2>/dev/null")
  local number=''
  for _ in $(seq 100); do
    number=$(head -n1 "$fd_file")
    [ -n "$number" ] && break
    sleep 0.1
  done
  rm -f "$fd_file"
  [ -n "$number" ] || fail "Xvfb did not start"
  xvfb_display=:$number
}

# Commands run at exit, in order; tests add to it.
cleanup=()
run_cleanup() {
  local command
  for command in "${cleanup[@]}"; do
    eval "$command" || true
  done
}
trap run_cleanup EXIT

# session_members SID: the pids of the processes still in session SID, read from /proc so
# that it needs no procps.
session_members() {
  local stat line fields
  for stat in /proc/[0-9]*/stat; do
    line=$(cat "$stat" 2>/dev/null) || continue
    # comm may hold spaces and parentheses: the fields after its last ')' are
    # state, ppid, pgrp, session.
    read -r -a fields <<<"${line##*) }"
    [ "${fields[3]}" = "$1" ] && echo "${stat//[^0-9]/}"
  done
  return 0
}

# start_in_session COMMAND...: runs COMMAND in a new session of its own, so that every
# process it starts can be found afterwards; sets session_pid (also the session id).
start_in_session() {
  setsid "$@" &
  session_pid=$!
  # On a failure, whatever is left of the session goes first, before the servers.
  cleanup=("kill -KILL -- -$session_pid 2>/dev/null" "${cleanup[@]}")
  local line fields
  for _ in $(seq 50); do
    line=$(cat "/proc/$session_pid/stat" 2>/dev/null) || break
    read -r -a fields <<<"${line##*) }"
    [ "${fields[3]}" = "$session_pid" ] && return 0
    sleep 0.05
  done
  fail "$1 did not start in a session of its own"
}

# wait_for_exit PID SECONDS WHAT: waits at most SECONDS for the child PID to end and sets
# exit_status; fails the test if it is still running then.
wait_for_exit() {
  local tenths
  for ((tenths = 0; tenths < $2 * 10; tenths++)); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$1" 2>/dev/null && fail "$3: still running after $2 seconds"
  exit_status=0
  wait "$1" || exit_status=$?
}

# expect_session_gone SID WHAT: fails when a process of session SID is still there.
expect_session_gone() {
  local left
  left=$(session_members "$1")
  [ -z "$left" ] || fail "$2: processes left running: $(echo "$left" | tr '\n' ' ')"
}
