/* SPDX-License-Identifier: MIT */
/* A daemonlet runner that breaks the protocol on purpose. Argument 1, the
 * action's command, names the misbehaviour:
 *
 *   exit-before-ready       ends with status 0 before writing anything
 *   close-before-ready      closes its standard output, then reads its input
 *                           to the end
 *   close-after-ready       writes the ready byte, closes its standard output,
 *                           then reads requests to the end without replying
 *   reply:<text>            answers every request with <text>, in which \n
 *                           and \xHH stand for a newline and any byte
 *   reply-and-exit:<text>   answers the first request with <text> and ends
 *                           with status 0
 *   flood-stderr:<bytes>    writes <bytes> bytes to standard error before the
 *                           ready byte and again before every reply "0\n"
 *   die-after-line          reads one line of the first request and is killed
 *                           by SIGKILL
 *   die-after-request       reads the whole first request and is killed by
 *                           SIGKILL before replying
 *   deaf                    writes the ready byte and never reads its input;
 *                           only a signal ends it
 *
 * SIGINT ends it with status 0 (except "deaf", which keeps the default and
 * dies of it), and so does end of input, so the daemon's stop has one
 * expected result. */
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void on_sigint(int sig) {
  (void)sig;
  _exit(0);
}

static void write_all(int fd, const char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(0);
    buf += n;
    len -= (size_t)n;
  }
}

/* One byte of input, or -1 at its end. */
static int next_byte(void) {
  static char buf[65536];
  static size_t len, pos;
  if (pos == len) {
    ssize_t n;
    do n = read(0, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return -1;
    len = (size_t)n;
    pos = 0;
  }
  return (unsigned char)buf[pos++];
}

/* Reads one line; returns 1 for "done", 0 for another line, -1 at the end. */
static int next_line(void) {
  char start[5] = {0};
  size_t len = 0;
  for (;;) {
    int c = next_byte();
    if (c < 0) return -1;
    if (c == '\n') return len == 4 && memcmp(start, "done", 4) == 0;
    if (len < 4) start[len] = (char)c;
    len++;
  }
}

/* Reads one whole request; 0, or -1 at the end of input. */
static int next_request(void) {
  int r;
  while ((r = next_line()) == 0) {
  }
  return r < 0 ? -1 : 0;
}

static size_t unescape(const char* text, char* out) {
  size_t n = 0;
  while (*text) {
    if (text[0] == '\\' && text[1] == 'n') {
      out[n++] = '\n';
      text += 2;
    } else if (text[0] == '\\' && text[1] == 'x' && text[2] && text[3]) {
      char hex[3] = {text[2], text[3], 0};
      out[n++] = (char)strtoul(hex, NULL, 16);
      text += 4;
    } else {
      out[n++] = *text++;
    }
  }
  return n;
}

static void flood(size_t bytes) {
  static char chunk[4096];
  memset(chunk, 'E', sizeof chunk);
  while (bytes > 0) {
    size_t n = bytes < sizeof chunk ? bytes : sizeof chunk;
    write_all(2, chunk, n);
    bytes -= n;
  }
}

static int starts(const char* mode, const char* prefix) { return strncmp(mode, prefix, strlen(prefix)) == 0; }

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "deaf") != 0) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigint;
    sigaction(SIGINT, &sa, NULL);
  }

  if (strcmp(mode, "exit-before-ready") == 0) return 0;
  if (strcmp(mode, "close-before-ready") == 0) {
    close(1);
    while (next_byte() >= 0) {
    }
    return 0;
  }
  size_t flood_bytes = starts(mode, "flood-stderr:") ? strtoul(mode + 13, NULL, 10) : 0;
  flood(flood_bytes);
  write_all(1, "R", 1);

  if (strcmp(mode, "deaf") == 0) {
    for (;;) pause();
  }
  if (strcmp(mode, "close-after-ready") == 0) {
    close(1);
    while (next_byte() >= 0) {
    }
    return 0;
  }
  if (strcmp(mode, "die-after-line") == 0) {
    next_line();
    raise(SIGKILL);
  }
  if (strcmp(mode, "die-after-request") == 0) {
    next_request();
    raise(SIGKILL);
  }

  static char reply[65536];
  size_t reply_len = 2;
  memcpy(reply, "0\n", 2);
  int once = starts(mode, "reply-and-exit:");
  const char* text = starts(mode, "reply:") ? mode + 6 : once ? mode + 15 : NULL;
  if (text && strlen(text) < sizeof reply) reply_len = unescape(text, reply);
  while (next_request() == 0) {
    flood(flood_bytes);
    write_all(1, reply, reply_len);
    if (once) return 0;
  }
  return 0;
}
