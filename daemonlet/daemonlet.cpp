// The reference daemonlet runner.
//
// The daemon starts it once per action, with the action's command as
// argument 1 and its six settings as the whole environment; requests arrive
// on descriptor 0, replies leave on descriptor 1, errors go to descriptor 2.
// It starts one shell, writes one ready byte, then for every request (entry
// lines up to the line "done") runs the command in that shell with the
// request's entries exported, and answers with the command's exit status.
// A request whose entries the shell cannot take as variables runs in a
// fresh /bin/sh -c of its own instead. It ends at the end of its input or
// on SIGINT.
#include <errno.h>
#include <fcntl.h>
#include <libtorm/util.h>
#include <libtorm/version.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

// The project's one way of starting a child that executes a program.
#include "libtorm/internal.h"
#include "runner.h"
#include "shell.h"

extern char** environ;

namespace {

using runner::interrupted;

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

// Lines from descriptor 0, read in large blocks (only the runner reads it).
//
// The daemon writes a request one line per write. Woken by the first line,
// a runner that went back to sleep at once would be woken again for every
// further line (and, on the daemon's processor, take it from the daemon
// each time): while a request is coming in, the runner first gives up the
// processor a few times and looks again, so that the rest of the request
// comes in one read.
class LineReader {
 public:
  // The next line without its newline; false at end of input, on SIGINT
  // or on a read error. `in_request`: lines of the same request went before.
  bool next(std::string& line, bool in_request) {
    in_request_ = in_request;
    for (;;) {
      size_t nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        line.assign(buffer_, 0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return true;
      }
      scanned_ = buffer_.size();
      if (!fill()) return false;
    }
  }

 private:
  static constexpr int kYields = 4;

  // POLLIN when more came while the runner gave up the processor, else 0.
  static int yield_for_more() {
    struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
    for (int i = 0; i < kYields; i++) {
      sched_yield();
      if (poll(&pfd, 1, 0) == 1) return pfd.revents;
    }
    return 0;
  }

  bool fill() {
    for (;;) {
      if (interrupted) return false;
      int rc = in_request_ ? yield_for_more() : 0;
      if (rc == 0) rc = runner::wait_for(STDIN_FILENO, POLLIN);
      if (rc < 0) {
        torm_log_error("ppoll(stdin) rc = %d\n", rc);
        return false;
      }
      if (rc == 0) continue;
      char block[65536];
      ssize_t n = read(STDIN_FILENO, block, sizeof block);
      if (n > 0) {
        buffer_.append(block, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR || errno == EAGAIN) continue;
      int err = -errno;
      torm_log_error("read(stdin) rc = %d\n", err);
      return false;
    }
  }

  std::string buffer_;
  size_t scanned_ = 0;
  bool in_request_ = false;
};

std::string_view var_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The runner's own variables, then the request's entries; an entry
// replaces a variable of the same name.
std::vector<char*> command_env(std::vector<std::string>& entries) {
  std::vector<char*> env;
  for (char** var = environ; *var; var++) {
    std::string_view name = var_name(*var);
    bool replaced = false;
    for (const std::string& entry : entries) replaced = replaced || var_name(entry) == name;
    if (!replaced) env.push_back(*var);
  }
  for (std::string& entry : entries) env.push_back(entry.data());
  env.push_back(nullptr);
  return env;
}

// A request that the living shell cannot take: /bin/sh -c COMMAND of its
// own, with the entries in its environment.
class OneShot {
 public:
  explicit OneShot(const char* command) : command_(command) {}

  int open_null() {
    null_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd_ >= 0) return 0;
    int rc = -errno;
    torm_log_error("open('/dev/null') rc = %d\n", rc);
    return rc;
  }

  // The command's exit status (128 + the signal for a command killed by
  // one), or Shell::kInterrupted when SIGINT came while it ran.
  int run(std::vector<std::string>& entries) {
    std::vector<char*> env = command_env(entries);
    pid_t pid;
    if (int rc = spawn(env.data(), &pid)) {
      torm_log_error("posix_spawn('/bin/sh -c %s') rc = %d\n", command_, rc);
      return runner::kSpawnFailedStatus;
    }
    for (;;) {
      int status;
      if (runner::reaped(pid, &status)) return status;
      if (interrupted) {
        kill(pid, SIGTERM);
        runner::reap(pid);
        return runner::Shell::kInterrupted;
      }
      runner::wait_for(-1, 0);
    }
  }

 private:
  // Standard input from /dev/null, standard output and error to the
  // runner's standard error; the signals the runner handles, blocks or
  // ignores are back to their defaults in the command.
  int spawn(char* const* env, pid_t* pid) {
    runner::ChildSignals signals = runner::child_signals();
    const torm::SpawnDup dups[] = {{null_fd_, STDIN_FILENO}, {STDERR_FILENO, STDOUT_FILENO}};
    char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command_),
                          nullptr};
    torm::SpawnPlan plan{
        .path = "/bin/sh",
        .argv = argv,
        .envp = env,
        .dups = dups,
        .closes = {},
        .close_from = STDERR_FILENO + 1,
        .keep = -1,
        .sigmask = &signals.mask,
        .sigdefault = &signals.defaults,
    };
    return torm::spawn(plan, pid);
  }

  const char* command_;
  int null_fd_ = -1;
};

// A reply no one reads must never block the runner: in asynchronous use
// the daemon reads nothing, so a reply that does not fit is dropped.
void reply(int status) {
  char line[8];
  int len = snprintf(line, sizeof line, "%d\n", status);
  for (;;) {
    if (write(STDOUT_FILENO, line, static_cast<size_t>(len)) >= 0) return;
    if (errno == EINTR) continue;
    int rc = -errno;
    if (rc == -EAGAIN)
      torm_log_debug("reply %d dropped: nobody reads the replies\n", status);
    else
      torm_log_error("write(reply %d) rc = %d\n", status, rc);
    return;
  }
}

// Reads one request; false when the input ended (or SIGINT came) first.
bool read_request(LineReader& reader, std::vector<std::string>& entries) {
  entries.clear();
  std::string line;
  while (reader.next(line, !entries.empty())) {
    if (line == "done") return true;
    entries.push_back(std::move(line));
  }
  return false;
}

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
  int flags = fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0 || fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) < 0) {
    int rc = -errno;
    torm_log_error("fcntl(stdout, O_NONBLOCK) rc = %d\n", rc);
    return 1;
  }
  OneShot one_shot(argv[1]);
  if (one_shot.open_null()) return 1;
  // A shell that cannot start now is tried again at every request.
  runner::Shell shell(argv[1]);
  shell.start();

  char ready = kReadyByte;
  if (write(STDOUT_FILENO, &ready, 1) < 0) {
    int rc = -errno;
    torm_log_error("write(ready byte) rc = %d\n", rc);
  }

  LineReader reader;
  std::vector<std::string> entries;
  bool command_running = false;
  while (read_request(reader, entries)) {
    // A SIGINT that came while the runner was busy stays pending (it is
    // let through only while the runner waits): no further command starts.
    if (interrupted || runner::sigint_pending()) break;
    int status = shell.run(entries);
    if (status == runner::Shell::kOneShot) status = one_shot.run(entries);
    if (status == runner::Shell::kInterrupted) {
      command_running = true;
      break;
    }
    reply(status);
  }
  shell.end(command_running);
  return 0;
}
