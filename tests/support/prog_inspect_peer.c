/* SPDX-License-Identifier: MIT */
/* A program whose copies the process discovery tests look for.
 *
 *   prog_inspect_peer wait
 *       blocks until its standard input ends, then exits 0.
 *   prog_inspect_peer scan NAME [OTHER...]
 *       waits for one byte on standard input, prints "<name>=<0|1>" for
 *       is_running of NAME and of each OTHER, then calls
 *       kill_previous_instances(NAME), prints "done" and exits 0. */
#include <libtorm/misc.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  char byte;
  if (argc == 2 && strcmp(argv[1], "wait") == 0) {
    while (read(0, &byte, 1) > 0) {
    }
    return 0;
  }
  if (argc < 3 || strcmp(argv[1], "scan") != 0) return 2;
  if (read(0, &byte, 1) != 1) return 3;
  for (int i = 2; i < argc; i++) printf("%s=%d\n", argv[i], is_running(argv[i]) ? 1 : 0);
  kill_previous_instances(argv[2]);
  printf("done\n");
  return 0;
}
