// The runner's signal handling and the waits built on it.
#include "runner.h"

#include <errno.h>
#include <poll.h>
#include <sys/wait.h>

#include "libtorm/internal.h"

namespace runner {

volatile sig_atomic_t interrupted = 0;

namespace {

sigset_t waiting;

void on_sigint(int) { interrupted = 1; }
void on_sigchld(int) {}

}  // namespace

ChildSignals child_signals() {
  ChildSignals signals;
  sigemptyset(&signals.mask);
  sigemptyset(&signals.defaults);
  for (int sig : {SIGINT, SIGCHLD, SIGPIPE, SIGTERM}) sigaddset(&signals.defaults, sig);
  return signals;
}

int install_signals() {
  struct sigaction sa = {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGINT, &sa, nullptr) < 0) return -errno;
  sa.sa_handler = on_sigchld;
  sa.sa_flags = SA_NOCLDSTOP;
  if (sigaction(SIGCHLD, &sa, nullptr) < 0) return -errno;
  // A daemon or shell that has gone shows as EPIPE on a write, not as a death.
  signal(SIGPIPE, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGCHLD);
  if (sigprocmask(SIG_BLOCK, &blocked, &waiting) < 0) return -errno;
  sigdelset(&waiting, SIGINT);
  sigdelset(&waiting, SIGCHLD);
  return 0;
}

const sigset_t* waiting_mask() { return &waiting; }

bool sigint_pending() {
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1;
}

int wait_for(int fd, short events) {
  struct pollfd pfd = {fd, events, 0};
  int n = ppoll(&pfd, fd < 0 ? 0 : 1, nullptr, &waiting);
  if (n < 0) return errno == EINTR ? 0 : -errno;
  return pfd.revents;
}

int exit_status(int wait_status) {
  return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

bool reaped(pid_t pid, int* status) {
  int ws;
  pid_t got = torm::retry_interrupted([&] { return waitpid(pid, &ws, WNOHANG); });
  if (got == 0) return false;
  // A child the system no longer knows counts as ended.
  *status = got == pid ? exit_status(ws) : kSpawnFailedStatus;
  return true;
}

int reap(pid_t pid) {
  int ws = 0;
  if (torm::retry_interrupted([&] { return waitpid(pid, &ws, 0); }) != pid) return kSpawnFailedStatus;
  return exit_status(ws);
}

}  // namespace runner
