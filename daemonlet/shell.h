// The daemonlet's living shell: one /bin/sh that runs every request's
// command, so that an event costs no process start.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "libtorm/internal.h"

namespace runner {

class Shell {
 public:
  // What run() gives besides an exit status.
  static constexpr int kInterrupted = -1;  // SIGINT came: no reply, the runner ends
  static constexpr int kOneShot = -2;      // the request must run in a shell of its own

  explicit Shell(const char* command);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Starts the first shell; false when it cannot be started.
  bool start();

  // Runs the command with `entries` in the living shell: its exit status
  // (0-255), kInterrupted or kOneShot.
  int run(const std::vector<std::string>& entries);

  // Ends the shell and what it left running: its input is closed, and the
  // shell's process group gets SIGTERM once the shell has ended, or at once
  // when a command is running or SIGINT comes.
  void end(bool command_running);

 private:
  enum class Outcome { kStatus, kEnded, kRetry, kInterrupted };
  // The empty line that follows a request once the shell has read it.
  enum class Probe { kNone, kPending, kWritten };

  bool spawn();
  bool set_up();
  bool alive();
  void forget_shell();
  void await_end();
  bool usable(const std::vector<std::string>& entries) const;
  std::string request_text(const std::vector<std::string>& entries) const;
  Outcome send(const std::string& text, int* status);
  Outcome next_line(std::string* line, int* status);
  int fill();
  bool take_line(std::string* line);

  std::string command_;  // the action's command, quoted
  pid_t pid_ = -1;
  torm::Fd script_;  // the shell's standard input: the text it runs
  torm::Fd status_;  // what the shell writes on its descriptor 3
  std::string status_buf_;
  bool status_eof_ = false;
  bool probing_ = false;
  Probe probe_ = Probe::kNone;
  // The runner's settings, given back to a command after a request whose
  // entry replaced one: the name and " NAME='value'".
  struct Setting {
    std::string name, word;
  };
  std::vector<Setting> settings_;
  // Names of the last request's entries, unset before the next command.
  std::vector<std::string> last_names_;
  // Variables the shell sets by itself: an entry must not replace them.
  std::vector<std::string> shell_names_;
  bool names_learnt_ = false;
  bool served_ = false;  // this shell has answered a request
};

}  // namespace runner
