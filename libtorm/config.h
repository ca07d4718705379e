/* libtorm: the daemon's configuration record, file and command line. */
#ifndef LIBTORM_CONFIG_H
#define LIBTORM_CONFIG_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "param.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Words appended to the FUSE argument vector. */
#define FUSE_OPT_D "-d"
#define FUSE_OPT_F "-f"
#define FUSE_OPT_O "-o"
#define FUSE_OPT_S "-s"

struct torm_config {
  char** params;        /* reserved for the host */
  char* config_path;
  char* preseed_path;
  char* acls_dir;
  char* acts_dir;
  char* helpers_dir;
  int32_t default_policy; /* 0 allow, 1 anything else */
  int32_t debug_level;
  int32_t error_level;
  char* pidfile_path;
  char* logfile_path;
  char* mountpoint;
  bool coldplug_only;
  bool hotplug_only;
  bool foreground;
  bool netlink;
  bool restart;
  bool kill;
  int32_t wait;
  bool sync;
  torm_params* os_config; /* entries of the "torm-OS" section */
  mode_t default_mode;
  char instance_str[65];  /* 64 upper-case hex digits and a NUL */
  uint64_t OS_quirks;     /* reserved for the host */
};

int torm_config_init(struct torm_config* conf);
int torm_config_free(struct torm_config* conf);
int torm_config_sanity_check(struct torm_config* conf);

/* Reads the configuration file at `path` into the record (through
 * torm_config_load_file), closes it, and on success draws a new instance
 * nonce from the process's 48-bit generator (mrand48, shared by the whole
 * process: loads running at the same time can draw the same nonce).
 * Returns 0; -EINVAL for a null path or record; the negated errno when
 * the file cannot be opened (nothing logged, the record unchanged);
 * otherwise what torm_config_load_file returns. Any failure but the open leaves no nonce drawn.
 * torm_config_load_file reads an open stream and completes the paths; it
 * draws no nonce and does not close the stream. It returns 0; the line
 * number (positive) of an error in the file; the negated errno of a
 * failed read, or -EOVERFLOW for a file of more than INT_MAX lines; or the
 * failure of torm_config_fullpaths (-ENOMEM, -ERANGE). A failed reading
 * logs "ini_parse_file(config) rc = %d" with the result, and every failure
 * after the open releases the record's owned fields (torm_config_free). */
int torm_config_load(const char* path, struct torm_config* conf);
int torm_config_load_file(FILE* file, struct torm_config* conf);
int torm_config_fullpaths(struct torm_config* conf);

int torm_config_load_from_args(struct torm_config* config, int argc, char** argv, int* fuse_argc,
                               char** fuse_argv);
int torm_config_usage(const char* progname);

void torm_bin_to_hex(unsigned char num, char* hex);

#ifdef __cplusplus
}
#endif

#endif
