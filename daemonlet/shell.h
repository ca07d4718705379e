// SPDX-License-Identifier: MIT
// The daemonlet's living shell: one shell that runs every request's
// command, so that an event costs no process start.
//
// The shell reads its text from /dev/fd/4 (the script pipe; its standard
// input, which the commands inherit, is /dev/null) and writes the framing's
// lines on its standard output (the status channel); see shell_text.h. It
// runs in the runner's process group, with every shell before it and the
// jobs they left behind, which the end signals as one.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "libtorm/fd.h"
#include "line_buffer.h"
#include "shell_text.h"

namespace runner {

// Tells a shell that has read its request but executes nothing any more
// (set -n) from one that is still running it. Once the shell has read the
// request, one empty line follows it. A shell that runs the request writes
// its status before it reads on, so a shell that has read that line too,
// with no status written, executes nothing: its input is closed, and it
// ends at that end of file as a shell does. It needs a script pipe of one
// page, which is writable only when it is empty.
class NoexecProbe {
 public:
  enum class Step {
    kSendLine,  // the shell has read the request: write the empty line
    kNoexec,    // it has read that line too: with no status, it executes nothing
  };
  void arm(bool usable) { state_ = usable ? State::kPending : State::kOff; }
  void disarm() { state_ = State::kOff; }
  bool armed() const { return state_ != State::kOff; }
  // The script pipe was found empty.
  Step emptied() {
    if (state_ == State::kPending) {
      state_ = State::kSent;
      return Step::kSendLine;
    }
    state_ = State::kOff;
    return Step::kNoexec;
  }
  // Something came on the channel after all: the next emptying decides.
  void undecided() { state_ = State::kSent; }

 private:
  enum class State { kOff, kPending, kSent };
  State state_ = State::kOff;
};

class Shell {
 public:
  // What run() gives besides an exit status (0-255).
  static constexpr int kNotRun = -1;       // the request did not run: replied as -1
  static constexpr int kInterrupted = -2;  // the runner is to end: no reply
  static constexpr int kOneShot = -3;      // the request must run in a shell of its own

  // `group`: the runner's process group, which every shell joins.
  Shell(const char* command, char* const* settings, pid_t group);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Starts the first shell and learns from it what its later ones are like;
  // false (logged) when it cannot be started.
  bool start();
  // Runs the command with `entries`: its exit status, or one of the above.
  int run(const std::vector<std::string>& entries);
  // After a reply: makes sure a shell waits for the next request (the last
  // one may have ended, or be unable to take another); a shell that cannot
  // be started now is tried again by run().
  void prepare();
  // Ends the shell and all the group holds: the shell's input is closed,
  // the group continued, and once the shell has ended (at once when a
  // command runs or the runner is to end) the group gets SIGTERM.
  void end(bool command_running);

 private:
  enum class Attempt { kStatus, kDied, kNotStarted, kRetry, kInterrupted };
  enum class Event { kLine, kEnded, kEnding };

  bool spawn();
  bool read_report();
  bool usable(const std::vector<std::string>& entries) const;
  bool give_back_limits();
  Attempt attempt(const std::vector<std::string>& entries, int* status);
  Event next_event(std::string& line, bool* cut);
  bool read_status();
  void watch_probe(short revents);
  void await_end();
  bool reaped_now();
  void retire();
  void forget();
  void signal_group(int sig) const;

  ShellText text_;
  pid_t group_;
  struct rlimit files_;  // the open-file limit the runner started with
  pid_t pid_ = -1;
  torm::Fd script_;  // the shell's text goes in here
  torm::Fd status_;  // the shell's standard output comes out here
  LineBuffer status_lines_;
  bool status_ready_ = false;  // the last wait found the channel readable
  bool status_eof_ = false;
  int death_status_ = -1;      // the shell has been reaped: its exit status
  bool probe_usable_ = false;  // the script pipe holds one page
  NoexecProbe probe_;
  bool served_ = false;    // this shell has answered a request
  bool reported_ = false;  // the first shell has been asked for its report
  // Names of the last request's entries, undone before the next command.
  std::vector<std::string> last_names_;
};

}  // namespace runner
