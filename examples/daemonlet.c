/* SPDX-License-Identifier: MIT */
/* A daemonlet round trip through the reference runner: start it once, send
   a few requests, read each reply, stop it.
     daemonlet HELPERS_DIR   (pkg-config --variable=helpersdir libtorm) */
#include <libtorm/config.h>
#include <libtorm/daemonlet.h>
#include <libtorm/util.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s HELPERS_DIR\n", argv[0]);
    return 2;
  }
  /* A runner that dies must show as an error, not end this program. */
  signal(SIGPIPE, SIG_IGN);
  torm_set_error_level(1);
  struct torm_config cfg;
  torm_config_init(&cfg);
  cfg.helpers_dir = argv[1]; /* borrowed: not released by torm_config_free below */
  struct torm_daemonlet d = {-1, -1, -1}; /* never started: both ends -1, pid -1 */
  int error_fd = 2;
  if (torm_daemonlet_start(&cfg, &d, "echo \"$ACTION $DEVPATH\" >&2; exit $CODE", "example", false, &error_fd) != 0) {
    cfg.helpers_dir = NULL;
    torm_config_free(&cfg);
    return 1;
  }
  int failures = 0;
  for (int i = 0; i < 3; i++) {
    char code[16];
    snprintf(code, sizeof code, "CODE=%d", i * 10);
    char* env[] = {"ACTION=add", "DEVPATH=/devices/virtual/misc/example", code};
    int64_t reply = -1;
    int rc = torm_daemonlet_send_command(env, 3, "example", false, &reply, &d);
    printf("request %d: result %d, reply %lld\n", i, rc, (long long)reply);
    failures += rc != 0 || reply != i * 10;
  }
  printf("stop: wait status %d\n", torm_daemonlet_stop(&d, "example"));
  cfg.helpers_dir = NULL;
  torm_config_free(&cfg);
  return failures ? 1 : 0;
}
