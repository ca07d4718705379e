/* SPDX-License-Identifier: MIT */
/* The smallest useful program: run a shell command, capture what it prints,
   and log through the library. Build: cc minimal.c $(pkg-config --cflags --libs libtorm) */
#include <libtorm/util.h>
#include <stdio.h>
#include <stdlib.h>

int main(void) {
  torm_set_error_level(1); /* error messages on: failures are logged */
  const char* env[] = {"GREETING=hello from libtorm", NULL};
  char* output = NULL; /* the call allocates the capture */
  int status = -1;
  int rc = torm_subprocess("echo \"$GREETING\"", env, &output, 256, 2, &status, true);
  if (rc != 0) {
    fprintf(stderr, "torm_subprocess: %d\n", rc);
    return 1;
  }
  printf("exit status %d, output: %s", status, output);
  free(output);
  return status == 0 ? 0 : 1;
}
