// SPDX-License-Identifier: MIT
#include "support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace torm_test {

std::set<int> open_fds() {
  std::set<int> fds;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return fds;
  // The listing includes the descriptor of the directory stream itself, which is gone once this
  // function returns.
  int own = dirfd(d);
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    if (fd != own) fds.insert(fd);
  }
  closedir(d);
  return fds;
}

void TormTest::SetUp() { fds_before_ = open_fds(); }

void TormTest::TearDown() {
  std::set<int> after = open_fds();
  for (int fd : after) {
    if (fds_before_.count(fd)) continue;
    char target[256] = {};
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (readlink(link.c_str(), target, sizeof target - 1) < 0) strcpy(target, "?");
    ADD_FAILURE() << "descriptor " << fd << " (" << target << ") leaked by the test";
    close(fd);
  }
  for (int fd : fds_before_)
    if (!after.count(fd)) ADD_FAILURE() << "descriptor " << fd << " was closed by the test";
  int status = 0;
  // Above 0 is an ended child, reaped here; 0 means children exist but none has ended; -1 is the
  // usual case of no child at all.
  pid_t pid = waitpid(-1, &status, WNOHANG);
  if (pid > 0) ADD_FAILURE() << "child " << pid << " was left unreaped (status " << status << ")";
  if (pid == 0) ADD_FAILURE() << "a child process is still running after the test";
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
}

std::string capture_fd(int fd, const std::function<void()>& body) {
  fflush(fd == 1 ? stdout : stderr);
  // A file rather than a pipe: nobody reads while `body` runs, and a full pipe would block it.
  char name[] = "/tmp/torm-capture-XXXXXX";
  int tmp = mkstemp(name);
  unlink(name);
  int saved = dup(fd);
  dup2(tmp, fd);
  body();
  // Must come before the old descriptor returns, or text still buffered would miss the capture.
  fflush(fd == 1 ? stdout : stderr);
  dup2(saved, fd);
  close(saved);
  std::string text;
  char buf[4096];
  ssize_t n;
  // `tmp` and `fd` shared one file offset, which the writes left at the end.
  lseek(tmp, 0, SEEK_SET);
  while ((n = read(tmp, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(tmp);
  return text;
}

bool ChildResult::exited_with(int code) const {
  // The first test matters: a child killed by signal 9 has raw status 9, whose WEXITSTATUS is 0.
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

ChildResult run_in_child(const std::function<int(int report_fd)>& body) {
  ChildResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return result;
  // Otherwise the child would inherit pending output and write it a second time with its own
  // flush.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int rc = body(fds[1]);
    fflush(nullptr);
    _exit(rc);
  }
  // While the parent held this end, the read below would never reach end of file.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  // Reading comes before the wait, since a child whose report overfills the pipe could not end
  // otherwise. The end of file comes only when every process holding the write end, such as one
  // that `body` forked, has closed it.
  while ((n = read(fds[0], buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

void report(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void stdout_to_file_with_pending(const std::string& path, const char* pending) {
  fflush(stdout);
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(file, 1);
  close(file);
  fputs(pending, stdout);
}

namespace {
int exit_report_fd = -1;
}

void report_ordinary_exit(int report_fd) {
  exit_report_fd = report_fd;
  // An atexit handler takes no argument, so the descriptor reaches it through a variable of the
  // process.
  atexit([] { report(exit_report_fd, "exit handler ran\n"); });
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/torm-test-XXXXXX";
  char* made = mkdtemp(templ.data());
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // FTW_DEPTH hands over a directory after its contents, so remove() finds it empty; FTW_PHYS
  // keeps links from being followed, so their targets stay.
  nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool wait_for_file(const std::string& path, const std::function<bool(const std::string& text)>& done) {
  size_t slash = path.rfind('/');
  // "x" is watched through ".", "/x" through "/", and "a/b/x" through "a/b".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // Watched before the first look, so no change falls between the two.
  int changes = inotify_init1(IN_CLOEXEC);
  if (changes < 0) return false;
  if (inotify_add_watch(changes, dir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE) < 0) {
    close(changes);
    return false;
  }
  bool seen;
  while (!(seen = done(read_text(path)))) {
    struct pollfd changed = {changes, POLLIN, 0};
    char events[4096];
    if (poll(&changed, 1, 60 * 1000) != 1 || read(changes, events, sizeof events) <= 0) break;
  }
  close(changes);
  return seen;
}

bool wait_for_text(const std::string& path, const std::string& text) {
  return wait_for_file(path, [&](const std::string& held) { return held.find(text) != std::string::npos; });
}

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void write_text(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return;
  report(fd, text);
  // The umask trims the mode given to open, and an existing file keeps its own: 0644 under umask
  // 077 would end as 0600.
  fchmod(fd, mode);
  close(fd);
}

std::string test_program(const std::string& name) {
  return std::string(TORM_TEST_SUPPORT_BINARY_DIR) + "/prog_" + name;
}

unsigned long long start_ticks(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may hold blanks and parentheses: the
  // fields are counted from the last ')', which ends field 2.
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  std::istringstream fields(stat.substr(at + 1));
  std::string field;
  // The text after ')' begins at field 3, so 19 fields (3 to 21) are skipped and the next one read
  // is 22.
  for (int i = 3; i < 22 && fields >> field; i++) {
  }
  unsigned long long ticks = 0;
  fields >> ticks;
  return ticks;
}

void wait_past_start_of(pid_t pid) {
  unsigned long long start = start_ticks(pid);
  // A new process's start time is the boot-time clock at its fork, in
  // ticks; once that clock has passed `start`, every later fork is later.
  const long long tick_ns = 1000000000LL / sysconf(_SC_CLK_TCK);
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    // With 100 ticks a second, `tick_ns` is 10000000 and a clock at 12.345 s gives 1234; for a
    // `start` of 1234 the loop goes on until 12.35 s.
    long long ticks = (now.tv_sec * 1000000000LL + now.tv_nsec) / tick_ns;
    if (static_cast<unsigned long long>(ticks) > start) return;
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

const std::string kDaemonletInstance(64, 'A');

// `cfg` points into the strings of this object, so they must not change while it is in use;
// `helpers` is a copy, so the argument may go away.
DaemonletConfig::DaemonletConfig(const std::string& helpers_dir) : helpers(helpers_dir) {
  memset(&cfg, 0, sizeof cfg);
  cfg.helpers_dir = helpers.data();
  cfg.mountpoint = mountpoint.data();
  cfg.logfile_path = logfile.data();
  cfg.config_path = config.data();
  memcpy(cfg.instance_str, kDaemonletInstance.c_str(), kDaemonletInstance.size() + 1);
}

}  // namespace torm_test
