// SPDX-License-Identifier: MIT
// The runner's signals and the waits built on them.
//
// SIGINT, SIGTERM, SIGHUP and SIGCHLD stay blocked except while the runner
// waits, so that none of them can slip in between a check and the wait that
// follows it: every wait is a ppoll that lets them through.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <span>

namespace runner {

// Set by SIGINT, SIGTERM or SIGHUP: the runner ends.
extern volatile sig_atomic_t ending;
// Set by SIGCHLD: a child has ended. Cleared by whoever then looks.
extern volatile sig_atomic_t child_changed;

// Installs the handlers and blocks the four signals. Returns 0 or -errno.
int install_signals();

// Whether the runner is to end: a signal came, or one is pending while blocked.
bool end_requested();

// The signal state every child starts with: nothing blocked, and the
// signals the runner handles or ignores back to their defaults.
struct ChildSignals {
  sigset_t mask;
  sigset_t defaults;
};
const ChildSignals& child_signals();

// Waits until one of `fds` reports an event, `timeout` passes (null: no
// limit) or a signal arrives. Returns the number of descriptors with events,
// 0 after a signal or the timeout, or -errno.
int wait_for(std::span<struct pollfd> fds, const struct timespec* timeout = nullptr);
// Waits for a signal only.
inline void wait_for_signal() { wait_for({}); }

// The exit status a wait status stands for: the code, or 128 + the signal.
int exit_status(int wait_status);

// Reaps `pid` if it has ended: true with its exit status in `*status`. A
// child the system no longer knows counts as ended, with status 127.
bool reaped(pid_t pid, int* status);

// Reaps `pid`, blocking (no signal interrupts it); its exit status.
int reap(pid_t pid);

}  // namespace runner
