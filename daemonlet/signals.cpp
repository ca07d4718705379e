// SPDX-License-Identifier: MIT
// The runner's signals and the waits built on them.
#include "signals.h"

#include <errno.h>
#include <sys/wait.h>

#include "libtorm/result.h"

namespace runner {

volatile sig_atomic_t ending = 0;
volatile sig_atomic_t child_changed = 0;

namespace {

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kUnknownChildStatus = 127;

sigset_t waiting;
ChildSignals children;

void on_end_signal(int) { ending = 1; }
void on_sigchld(int) { child_changed = 1; }

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndSignals) sigaddset(&set, sig);
  sigaddset(&set, SIGCHLD);
  return set;
}

}  // namespace

int install_signals() {
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_end_signal;
  for (int sig : kEndSignals)
    if (sigaction(sig, &sa, nullptr) < 0) return -errno;
  sa.sa_handler = on_sigchld;
  sa.sa_flags = SA_NOCLDSTOP;
  if (sigaction(SIGCHLD, &sa, nullptr) < 0) return -errno;
  // A daemon or shell that has gone shows as EPIPE on a write, not as a death.
  signal(SIGPIPE, SIG_IGN);
  // Writing to a terminal from a process group of its own must not stop the
  // runner: its own messages go wherever the daemon's go.
  signal(SIGTTOU, SIG_IGN);
  sigset_t blocked = handled_signals();
  if (sigprocmask(SIG_BLOCK, &blocked, &waiting) < 0) return -errno;
  for (int sig : kEndSignals) sigdelset(&waiting, sig);
  sigdelset(&waiting, SIGCHLD);

  sigemptyset(&children.mask);
  children.defaults = handled_signals();
  sigaddset(&children.defaults, SIGPIPE);
  sigaddset(&children.defaults, SIGTTOU);
  return 0;
}

bool end_requested() {
  if (ending) return true;
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (int sig : kEndSignals)
    if (sigismember(&pending, sig) == 1) return true;
  return false;
}

const ChildSignals& child_signals() { return children; }

int wait_for(std::span<struct pollfd> fds, const struct timespec* timeout) {
  int n = ppoll(fds.data(), fds.size(), timeout, &waiting);
  if (n < 0) return errno == EINTR ? 0 : -errno;
  return n;
}

int exit_status(int wait_status) {
  return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

bool reaped(pid_t pid, int* status) {
  int ws;
  pid_t got = torm::retry_interrupted([&] { return waitpid(pid, &ws, WNOHANG); });
  if (got == 0) return false;
  *status = got == pid ? exit_status(ws) : kUnknownChildStatus;
  return true;
}

int reap(pid_t pid) {
  int ws = 0;
  if (torm::retry_interrupted([&] { return waitpid(pid, &ws, 0); }) != pid) return kUnknownChildStatus;
  return exit_status(ws);
}

}  // namespace runner
