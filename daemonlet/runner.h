// What the runner's parts share: its signal handling and the waits built on it.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace runner {

// Status replied when a command could not even be started.
constexpr int kSpawnFailedStatus = 127;

// Set by SIGINT: the runner ends.
extern volatile sig_atomic_t interrupted;

// SIGINT and SIGCHLD stay blocked except while the runner waits, so that
// neither can slip in between a check and the wait that follows it.
int install_signals();
// The signal mask while the runner waits: SIGINT and SIGCHLD let through.
const sigset_t* waiting_mask();
// Whether a SIGINT came while it was blocked.
bool sigint_pending();

// The signal state every command starts with: nothing blocked, and the
// signals the runner handles or ignores back to their defaults.
struct ChildSignals {
  sigset_t mask;
  sigset_t defaults;
};
ChildSignals child_signals();

// Waits until `fd` reports `events` or a signal arrives (-1: wait for a
// signal only). Returns poll's revents, 0 after a signal, or -errno.
int wait_for(int fd, short events);

// The exit status a wait status stands for: the code, or 128 + the signal.
int exit_status(int wait_status);

// Reaps `pid` if it has ended: true with its exit status in `*status`.
bool reaped(pid_t pid, int* status);

// Reaps `pid`, blocking; SIGINT does not interrupt it.
int reap(pid_t pid);

}  // namespace runner
