// SPDX-License-Identifier: MIT
#include "one_shot.h"

#include <libtorm/util.h>
#include <signal.h>
#include <unistd.h>

#include <string_view>

#include "descriptors.h"
#include "libtorm/spawn.h"
#include "shell.h"
#include "shell_text.h"
#include "signals.h"

extern char** environ;

namespace runner {
namespace {

// The runner's own variables, then the request's entries; an entry
// replaces a variable of the same name.
std::vector<char*> command_env(std::vector<std::string>& entries) {
  std::vector<char*> env;
  for (char** var = environ; *var; var++) {
    std::string_view name = entry_name(*var);
    bool replaced = false;
    for (const std::string& entry : entries) replaced = replaced || entry_name(entry) == name;
    if (!replaced) env.push_back(*var);
  }
  for (std::string& entry : entries) env.push_back(entry.data());
  env.push_back(nullptr);
  return env;
}

}  // namespace

bool OneShot::open_null() {
  null_ = runner::open_null();
  return static_cast<bool>(null_);
}

int OneShot::run(std::vector<std::string>& entries) {
  std::vector<char*> env = command_env(entries);
  pid_t pid;
  if (int rc = spawn(env.data(), &pid)) {
    torm_log_error("posix_spawn('%s -c %s') rc = %d\n", kShellPath, command_, rc);
    return Shell::kNotRun;
  }
  for (;;) {
    int status;
    if (reaped(pid, &status)) return status;
    if (ending) {
      // The command and all it started end with the group.
      kill(-group_, SIGCONT);
      kill(-group_, SIGTERM);
      reap(pid);
      return Shell::kInterrupted;
    }
    wait_for_signal();
  }
}

// Standard input from /dev/null, standard output and error to the
// runner's standard error; the signals the runner handles, blocks or
// ignores are back to their defaults in the command.
int OneShot::spawn(char* const* env, pid_t* pid) {
  const ChildSignals& signals = child_signals();
  const torm::SpawnDup dups[] = {{null_.get(), STDIN_FILENO}, {STDERR_FILENO, STDOUT_FILENO}};
  char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command_), nullptr};
  torm::SpawnPlan plan{
      .path = kShellPath,
      .argv = argv,
      .envp = env,
      .dups = dups,
      .closes = {},
      .close_from = STDERR_FILENO + 1,
      .keep = -1,
      .sigmask = &signals.mask,
      .sigdefault = &signals.defaults,
      .group = group_,
  };
  return torm::spawn(plan, pid);
}

}  // namespace runner
