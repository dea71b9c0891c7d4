/* SPDX-License-Identifier: MIT */
/* One number from a Linux /proc/.../status file, for the bench's C and C++ programs. */
#ifndef XPURSUIT_BENCH_PROC_STATUS_H
#define XPURSUIT_BENCH_PROC_STATUS_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The value after "FIELD:" in a status file ("/proc/self/status", "/proc/PID/status"), e.g.
   "VmRSS" in KB or "voluntary_ctxt_switches"; -1 when the file or the field is missing. */
static inline long proc_status_field(const char *path, const char *field) {
  FILE *status = fopen(path, "r");
  char line[256];
  size_t length = strlen(field);
  long value = -1;
  if (status == NULL)
    return -1;
  while (fgets(line, sizeof line, status) != NULL)
    if (strncmp(line, field, length) == 0 && line[length] == ':')
      value = strtol(line + length + 1, NULL, 10);
  fclose(status);
  return value;
}

#endif
