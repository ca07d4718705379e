/* SPDX-License-Identifier: MIT */
/* Runs the /proc scans against a stand-in for the process-status calls,
 * defined here, that the library takes from this program in place of
 * libnemra's.
 *
 *   prog_inspect_fakestatus MODE NAME
 *
 * MODE "new": no record can be created (the scan must end with status 8);
 * "fill": the caller's record cannot be filled (status 9);
 * "nofiles": the caller's record is filled, then every descriptor is in
 * use, so /proc cannot be opened (status 10);
 * "equal": every process has the same start time, "older": every other
 * process started before the caller; both print is_running(NAME).
 * Released records and the exit handlers announce themselves on stdout. */
#include <errno.h>
#include <fcntl.h>
#include <libtorm/misc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

struct nemra {
  pid_t pid;
};

static const char* mode = "";

struct nemra* nemra_new(void) {
  if (strcmp(mode, "new") == 0) {
    errno = ENOMEM;
    return NULL;
  }
  return calloc(1, sizeof(struct nemra));
}

static struct rlimit saved_limit;
static int limit_lowered;
static int taken[1024];
static int taken_count;

/* Leaves no descriptor free: the soft limit drops to just above the
 * highest one in use and every free one below it gets taken. */
static void use_up_descriptors(void) {
  int highest = 0;
  for (int fd = 0; fd < 1024; fd++)
    if (fcntl(fd, F_GETFD) >= 0) highest = fd;
  getrlimit(RLIMIT_NOFILE, &saved_limit);
  struct rlimit limit = saved_limit;
  limit.rlim_cur = (rlim_t)highest + 1;
  limit_lowered = setrlimit(RLIMIT_NOFILE, &limit) == 0;
  int fd;
  while (taken_count < 1024 && (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0)
    taken[taken_count++] = fd;
}

/* The leak checker that may run after the exit handlers needs descriptors.
 * The limit alone may have used them up (no gap below the highest one), so
 * it goes back up even when nothing was taken. */
static void give_back_descriptors(void) {
  for (int i = 0; i < taken_count; i++) close(taken[i]);
  if (limit_lowered) setrlimit(RLIMIT_NOFILE, &saved_limit);
}

int nemra(pid_t pid, struct nemra* record, int flags) {
  (void)flags;
  if (strcmp(mode, "fill") == 0) {
    errno = ESRCH;
    return -ESRCH;
  }
  record->pid = pid;
  if (strcmp(mode, "nofiles") == 0 && pid == getpid()) use_up_descriptors();
  return 0;
}

int nemra_get_binary_path_from_string(char** path, size_t bound, const char* pid_text) {
  char link[64];
  snprintf(link, sizeof link, "/proc/%s/exe", pid_text);
  char* target = calloc(1, bound);
  if (!target) return -ENOMEM;
  ssize_t n = readlink(link, target, bound - 1);
  if (n < 0) {
    free(target);
    return -ENOENT;
  }
  *path = target;
  return 0;
}

uint64_t nemra_get_starttime(const struct nemra* record) {
  if (strcmp(mode, "older") == 0 && record->pid != getpid()) return 41;
  return 42;
}

void nemra_free(struct nemra* record) {
  printf("record released\n");
  free(record);
}

static void at_exit(void) {
  give_back_descriptors();
  printf("exit handlers ran\n");
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  mode = argv[1];
  setvbuf(stdout, NULL, _IONBF, 0);
  atexit(at_exit);
  printf("running=%d\n", is_running(argv[2]) ? 1 : 0);
  return 0;
}
