/* SPDX-License-Identifier: MIT */
/* A quick, well-behaved daemonlet runner for the storm and soak tests.
 *
 * Every request must carry the entry SEQ=<n>, with n counting up from 0 in
 * the order the requests were sent, and may carry DATA=<text> whose text is
 * the letters 'a' + (n + i) % 26 for i = 0, 1, ...; any other entry is
 * ignored. The reply is n % 256. A request lost, duplicated, reordered or
 * garbled is remembered, and the runner then ends with status 3 instead of
 * 0, on end of input or on SIGINT alike, so the daemon's stop reports it.
 *
 * Argument 1, the action's command, holds words separated by blanks:
 * "stderr=<bytes>" writes that many bytes to standard error with every
 * reply (and once before the ready byte), to check that they go to the
 * error descriptor and nowhere else; "hold=<fifo>" makes the runner open
 * that FIFO for reading before its ready byte and, when told to end, read
 * it to its end before ending: the daemon's stop then waits until the test
 * closes the FIFO's last writer. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static volatile sig_atomic_t interrupted;
static int broken;

static void on_sigint(int sig) {
  (void)sig;
  interrupted = 1;
}

static int hold_fd = -1;

static void finish(void) {
  char byte;
  while (hold_fd >= 0) {
    ssize_t n = read(hold_fd, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  _exit(broken ? 3 : 0);
}

static unsigned long word_value(const char* command, const char* word) {
  const char* at = command ? strstr(command, word) : NULL;
  return at ? strtoul(at + strlen(word), NULL, 10) : 0;
}

/* Opens the FIFO named by the word "hold=<path>" of the command, if any. */
static void open_hold(const char* command) {
  const char* at = command ? strstr(command, "hold=") : NULL;
  if (!at) return;
  char path[4097];
  size_t len = strcspn(at + 5, " ");
  if (len >= sizeof path) _exit(4);
  memcpy(path, at + 5, len);
  path[len] = '\0';
  while ((hold_fd = open(path, O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (hold_fd < 0) _exit(4);
}

static void write_all(int fd, const char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) finish();
    buf += n;
    len -= (size_t)n;
  }
}

/* Reads one line without its newline into `line` (cut at `cap` - 1 bytes);
 * returns its length, or -1 at end of input or on SIGINT. */
static char in_buf[65536];
static size_t in_len, in_pos;

static long read_line(char* line, size_t cap) {
  size_t len = 0;
  for (;;) {
    if (in_pos == in_len) {
      if (interrupted) return -1;
      ssize_t n = read(0, in_buf, sizeof in_buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      in_len = (size_t)n;
      in_pos = 0;
    }
    char c = in_buf[in_pos++];
    if (c == '\n') {
      line[len] = '\0';
      return (long)len;
    }
    if (len + 1 < cap) line[len++] = c;
  }
}

static void flood(size_t bytes) {
  static char chunk[4096];
  if (!chunk[0]) memset(chunk, 'E', sizeof chunk);
  while (bytes > 0) {
    size_t n = bytes < sizeof chunk ? bytes : sizeof chunk;
    write_all(2, chunk, n);
    bytes -= n;
  }
}

static int data_ok(const char* text, unsigned long seq) {
  for (size_t i = 0; text[i]; i++)
    if (text[i] != (char)('a' + (seq + i) % 26)) return 0;
  return 1;
}

int main(int argc, char** argv) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_sigint;
  sigaction(SIGINT, &sa, NULL);

  const char* command = argc > 1 ? argv[1] : NULL;
  size_t stderr_bytes = word_value(command, "stderr=");
  open_hold(command);

  flood(stderr_bytes);
  write_all(1, "R", 1);

  static char line[8192];
  unsigned long expected = 0;
  for (;;) {
    long seq = -1;
    long len;
    while ((len = read_line(line, sizeof line)) >= 0 && strcmp(line, "done") != 0) {
      if (strncmp(line, "SEQ=", 4) == 0) seq = strtol(line + 4, NULL, 10);
      if (strncmp(line, "DATA=", 5) == 0 && seq >= 0 && !data_ok(line + 5, (unsigned long)seq)) broken = 1;
    }
    if (len < 0) finish();
    if (seq < 0 || (unsigned long)seq != expected) broken = 1;
    expected++;
    flood(stderr_bytes);
    char reply[16];
    int n = 0;
    unsigned value = (unsigned)(seq < 0 ? 0 : seq % 256);
    char digits[4];
    int d = 0;
    do {
      digits[d++] = (char)('0' + value % 10);
      value /= 10;
    } while (value);
    while (d) reply[n++] = digits[--d];
    reply[n++] = '\n';
    write_all(1, reply, (size_t)n);
  }
}
