// SPDX-License-Identifier: MIT
// The text the living shell is fed, and the lines it writes back.
//
// For every request the shell reads one line, for example (token shortened,
// last request's entry ACTION, this request's entries ACTION and DEVPATH,
// the shell's options off at its start):
//
//   \unset -f command printf; \command unset __torm_rc ACTION && \command export
//   ACTION='add' DEVPATH='/devices/x' || { \printf '3fa9 r\n'; \exit 0; };
//   \printf '3fa9 s\n'; { \eval 'echo "$DEVPATH" >>log'; } >&2; __torm_rc=$?;
//   case $- in "${__torm_start-}") ;; *) \eval "${__torm_options-}";; esac;
//   \unset -f printf; \printf '3fa9 %d\n' "$__torm_rc"
//
// (one line, broken here for reading; __torm_start and __torm_options hold
// the shell's options as it started: $- and what `set +o` gives to undo a
// change). The shell's standard output is the status channel, so the
// framing writes to it without a redirection, which would need a spare
// descriptor, while the command's standard output is the runner's
// descriptor 2 and the channel is out of its reach. Every line on the channel that belongs to the framing
// starts with the runner's token, so nothing else the shell writes there (a
// trap's output after `exit`) is taken for a status. Every command word is
// quoted (no alias applies), the regular builtins used are cleared of
// functions right before use, and no PATH lookup is made.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>

namespace runner {

// The shell of the living shell and of the one-shot requests alike.
inline constexpr char kShellPath[] = TORM_RUNNER_SHELL;

bool is_shell_name(std::string_view name);
// The part of `entry` before its first '=' (all of it when there is none).
std::string_view entry_name(std::string_view entry);
// The value of the environment variable `name` in `env`, or null.
const char* find_variable(char* const* env, std::string_view name);

class ShellText {
 public:
  // `command`: the action's command; `settings`: the runner's environment.
  ShellText(std::string_view command, char* const* settings);

  // The first line a new shell reads: `report` makes it list its variables
  // (the first shell only).
  std::string set_up(bool report) const;
  // Takes one line of that report; true once the report is complete.
  bool learn(std::string_view line);
  // Names of variables the shell set by itself (not from the environment).
  const std::vector<std::string>& shell_names() const { return shell_names_; }

  // The line that runs the command with `entries`, after undoing the
  // entries `last` of the request before.
  std::string request(const std::vector<std::string>& entries, const std::vector<std::string>& last) const;

  // A line the shell wrote on the status channel.
  enum class Line {
    kStarted,  // the command is about to run
    kRetry,    // the entries could not be taken: the shell is ending
    kStatus,   // the command's status, in *status
    kOther,    // not the framing's
  };
  Line classify(std::string_view line, int* status) const;

 private:
  bool is_setting(std::string_view name) const;
  void append_restores(std::string& text, const std::vector<std::string>& last) const;
  void append_saves(std::string& text, const std::vector<std::string>& entries) const;

  std::string token_;
  std::string command_;   // quoted
  std::vector<std::string> settings_;  // names of the runner's variables
  std::vector<std::string> shell_names_;
};

}  // namespace runner
