// SPDX-License-Identifier: MIT
#include "command_line.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libtorm/fd.h"

namespace devd {

int read_daemon_words(struct torm_config* cfg, int argc, char** argv, std::vector<char*>* fuse, std::string* why) {
  // One entry for the program name, one per option word, the rest.
  std::vector<char*> vector(static_cast<size_t>(2 * argc + 1), nullptr);
  int count = 0;
  fflush(stdout);
  torm::Fd saved(dup(STDOUT_FILENO));
  torm::Fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
  bool hidden = saved && null && dup2(null.get(), STDOUT_FILENO) >= 0;
  int rc = torm_config_load_from_args(cfg, argc, argv, &count, vector.data());
  fflush(stdout);
  if (hidden) dup2(saved.get(), STDOUT_FILENO);
  if (rc == -1) return -1;
  if (rc == 0) {
    vector.resize(static_cast<size_t>(count));
    *fuse = std::move(vector);
    return 0;
  }
  // What getopt left after the options: the mount point is the last.
  if (optind >= argc) {
    *why = "no mount point given";
    return 1;
  }
  const char* mountpoint = argv[argc - 1];
  struct stat st;
  *why = std::string("mount point '") + mountpoint + "': " + (stat(mountpoint, &st) < 0 ? strerror(errno) : "cannot be resolved");
  return 1;
}

}  // namespace devd
