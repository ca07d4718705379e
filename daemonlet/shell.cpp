// The living shell and the text it is fed.
//
// For every request the shell reads one line that
//   1. unsets the last request's entries, gives back the settings they
//      replaced and exports this request's entries, every value in single
//      quotes (so no byte of a value is ever parsed), or reports "retry" and
//      exits when that fails (a read-only variable);
//   2. evaluates the command with descriptor 3, the status channel, closed
//      for it and all it starts;
//   3. switches the shell options back off and writes the command's exit
//      status to descriptor 3.
// The shell reads that text from /dev/fd/4; its standard input, which the
// commands inherit, is /dev/null.
// Every command word of that text is quoted, which keeps aliases out of it,
// and the builtins that a function could shadow (command, printf) are
// cleared of functions right before use. A command that ends its shell is
// seen by its death: its status is the reply, and the next request gets a
// new shell.
#include "shell.h"

#include <errno.h>
#include <fcntl.h>
#include <libtorm/util.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runner.h"

extern char** environ;

namespace runner {
namespace {

constexpr char kShellPath[] = TORM_RUNNER_SHELL;
constexpr int kStatusFd = 3;
// The shell reads its text from /dev/fd/4: its standard input, which the
// commands inherit, is /dev/null.
constexpr int kScriptFd = 4;
constexpr char kScriptPath[] = "/dev/fd/4";
// Names of this prefix belong to the text the runner generates.
constexpr std::string_view kOwnPrefix = "__torm_";
constexpr std::string_view kRetry = "retry";
constexpr int kPipePage = 4096;

// A new shell first closes the descriptor it opened its text through; the
// first one also lists the variables it holds, then an empty line.
constexpr std::string_view kSetUp = "\\exec 4<&-\n";
constexpr std::string_view kSetUpAndList = "\\exec 4<&-; \\set >&3; \\printf '\\n' >&3\n";
// Every request.
constexpr std::string_view kPrologue = "\\unset -f command printf; \\command unset __torm_rc";
constexpr std::string_view kExport = " && \\command export";
constexpr std::string_view kRunCommand = " || { \\printf 'retry\\n' >&3; \\exit 0; }; { \\eval ";
constexpr std::string_view kEpilogue =
    "; } 3>&-; __torm_rc=$?; case $- in *[aCefmnuvx]*) \\set +aCefmnuvx ;; esac;"
    " \\unset -f printf; \\printf '%d\\n' \"$__torm_rc\" >&3\n";

bool is_shell_name(std::string_view name) {
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (name.empty() || !alpha(name[0])) return false;
  for (char c : name)
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// `value` as one single-quoted shell word: nothing in it is special.
void append_quoted(std::string& out, std::string_view value) {
  out += '\'';
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
}

// " NAME='value'" for `entry`, NAME=value.
std::string export_word(std::string_view entry) {
  size_t eq = entry.find('=');
  std::string word = " ";
  word.append(entry.substr(0, eq + 1));
  append_quoted(word, entry.substr(eq + 1));
  return word;
}

bool in_environ(std::string_view name) {
  for (char** var = environ; *var; var++) {
    std::string_view entry = *var;
    if (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=') return true;
  }
  return false;
}

// Writes all of `text` to the non-blocking `fd`; false when the reader has
// gone or SIGINT came.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait_for(fd, POLLOUT) >= 0 && !interrupted) continue;
    if (n < 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Waits for the status channel to become readable or the script pipe
// writable (when `script` is not negative), or for a signal.
void wait_for_either(int status, int script) {
  struct pollfd pfds[2] = {{status, POLLIN, 0}, {script, POLLOUT, 0}};
  ppoll(pfds, script < 0 ? 1 : 2, nullptr, waiting_mask());
}

// The state of the script pipe, written through `fd`: with room for one
// page only, writable means empty.
enum class Pipe { kHolding, kEmpty, kUnread };
Pipe script_pipe(int fd) {
  struct pollfd pfd = {fd, POLLOUT, 0};
  if (poll(&pfd, 1, 0) != 1) return Pipe::kHolding;
  if (pfd.revents & (POLLERR | POLLHUP)) return Pipe::kUnread;  // no reader any more
  return (pfd.revents & POLLOUT) ? Pipe::kEmpty : Pipe::kHolding;
}

// Moves `fd` above the descriptors the shell is given (0 to 4), so that
// none of the moves in the child overwrites the source of another.
bool above_shell_fds(torm::Fd& fd) {
  int high = fcntl(fd.get(), F_DUPFD_CLOEXEC, kScriptFd + 1);
  if (high < 0) return false;
  fd.reset(high);
  return true;
}

bool set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Signals the shell's process group, which the shell leads from its start.
void signal_group(pid_t pid, int sig) { kill(-pid, sig); }

}  // namespace

Shell::Shell(const char* command) {
  append_quoted(command_, command);
  for (char** var = environ; *var; var++) {
    std::string_view entry = *var;
    std::string_view name = entry.substr(0, entry.find('='));
    if (name.size() < entry.size() && is_shell_name(name) && !name.starts_with(kOwnPrefix))
      settings_.push_back({std::string(name), export_word(entry)});
  }
}

bool Shell::start() { return spawn() && set_up(); }

bool Shell::spawn() {
  torm::Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null) {
    int rc = -errno;
    torm_log_error("open('/dev/null') rc = %d\n", rc);
    return false;
  }
  torm::Fd script_read, script_write, status_read, status_write;
  if (int rc = torm::make_pipe(script_read, script_write)) {
    torm_log_error("pipe rc = %d\n", rc);
    return false;
  }
  if (int rc = torm::make_pipe(status_read, status_write)) {
    torm_log_error("pipe rc = %d\n", rc);
    return false;
  }
  if (!above_shell_fds(null) || !above_shell_fds(script_read) || !above_shell_fds(status_write)) {
    int rc = -errno;
    torm_log_error("fcntl(F_DUPFD_CLOEXEC) rc = %d\n", rc);
    return false;
  }
  if (!set_nonblocking(script_write.get()) || !set_nonblocking(status_read.get())) {
    int rc = -errno;
    torm_log_error("fcntl(O_NONBLOCK) rc = %d\n", rc);
    return false;
  }
  // A script pipe of one page is writable only when it is empty: the
  // runner sees when the shell has read all it was given.
  probing_ = fcntl(script_write.get(), F_SETPIPE_SZ, kPipePage) > 0;
  if (!probing_) torm_log_debug("fcntl(F_SETPIPE_SZ) rc = %d: set -n goes unnoticed\n", -errno);
  // The shell's output and errors go where the commands' went: the
  // runner's standard error; its input is /dev/null. The signals the runner
  // handles, blocks or ignores are back to their defaults in the shell.
  // It leads a process group of its own, which the end signals.
  ChildSignals signals = child_signals();
  const torm::SpawnDup dups[] = {{null.get(), STDIN_FILENO},
                                 {STDERR_FILENO, STDOUT_FILENO},
                                 {status_write.get(), kStatusFd},
                                 {script_read.get(), kScriptFd}};
  char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>(kScriptPath), nullptr};
  torm::SpawnPlan plan{
      .path = kShellPath,
      .argv = argv,
      .envp = environ,
      .dups = dups,
      .closes = {},
      .close_from = kScriptFd + 1,
      .keep = -1,
      .sigmask = &signals.mask,
      .sigdefault = &signals.defaults,
      .group = 0,
  };
  if (int rc = torm::spawn(plan, &pid_)) {
    torm_log_error("posix_spawn('%s') rc = %d\n", kShellPath, rc);
    pid_ = -1;
    return false;
  }
  script_ = std::move(script_write);
  status_ = std::move(status_read);
  status_buf_.clear();
  status_eof_ = false;
  served_ = false;
  return true;
}

// The first shell also tells the variables it sets by itself (PATH, IFS,
// PPID, PWD, ...): an entry of such a name could not be taken back after
// its request without losing the shell's own value, so its request runs in
// a shell of its own.
bool Shell::set_up() {
  if (!write_all(script_.get(), names_learnt_ ? kSetUp : kSetUpAndList)) return false;
  for (std::string line; !names_learnt_;) {
    int status;
    if (next_line(&line, &status) != Outcome::kStatus) return false;
    if (line.empty()) {
      names_learnt_ = true;
      break;
    }
    std::string_view name = std::string_view(line).substr(0, line.find('='));
    if (name.size() < line.size() && is_shell_name(name) && !in_environ(name)) shell_names_.emplace_back(name);
  }
  return true;
}

bool Shell::usable(const std::vector<std::string>& entries) const {
  for (const std::string& entry : entries) {
    size_t eq = entry.find('=');
    std::string_view name = std::string_view(entry).substr(0, eq);
    if (eq == std::string::npos || !is_shell_name(name) || name.starts_with(kOwnPrefix)) return false;
    if (entry.find('\0') != std::string::npos) return false;
    for (const std::string& own : shell_names_)
      if (own == name) return false;
  }
  return true;
}

// Unsets the last request's entries, gives back the settings they replaced,
// exports this request's entries, runs the command and reports its status.
std::string Shell::request_text(const std::vector<std::string>& entries) const {
  std::string text(kPrologue);
  std::string exports;
  for (const std::string& name : last_names_) {
    text.append(" ").append(name);
    for (const Setting& setting : settings_)
      if (setting.name == name) exports += setting.word;
  }
  for (const std::string& entry : entries) exports += export_word(entry);
  if (!exports.empty()) text.append(kExport).append(exports);
  text.append(kRunCommand).append(command_).append(kEpilogue);
  return text;
}

bool Shell::alive() {
  int status;
  if (pid_ > 0 && reaped(pid_, &status)) forget_shell();
  return pid_ > 0;
}

void Shell::forget_shell() {
  pid_ = -1;
  script_.reset();
  status_.reset();
  status_buf_.clear();
  last_names_.clear();
}

int Shell::run(const std::vector<std::string>& entries) {
  if (!usable(entries)) return kOneShot;
  // A second attempt only after a shell that could not take the request.
  for (int attempt = 0; attempt < 2; attempt++) {
    if (!alive() && !start()) return kSpawnFailedStatus;
    bool fresh = !served_;
    int status = kSpawnFailedStatus;
    switch (send(request_text(entries), &status)) {
      case Outcome::kStatus:
        last_names_.clear();
        for (const std::string& entry : entries) last_names_.push_back(entry.substr(0, entry.find('=')));
        served_ = true;
        return status;
      case Outcome::kEnded:
        // The next shell starts while the daemon takes the reply.
        if (!interrupted) start();
        return status;
      case Outcome::kInterrupted:
        return kInterrupted;
      case Outcome::kRetry:
        // A new shell that cannot take the entries never will.
        if (fresh) return kOneShot;
        break;
    }
  }
  return kOneShot;
}

Shell::Outcome Shell::send(const std::string& text, int* status) {
  // Whatever came on the channel outside a request is no reply.
  while (fill() > 0) {
  }
  status_buf_.clear();
  if (!write_all(script_.get(), text)) {
    if (interrupted) return Outcome::kInterrupted;
    // The shell went before it could read the request: it ran nothing.
    await_end();
    return interrupted ? Outcome::kInterrupted : Outcome::kRetry;
  }
  probe_ = probing_ ? Probe::kPending : Probe::kNone;
  for (std::string line;;) {
    Outcome got = next_line(&line, status);
    if (got != Outcome::kStatus) return got;
    probe_ = Probe::kNone;
    if (line == kRetry) {
      await_end();
      return interrupted ? Outcome::kInterrupted : Outcome::kRetry;
    }
    // A function may return more than 255 (dash keeps `return 300` whole):
    // the reply is what an exit with that status would give.
    if (!line.empty() && line.size() <= 9 && line.find_first_not_of("0123456789") == std::string::npos) {
      *status = atoi(line.c_str()) & 0xff;
      return Outcome::kStatus;
    }
    torm_log_debug("ignored on the status channel: '%s'\n", line.c_str());
  }
}

// Reads what the shell has written: > 0 bytes were read, 0 none now, < 0
// end of file or an error.
int Shell::fill() {
  if (!status_ || status_eof_) return -1;
  char block[4096];
  ssize_t n = torm::retry_interrupted([&] { return read(status_.get(), block, sizeof block); });
  if (n > 0) {
    status_buf_.append(block, static_cast<size_t>(n));
    return 1;
  }
  if (n < 0 && errno == EAGAIN) return 0;
  status_eof_ = true;
  return -1;
}

bool Shell::take_line(std::string* line) {
  size_t nl = status_buf_.find('\n');
  if (nl == std::string::npos) return false;
  line->assign(status_buf_, 0, nl);
  status_buf_.erase(0, nl + 1);
  return true;
}

// The next line from the shell; kEnded with the shell's exit status when
// it ended without one.
//
// While a request is out (probe_ set), one empty line follows it once the
// shell has read the request. A shell that runs the request writes its
// status before it reads on; one that reads that line too with no status
// written executes nothing any more (set -n): its input is closed, and it
// ends at that end of file as a shell does.
Shell::Outcome Shell::next_line(std::string* line, int* status) {
  for (;;) {
    if (take_line(line)) return Outcome::kStatus;
    if (fill() > 0) continue;
    if (interrupted) return Outcome::kInterrupted;
    int ended;
    if (reaped(pid_, &ended)) {
      // What it wrote just before it ended still counts.
      while (fill() > 0) {
      }
      bool have = take_line(line);
      forget_shell();
      if (have) return Outcome::kStatus;
      *status = ended;
      return Outcome::kEnded;
    }
    Pipe pipe = probe_ != Probe::kNone && script_ ? script_pipe(script_.get()) : Pipe::kHolding;
    if (pipe == Pipe::kUnread) {
      // The shell executed a program or is ending: nothing to probe.
      probe_ = Probe::kNone;
      continue;
    }
    if (pipe == Pipe::kEmpty) {
      if (probe_ == Probe::kPending) {
        probe_ = write_all(script_.get(), "\n") ? Probe::kWritten : Probe::kNone;
        continue;
      }
      // The status comes before the shell reads on: one written after the
      // look at the channel above is there now.
      if (fill() > 0) continue;
      torm_log_debug("the shell executes nothing any more (set -n): its input is closed\n");
      probe_ = Probe::kNone;
      script_.reset();
      continue;
    }
    // At end of file only the shell's end is left to wait for: a shell
    // that executed a program holds no status channel any more.
    int script = probe_ != Probe::kNone && script_ ? script_.get() : -1;
    if (status_eof_)
      wait_for(script, POLLOUT);
    else
      wait_for_either(status_.get(), script);
  }
}

// Waits for a shell that is ending by itself (SIGINT ends the wait).
void Shell::await_end() {
  int status;
  while (pid_ > 0 && !reaped(pid_, &status) && !interrupted) wait_for(-1, 0);
  if (pid_ > 0 && !interrupted) forget_shell();
}

void Shell::end(bool command_running) {
  if (pid_ <= 0) return;
  script_.reset();
  bool termed = command_running;
  if (termed) signal_group(pid_, SIGTERM);
  // Wait without reaping, so that the shell's process id, which names its
  // group, cannot be taken by another process before the group is signalled.
  while (!torm::child_has_ended(pid_)) wait_for(-1, 0);
  // What the shell left running in the background ends with it.
  signal_group(pid_, SIGTERM);
  reap(pid_);
  forget_shell();
}

}  // namespace runner
