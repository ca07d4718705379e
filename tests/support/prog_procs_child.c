/* SPDX-License-Identifier: MIT */
/* A command for the process tests. Without PROCS_DO it reports how it was
 * started: its argument 0, its open descriptors, its environment, and a line
 * on standard error. PROCS_DO=flood writes 4 MiB to standard output. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

static int compare_ints(const void* a, const void* b) {
  return *(const int*)a - *(const int*)b;
}

static void print_open_fds(void) {
  int fds[256];
  size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL && count < 256) {
    if (entry->d_name[0] == '.') continue;
    int fd = atoi(entry->d_name);
    if (fd != dirfd(dir)) fds[count++] = fd;
  }
  closedir(dir);
  qsort(fds, count, sizeof fds[0], compare_ints);
  printf("fds=");
  for (size_t i = 0; i < count; i++) printf(i ? " %d" : "%d", fds[i]);
  printf("\n");
}

static int flood(void) {
  static char block[65536];
  memset(block, 'x', sizeof block);
  for (int i = 0; i < 64; i++) {
    size_t done = 0;
    while (done < sizeof block) {
      ssize_t n = write(1, block + done, sizeof block - done);
      if (n <= 0) return 1;
      done += (size_t)n;
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  (void)argc;
  const char* what = getenv("PROCS_DO");
  if (what && strcmp(what, "flood") == 0) return flood();

  printf("argv0=%s\n", argv[0]);
  print_open_fds();
  int count = 0;
  for (char** e = environ; *e; e++) count++;
  printf("env=%d\n", count);
  for (char** e = environ; *e; e++) printf("env:%s\n", *e);
  fflush(stdout);
  static const char line[] = "to-stderr\n";
  if (write(2, line, sizeof line - 1) < 0) return 0;
  return 0;
}
