// SPDX-License-Identifier: MIT
// The reference daemonlet runner.
//
// The daemon starts it once per action, with the action's command as
// argument 1 and its six settings as the whole environment; requests arrive
// on descriptor 0, replies leave on descriptor 1, errors go to descriptor 2.
// It starts one shell, writes one ready byte, then for every request (entry
// lines up to the line "done") runs the command in that shell with the
// request's entries exported, and answers with the command's exit status,
// or -1 for a request it could not run. A request whose entries the shell
// cannot take as variables runs in a shell of its own instead. It ends at
// the end of its input or on SIGINT, SIGTERM or SIGHUP, and with it
// everything its commands left running.
#include <errno.h>
#include <fcntl.h>
#include <libtorm/util.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libtorm/fd.h"
#include "one_shot.h"
#include "request_reader.h"
#include "shell.h"
#include "signals.h"

extern char** environ;

namespace {

// Not a digit nor a newline: a ready byte read as a reply shows as an error.
constexpr char kReadyByte = 'R';

constexpr char kUsage[] =
    "Usage: daemonlet COMMAND\n"
    "The reference daemonlet runner of libtorm. The daemon starts it once per action, with the\n"
    "action's shell COMMAND, and writes requests to its standard input: NAME=VALUE lines, one per\n"
    "entry, ended by the line \"done\". The runner writes one byte once it is ready, then runs\n"
    "COMMAND for each request in the one shell it keeps, with the entries as variables, and\n"
    "answers on its standard output with the exit status as one decimal line.\n"
    "See torm-daemonlet(8).\n";

// Run by hand: "--help" and "--version" are questions, not commands.
bool answered_by_hand(int argc, char** argv) {
  if (argc != 2) return false;
  if (strcmp(argv[1], "--help") == 0) {
    fputs(kUsage, stdout);
    return true;
  }
  if (strcmp(argv[1], "--version") == 0) {
    puts("daemonlet (libtorm) " TORM_VERSION);
    return true;
  }
  return false;
}

// The runner leads a process group of its own, which its shells and
// one-shot commands join: the end signals that one group. A session leader
// already leads one.
bool lead_own_group() {
  if (getpgrp() != getpid() && setpgid(0, 0) < 0) {
    torm_log_error("setpgid(0, 0) rc = %d\n", -errno);
    return false;
  }
  return true;
}

// The replies go out through an open file description of the runner's
// own, made non-blocking: in asynchronous use nobody reads them, and a
// reply that does not fit is dropped rather than blocking the runner.
// Others may share descriptor 1's description, whose flags stay as they
// are; where it cannot be opened again (a socket), each reply is written
// only when the pipe has room.
class Replies {
 public:
  Replies() : own_(open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC)) {}

  bool send(const char* text, size_t len) {
    int fd = own_ ? own_.get() : STDOUT_FILENO;
    if (!own_ && !has_room()) return dropped(text);
    ssize_t n = torm_write_uninterrupted(fd, text, len);
    if (n == static_cast<ssize_t>(len)) return true;
    if (n == -EAGAIN) return dropped(text);
    torm_log_error("write(reply) rc = %d\n", static_cast<int>(n));
    return false;
  }

 private:
  static bool has_room() {
    struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
    return poll(&out, 1, 0) == 1 && (out.revents & POLLOUT);
  }
  static bool dropped(const char* text) {
    torm_log_debug("reply %.*s dropped: nobody reads the replies\n", static_cast<int>(strcspn(text, "\n")), text);
    return true;
  }

  torm::Fd own_;
};

void reply(Replies& replies, int status) {
  char line[8];
  int len = snprintf(line, sizeof line, "%d\n", status);
  replies.send(line, static_cast<size_t>(len));
}

}  // namespace

int main(int argc, char** argv) {
  if (answered_by_hand(argc, argv)) return 0;
  if (argc < 2) {
    fputs(kUsage, stderr);
    return 1;
  }
  if (int rc = runner::install_signals()) {
    torm_log_error("signal set-up rc = %d\n", rc);
    return 1;
  }
  if (!lead_own_group()) return 1;
  pid_t group = getpgrp();
  Replies replies;
  runner::OneShot one_shot(argv[1], group);
  if (!one_shot.open_null()) return 1;
  runner::Shell shell(argv[1], environ, group);
  // Without a shell there is nothing to be ready for: no ready byte, and a
  // synchronous start fails.
  if (!shell.start()) {
    torm_log_error("the shell '%s' could not be started: not ready\n", runner::kShellPath);
    shell.end(false);
    return 1;
  }
  const char ready = kReadyByte;
  replies.send(&ready, 1);

  runner::RequestReader reader;
  std::vector<std::string> entries;
  bool command_running = false;
  for (;;) {
    runner::RequestReader::Got got = reader.next(entries);
    if (got == runner::RequestReader::Got::kEnd) break;
    // An end signal that came while the runner was busy stays pending (it
    // is let through only while the runner waits): no further command starts.
    if (runner::end_requested()) break;
    int status = runner::Shell::kNotRun;
    if (got == runner::RequestReader::Got::kTooLarge)
      torm_log_error("request of more than %zu bytes not run\n", runner::RequestReader::kMaxRequest);
    else
      status = shell.run(entries);
    if (status == runner::Shell::kOneShot) status = one_shot.run(entries);
    if (status == runner::Shell::kInterrupted) {
      command_running = true;
      break;
    }
    reply(replies, status);
    // The next shell, if one is needed, starts while the daemon takes the reply.
    shell.prepare();
  }
  shell.end(command_running);
  return reader.failed() ? 1 : 0;
}
