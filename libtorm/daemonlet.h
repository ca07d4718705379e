/* libtorm: daemonlets, long-running helper processes fed through a pipe. */
#ifndef LIBTORM_DAEMONLET_H
#define LIBTORM_DAEMONLET_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "config.h"

#ifdef __cplusplus
extern "C" {
#endif

struct torm_daemonlet {
  int stdin;  /* write end of the request pipe, -1 when closed */
  int stdout; /* read end of the reply pipe, -1 when closed */
  pid_t pid;  /* running daemonlet, not positive when none */
};

int torm_daemonlet_start(struct torm_config* cfg, struct torm_daemonlet* daemonlet, const char* command,
                         const char* name, bool async, int* error_fd);
int torm_daemonlet_stop(struct torm_daemonlet* daemonlet, const char* action_name);
int torm_daemonlet_send_command(char** env, int num_env, const char* name, bool async, int64_t* daemonlet_rc,
                                struct torm_daemonlet* daemonlet);
int torm_daemonlet_read_int64(int fd, int64_t* ret);

#ifdef __cplusplus
}
#endif

#endif
