/* SPDX-License-Identifier: MIT */
/* Writes BYTES bytes to standard output, the letters 'A' + (SEED + i) % 26,
 * and ends with exit status STATUS; all three come from the environment
 * (0 when unset). With STDERR set, the first half goes to standard error
 * instead. */
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

static unsigned long env_number(const char* name) {
  const char* text = getenv(name);
  return text ? strtoul(text, NULL, 10) : 0;
}

static void write_all(int fd, const char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(100);
    buf += n;
    len -= (size_t)n;
  }
}

int main(void) {
  unsigned long bytes = env_number("BYTES");
  unsigned long seed = env_number("SEED");
  int split = getenv("STDERR") != NULL;
  static char chunk[8192];
  unsigned long done = 0;
  while (done < bytes) {
    size_t n = 0;
    while (n < sizeof chunk && done + n < bytes) {
      chunk[n] = (char)('A' + (seed + done + n) % 26);
      n++;
    }
    int fd = split && done < bytes / 2 ? 2 : 1;
    if (split && done < bytes / 2 && done + n > bytes / 2) n = bytes / 2 - done;
    write_all(fd, chunk, n);
    done += n;
  }
  return (int)env_number("STATUS");
}
