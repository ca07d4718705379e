// SPDX-License-Identifier: MIT
#include "command.h"

#include <errno.h>
#include <fcntl.h>
#include <libtorm/util.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "held_groups.h"
#include "libtorm/fd.h"
#include "libtorm/spawn.h"

namespace devd {

// Returns as soon as the shell is started; its end is learned by polling try_wait_command with the
// process id.
int start_command(const std::string& command, const std::vector<std::string>& env, pid_t* pid) {
  torm::Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null) {
    int rc = -errno;
    torm_log_error("open('/dev/null') rc = %d\n", rc);
    return rc;
  }
  std::vector<char*> envp;
  // The pointers borrow from `env` and are used only until the spawn returns.
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()), nullptr};
  // Whatever the daemon blocks or catches is back at its default.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGCHLD}) sigaddset(&defaults, sig);
  const torm::SpawnDup dups[] = {{null.get(), STDIN_FILENO}, {STDERR_FILENO, STDOUT_FILENO}};
  torm::SpawnPlan plan{
      .path = "/bin/sh",
      .argv = argv,
      .envp = envp.data(),
      .dups = dups,
      .closes = {},
      .close_from = STDERR_FILENO + 1,
      .keep = -1,
      .sigmask = &none,
      .sigdefault = &defaults,
      .group = 0,
  };
  if (int rc = torm::spawn(plan, pid)) {
    torm_log_error("posix_spawn('/bin/sh -c %s') rc = %d\n", command.c_str(), rc);
    return rc;
  }
  // The command leads its own process group, so its process id names the group too.
  hold_group(*pid);
  return 0;
}

// Once this has returned anything but -1 the process id is given up and the system may use it
// again, so it must not be asked about twice.
int try_wait_command(pid_t pid) {
  int status = 0;
  pid_t got = torm::retry_interrupted([&] { return waitpid(pid, &status, WNOHANG); });
  if (got == 0) return -1;
  // Done for an ended command and for a failed wait alike, so that no group stays held after its
  // last poll.
  let_go_group(pid);
  if (got != pid) return 127;  // not ours to wait for any more: nothing to tell
  // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace devd
