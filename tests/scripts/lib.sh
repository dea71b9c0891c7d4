# SPDX-License-Identifier: MIT
# Shared helpers of the script tests: failing with a message, a private Xvfb, sessions.
# shellcheck shell=bash disable=SC2034 # the variables set here are read by the tests

# Servers, waits and stopping by pid, as the scripts under test do them.
# shellcheck source=../../scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# start_xvfb WxH: starts a private Xvfb (stopped by pid at exit) and sets xvfb_display.
start_xvfb() {
  start_server Xvfb -screen 0 "$1x24" || fail "Xvfb did not start"
  xvfb_pid=$server_pid
  cleanup+=("stop_pid $xvfb_pid")
  xvfb_display=$server_display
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

# start_in_session COMMAND...: runs COMMAND in a new session of its own, so that every
# process it starts can be found afterwards; sets session_pid (also the session id).
start_in_session() {
  setsid "$@" &
  session_pid=$!
  # On a failure, whatever is left of the session goes first, before the servers.
  cleanup=("kill -KILL -- -$session_pid 2>/dev/null" "${cleanup[@]}")
  wait_until 10 in_own_session "$session_pid" || fail "$1 did not start in a session of its own"
}

# in_own_session PID: whether PID leads a session of its own (its session id is its pid).
in_own_session() {
  local line fields
  read -r line 2>/dev/null <"/proc/$1/stat" || return 1
  read -r -a fields <<<"${line##*) }"
  [ "${fields[3]}" = "$1" ]
}

# wait_for_exit PID SECONDS WHAT: waits at most SECONDS (scaled) for the child PID to end and
# sets exit_status; fails the test if it is still running then.
wait_for_exit() {
  wait_until "$2" ended "$1" || fail "$3: still running after $(scaled "$2") seconds"
  exit_status=0
  wait "$1" || exit_status=$?
}

# ended PID: the process is gone (bash reaps its children as they end).
ended() { ! kill -0 "$1" 2>/dev/null; }

# expect_session_gone SID WHAT: fails when a process of session SID is still there.
expect_session_gone() {
  local left
  left=$(session_members "$1")
  [ -z "$left" ] || fail "$2: processes left running: $(echo "$left" | tr '\n' ' ')"
}
