// SPDX-License-Identifier: MIT
// The living shell: starting it, feeding it a request and telling from what
// it writes and how it ends whether the request ran.
//
// A request runs exactly once or is reported as not run. The shell writes
// "started" right before the command and its status right after it; a
// shell that ends before the first (killed while idle, with the request
// still in its pipe, or read but not begun) ran nothing, and the request
// goes to a new shell. Only a shell that ends after "started" and before
// its status gives the reply with its own exit status.
#include "shell.h"

#include <errno.h>
#include <fcntl.h>
#include <libtorm/util.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "descriptors.h"
#include "libtorm/spawn.h"
#include "signals.h"

extern char** environ;

namespace runner {
namespace {

constexpr int kStatusFd = STDOUT_FILENO;
// The shell reads its text from /dev/fd/4.
constexpr int kScriptFd = 4;
constexpr char kScriptPath[] = "/dev/fd/4";
constexpr int kPipePage = 4096;
// A line of the shell's own output longer than this is passed on in pieces.
constexpr size_t kMaxStatusLine = 4096;
// Shells that may end before running one request before it counts as not run.
constexpr int kAttempts = 3;

// Moves `fd` above the descriptors the shell is given (0 to 4), so that
// none of the moves in the child overwrites the source of another.
int move_above_shell_fds(torm::Fd& fd) {
  int high = fcntl(fd.get(), F_DUPFD_CLOEXEC, kScriptFd + 1);
  if (high < 0) return -errno;
  fd.reset(high);
  return 0;
}

// What the shell writes outside the framing (a trap's output, say) goes
// where the commands' output goes.
void pass_on(std::string_view text, bool cut) {
  torm_write_uninterrupted(STDERR_FILENO, text.data(), text.size());
  if (!cut) torm_write_uninterrupted(STDERR_FILENO, "\n", 1);
}

}  // namespace

Shell::Shell(const char* command, char* const* settings, pid_t group)
    : text_(command, settings), group_(group), status_lines_(kMaxStatusLine) {
  if (getrlimit(RLIMIT_NOFILE, &files_) < 0) files_ = {0, 0};
}

bool Shell::start() { return spawn() && read_report(); }

bool Shell::spawn() {
  torm::Fd null = open_null();
  if (!null) return false;
  torm::Fd script_read, script_write, status_read, status_write;
  if (int rc = torm::make_pipe(script_read, script_write); rc || (rc = torm::make_pipe(status_read, status_write))) {
    torm_log_error("pipe rc = %d\n", rc);
    return false;
  }
  for (torm::Fd* fd : {&null, &script_read, &status_write}) {
    if (int rc = move_above_shell_fds(*fd)) {
      torm_log_error("fcntl(F_DUPFD_CLOEXEC) rc = %d\n", rc);
      return false;
    }
  }
  for (const torm::Fd* fd : {&script_write, &status_read}) {
    if (int rc = set_nonblocking(fd->get())) {
      torm_log_error("fcntl(O_NONBLOCK) rc = %d\n", rc);
      return false;
    }
  }
  // A script pipe of one page is writable only when it is empty: the
  // runner sees when the shell has read all it was given.
  probe_usable_ = fcntl(script_write.get(), F_SETPIPE_SZ, kPipePage) > 0;
  if (!probe_usable_) torm_log_debug("fcntl(F_SETPIPE_SZ) rc = %d: set -n goes unnoticed\n", -errno);
  // The shell's errors go where the runner's go; its input is /dev/null. The
  // signals the runner handles, blocks or ignores are back to their defaults.
  const ChildSignals& signals = child_signals();
  const torm::SpawnDup dups[] = {
      {null.get(), STDIN_FILENO}, {status_write.get(), kStatusFd}, {script_read.get(), kScriptFd}};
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
      .group = group_,
  };
  if (int rc = torm::spawn(plan, &pid_)) {
    torm_log_error("posix_spawn('%s') rc = %d\n", kShellPath, rc);
    pid_ = -1;
    return false;
  }
  script_ = std::move(script_write);
  status_ = std::move(status_read);
  status_lines_.clear();
  status_ready_ = status_eof_ = served_ = false;
  death_status_ = -1;
  // The first shell reports what all of them are like.
  bool report = !reported_;
  reported_ = true;
  if (!write_all(script_.get(), text_.set_up(report))) {
    torm_log_error("the shell ended before its set-up\n");
    return false;
  }
  return true;
}

// The first shell tells the variables it sets by itself (PATH, IFS, PPID,
// PWD, ...), which an entry must not replace, since the shell's own value
// could not be given back after the request, and the options it starts
// with, which every command starts with again.
bool Shell::read_report() {
  std::string line;
  bool cut;
  for (;;) {
    if (next_event(line, &cut) != Event::kLine) {
      torm_log_error("the first shell ended before it reported on itself\n");
      return false;
    }
    if (!cut && text_.learn(line)) return true;
  }
}

bool Shell::usable(const std::vector<std::string>& entries) const {
  for (const std::string& entry : entries) {
    std::string_view name = entry_name(entry);
    if (name.size() == entry.size() || !is_shell_name(name) || name.starts_with("__torm_")) return false;
    if (entry.find('\0') != std::string::npos) return false;
    for (const std::string& own : text_.shell_names())
      if (own == name) return false;
  }
  return true;
}

// The framing needs descriptors above 9 in the shell: an open-file limit
// that a command lowered is given back before the next one. False when
// that is not allowed (a lowered hard limit, without the privilege).
bool Shell::give_back_limits() {
  struct rlimit now;
  if (prlimit(pid_, RLIMIT_NOFILE, nullptr, &now) < 0 || now.rlim_cur >= files_.rlim_cur) return true;
  if (prlimit(pid_, RLIMIT_NOFILE, &files_, nullptr) == 0) return true;
  torm_log_debug("prlimit(%d, RLIMIT_NOFILE) rc = %d: the next request gets a new shell\n", pid_, -errno);
  return false;
}

int Shell::run(const std::vector<std::string>& entries) {
  if (!usable(entries)) return kOneShot;
  for (int tries = 0; tries < kAttempts; tries++) {
    if (pid_ <= 0) {
      forget();
      if (!spawn()) return kNotRun;
    }
    bool fresh = !served_;
    int status = kNotRun;
    switch (attempt(entries, &status)) {
      case Attempt::kStatus:
        last_names_.clear();
        for (const std::string& entry : entries) last_names_.emplace_back(entry_name(entry));
        served_ = true;
        return status;
      case Attempt::kDied:
        forget();
        return status;
      case Attempt::kInterrupted:
        return kInterrupted;
      case Attempt::kRetry:
        // A new shell that cannot take the entries never will.
        forget();
        if (fresh) return kOneShot;
        break;
      case Attempt::kNotStarted:
        forget();
        break;
    }
  }
  torm_log_error("request not run: %d shells in a row ended before they ran it\n", kAttempts);
  return kNotRun;
}

Shell::Attempt Shell::attempt(const std::vector<std::string>& entries, int* status) {
  if (!write_all(script_.get(), text_.request(entries, last_names_))) {
    if (ending) return Attempt::kInterrupted;
    // The shell has gone or is going: how it ends tells the rest.
    script_.reset();
  }
  probe_.arm(probe_usable_ && script_);
  bool started = false;
  std::string line;
  bool cut;
  for (;;) {
    Event event = next_event(line, &cut);
    if (event == Event::kEnding) return Attempt::kInterrupted;
    if (event == Event::kEnded) {
      *status = death_status_;
      return started ? Attempt::kDied : Attempt::kNotStarted;
    }
    switch (cut ? ShellText::Line::kOther : text_.classify(line, status)) {
      case ShellText::Line::kStarted:
        started = true;
        break;
      case ShellText::Line::kRetry:
        await_end();
        return ending ? Attempt::kInterrupted : Attempt::kRetry;
      case ShellText::Line::kStatus:
        probe_.disarm();
        return Attempt::kStatus;
      case ShellText::Line::kOther:
        pass_on(line, cut);
        break;
    }
  }
}

// A line from the shell, the shell's end (once all it wrote has been
// taken), or the runner's; otherwise it waits. The probe looks at the
// script pipe before each wait, not from the wait's result: a status that
// came meanwhile is always taken first.
Shell::Event Shell::next_event(std::string& line, bool* cut) {
  for (;;) {
    if (status_lines_.next(line, cut)) return Event::kLine;
    if (status_ready_ && read_status()) continue;
    if (death_status_ >= 0) {
      if (!status_lines_.partial().empty()) pass_on(status_lines_.partial(), false);
      status_lines_.clear();
      return Event::kEnded;
    }
    if (ending) return Event::kEnding;
    if (child_changed && reaped_now()) {
      // Everything it wrote is in the pipe now.
      while (read_status()) {
      }
      continue;
    }
    bool probing = probe_.armed() && script_;
    if (probing) {
      struct pollfd script = {script_.get(), POLLOUT, 0};
      if (poll(&script, 1, 0) == 1) {
        watch_probe(script.revents);
        continue;
      }
    }
    struct pollfd fds[2] = {{status_eof_ ? -1 : status_.get(), POLLIN, 0}, {script_.get(), POLLOUT, 0}};
    if (int rc = wait_for({fds, probing ? 2u : 1u}); rc < 0) {
      torm_log_error("ppoll(shell %d) rc = %d\n", pid_, rc);
      return Event::kEnding;
    }
    status_ready_ = fds[0].revents != 0;
  }
}

// Takes what the status channel holds; true when something came.
bool Shell::read_status() {
  status_ready_ = false;
  if (!status_ || status_eof_) return false;
  switch (status_lines_.read_from(status_.get())) {
    case LineBuffer::Read::kData:
      return true;
    case LineBuffer::Read::kNone:
      return false;
    case LineBuffer::Read::kEnd:
      status_eof_ = true;
      return false;
  }
  return false;
}

void Shell::watch_probe(short revents) {
  // No reader any more: the shell executed a program or is ending.
  if (revents & (POLLERR | POLLHUP)) return probe_.disarm();
  if (probe_.emptied() == NoexecProbe::Step::kSendLine) {
    if (!write_all(script_.get(), "\n")) probe_.disarm();
    return;
  }
  // A status comes before the shell reads on: one written before the look
  // at the pipe is on the channel now, and is taken first.
  if (read_status()) return probe_.undecided();
  torm_log_debug("the shell executes nothing any more (set -n): its input is closed\n");
  script_.reset();
}

// Waits for the shell to end by itself (its input closed, or after
// "retry"); the runner's end cuts the wait short.
void Shell::await_end() {
  while (!reaped_now() && !ending) wait_for_signal();
}

// Whether the shell has ended, reaping it: pid_ -1 and its exit status in
// death_status_ from then on.
bool Shell::reaped_now() {
  child_changed = 0;
  if (pid_ > 0 && reaped(pid_, &death_status_)) pid_ = -1;
  return pid_ <= 0;
}

void Shell::forget() {
  pid_ = -1;
  script_.reset();
  status_.reset();
  status_lines_.clear();
  status_ready_ = status_eof_ = false;
  death_status_ = -1;
  probe_.disarm();
  last_names_.clear();
}

void Shell::prepare() {
  if (child_changed) reaped_now();
  if (pid_ > 0 && !give_back_limits()) retire();
  if (pid_ > 0 || ending) return;
  forget();
  spawn();
}

// Ends an idle shell that cannot serve another request: its input closed,
// it ends as a shell does at the end of its input.
void Shell::retire() {
  script_.reset();
  kill(pid_, SIGCONT);
  await_end();
  if (pid_ <= 0) forget();
}

void Shell::signal_group(int sig) const { kill(-group_, sig); }

void Shell::end(bool command_running) {
  script_.reset();
  // A stopped shell reads its end of input only once it is continued.
  signal_group(SIGCONT);
  bool termed = command_running;
  if (termed) signal_group(SIGTERM);
  while (!reaped_now()) {
    if (ending && !termed) {
      signal_group(SIGTERM);
      termed = true;
      continue;
    }
    wait_for_signal();
  }
  // What the commands left running ends with the shell.
  signal_group(SIGCONT);
  signal_group(SIGTERM);
  forget();
}

}  // namespace runner
