// SPDX-License-Identifier: MIT
// One-shot action commands: /bin/sh -c COMMAND with the event's entries as
// its whole environment, in a process group of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace devd {

// Starts `command`: standard input /dev/null, standard output and error
// the daemon's standard error (its log), every other descriptor closed,
// the signals back at their defaults. 0 with the process id in `*pid`, or
// a negative errno (logged).
int start_command(const std::string& command, const std::vector<std::string>& env, pid_t* pid);

// The exit status of a started command that has ended (128 + the signal
// for one a signal ended), or -1 while it runs; an ended command is reaped.
int try_wait_command(pid_t pid);

}  // namespace devd
