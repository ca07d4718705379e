/* SPDX-License-Identifier: MIT */
/* A captured command and a directory walk: list a directory's entries in
   sorted order, then let a shell command count them, its output captured.
     command_walk DIRECTORY */
#include <libtorm/util.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Called for every entry, "." and ".." included; non-zero stops the walk. */
static int print_entry(const char* path, void* cls) {
  int* count = cls;
  const char* name = strrchr(path, '/');
  name = name ? name + 1 : path;
  if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
    printf("entry %s\n", name);
    ++*count;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  torm_set_error_level(1);
  int count = 0;
  if (torm_load_all(argv[1], print_entry, &count) != 0) return 1;
  /* The environment is the whole environment the command gets; the
     directory reaches it as data, never as part of the shell's text. */
  char dir[4200];
  snprintf(dir, sizeof dir, "DIR=%s", argv[1]);
  const char* env[] = {"PATH=/usr/bin:/bin", "LC_ALL=C", dir, NULL};
  char* output = NULL;
  int status = -1;
  if (torm_subprocess("ls -1A \"$DIR\" | wc -l", env, &output, 64, 2, &status, true) != 0) return 1;
  int listed = atoi(output);
  printf("%d entries, ls counts %d (status %d)\n", count, listed, status);
  free(output);
  return status == 0 && listed == count ? 0 : 1;
}
