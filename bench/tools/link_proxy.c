// SPDX-License-Identifier: MIT
// bench-link-proxy: one X client run through a proxy that can slow its link or count its
// round trips, timed from exec to its first ClearArea request.
//
//   bench-link-proxy -server N [-delay MS] [-count] -- PROGRAM ARGS...
//
// PROGRAM runs with DISPLAY=:P, where P is a free display number the tool claims (lock file
// and unix socket, as X servers do); its connection is forwarded to the server :N. -delay
// holds every chunk MS milliseconds in each direction, a link with 2 x MS of round-trip
// latency. -count holds the server's bytes instead until the program waits for them (it sits
// in poll(2) for input only, with all it wrote read), and counts each such hand-over that
// follows new requests as one round trip: a count that the machine's load can't change.
// Once the program sends its first ClearArea (the first frame's first erase), the tool prints
//
//   first_clear_ms T round_trips R requests Q
//
// (R only with -count), kills the program and exits. Unix sockets only, this machine only.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { X_ClearArea = 61 };

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void die(const char *what) {
  fprintf(stderr, "bench-link-proxy: %s: %s\n", what, strerror(errno));
  exit(1);
}

// ---- Display number and sockets ---------------------------------------------------

static char lock_path[64], socket_path[64];

static void release_display(void) {
  if (socket_path[0])
    unlink(socket_path);
  if (lock_path[0])
    unlink(lock_path);
}

static int unix_socket(const char *path, int listening) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  if (fd < 0)
    return -1;
  int ok = listening ? bind(fd, (struct sockaddr *)&address, sizeof address) == 0 &&
                           listen(fd, 2) == 0
                     : connect(fd, (struct sockaddr *)&address, sizeof address) == 0;
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// Claims a display number above what Xvfb -displayfd hands out; returns the listener.
static int claim_display(int *number) {
  mkdir("/tmp/.X11-unix", 01777);
  for (int n = 3000 + getpid() % 500; n < 4000; ++n) {
    snprintf(lock_path, sizeof lock_path, "/tmp/.X%d-lock", n);
    int lock = open(lock_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (lock < 0)
      continue;
    char text[16];
    int length = snprintf(text, sizeof text, "%10d\n", (int)getpid());
    int written = write(lock, text, (size_t)length) == length;
    close(lock);
    snprintf(socket_path, sizeof socket_path, "/tmp/.X11-unix/X%d", n);
    int fd = written ? unix_socket(socket_path, 1) : -1;
    if (fd >= 0) {
      *number = n;
      atexit(release_display);
      return fd;
    }
    unlink(lock_path);
  }
  socket_path[0] = lock_path[0] = '\0';
  fprintf(stderr, "bench-link-proxy: no free display number\n");
  exit(1);
}

// ---- Held bytes -------------------------------------------------------------------

// A queue of chunks, each to be passed on at its due time.
struct chunk {
  double due;
  size_t length;
  char *bytes;
};
struct queue {
  struct chunk *chunks;
  size_t head, count, capacity;
};

static void push(struct queue *q, double due, const char *bytes, size_t length) {
  if (q->head + q->count == q->capacity) {
    if (q->head > 0) {
      memmove(q->chunks, q->chunks + q->head, q->count * sizeof *q->chunks);
      q->head = 0;
    } else {
      q->capacity = q->capacity ? 2 * q->capacity : 64;
      q->chunks = realloc(q->chunks, q->capacity * sizeof *q->chunks);
      if (!q->chunks)
        die("realloc");
    }
  }
  char *copy = malloc(length);
  if (!copy)
    die("malloc");
  memcpy(copy, bytes, length);
  q->chunks[q->head + q->count++] = (struct chunk){due, length, copy};
}

static int write_all(int fd, const char *bytes, size_t length) {
  while (length > 0) {
    ssize_t put = write(fd, bytes, length);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      return 0;
    bytes += put;
    length -= (size_t)put;
  }
  return 1;
}

// Writes out the chunks due by `until` (all of them when until < 0); 0 if the peer is gone.
static int pass_due(struct queue *q, int fd, double until) {
  while (q->count > 0 && (until < 0 || q->chunks[q->head].due <= until)) {
    struct chunk *c = &q->chunks[q->head];
    int ok = write_all(fd, c->bytes, c->length);
    free(c->bytes);
    ++q->head;
    --q->count;
    if (!ok)
      return 0;
  }
  return 1;
}

// ---- The client's requests --------------------------------------------------------

struct parser {
  unsigned char buffer[16];
  size_t have;   // header bytes gathered
  size_t skip;   // bytes of the current request (or the set-up) still to pass over
  int setup_seen, little;
  long requests; // complete request headers seen
  int cleared;   // a ClearArea went by
};

static unsigned card(const unsigned char *b, int size, int little) {
  unsigned v = 0;
  for (int i = 0; i < size; ++i)
    v = v << 8 | b[little ? size - 1 - i : i];
  return v;
}

static void parse(struct parser *p, const unsigned char *bytes, size_t length) {
  while (length > 0) {
    if (p->skip > 0) {
      size_t passed = p->skip < length ? p->skip : length;
      p->skip -= passed;
      bytes += passed;
      length -= passed;
      continue;
    }
    p->buffer[p->have++] = *bytes++;
    --length;
    size_t need = p->setup_seen ? 4 : 12;
    if (p->setup_seen && p->have >= 4 && card(p->buffer + 2, 2, p->little) == 0)
      need = 8; // BIG-REQUESTS: a 32-bit length follows
    if (p->have < need)
      continue;
    if (!p->setup_seen) {
      p->little = p->buffer[0] == 'l';
      size_t name = card(p->buffer + 6, 2, p->little), data = card(p->buffer + 8, 2, p->little);
      p->skip = (name + 3) / 4 * 4 + (data + 3) / 4 * 4;
      p->setup_seen = 1;
    } else {
      size_t units = need == 8 ? card(p->buffer + 4, 4, p->little)
                               : card(p->buffer + 2, 2, p->little);
      ++p->requests;
      if (p->buffer[0] == X_ClearArea)
        p->cleared = 1;
      p->skip = units * 4 > need ? units * 4 - need : 0;
    }
    p->have = 0;
  }
}

// ---- Waiting --------------------------------------------------------------------

// The program sits in poll(2) for input alone (xcb's wait for a reply, after it has written
// all it had); a poll that includes output is a write waiting for room.
static int program_waits(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/syscall", (int)pid);
  FILE *file = fopen(path, "r");
  if (!file)
    return 0;
  long number = -1;
  unsigned long address = 0, count = 0;
  int got = fscanf(file, "%ld %lx %lx", &number, &address, &count);
  fclose(file);
  if (got != 3 || (number != SYS_poll && number != SYS_ppoll) || count == 0 || count > 16)
    return 0;
  struct pollfd fds[16];
  struct iovec local = {fds, count * sizeof *fds}, remote = {(void *)address, local.iov_len};
  if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != (ssize_t)local.iov_len)
    return 0;
  for (unsigned long i = 0; i < count; ++i)
    if (fds[i].events & POLLOUT)
      return 0;
  return 1;
}

int main(int argc, char **argv) {
  int server_number = -1, counting = 0, first = 0;
  double delay = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-server") == 0 && i + 1 < argc)
      server_number = atoi(argv[++i]);
    else if (strcmp(argv[i], "-delay") == 0 && i + 1 < argc)
      delay = atof(argv[++i]);
    else if (strcmp(argv[i], "-count") == 0)
      counting = 1;
    else if (strcmp(argv[i], "--") == 0) {
      first = i + 1;
      break;
    }
  }
  if (server_number < 0 || first == 0 || first >= argc) {
    fprintf(stderr, "usage: bench-link-proxy -server N [-delay MS] [-count] -- PROGRAM ARGS...\n");
    return 2;
  }
  if (counting)
    delay = 0;
  signal(SIGPIPE, SIG_IGN);
  int number;
  int listener = claim_display(&number);
  char server_path[64];
  snprintf(server_path, sizeof server_path, "/tmp/.X11-unix/X%d", server_number);

  double start = now_ms();
  pid_t child = fork();
  if (child < 0)
    die("fork");
  if (child == 0) {
    char display[16];
    snprintf(display, sizeof display, ":%d", number);
    setenv("DISPLAY", display, 1);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    execvp(argv[first], argv + first);
    _exit(127);
  }

  struct pollfd waiting = {listener, POLLIN, 0};
  if (poll(&waiting, 1, 20000) != 1) {
    fprintf(stderr, "bench-link-proxy: the program never connected\n");
    kill(child, SIGKILL);
    return 1;
  }
  int client = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
  int server = unix_socket(server_path, 0);
  if (client < 0 || server < 0)
    die("connection");

  struct queue to_server = {0}, to_client = {0};
  struct parser parser = {0};
  long round_trips = 0;
  int requests_since = 0, ok = 1;
  static char buffer[1 << 16];
  while (ok && !parser.cleared) {
    double t = now_ms();
    int timeout_ms = -1;
    if (counting) {
      timeout_ms = 1;
    } else {
      double next = -1;
      if (to_server.count)
        next = to_server.chunks[to_server.head].due;
      if (to_client.count && (next < 0 || to_client.chunks[to_client.head].due < next))
        next = to_client.chunks[to_client.head].due;
      if (next >= 0)
        timeout_ms = next <= t ? 0 : (int)(next - t) + 1;
    }
    struct pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR)
      die("poll");
    t = now_ms();
    int client_spoke = 0;
    if (fds[0].revents) {
      ssize_t got = read(client, buffer, sizeof buffer);
      if (got <= 0)
        break;
      parse(&parser, (unsigned char *)buffer, (size_t)got);
      push(&to_server, t + delay, buffer, (size_t)got);
      client_spoke = requests_since = 1;
    }
    if (fds[1].revents) {
      ssize_t got = read(server, buffer, sizeof buffer);
      if (got <= 0)
        break;
      push(&to_client, t + delay, buffer, (size_t)got);
    }
    ok = pass_due(&to_server, server, t);
    if (!counting) {
      ok = ok && pass_due(&to_client, client, t);
      continue;
    }
    int unread = 0;
    ioctl(client, FIONREAD, &unread);
    if (to_client.count == 0 || client_spoke || unread != 0 || !program_waits(child))
      continue;
    round_trips += requests_since;
    requests_since = 0;
    ok = pass_due(&to_client, client, -1);
  }
  double elapsed = now_ms() - start;
  kill(child, SIGKILL);
  waitpid(child, NULL, 0);
  if (!parser.cleared) {
    fprintf(stderr, "bench-link-proxy: the program ended its connection before any ClearArea\n");
    return 1;
  }
  if (counting)
    printf("first_clear_ms %.1f round_trips %ld requests %ld\n", elapsed, round_trips,
           parser.requests);
  else
    printf("first_clear_ms %.1f requests %ld\n", elapsed, parser.requests);
  return 0;
}
