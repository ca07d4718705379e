// SPDX-License-Identifier: MIT
// The process groups of the actions in hand (each daemonlet runner leads
// one, each one-shot command gets one): a second stop signal ends them, so
// that a hung action cannot hold the daemon's stop forever.
#pragma once

#include <sys/types.h>

namespace devd {

// Notes `group`; false when the table is full (the group then cannot be
// ended by a second signal).
bool hold_group(pid_t group);
void let_go_group(pid_t group);

// SIGKILL to every group held. Async-signal-safe: for the stop handler.
void kill_held_groups();

}  // namespace devd
