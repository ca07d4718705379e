/* SPDX-License-Identifier: MIT */
/* A daemonlet runner for the allocation-failure tests: writes its ready
 * byte, answers every request ("done" line) with the status 7, and ends at
 * the end of its requests or on SIGINT. */
#include <string.h>
#include <unistd.h>

int main(void) {
  if (write(1, "r", 1) != 1) return 90;
  char line[4096];
  size_t len = 0;
  char c;
  while (read(0, &c, 1) == 1) {
    if (c != '\n') {
      if (len < sizeof line - 1) line[len++] = c;
      continue;
    }
    line[len] = '\0';
    len = 0;
    if (strcmp(line, "done") == 0 && write(1, "7\n", 2) != 2) return 91;
  }
  return 0;
}
