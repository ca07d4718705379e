// The reference daemonlet runner.
//
// The daemon starts it once per action, with the action's command as
// argument 1 and its six settings as the whole environment; requests arrive
// on descriptor 0, replies leave on descriptor 1, errors go to descriptor 2.
// It writes one ready byte, then for every request (entry lines up to the
// line "done") runs the command with /bin/sh -c and the request's entries
// added to its own environment, and answers with the command's exit status.
// It ends at the end of its input or on SIGINT.
#include <errno.h>
#include <fcntl.h>
#include <libtorm/util.h>
#include <poll.h>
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

extern char** environ;

namespace {

volatile sig_atomic_t interrupted = 0;

void on_sigint(int) { interrupted = 1; }
void on_sigchld(int) {}

// Not a digit nor a newline: a ready byte read as a reply shows as an error.
constexpr char kReadyByte = 'R';
constexpr int kSpawnFailedStatus = 127;

// SIGINT and SIGCHLD stay blocked except while the runner waits, so that
// neither can slip in between a check and the wait that follows it.
class Signals {
 public:
  int install() {
    struct sigaction sa = {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGINT, &sa, nullptr) < 0) return -errno;
    sa.sa_handler = on_sigchld;
    sa.sa_flags = SA_NOCLDSTOP;
    if (sigaction(SIGCHLD, &sa, nullptr) < 0) return -errno;
    // A daemon that has gone shows as EPIPE on a reply, not as a death.
    signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &blocked, &waiting_) < 0) return -errno;
    sigdelset(&waiting_, SIGINT);
    sigdelset(&waiting_, SIGCHLD);
    return 0;
  }
  const sigset_t* waiting() const { return &waiting_; }
  static bool sigint_pending() {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1;
  }

 private:
  sigset_t waiting_;
};

// Lines from descriptor 0, read in large blocks (only the runner reads it).
class LineReader {
 public:
  explicit LineReader(const Signals& signals) : signals_(signals) {}

  // The next line without its newline; false at end of input, on SIGINT
  // or on a read error.
  bool next(std::string& line) {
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
  bool fill() {
    struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
    for (;;) {
      if (interrupted) return false;
      if (ppoll(&pfd, 1, nullptr, signals_.waiting()) < 0) {
        if (errno == EINTR) continue;
        int rc = -errno;
        torm_log_error("ppoll(stdin) rc = %d\n", rc);
        return false;
      }
      char block[65536];
      ssize_t n = read(STDIN_FILENO, block, sizeof block);
      if (n > 0) {
        buffer_.append(block, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR || errno == EAGAIN) continue;
      int rc = -errno;
      torm_log_error("read(stdin) rc = %d\n", rc);
      return false;
    }
  }

  const Signals& signals_;
  std::string buffer_;
  size_t scanned_ = 0;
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

class Runner {
 public:
  Runner(const char* command, const Signals& signals) : command_(command), signals_(signals) {}

  int open_null() {
    null_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd_ >= 0) return 0;
    int rc = -errno;
    torm_log_error("open('/dev/null') rc = %d\n", rc);
    return rc;
  }

  // The command's exit status (128 + the signal for a command killed by
  // one), or -1 when SIGINT came while it ran.
  int run(std::vector<std::string>& entries) {
    std::vector<char*> env = command_env(entries);
    pid_t pid;
    if (int rc = spawn(env.data(), &pid)) {
      torm_log_error("posix_spawn('/bin/sh -c %s') rc = %d\n", command_, rc);
      return kSpawnFailedStatus;
    }
    return wait_for(pid);
  }

 private:
  // Standard input from /dev/null, standard output and error to the
  // runner's standard error; the signals the runner handles, blocks or
  // ignores are back to their defaults in the command.
  int spawn(char* const* env, pid_t* pid) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGCHLD, SIGPIPE, SIGTERM}) sigaddset(&defaults, sig);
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
        .sigmask = &none,
        .sigdefault = &defaults,
    };
    return torm::spawn(plan, pid);
  }

  int wait_for(pid_t pid) {
    int status;
    for (;;) {
      pid_t got = waitpid(pid, &status, WNOHANG);
      if (got == pid) return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
      if (got < 0 && errno != EINTR) {
        int rc = -errno;
        torm_log_error("waitpid(%d) rc = %d\n", pid, rc);
        return kSpawnFailedStatus;
      }
      if (interrupted) {
        kill(pid, SIGTERM);
        torm::retry_interrupted([&] { return waitpid(pid, &status, 0); });
        return -1;
      }
      sigsuspend(signals_.waiting());
    }
  }

  const char* command_;
  const Signals& signals_;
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
  while (reader.next(line)) {
    if (line == "done") return true;
    entries.push_back(std::move(line));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    torm_log_error("no command given: %s COMMAND\n", argc > 0 ? argv[0] : "daemonlet");
    return 1;
  }
  Signals signals;
  if (int rc = signals.install()) {
    torm_log_error("signal set-up rc = %d\n", rc);
    return 1;
  }
  int flags = fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0 || fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) < 0) {
    int rc = -errno;
    torm_log_error("fcntl(stdout, O_NONBLOCK) rc = %d\n", rc);
    return 1;
  }
  Runner runner(argv[1], signals);
  if (runner.open_null()) return 1;

  char ready = kReadyByte;
  if (write(STDOUT_FILENO, &ready, 1) < 0) {
    int rc = -errno;
    torm_log_error("write(ready byte) rc = %d\n", rc);
  }

  LineReader reader(signals);
  std::vector<std::string> entries;
  while (read_request(reader, entries)) {
    // A SIGINT that came while the runner was busy stays pending (it is
    // let through only while the runner waits): no further command starts.
    if (interrupted || signals.sigint_pending()) break;
    int status = runner.run(entries);
    if (status < 0) break;
    reply(status);
  }
  return 0;
}
