/* SPDX-License-Identifier: MIT */
/* A stand-in daemonlet runner for the tests. Argument 1, the action's
 * command, is a list of steps run in order:
 *   ready   write the ready byte 'x'      nul     write a NUL ready byte
 *   env     describe argv, environment and descriptors on descriptor 2
 *   ignint  ignore SIGINT                 close1  close descriptor 1
 *   drain   read descriptor 0 to its end  hold    wait for a signal forever
 *   exitN   end with status N */
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

static void describe(int argc, char** argv) {
  for (int i = 0; i < argc; i++) dprintf(2, "arg %s\n", argv[i]);
  for (char** e = environ; *e; e++) dprintf(2, "env %s\n", *e);
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  struct dirent* ent;
  while ((ent = readdir(d))) {
    if (ent->d_name[0] == '.' || atoi(ent->d_name) == dirfd(d)) continue;
    char link[300], target[PATH_MAX] = "";
    snprintf(link, sizeof link, "/proc/self/fd/%s", ent->d_name);
    if (readlink(link, target, sizeof target - 1) < 0) strcpy(target, "?");
    dprintf(2, "fd %s %s\n", ent->d_name, target);
  }
  closedir(d);
}

int main(int argc, char** argv) {
  char steps[4096] = "";
  if (argc > 1) snprintf(steps, sizeof steps, "%s", argv[1]);
  for (char* step = strtok(steps, " "); step; step = strtok(NULL, " ")) {
    if (!strcmp(step, "ready")) {
      if (write(1, "x", 1) != 1) return 90;
    } else if (!strcmp(step, "nul")) {
      if (write(1, "", 1) != 1) return 90;
    } else if (!strcmp(step, "env")) {
      describe(argc, argv);
    } else if (!strcmp(step, "ignint")) {
      signal(SIGINT, SIG_IGN);
    } else if (!strcmp(step, "close1")) {
      close(1);
    } else if (!strcmp(step, "drain")) {
      char buf[4096];
      while (read(0, buf, sizeof buf) > 0) {
      }
    } else if (!strcmp(step, "hold")) {
      for (;;) pause();
    } else if (!strncmp(step, "exit", 4)) {
      return atoi(step + 4);
    } else {
      dprintf(2, "prog_dlet_fake: unknown step '%s'\n", step);
      return 91;
    }
  }
  return 0;
}
