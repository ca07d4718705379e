// SPDX-License-Identifier: MIT
// Requests the living shell cannot take: the shell's -c COMMAND of their
// own, with the entries in its environment, in the runner's process group.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "libtorm/fd.h"

namespace runner {

class OneShot {
 public:
  OneShot(const char* command, pid_t group) : command_(command), group_(group) {}

  // Opens what the commands get as standard input; false (logged) on failure.
  bool open_null();
  // The command's exit status (128 + the signal for one a signal ended),
  // Shell::kNotRun when it could not be started, or Shell::kInterrupted
  // when the runner is to end while it runs (the group then has SIGTERM).
  int run(std::vector<std::string>& entries);

 private:
  int spawn(char* const* env, pid_t* pid);

  const char* command_;
  pid_t group_;
  torm::Fd null_;
};

}  // namespace runner
