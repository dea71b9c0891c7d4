/* SPDX-License-Identifier: MIT */
/* bench-runfor: runs a command for a fixed time, then reports what it cost.
 *
 *   bench-runfor SECONDS COMMAND [ARGS...]
 *
 * Starts COMMAND, lets it run SECONDS (fractions allowed), reads its voluntary context
 * switches from /proc just before the end (a program that sleeps once a frame and never
 * blocks otherwise switches out once a frame), sends SIGTERM (SIGKILL 5 s later if it is
 * still there) and reaps it with wait4, whose rusage gives user and system time to the
 * microsecond and the peak resident set. Prints one line:
 *   wall S user S sys S maxrss KB vcsw N status N
 * status is the exit status, or 128 + the signal that ended it; "early" is added when the
 * command ended by itself before the time was up.
 */
#define _POSIX_C_SOURCE 200809L
#define _DEFAULT_SOURCE

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "proc_status.h"

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static long voluntary_switches(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  return proc_status_field(path, "voluntary_ctxt_switches");
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s SECONDS COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  double seconds = strtod(argv[1], NULL);
  double start = now();
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 1;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    perror(argv[2]);
    _exit(127);
  }

  int status = 0, early = 0;
  struct rusage usage;
  long switches = -1;
  while (now() - start < seconds) {
    if (wait4(pid, &status, WNOHANG, &usage) == pid) {
      early = 1;
      break;
    }
    switches = voluntary_switches(pid);
    double left = seconds - (now() - start);
    struct timespec nap = {0, (long)((left < 0.05 ? left : 0.05) * 1e9)};
    if (left > 0)
      nanosleep(&nap, NULL);
  }
  if (!early) {
    long last = voluntary_switches(pid);
    if (last >= 0)
      switches = last;
    kill(pid, SIGTERM);
    double asked = now();
    while (wait4(pid, &status, WNOHANG, &usage) != pid) {
      if (now() - asked > 5) {
        kill(pid, SIGKILL);
        wait4(pid, &status, 0, &usage);
        break;
      }
      struct timespec nap = {0, 10 * 1000 * 1000};
      nanosleep(&nap, NULL);
    }
  }
  double wall = now() - start;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("wall %.3f user %.6f sys %.6f maxrss %ld vcsw %ld status %d%s\n", wall,
         usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6,
         usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6, usage.ru_maxrss, switches, code,
         early ? " early" : "");
  return 0;
}
