// SPDX-License-Identifier: MIT
// Daemonlets: starting, feeding and stopping long-running helpers.
#include "daemonlet.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

#include "internal.h"
#include "util.h"

// ===== Daemonlet lifecycle =====

namespace {

// Fixed path buffers: 4096 characters and the terminating NUL; formatting
// is limited to 4096 bytes, so at most 4095 characters survive.
constexpr size_t kPathBufSize = 4097;
constexpr size_t kPathLimit = 4096;

constexpr const char* kRunnerArg0 = "tormd-daemonlet";

constexpr std::string_view kDupStderrFailed = "[torm error async] dup2 stderr to null failed\n";

const char* or_empty(const char* text) { return text ? text : ""; }

// The runner path and the global metadata directory. A missing helpers
// directory gives an empty path, which the runner check then refuses.
struct RunnerPaths {
  char runner[kPathBufSize];
  char metadata[kPathBufSize];
};

void build_paths(const torm_config& cfg, RunnerPaths& paths) {
  memset(&paths, 0, sizeof paths);
  if (cfg.helpers_dir) snprintf(paths.runner, kPathLimit, "%s/daemonlet", cfg.helpers_dir);
  if (cfg.mountpoint) snprintf(paths.metadata, kPathLimit, "%s/metadata/", cfg.mountpoint);
}

// The owner, group and others classes are tried in turn and do not exclude
// one another; the superuser gets no exception.
bool runner_is_executable(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & S_IXUSR) && st.st_uid == geteuid()) return true;
  if ((st.st_mode & S_IXGRP) && st.st_gid == getegid()) return true;
  return (st.st_mode & S_IXOTH) != 0;
}

// The six "NAME=value" strings in one heap block, and the array that
// points into it. A field that is not set gives an empty value, so the
// runner always sees all six.
class RunnerEnv {
 public:
  static constexpr size_t kCount = 6;

  int build(const torm_config& cfg, const char* metadata) {
    const char* const names[kCount] = {"TORM_GLOBAL_METADATA", "TORM_MOUNTPOINT",  "TORM_HELPERS",
                                       "TORM_LOGFILE",         "TORM_CONFIG_FILE", "TORM_INSTANCE"};
    const char* const values[kCount] = {metadata,
                                        or_empty(cfg.mountpoint),
                                        or_empty(cfg.helpers_dir),
                                        or_empty(cfg.logfile_path),
                                        or_empty(cfg.config_path),
                                        cfg.instance_str};
    // instance_str is inline: it is taken with its fixed bound, in case a
    // record filled by hand lacks the terminating NUL.
    size_t lens[kCount];
    size_t size = 0;
    for (size_t i = 0; i < kCount; i++) {
      lens[i] = i == kCount - 1 ? strnlen(values[i], sizeof cfg.instance_str - 1) : strlen(values[i]);
      size += strlen(names[i]) + lens[i] + 2;
    }
    block_.reset(static_cast<char*>(malloc(size)));
    if (!block_) return -ENOMEM;
    char* at = block_.get();
    for (size_t i = 0; i < kCount; i++) {
      vars_[i] = at;
      at = stpcpy(at, names[i]);
      *at++ = '=';
      memcpy(at, values[i], lens[i]);
      at += lens[i];
      *at++ = '\0';
    }
    vars_[kCount] = nullptr;
    return 0;
  }

  char* const* vars() const { return vars_; }

 private:
  torm::Heap<char> block_;
  char* vars_[kCount + 1] = {};
};

bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// The runner's own standard error cannot be set up: the daemon's standard
// error hears of it, with one raw write and no log prefix.
void report_unusable_error_fd() {
  if (!_TORM_ERROR_MESSAGES) return;
  ssize_t n = write(STDERR_FILENO, kDupStderrFailed.data(), kDupStderrFailed.size());
  (void)n;
}

int spawn_runner(const char* runner, const char* command, const RunnerEnv& env, int request_read,
                 int reply_write, int error_fd, pid_t* pid) {
  char* const argv[] = {const_cast<char*>(kRunnerArg0), const_cast<char*>(command), nullptr};
  // error_fd is moved last, so a value of 0 or 1 gives the runner one of its pipes.
  const torm::SpawnDup dups[] = {{request_read, STDIN_FILENO}, {reply_write, STDOUT_FILENO}, {error_fd, STDERR_FILENO}};
  torm::SpawnPlan plan{
      .path = runner,
      .argv = argv,
      .envp = env.vars(),
      .dups = dups,
      .closes = {},
      .close_from = STDERR_FILENO + 1,
  };
  return torm::spawn(plan, pid);
}

// A runner that did not get ready is not left behind: once its pipes are
// closed it is reaped, and killed first if it still runs.
void reap_unready_runner(pid_t pid) {
  int status;
  if (torm::retry_interrupted([&] { return waitpid(pid, &status, WNOHANG); }) != 0) return;
  kill(pid, SIGKILL);
  torm::retry_interrupted([&] { return waitpid(pid, &status, 0); });
}

// Reads the ready byte; its value does not matter. Returns 0, -ECHILD at
// end of file, or the read's negative result.
int await_ready(int reply_read) {
  char byte;
  ssize_t n = torm_read_uninterrupted(reply_read, &byte, 1);
  if (n == 1) return 0;
  return n == 0 ? -ECHILD : static_cast<int>(n);
}

}  // namespace

extern "C" int torm_daemonlet_clean(struct torm_daemonlet* daemonlet) {
  daemonlet->pid = -1;
  if (daemonlet->stdin >= 0) close(daemonlet->stdin);
  if (daemonlet->stdout >= 0) close(daemonlet->stdout);
  daemonlet->stdin = -1;
  daemonlet->stdout = -1;
  return 0;
}

TORM_EXPORT int torm_daemonlet_start(struct torm_config* cfg, struct torm_daemonlet* daemonlet,
                                     const char* command, const char* name, bool async, int* error_fd) {
  if (!cfg || !daemonlet || !command || !error_fd) return -EINVAL;
  if (daemonlet->pid > 0) return 0;

  RunnerPaths paths;
  build_paths(*cfg, paths);
  struct stat st;
  if (stat(paths.runner, &st) < 0) {
    torm_log_error("stat('%s') rc = %d\n", paths.runner, -1);
    return -1;
  }
  if (!runner_is_executable(st)) {
    torm_log_error("%s is not a regular file, or is not executable for tormd\n", paths.runner);
    return -1;
  }
  RunnerEnv env;
  if (int rc = env.build(*cfg, paths.metadata)) return rc;
  // Asked before the pipes exist: a pipe end may take the number of a
  // closed *error_fd and would then pass for the runner's standard error.
  const bool error_fd_open = fd_is_open(*error_fd);

  // Both of the daemon's ends stay close-on-exec: no other program it
  // starts may hold the request pipe open, or the runner never sees its end.
  torm::Fd request_read, request_write, reply_read, reply_write;
  if (int rc = torm::make_pipe(request_read, request_write)) {
    torm_log_error("pipe rc = %d\n", rc);
    return rc;
  }
  if (int rc = torm::make_pipe(reply_read, reply_write)) {
    torm_log_error("pipe rc = %d\n", rc);
    return rc;
  }

  // The pipe ends were just made, so moving them onto 0 and 1 cannot fail;
  // the runner's standard error is the one move that can.
  pid_t pid = -1;
  int rc = -EBADF;
  if (error_fd_open) {
    rc = spawn_runner(paths.runner, command, env, request_read.get(), reply_write.get(), *error_fd, &pid);
    if (rc && !torm::spawn_failed_in_child(rc)) {
      torm_log_error("fork() rc = %d\n", rc);
      return rc;
    }
  } else {
    report_unusable_error_fd();
  }
  request_read.reset();
  reply_write.reset();
  if (rc) {
    // A runner that could not be set up or executed is replaced by a
    // stand-in that ends with status 1, so the start goes on as for a
    // runner that ended before its ready byte, and the record never names
    // a process id that may already belong to someone else.
    if (int stand_in_rc = torm::spawn_stand_in(&pid)) {
      torm_log_error("fork() rc = %d\n", stand_in_rc);
      return stand_in_rc;
    }
  }

  if (!async) {
    int ready_rc = await_ready(reply_read.get());
    if (ready_rc) {
      int reply_fd = reply_read.get();
      request_write.reset();
      reply_read.reset();
      if (ready_rc == -ECHILD)
        torm_log_error("torm_read_uninterrupted(%d PID=%d action='%s') rc = %d\n", reply_fd, pid, name, 0);
      reap_unready_runner(pid);
      return ready_rc;
    }
  }

  daemonlet->pid = pid;
  daemonlet->stdin = request_write.release();
  daemonlet->stdout = reply_read.release();
  return 0;
}

namespace {

// Waits for the daemonlet without a time limit. Returns its wait status,
// or 0 when the system knows no such child.
int wait_for_daemonlet(pid_t pid) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) return status;
    if (errno == ECHILD) return 0;
    if (errno == EINTR && waitpid(pid, &status, WNOHANG) == pid) return status;
  }
}

}  // namespace

TORM_EXPORT int torm_daemonlet_stop(struct torm_daemonlet* daemonlet, const char* action_name) {
  if (!daemonlet) return -EINVAL;
  if (daemonlet->pid <= 0 || daemonlet->stdin < 0 || daemonlet->stdout < 0) return 0;

  int status = 0;
  pid_t ended = waitpid(daemonlet->pid, &status, WNOHANG);
  if (ended == daemonlet->pid || ended < 0) {
    torm_log_debug("Daemonlet %d (%s) dead\n", daemonlet->pid, action_name);
    return torm_daemonlet_clean(daemonlet);
  }

  pid_t pid = daemonlet->pid;
  if (close(daemonlet->stdin) < 0) {
    torm_log_error("close(%d PID=%d name=%s) rc = %d\n", daemonlet->stdin, pid, action_name, -1);
    daemonlet->stdin = -1;
    kill(pid, SIGTERM);
    torm_daemonlet_clean(daemonlet);
  } else {
    if (kill(pid, SIGINT) < 0) torm_log_error("kill(PID=%d name=%s) rc = %d\n", pid, action_name, -1);
    daemonlet->stdin = -1;
  }

  status = wait_for_daemonlet(pid);
  torm_log_debug("Daemonlet %d (%s) dead\n", pid, action_name);
  torm_daemonlet_clean(daemonlet);
  return status;
}

// ===== Daemonlet command protocol =====

namespace {

constexpr size_t kLineBufSize = 4097;
// A line holds at most 4095 bytes with its newline.
constexpr size_t kMaxEntryLen = kLineBufSize - 3;
constexpr std::string_view kEndWord = "done";
constexpr std::string_view kEndMarker = "done\n";

// Why an entry cannot go out as one line of its own, or null when it can.
// The entries come from device events: one that held a newline or the end
// marker, or that had to be cut, would let one event forge entries or end
// its request early, and the daemon and the runner would fall out of step.
const char* entry_fault(const char* entry) {
  if (!entry) return "is null";
  size_t len = strnlen(entry, kMaxEntryLen + 1);
  if (len > kMaxEntryLen) return "is longer than 4094 characters";
  if (memchr(entry, '\n', len)) return "contains a newline";
  if (kEndWord == std::string_view(entry, len)) return "is the end marker \"done\"";
  return nullptr;
}

// The first entry that cannot go out as a line: its index in `*bad` and
// why, or null when the whole request can be sent.
const char* request_fault(char* const* env, unsigned count, unsigned* bad) {
  for (unsigned i = 0; i < count; i++) {
    if (const char* fault = entry_fault(env[i])) {
      *bad = i;
      return fault;
    }
  }
  return nullptr;
}

// One write per line, then one for the end marker; the entries were
// checked, so each line fits the line buffer whole with its newline.
// Nothing more is sent after a failed write, whose negative result is
// returned.
int write_request(char* const* env, unsigned count, int fd) {
  char line[kLineBufSize];
  for (unsigned i = 0; i < count; i++) {
    size_t len = strlen(env[i]);
    memcpy(line, env[i], len);
    line[len] = '\n';
    ssize_t n = torm_write_uninterrupted(fd, line, len + 1);
    if (n < 0) return static_cast<int>(n);
  }
  ssize_t n = torm_write_uninterrupted(fd, kEndMarker.data(), kEndMarker.size());
  return n < 0 ? static_cast<int>(n) : 0;
}

int read_byte(int fd, char* byte) {
  ssize_t n = torm_read_uninterrupted(fd, byte, 1);
  if (n < 0) return static_cast<int>(n);
  return n == 0 ? -EAGAIN : 0;
}

// Whether the runner has already written something that is still unread.
bool reply_pending(int fd) {
  struct pollfd pending = {fd, POLLIN, 0};
  int n = torm::retry_interrupted([&] { return poll(&pending, 1, 0); });
  return n > 0 && (pending.revents & POLLIN);
}

// After a bad byte the rest of its line is taken from the pipe, so that the
// next reply is read from its own start. Only what the runner has already
// written is taken: a runner that never ends the line must not keep the
// call waiting.
void discard_line(int fd) {
  char byte = 0;
  while (byte != '\n' && reply_pending(fd) && read_byte(fd, &byte) == 0) {
  }
}

}  // namespace

TORM_EXPORT int torm_daemonlet_read_int64(int fd, int64_t* ret) {
  if (!ret) return -EINVAL;
  // Unsigned arithmetic: the value wraps in two's complement, without overflow checks.
  uint64_t value = 0;
  bool negative = false;
  for (size_t count = 0;; count++) {
    char byte;
    if (int rc = read_byte(fd, &byte)) return rc;
    if (byte == '\n') break;
    if (byte == '-' && count == 0) {
      negative = true;
      continue;
    }
    if (byte < '0' || byte > '9') {
      *ret = static_cast<int64_t>(negative ? 0 - value : value);
      discard_line(fd);
      return -EINVAL;
    }
    value = value * 10 + static_cast<uint64_t>(byte - '0');
  }
  *ret = static_cast<int64_t>(negative ? 0 - value : value);
  return 0;
}

TORM_EXPORT int torm_daemonlet_send_command(char** env, int num_env, const char* name, bool async,
                                            int64_t* daemonlet_rc, struct torm_daemonlet* daemonlet) {
  if (!daemonlet || !daemonlet_rc || num_env < 0 || (num_env > 0 && !env)) return -EINVAL;
  unsigned count = static_cast<unsigned>(num_env);

  torm_log_debug("run daemonlet (async=%d): '%s'\n", async ? 1 : 0, name);
  for (unsigned i = 0; i < count; i++) torm_log_debug("daemonlet env: '%s'\n", or_empty(env[i]));
  // Without a running daemonlet the descriptors lead nowhere the request
  // belongs: a zero-filled record names the caller's standard input, and
  // the entries (secrets among them) would land there.
  if (daemonlet->pid <= 0) {
    torm_log_error("daemonlet '%s' (PID=%d) is not running, request not sent\n", name, daemonlet->pid);
    return -1;
  }
  unsigned bad = 0;
  if (const char* fault = request_fault(env, count, &bad)) {
    torm_log_error("daemonlet '%s': entry %u %s, request not sent\n", name, bad, fault);
    return -1;
  }

  if (int rc = write_request(env, count, daemonlet->stdin)) {
    torm_log_error("torm_write_uninterrupted(%d) to daemonlet '%s' rc = %d\n", daemonlet->stdin, name, rc);
    return rc == -EPIPE ? -EAGAIN : -1;
  }
  if (async) {
    *daemonlet_rc = 0;
    return 0;
  }

  if (int rc = torm_daemonlet_read_int64(daemonlet->stdout, daemonlet_rc)) {
    torm_log_error("torm_action_daemonlet_read_int64('%s') rc = %d\n", name, rc);
    return rc == -EPIPE ? -EAGAIN : -1;
  }
  if (*daemonlet_rc < 0 || *daemonlet_rc > 255) {
    torm_log_error("torm_daemonlet_read_int64('%s', PID=%d) exit status %d\n", name, daemonlet->pid,
                   static_cast<int>(*daemonlet_rc));
    return -EAGAIN;
  }
  return 0;
}
