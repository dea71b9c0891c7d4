# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# What the stack benchmarks read of a process, from /proc: sourced by bench/desktop.sh and
# bench/plasma.sh, after scripts/lib.sh.

# cpu_ns PID: the CPU time it has used, in ns (0 for pid 0, or once it is gone).
cpu_ns() {
  if [ "$1" = 0 ]; then echo 0; else awk '{ print $1 }' "/proc/$1/schedstat" 2>/dev/null || echo 0; fi
}
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
# switches PID: its voluntary context switches; xpursuit makes one a frame (its sleep).
switches() { awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
# child_of PARENT [NAME]: its child of that name (xpursuit by default), once it runs; "" after 30 s.
child_of() {
  local child=''
  for _ in $(seq 600); do
    child=$(pgrep -P "$1" -x "${2:-xpursuit}" | head -n1) || true
    [ -n "$child" ] && break
    sleep 0.05
  done
  echo "$child"
}
