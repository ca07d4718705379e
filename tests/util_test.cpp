// SPDX-License-Identifier: MIT
// Tests of the util area through its C interface.
#include <libtorm/util.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fuse_names.h"
#include "support/log_from_a_long_file_name.h"
#include "support/support.h"

using torm_test::capture_fd;
using torm_test::is_dir;
using torm_test::TempDir;
using torm_test::TormTest;

// The clocks and the seed as the library sees them: this program defines
// both, so the library's calls land here.
namespace {
std::atomic<bool> fake_clocks{false};
struct timespec fake_monotonic, fake_realtime;
unsigned short last_seed[3];
}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
  if (fake_clocks) {
    *ts = id == CLOCK_MONOTONIC ? fake_monotonic : fake_realtime;
    return 0;
  }
  return static_cast<int>(syscall(SYS_clock_gettime, id, ts));
}

extern "C" unsigned short* seed48(unsigned short seed[3]) {
  memcpy(last_seed, seed, sizeof last_seed);
  using Seed48 = unsigned short* (*)(unsigned short*);
  static Seed48 real = reinterpret_cast<Seed48>(dlsym(RTLD_NEXT, "seed48"));
  return real(seed);
}

// The library's forks land here too: with `failing_fork` set to n, the
// n-th fork from the moment it was set fails with EAGAIN, counted across
// the processes that the earlier forks made.
namespace {
int failing_fork = 0;
int fork_calls = 0;
}  // namespace

extern "C" pid_t fork(void) {
  using Fork = pid_t (*)(void);
  static Fork real = reinterpret_cast<Fork>(dlsym(RTLD_NEXT, "fork"));
  if (failing_fork > 0 && ++fork_calls == failing_fork) {
    errno = EAGAIN;
    return -1;
  }
  return real();
}

namespace {

class LogTest : public TormTest {
 protected:
  void SetUp() override {
    TormTest::SetUp();
    _TORM_DEBUG_MESSAGES = 0;
    _TORM_INFO_MESSAGES = 0;
    _TORM_WARN_MESSAGES = 1;
    _TORM_ERROR_MESSAGES = 1;
    _TORM_SYSLOG = 0;
  }
};

std::string expected_line(const char* file, unsigned line, const char* func, const char* word,
                          const std::string& message) {
  char prefix[512];
  snprintf(prefix, sizeof prefix, "%05d:%016llX: [%16s:%04u] %s: %s: ", getpid(),
           static_cast<unsigned long long>(pthread_self()), file, line, func, word);
  return prefix + message;
}

// A log line taken apart at its prefix.
struct LoggedLine {
  std::string file;
  unsigned line = 0;
  std::string func, word, message;
};

LoggedLine parse_line(const std::string& text) {
  LoggedLine parsed;
  size_t open = text.find('[');
  size_t colon = text.find(':', open);
  size_t close = text.find("] ", colon);
  size_t func_end = text.find(": ", close);
  size_t word_end = text.find(": ", func_end + 2);
  if (open == std::string::npos || colon == std::string::npos || close == std::string::npos ||
      func_end == std::string::npos || word_end == std::string::npos)
    return parsed;
  parsed.file = text.substr(open + 1, colon - open - 1);
  parsed.file.erase(0, parsed.file.find_first_not_of(' '));
  parsed.line = static_cast<unsigned>(strtoul(text.c_str() + colon + 1, nullptr, 10));
  parsed.func = text.substr(close + 2, func_end - close - 2);
  parsed.word = text.substr(func_end + 2, word_end - func_end - 2);
  parsed.message = text.substr(word_end + 2);
  return parsed;
}

size_t lines_of(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST_F(LogTest, InitialSwitchesWriteErrorsAndWarningsOnly) {
  EXPECT_EQ(torm_get_debug_level(), 0);
  EXPECT_EQ(torm_get_error_level(), 2);
  std::string out = capture_fd(2, [] {
    torm_log_debug("debug\n");
    torm_log_info("info\n");
    torm_log_warn("warn\n");
    torm_log_error("error\n");
  });
  EXPECT_EQ(out.find("debug"), std::string::npos);
  EXPECT_EQ(out.find("info"), std::string::npos);
  EXPECT_NE(out.find(": WARN: warn\n"), std::string::npos);
  EXPECT_NE(out.find(": ERROR: error\n"), std::string::npos);
}

TEST_F(LogTest, SettersNeverClearAndGettersSum) {
  struct Case {
    std::vector<int> debug_calls, error_calls;
    int debug, info, warn, error;  // switches to start from
    int want_debug, want_info, want_warn, want_error;
  } cases[] = {
      {{2, 0}, {}, 0, 0, 1, 1, 1, 1, 1, 1},
      {{1}, {}, 0, 0, 1, 1, 0, 1, 1, 1},
      {{0}, {}, 0, 0, 1, 1, 0, 0, 1, 1},
      {{-3}, {}, 1, 1, 1, 1, 1, 1, 1, 1},
      {{}, {1}, 0, 0, 0, 0, 0, 0, 0, 1},
      {{}, {2}, 0, 0, 0, 0, 0, 0, 1, 1},
      {{}, {0}, 0, 0, 1, 0, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    _TORM_DEBUG_MESSAGES = c.debug;
    _TORM_INFO_MESSAGES = c.info;
    _TORM_WARN_MESSAGES = c.warn;
    _TORM_ERROR_MESSAGES = c.error;
    for (int d : c.debug_calls) torm_set_debug_level(d);
    for (int e : c.error_calls) torm_set_error_level(e);
    EXPECT_EQ(_TORM_DEBUG_MESSAGES, c.want_debug);
    EXPECT_EQ(_TORM_INFO_MESSAGES, c.want_info);
    EXPECT_EQ(_TORM_WARN_MESSAGES, c.want_warn);
    EXPECT_EQ(_TORM_ERROR_MESSAGES, c.want_error);
    EXPECT_EQ(torm_get_debug_level(), c.want_debug + c.want_info);
    EXPECT_EQ(torm_get_error_level(), c.want_warn + c.want_error);
  }
}

TEST_F(LogTest, LineHasTheExactPrefix) {
  unsigned line = 0;
  std::string out = capture_fd(2, [&] {
    line = __LINE__ + 1;
    torm_log_error("setsid() rc = %d\n", -1);
  });
  EXPECT_EQ(out, expected_line("util_test.cpp", line, "operator()", "ERROR", "setsid() rc = -1\n"));
}

TEST_F(LogTest, EveryLevelHasItsWord) {
  torm_set_debug_level(2);
  struct {
    const char* word;
    void (*log)();
  } levels[] = {
      {"DEBUG", [] { torm_log_debug("m %d\n", 1); }},
      {"INFO", [] { torm_log_info("m %d\n", 1); }},
      {"WARN", [] { torm_log_warn("m %d\n", 1); }},
      {"ERROR", [] { torm_log_error("m %d\n", 1); }},
  };
  for (auto& level : levels) {
    std::string out = capture_fd(2, level.log);
    EXPECT_NE(out.find(std::string("] operator(): ") + level.word + ": m 1\n"), std::string::npos) << out;
  }
}

TEST_F(LogTest, WidthsAreMinimums) {
  int line = 0;
  std::string out = capture_fd(2, [&] { line = log_from_a_long_file_name(); });
  EXPECT_EQ(line, 12345);
  EXPECT_EQ(out, expected_line("log_from_a_long_file_name.h", 12345, "log_from_a_long_file_name",
                               "ERROR", "long name\n"));
}

TEST_F(LogTest, DisabledLevelEvaluatesNothing) {
  int evaluated = 0;
  _TORM_ERROR_MESSAGES = 0;
  std::string out = capture_fd(2, [&] {
    torm_log_debug("%d\n", ++evaluated);
    torm_log_info("%d\n", ++evaluated);
    torm_log_error("%d\n", ++evaluated);
  });
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(out, "");
}

TEST_F(LogTest, ThreadIdentityIsTheWholePthread) {
  EXPECT_EQ(torm_pthread_self(), static_cast<unsigned long long>(pthread_self()));
}

// A datagram socket at /dev/log in a private mount namespace stands in for
// the system logger.
TEST_F(LogTest, SyslogGetsThePriorityAndTheBareMessage) {
  auto child = torm_test::run_in_child([](int report_fd) {
    if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, nullptr) < 0)
      return 77;
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) return 78;
    _TORM_DEBUG_MESSAGES = 1;
    std::string err = capture_fd(2, [] {
      torm_enable_syslog();
      torm_log_error("boom %d\n", 7);
      torm_log_debug("quiet %s\n", "now");
    });
    std::string got;
    for (int i = 0; i < 2; i++) {
      char buf[1024];
      ssize_t n = recv(sock, buf, sizeof buf, 0);
      got += std::string(buf, n > 0 ? static_cast<size_t>(n) : 0) + "|";
    }
    torm_test::report(report_fd, std::to_string(_TORM_SYSLOG) + "|" + err + "|" + got);
    return 0;
  });
  if (child.exited_with(77)) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_TRUE(child.exited_with(0)) << child.status;
  // syslog switch on, nothing on standard error, then the two datagrams.
  ASSERT_EQ(child.output.substr(0, 3), "1||");
  std::string first = child.output.substr(3, child.output.find('|', 3) - 3);
  std::string second = child.output.substr(4 + first.size());
  EXPECT_EQ(first.substr(0, 4), "<27>");
  EXPECT_NE(first.find(" torm["), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("]: boom 7\n")) << first;
  EXPECT_EQ(second.substr(0, 4), "<31>");
  EXPECT_TRUE(second.ends_with("]: quiet now\n|")) << second;
}

TEST_F(LogTest, SeedTakesTheLow24BitsOfTheClockSum) {
  struct {
    long monotonic_ns, realtime_ns;
    unsigned short seed[3];
  } cases[] = {
      {0x00123456, 1, {0x3457, 0x0012, 0}},
      {0x01123456, 1, {0x3457, 0x0012, 0}},  // differs only above bit 23
      {999999999, 999999999, {0x93FE, 0x0035, 0}},
      {0, 0, {0, 0, 0}},
  };
  for (auto& c : cases) {
    fake_monotonic = {5, c.monotonic_ns};
    fake_realtime = {1700000000, c.realtime_ns};
    fake_clocks = true;
    torm_setup_global();
    fake_clocks = false;
    EXPECT_EQ(last_seed[0], c.seed[0]);
    EXPECT_EQ(last_seed[1], c.seed[1]);
    EXPECT_EQ(last_seed[2], c.seed[2]);
  }
}

// ===== Uninterrupted I/O and whole files =====

class IoTest : public TormTest {};

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (r >= 0) close(r);
    r = -1;
  }
  void close_write() {
    if (w >= 0) close(w);
    w = -1;
  }
};

// SIGUSR1 with a handler installed without SA_RESTART, so that a blocked
// call fails with EINTR. The handler counts every delivery and
// acknowledges it on a pipe, so a peer process can interrupt the test
// process at known moments.
class Interrupter {
 public:
  Interrupter() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      ack_read_ = fds[0];
      ack_write = fds[1];
    }
    hits = 0;
    struct sigaction sa = {};
    sa.sa_handler = [](int) {
      ++hits;
      char byte = 'i';
      ssize_t n = write(ack_write, &byte, 1);
      (void)n;
    };
    sigaction(SIGUSR1, &sa, &old_);
  }
  ~Interrupter() {
    sigaction(SIGUSR1, &old_, nullptr);
    close(ack_read_);
    close(ack_write);
    ack_write = -1;
  }
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;

  // In a forked peer: `times` times over, waits until `target` sleeps in a
  // blocking call, interrupts it, and waits until its handler has run.
  // Once the handler has run, a sleeping `target` is blocked in the call
  // once more, so every signal lands in the call. Stops early when
  // `target` is gone.
  void interrupt(pid_t target, int times) const {
    close(ack_write);
    for (int i = 0; i < times; i++) {
      for (char state; (state = state_of(target)) != 'S'; sched_yield())
        if (state == 'Z' || state == '?') return;
      if (kill(target, SIGUSR1) < 0) return;
      char byte;
      ssize_t n;
      while ((n = read(ack_read_, &byte, 1)) < 0 && errno == EINTR) {
      }
      if (n <= 0) return;
    }
  }

  static inline std::atomic<int> hits{0};

 private:
  // The scheduler state of `pid` ('R', 'S', ...) from /proc; '?' when gone.
  static char state_of(pid_t pid) {
    std::string stat = torm_test::read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(") ");
    return end == std::string::npos ? '?' : stat[end + 2];
  }

  static inline int ack_write = -1;
  int ack_read_ = -1;
  struct sigaction old_;
};

TEST_F(IoTest, ZeroLengthAndNullBuffer) {
  char buf[1];
  EXPECT_EQ(torm_read_uninterrupted(-1, buf, 0), 0);
  EXPECT_EQ(torm_write_uninterrupted(-1, buf, 0), 0);
  EXPECT_EQ(torm_read_uninterrupted(0, nullptr, 1), -EINVAL);
  EXPECT_EQ(torm_write_uninterrupted(1, nullptr, 1), -EINVAL);
  EXPECT_EQ(torm_read_uninterrupted(-1, buf, 1), -EBADF);
  EXPECT_EQ(torm_read_file(nullptr, buf, 1), -EINVAL);
  EXPECT_EQ(torm_read_file("/etc/hostname", nullptr, 1), -EINVAL);
  EXPECT_EQ(torm_write_file(nullptr, buf, 1, O_WRONLY, 0), -EINVAL);
  EXPECT_EQ(torm_write_file("/tmp/x", nullptr, 1, O_WRONLY, 0), -EINVAL);
}

TEST_F(IoTest, ReadSurvivesSignalsUntilTheWholeBuffer) {
  Pipe p;
  Interrupter interrupter;
  const pid_t reader = getpid();
  pid_t writer = fork();
  if (writer == 0) {
    close(p.r);
    write(p.w, "12345", 5);
    interrupter.interrupt(reader, 3);
    write(p.w, "67890", 5);
    _exit(0);
  }
  p.close_write();
  char buf[11] = {};
  ssize_t n = torm_read_uninterrupted(p.r, buf, 10);
  while (waitpid(writer, nullptr, 0) < 0 && errno == EINTR) {
  }
  EXPECT_EQ(n, 10);
  EXPECT_STREQ(buf, "1234567890");
  EXPECT_EQ(Interrupter::hits.load(), 3);
}

TEST_F(IoTest, WriteSurvivesSignalsUntilTheWholeBuffer) {
  Pipe data, result;
  Interrupter interrupter;
  const size_t size = 4 << 20;
  const pid_t writer = getpid();
  pid_t reader = fork();
  if (reader == 0) {
    close(data.w);
    // The buffer is far larger than the pipe: the writer blocks until the
    // pipe is drained.
    interrupter.interrupt(writer, 3);
    size_t total = 0;
    unsigned long sum = 0;
    char buf[8192];
    ssize_t n;
    while ((n = read(data.r, buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < n; i++) sum += static_cast<unsigned char>(buf[i]);
      total += static_cast<size_t>(n);
    }
    std::string rep = std::to_string(total) + " " + std::to_string(sum);
    write(result.w, rep.data(), rep.size());
    _exit(0);
  }
  data.close_read();
  result.close_write();
  std::vector<char> buf(size);
  unsigned long sum = 0;
  for (size_t i = 0; i < size; i++) sum += static_cast<unsigned char>(buf[i] = static_cast<char>(i * 7));
  ssize_t n = torm_write_uninterrupted(data.w, buf.data(), size);
  data.close_write();
  char rep[64] = {};
  torm_read_uninterrupted(result.r, rep, sizeof rep - 1);
  while (waitpid(reader, nullptr, 0) < 0 && errno == EINTR) {
  }
  EXPECT_EQ(n, static_cast<ssize_t>(size));
  EXPECT_EQ(std::string(rep), std::to_string(size) + " " + std::to_string(sum));
  EXPECT_EQ(Interrupter::hits.load(), 3);
}

TEST_F(IoTest, EarlyEndOfFileGivesTheShortCount) {
  Pipe p;
  write(p.w, "abc", 3);
  p.close_write();
  char buf[10];
  EXPECT_EQ(torm_read_uninterrupted(p.r, buf, 10), 3);
}

TEST_F(IoTest, WriteToAGoneReaderIsEpipe) {
  struct sigaction ign = {}, old;
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  Pipe p;
  p.close_read();
  EXPECT_EQ(torm_write_uninterrupted(p.w, "x", 1), -EPIPE);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(IoTest, ReadFileReadsTheStartAndAddsNothing) {
  TempDir dir;
  torm_test::write_text(dir / "f", "hello");
  char buf[8];
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(torm_read_file((dir / "f").c_str(), buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf, 8), "hello###");
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(torm_read_file((dir / "f").c_str(), buf, 3), 0);
  EXPECT_EQ(std::string(buf, 8), "hel#####");
  EXPECT_EQ(torm_read_file((dir / "f").c_str(), buf, 0), 0);
}

// A failure is logged by the function the caller called, at the line of
// its own failing call: a reader of the log lands on that call.
TEST_F(IoTest, WholeFileFailuresAreLoggedByTheCalledFunctionAtItsOwnCall) {
  TempDir dir;
  const std::string missing = dir / "missing";
  char buf[4];
  struct Case {
    const char* what;
    std::function<int()> call;
    int rc;
    const char* func;
    std::string message;
  };
  const Case cases[] = {
      {"read: the open fails", [&] { return torm_read_file(missing.c_str(), buf, sizeof buf); }, -ENOENT,
       "torm_read_file", "open('" + missing + "') rc = -2\n"},
      {"read: a directory opens, then the read fails",
       [&] { return torm_read_file(dir.path().c_str(), buf, sizeof buf); }, -EISDIR, "torm_read_file",
       "torm_read_uninterrupted('" + dir.path() + "') rc = -21\n"},
      {"write: the open fails", [&] { return torm_write_file(missing.c_str(), "x", 1, O_WRONLY, 0); }, -ENOENT,
       "torm_write_file", "open('" + missing + "') rc = -2\n"},
      {"write: a full device opens, then the write fails",
       [&] { return torm_write_file("/dev/full", "x", 1, O_WRONLY, 0); }, -ENOSPC, "torm_write_file",
       "torm_write_uninterrupted('/dev/full') rc = -28\n"},
  };
  std::set<unsigned> call_sites;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int rc = 0;
    std::string out = capture_fd(2, [&] { rc = c.call(); });
    EXPECT_EQ(rc, c.rc);
    ASSERT_EQ(lines_of(out), 1u) << out;
    LoggedLine line = parse_line(out);
    EXPECT_EQ(line.file, "util.cpp");
    EXPECT_EQ(line.func, c.func);
    EXPECT_EQ(line.word, "ERROR");
    EXPECT_EQ(line.message, c.message);
    call_sites.insert(line.line);
  }
  EXPECT_EQ(call_sites.size(), 4u) << "two of the failures were logged at the same line";
}

TEST_F(IoTest, WriteFileReturnsTheCountAndKeepsTheRest) {
  TempDir dir;
  std::string f = dir / "f";
  torm_test::write_text(f, "0123456789");
  EXPECT_EQ(torm_write_file(f.c_str(), "abc", 3, O_WRONLY, 0), 3);
  EXPECT_EQ(torm_test::read_text(f), "abc3456789");
  EXPECT_EQ(torm_write_file(f.c_str(), "xy", 2, O_WRONLY | O_TRUNC, 0), 2);
  EXPECT_EQ(torm_test::read_text(f), "xy");

  std::string empty = dir / "empty";
  EXPECT_EQ(torm_write_file(empty.c_str(), "", 0, O_WRONLY | O_CREAT | O_TRUNC, 0600), 0);
  struct stat st;
  ASSERT_EQ(stat(empty.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);

  int rc = 0;
  std::string out = capture_fd(2, [&] { rc = torm_write_file((dir / "no/such").c_str(), "x", 1, O_WRONLY, 0); });
  EXPECT_EQ(rc, -ENOENT);
  EXPECT_NE(out.find("ERROR: open('" + dir.path() + "/no/such') rc = -2\n"), std::string::npos) << out;
}

}  // namespace

// ===== Daemonizing, log redirection and PID file =====

namespace {

using torm_test::read_text;
using torm_test::report;
using torm_test::run_in_child;
using torm_test::write_text;

class DaemonTest : public TormTest {};

// What a descriptor leads to ("device:inode"), or "closed".
std::string fd_identity(int fd) {
  struct stat st;
  if (fstat(fd, &st) < 0) return "closed";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string std_fds_identity() { return fd_identity(0) + " " + fd_identity(1) + " " + fd_identity(2); }

std::string working_dir() {
  char buf[4097];
  return getcwd(buf, sizeof buf) ? buf : "?";
}

mode_t current_umask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

mode_t file_mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sends standard output to `path`, fully buffered, with `pending` left in
// the buffer: a process that inherits the buffer writes it again.
TEST_F(DaemonTest, DaemonizeGivesOneToTheCallerAndZeroToADetachedDaemon) {
  TempDir dir;
  std::string out_path = dir / "stdout";
  torm_test::ChildResult result = run_in_child([&](int report_fd) {
    torm_test::stdout_to_file_with_pending(out_path, "written once");
    // The caller and the daemon end through _exit here: only a process
    // that left with the ordinary exit would run this.
    torm_test::report_ordinary_exit(report_fd);
    std::string caller_fds = std_fds_identity();
    pid_t caller = getpid();
    pid_t caller_session = getsid(0);
    umask(077);
    int rc = torm_daemonize();
    if (rc == 1) {
      report(report_fd, "caller rc=1 same_pid=" + std::to_string(getpid() == caller) + "\n");
      return 0;
    }
    if (rc != 0) {
      report(report_fd, "failed rc=" + std::to_string(rc) + "\n");
      return 1;
    }
    std::ostringstream s;
    s << "daemon rc=0 new_pid=" << (getpid() != caller) << " new_session=" << (getsid(0) != caller_session)
      << " session_leader=" << (getsid(0) == getpid()) << " group_leader=" << (getpgrp() == getpid())
      << " cwd=" << working_dir() << " umask=" << current_umask()
      << " same_fds=" << (std_fds_identity() == caller_fds) << "\n";
    report(report_fd, s.str());
    return 0;
  });
  EXPECT_TRUE(result.exited_with(0)) << result.status;
  EXPECT_NE(result.output.find("caller rc=1 same_pid=1\n"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("daemon rc=0 new_pid=1 new_session=1 session_leader=0 group_leader=0 cwd=/ "
                               "umask=0 same_fds=1\n"),
            std::string::npos)
      << result.output;
  EXPECT_EQ(result.output.find("exit handler ran"), std::string::npos) << result.output;
  // Buffered output was flushed before the forks, so no copy of the process
  // writes it again.
  EXPECT_EQ(read_text(out_path), "written once");
}

// A failed fork is logged at its own call: the first by the calling
// process, the second by the first child, which gets the failure while the
// caller has already got 1.
TEST_F(DaemonTest, EachFailedForkIsLoggedAtItsOwnCall) {
  std::set<unsigned> call_sites;
  for (int failing : {1, 2}) {
    SCOPED_TRACE(failing == 1 ? "the first fork fails" : "the second fork fails");
    TempDir dir;
    const std::string log = dir / "log";
    torm_test::ChildResult result = run_in_child([&](int report_fd) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      dup2(fd, STDERR_FILENO);
      close(fd);
      fork_calls = 0;
      failing_fork = failing;
      int rc = torm_daemonize();
      failing_fork = 0;
      if (rc == 1) {
        // The caller: its first child is the only child it has.
        while (waitpid(-1, nullptr, 0) < 0 && errno == EINTR) {
        }
        return 0;
      }
      report(report_fd, "rc=" + std::to_string(rc) + " pid=" + std::to_string(getpid()) + "\n");
      return 0;
    });
    EXPECT_TRUE(result.exited_with(0)) << result.status;
    const size_t at = result.output.find(" pid=");
    const std::string pid = at == std::string::npos ? "?" : result.output.substr(at + 5, result.output.size() - at - 6);
    EXPECT_EQ(result.output, "rc=-11 pid=" + pid + "\n");
    const std::string text = read_text(log);
    ASSERT_EQ(lines_of(text), 1u) << text;
    LoggedLine line = parse_line(text);
    EXPECT_EQ(line.func, "torm_daemonize");
    EXPECT_EQ(line.word, "ERROR");
    EXPECT_EQ(line.message, "fork( parent=" + pid + " ) rc = -11\n");
    call_sites.insert(line.line);
  }
  EXPECT_EQ(call_sites.size(), 2u) << "both forks were logged at the same line";
}

TEST_F(DaemonTest, LogRedirectAppendsStandardOutputAndErrorToTheLogFile) {
  TempDir dir;
  std::string log = dir / "tormd.log";
  write_text(log, "old\n", 0600);
  torm_test::ChildResult result = run_in_child([&](int report_fd) {
    size_t fds_before = torm_test::open_fds().size();
    int rc = torm_log_redirect(log.c_str());
    printf("out\n");
    fflush(stdout);
    fprintf(stderr, "err\n");
    torm_log_error("line %d\n", 7);
    report(report_fd, "rc=" + std::to_string(rc) + " fds_same=" +
                          std::to_string(torm_test::open_fds().size() == fds_before));
    return 0;
  });
  EXPECT_TRUE(result.exited_with(0));
  EXPECT_EQ(result.output, "rc=0 fds_same=1");
  std::string text = read_text(log);
  EXPECT_EQ(text.rfind("old\nout\nerr\n", 0), 0u) << text;
  EXPECT_NE(text.find("ERROR: line 7\n"), std::string::npos) << text;
  EXPECT_EQ(file_mode(log), 0600u) << "an existing log file keeps its mode";
}

TEST_F(DaemonTest, LogRedirectToAMissingDirectoryLeavesOutputWhereItWas) {
  TempDir dir;
  std::string log = dir / "missing/tormd.log";
  torm_test::ChildResult result = run_in_child([&](int report_fd) {
    std::string before = std_fds_identity();
    int rc = 0;
    std::string logged = capture_fd(2, [&] { rc = torm_log_redirect(log.c_str()); });
    report(report_fd, "rc=" + std::to_string(rc) + " same_fds=" + std::to_string(std_fds_identity() == before) +
                          " logged=" + logged);
    return 0;
  });
  EXPECT_TRUE(result.exited_with(0));
  EXPECT_EQ(result.output.rfind("rc=-2 same_fds=1 logged=", 0), 0u) << result.output;
  EXPECT_NE(result.output.find("ERROR: fopen('" + log + "') rc = -2\n"), std::string::npos) << result.output;
}

// The daemon runs with umask 0: the files it creates must still not be
// writable by everyone. A caller without descriptors 1 and 2 (opening the
// log would hand out one of them) still gets its output into the file.
TEST_F(DaemonTest, FilesCreatedUnderAZeroUmaskAreNotWorldWritable) {
  TempDir dir;
  std::string log = dir / "new.log";
  std::string pidfile = dir / "new.pid";
  torm_test::ChildResult result = run_in_child([&](int report_fd) {
    umask(0);
    int pid_rc = torm_pidfile_write(pidfile.c_str());
    close(1);
    close(2);
    int log_rc = torm_log_redirect(log.c_str());
    printf("after\n");
    fflush(stdout);
    report(report_fd, std::to_string(pid_rc) + " " + std::to_string(log_rc));
    return 0;
  });
  EXPECT_TRUE(result.exited_with(0));
  EXPECT_EQ(result.output, "0 0");
  EXPECT_EQ(file_mode(log), 0644u);
  EXPECT_EQ(file_mode(pidfile), 0644u);
  EXPECT_EQ(read_text(log), "after\n");
}

TEST_F(DaemonTest, PidFileHoldsThePidANewlineAndAZeroByte) {
  TempDir dir;
  std::string path = dir / "tormd.pid";
  std::string expected = std::to_string(getpid()) + "\n" + std::string(1, '\0');
  ASSERT_EQ(torm_pidfile_write(path.c_str()), 0);
  EXPECT_EQ(read_text(path), expected);
  // A second write replaces a longer content; the file keeps its mode.
  write_text(path, "12345678901234567890\n", 0600);
  ASSERT_EQ(torm_pidfile_write(path.c_str()), 0);
  EXPECT_EQ(read_text(path), expected);
  EXPECT_EQ(file_mode(path), 0600u);
  // A dangling symbolic link exists but cannot be opened without creating
  // its target: the target is made, as for any path.
  std::string link = dir / "link.pid";
  ASSERT_EQ(symlink("target.pid", link.c_str()), 0);
  ASSERT_EQ(torm_pidfile_write(link.c_str()), 0);
  EXPECT_EQ(read_text(dir / "target.pid"), expected);
}

// A full file system, for real: a one-page tmpfs in a private mount
// namespace, its page taken by a filler. A PID file the call created is
// removed again when the write fails; one that existed (here made ahead,
// empty, with a mode of its own, as a service manager may) stays.
TEST_F(DaemonTest, PidFileOnAFullFileSystemFailsAndLeavesNoFileItCreated) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs in a private mount namespace needs root";
  TempDir dir;
  torm_test::ChildResult child = run_in_child([&](int report_fd) {
    if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
        mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=4k,mode=0755") < 0) {
      report(report_fd, std::string("no private tmpfs: ") + strerror(errno));
      return 77;
    }
    write_text(dir / "filler", std::string(4096, 'f'));
    int probe = open((dir / "probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    bool full = probe >= 0 && write(probe, "x", 1) < 0 && errno == ENOSPC;
    close(probe);
    unlink((dir / "probe").c_str());
    if (!full) return 2;
    write_text(dir / "existing.pid", "", 0600);
    std::ostringstream s;
    for (const char* name : {"new.pid", "existing.pid"}) {
      const std::string path = dir / name;
      int rc = 0;
      std::string logged = capture_fd(2, [&] { rc = torm_pidfile_write(path.c_str()); });
      struct stat st;
      bool there = lstat(path.c_str(), &st) == 0;
      s << name << ": rc " << rc << ", " << lines_of(logged) << " line(s), "
        << (logged.find("ERROR: torm_write_uninterrupted('" + std::to_string(getpid()) + "') rc = -28\n") !=
                    std::string::npos
                ? "the write's"
                : "other: " + logged)
        << ", ";
      if (there)
        s << "there, " << st.st_size << " bytes, mode " << std::oct << (st.st_mode & 07777) << std::dec << "\n";
      else
        s << "gone\n";
    }
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.path().c_str())) {
      while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) s << n << " ";
    report(report_fd, s.str());
    return 0;
  });
  if (child.exited_with(77)) GTEST_SKIP() << child.output;
  ASSERT_TRUE(child.exited_with(0)) << "status " << child.status;
  EXPECT_EQ(child.output,
            "new.pid: rc -28, 1 line(s), the write's, gone\n"
            "existing.pid: rc -28, 1 line(s), the write's, there, 0 bytes, mode 600\n"
            "existing.pid filler ");
}

TEST_F(DaemonTest, PidFileOnADirectoryFailsWithIsADirectory) {
  TempDir dir;
  int rc = 0;
  std::string logged = capture_fd(2, [&] { rc = torm_pidfile_write(dir.path().c_str()); });
  EXPECT_EQ(rc, -EISDIR);
  EXPECT_NE(logged.find("ERROR: fopen('" + dir.path() + "') rc = -21\n"), std::string::npos) << logged;
}

}  // namespace

// ===== Path names and directory trees =====

namespace {

class PathTest : public TormTest {};

bool exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

TEST_F(PathTest, FullpathJoinsWithOneSlashAndClearsTheWorkingSize) {
  struct {
    const char* root;
    const char* path;
    const char* want;
    size_t size;  // bytes cleared in a caller's buffer
  } cases[] = {
      {"/etc", "torm", "/etc/torm", 11},
      {"/etc/", "torm", "/etc/torm", 11},
      {"/etc", "/torm", "/etc/torm", 11},
      {"/etc/", "/torm", "/etc/torm", 12},
      {"", "rel/x", "rel/x", 7},
      {"", "/abs", "/abs", 6},
      {"/etc", "", "/etc/", 7},
      {"/etc/", "", "/etc/", 7},
      {"", "", "", 2},
      {"/", "/", "/", 4},
      {"a//", "//b", "a///b", 8},  // only one slash is ever removed
      {"a", "b/", "a/b/", 6},
      {"a//", "b", "a//b", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " + " + c.path);
    char* fresh = torm_fullpath(c.root, c.path, nullptr);
    ASSERT_NE(fresh, nullptr);
    EXPECT_STREQ(fresh, c.want);
    free(fresh);

    char buf[32];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(torm_fullpath(c.root, c.path, buf), buf);
    EXPECT_STREQ(buf, c.want);
    for (size_t i = strlen(c.want); i < c.size; i++) EXPECT_EQ(buf[i], '\0') << "byte " << i;
    EXPECT_EQ(buf[c.size], '#') << "one byte past the working size";
  }
  char buf[4];
  EXPECT_EQ(torm_fullpath(nullptr, "x", buf), nullptr);
  EXPECT_EQ(torm_fullpath("x", nullptr, buf), nullptr);
}

TEST_F(PathTest, DirnameAndBasenameSplitAsTheTableSays) {
  struct {
    const char* path;
    const char* dir;
    const char* base;
  } cases[] = {
      {"", "/", ""},       {"/", "/", ""},         {"//", "/", "/"},
      {"a", "", "a"},      {"a/", "", "a/"},       {"/a", "/", "a"},
      {"a/b", "a", "b"},   {"/a/b", "/a", "b"},    {"/a/b/", "/a", "b/"},
      {"a//", "a", "/"},   {"//a", "/", "a"},      {"a/b/c", "a/b", "c"},
      {"ab/cd//", "ab/cd", "/"},  {"/abc/de", "/abc", "de"},  {"x/./y", "x/.", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.path + "'");
    char* dir = torm_dirname(c.path, nullptr);
    ASSERT_NE(dir, nullptr);
    EXPECT_STREQ(dir, c.dir);
    free(dir);
    char* base = torm_basename(c.path, nullptr);
    ASSERT_NE(base, nullptr);
    EXPECT_STREQ(base, c.base);
    free(base);
    EXPECT_EQ(torm_basename_len(c.path), strlen(c.base));

    // A caller's buffer: dirname writes only the result and its NUL,
    // basename clears exactly length + 1 bytes.
    char buf[32];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(torm_dirname(c.path, buf), buf);
    EXPECT_STREQ(buf, c.dir);
    EXPECT_EQ(buf[strlen(c.dir) + 1], '#');
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(torm_basename(c.path, buf), buf);
    EXPECT_STREQ(buf, c.base);
    EXPECT_EQ(buf[strlen(c.base) + 1], '#');
  }
  char buf[4];
  EXPECT_EQ(torm_dirname(nullptr, buf), nullptr);
  EXPECT_EQ(torm_basename(nullptr, buf), nullptr);
  EXPECT_EQ(torm_basename_len(nullptr), 0u);
}

TEST_F(PathTest, MkdirsCreatesTheChainAndIsIdempotent) {
  TempDir tmp;
  std::string deep = tmp / "x/y/z";
  ASSERT_EQ(torm_mkdirs(deep.c_str(), 0, 0700), 0);
  for (const char* p : {"x", "x/y", "x/y/z"}) EXPECT_TRUE(is_dir(tmp / p)) << p;
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  struct stat before, after;
  ASSERT_EQ(stat((tmp / "x/y").c_str(), &before), 0);
  EXPECT_EQ(torm_mkdirs(deep.c_str(), 0, 0700), 0);
  EXPECT_EQ(torm_mkdirs((deep + "/").c_str(), 0, 0700), 0);
  ASSERT_EQ(stat((tmp / "x/y").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_nlink, before.st_nlink);
}

TEST_F(PathTest, MkdirsStopsAtTheFirstBadPrefix) {
  TempDir tmp;
  torm_test::write_text(tmp / "file", "x");
  ASSERT_EQ(symlink((tmp / "gone").c_str(), (tmp / "dangling").c_str()), 0);
  ASSERT_EQ(mkdir((tmp / "real").c_str(), 0755), 0);
  ASSERT_EQ(symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
  std::string base = tmp.path();
  int past_missing = static_cast<int>((base + "/m/").size());
  struct {
    std::string path;
    int start;
    int want;
    std::vector<std::string> made, absent;
  } cases[] = {
      {base + "/file/sub", 0, -ENOTDIR, {}, {"file/sub"}},
      {base + "/file", 0, -ENOTDIR, {}, {}},
      {base + "/link/a/b", 0, 0, {"real/a/b"}, {}},  // links are followed
      {base + "/dangling/a", 0, -EEXIST, {}, {"gone"}},
      {"", 0, -ENOENT, {}, {}},
      {base + "/neg/a", -1, 0, {}, {"neg"}},
      // Prefixes shorter than start are not examined, so the missing m is
      // never made and its child cannot be.
      {base + "/m/n", past_missing, -ENOENT, {}, {"m"}},
      {base + "/s/t", static_cast<int>(base.size()), 0, {"s/t"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " from " + std::to_string(c.start));
    EXPECT_EQ(torm_mkdirs(c.path.c_str(), c.start, 0755), c.want);
    for (const auto& p : c.made) EXPECT_TRUE(is_dir(tmp / p)) << p;
    for (const auto& p : c.absent) EXPECT_FALSE(exists(tmp / p)) << p;
  }
  EXPECT_EQ(torm_mkdirs(nullptr, 0, 0755), -EINVAL);
}

TEST_F(PathTest, MkdirsOfARelativeChainStartsInTheWorkingDirectory) {
  TempDir tmp;
  auto child = torm_test::run_in_child([&](int report_fd) {
    if (chdir(tmp.path().c_str()) < 0) return 2;
    int rc = torm_mkdirs("r/s/t", 0, 0755);
    torm_test::report(report_fd, std::to_string(rc));
    return 0;
  });
  ASSERT_TRUE(child.exited_with(0));
  EXPECT_EQ(child.output, "0");
  EXPECT_TRUE(is_dir(tmp / "r/s/t"));
}

// Relative names are resolved from the working directory, so each table
// runs in a child that moves into a fresh directory per case.
TEST_F(PathTest, RmdirsRemovesTheChainUntilARemovalFails) {
  struct Case {
    std::vector<std::string> dirs, files;  // made before the call
    const char* arg;
    int want;
    std::vector<std::string> gone, kept;
  } cases[] = {
      {{"a", "a/b", "a/b/c"}, {}, "a/b/c", 0, {"a"}, {}},
      {{"a", "a/b"}, {}, "a/b/", 0, {"a"}, {}},
      {{"a", "a/b"}, {}, "a//b", 0, {"a"}, {}},
      {{"d", "d/x", "d/x/y"}, {"d/other"}, "d/x/y", -ENOTEMPTY, {"d/x"}, {"d/other"}},
      {{"p", "p/q"}, {"p/q/f"}, "p/q", -ENOTEMPTY, {}, {"p/q/f"}},
      {{}, {}, "nope", -ENOENT, {}, {}},
      {{}, {"plain"}, "plain", -ENOTDIR, {}, {"plain"}},
  };
  TempDir tmp;
  auto child = torm_test::run_in_child([&](int report_fd) {
    std::string out;
    int i = 0;
    for (const Case& c : cases) {
      std::string dir = tmp / ("case" + std::to_string(i++));
      if (mkdir(dir.c_str(), 0755) < 0 || chdir(dir.c_str()) < 0) return 2;
      for (const auto& d : c.dirs) mkdir(d.c_str(), 0755);
      for (const auto& f : c.files) torm_test::write_text(f, "x");
      out += c.arg + std::string(" ") + std::to_string(torm_rmdirs(c.arg));
      for (const auto& g : c.gone) out += exists(g) ? " kept:" + g : "";
      for (const auto& k : c.kept) out += exists(k) ? "" : " gone:" + k;
      out += "\n";
    }
    torm_test::report(report_fd, out);
    return 0;
  });
  ASSERT_TRUE(child.exited_with(0)) << child.status;
  std::string want;
  for (const Case& c : cases) want += c.arg + std::string(" ") + std::to_string(c.want) + "\n";
  EXPECT_EQ(child.output, want);
  EXPECT_EQ(torm_rmdirs(nullptr), -EINVAL);
}

TEST_F(PathTest, RmdirsOfAnAbsolutePathEndsAtTheFirstParentInUse) {
  TempDir tmp;
  torm_test::write_text(tmp / "keep", "x");
  ASSERT_EQ(torm_mkdirs((tmp / "e1/e2").c_str(), 0, 0755), 0);
  EXPECT_EQ(torm_rmdirs((tmp / "e1/e2").c_str()), -ENOTEMPTY);
  EXPECT_FALSE(exists(tmp / "e1"));
  EXPECT_TRUE(exists(tmp / "keep"));
}

}  // namespace

// ===== Directory scanning and loaders =====

namespace {

class WalkTest : public TormTest {
 protected:
  // A directory with one entry of each kind and names that sort by byte.
  void fill(const TempDir& dir) {
    for (const char* f : {"b", "a", "C", ".hidden", "a1"}) torm_test::write_text(dir / f, f);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("nowhere", (dir / "link").c_str()), 0);
  }
  static constexpr const char* sorted[] = {".", "..", ".hidden", "C", "a", "a1", "b", "fifo", "link", "sub"};
};

// What the loaders saw, and where they stop.
struct Visits {
  std::vector<std::string> seen;
  size_t stop_at = SIZE_MAX;  // index of the call that fails
  int result = 0;
  int dirfd = -1;
  bool same_dirfd = true;
};

int record(const char* path, void* cls) {
  auto* v = static_cast<Visits*>(cls);
  v->seen.push_back(path);
  return v->seen.size() - 1 == v->stop_at ? v->result : 0;
}

int record_at(int dirfd, struct dirent* dent, void* cls) {
  auto* v = static_cast<Visits*>(cls);
  v->same_dirfd = v->same_dirfd && dirfd == v->dirfd;
  // The loader can open the entry relative to the descriptor.
  struct stat st;
  if (fstatat(dirfd, dent->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) v->seen.push_back("?");
  v->seen.push_back(dent->d_name);
  return v->seen.size() - 1 == v->stop_at ? v->result : 0;
}

size_t count_lines(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

TEST_F(WalkTest, EmptyDirectoryPassesDotAndDotDot) {
  TempDir dir;
  Visits v;
  EXPECT_EQ(torm_load_all(dir.path().c_str(), record, &v), 0);
  EXPECT_EQ(v.seen, (std::vector<std::string>{dir / ".", dir / ".."}));

  Visits at;
  at.dirfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at.dirfd, 0);
  EXPECT_EQ(torm_load_all_at(at.dirfd, record_at, &at), 0);
  EXPECT_EQ(at.seen, (std::vector<std::string>{".", ".."}));
  EXPECT_TRUE(at.same_dirfd);
  EXPECT_EQ(close(at.dirfd), 0) << "the walk must leave its descriptor open";
}

TEST_F(WalkTest, EveryEntryInByteOrderWithOneSlash) {
  TempDir dir;
  fill(dir);
  std::vector<std::string> want;
  for (const char* name : sorted) want.push_back(dir / name);
  for (const std::string& root : {dir.path(), dir.path() + "/"}) {
    Visits v;
    EXPECT_EQ(torm_load_all(root.c_str(), record, &v), 0);
    EXPECT_EQ(v.seen, want) << root;
  }
  Visits at;
  at.dirfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at.dirfd, 0);
  EXPECT_EQ(torm_load_all_at(at.dirfd, record_at, &at), 0);
  close(at.dirfd);
  EXPECT_EQ(at.seen, std::vector<std::string>(std::begin(sorted), std::end(sorted)));
  EXPECT_TRUE(at.same_dirfd);
}

TEST_F(WalkTest, FirstFailingLoaderEndsTheWalkWithItsValue) {
  TempDir dir;
  fill(dir);
  struct {
    size_t stop_at;
    int result;
  } cases[] = {{0, 1}, {2, -2}, {4, 77}, {9, -ENOMEM}};
  for (const auto& c : cases) {
    SCOPED_TRACE("stop at " + std::to_string(c.stop_at));
    std::string name = sorted[c.stop_at];
    Visits v;
    v.stop_at = c.stop_at;
    v.result = c.result;
    int rc = 0;
    std::string log = capture_fd(2, [&] { rc = torm_load_all(dir.path().c_str(), record, &v); });
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(v.seen.size(), c.stop_at + 1);
    std::string line = "ERROR: loader('" + (dir / name) + "') rc = " + std::to_string(c.result) + "\n";
    EXPECT_EQ(count_lines(log, line), 1u) << log;
    EXPECT_EQ(count_lines(log, "ERROR:"), 1u) << log;

    Visits at;
    at.stop_at = c.stop_at;
    at.result = c.result;
    at.dirfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at.dirfd, 0);
    log = capture_fd(2, [&] { rc = torm_load_all_at(at.dirfd, record_at, &at); });
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(at.seen.size(), c.stop_at + 1);
    line = "ERROR: loader_at(" + std::to_string(at.dirfd) + ", '" + name + "') rc = " +
           std::to_string(c.result) + "\n";
    EXPECT_EQ(count_lines(log, line), 1u) << log;
    EXPECT_EQ(count_lines(log, "ERROR:"), 1u) << log;
    close(at.dirfd);
  }
}

TEST_F(WalkTest, ScanFailuresAreLoggedAndReturned) {
  TempDir dir;
  torm_test::write_text(dir / "file", "x");
  Visits v;
  struct {
    std::string path;
    int want;
  } cases[] = {{dir / "missing", -ENOENT}, {dir / "file", -ENOTDIR}};
  for (const auto& c : cases) {
    int rc = 0;
    std::string log = capture_fd(2, [&] { rc = torm_load_all(c.path.c_str(), record, &v); });
    EXPECT_EQ(rc, c.want);
    EXPECT_EQ(count_lines(log, "ERROR: scandir('" + c.path + "') rc = " + std::to_string(c.want) + "\n"), 1u)
        << log;
  }

  int file_fd = open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file_fd, 0);
  struct {
    int fd;
    int want;
  } at_cases[] = {{file_fd, -ENOTDIR}, {-1, -EBADF}};
  for (const auto& c : at_cases) {
    int rc = 0;
    std::string log = capture_fd(2, [&] { rc = torm_load_all_at(c.fd, record_at, &v); });
    EXPECT_EQ(rc, c.want);
    EXPECT_EQ(count_lines(log, "ERROR: scandirat(" + std::to_string(c.fd) + ") rc = " +
                                   std::to_string(c.want) + "\n"),
              1u)
        << log;
  }
  EXPECT_EQ(fcntl(file_fd, F_GETFD), FD_CLOEXEC);
  close(file_fd);
  EXPECT_TRUE(v.seen.empty());

  std::string log = capture_fd(2, [&] {
    EXPECT_EQ(torm_load_all(nullptr, record, &v), -EINVAL);
    EXPECT_EQ(torm_load_all(dir.path().c_str(), nullptr, &v), -EINVAL);
    EXPECT_EQ(torm_load_all_at(AT_FDCWD, nullptr, &v), -EINVAL);
  });
  EXPECT_EQ(log, "");
}

// The scan itself, with a filter keeping the names below a bound.
std::string keep_below;
int keep_files_below(const struct dirent* d) {
  return d->d_name[0] == 'f' && std::string(d->d_name) < keep_below;
}
int reject_all(const struct dirent*) { return 0; }

struct ScanList {
  struct dirent** list = nullptr;
  int n = 0;
  ~ScanList() {
    for (int i = 0; i < n; i++) free(list[i]);
    free(list);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) out.push_back(list[i]->d_name);
    return out;
  }
};

TEST_F(WalkTest, ScandiratListGrowsByDoublingWithATrailingNull) {
  TempDir dir;
  char name[16];
  for (int i = 0; i < 300; i++) {
    snprintf(name, sizeof name, "f%03d", i);
    torm_test::write_text(dir / name, "");
  }
  struct {
    int kept;
    size_t capacity;
  } cases[] = {{1, 2}, {2, 2}, {3, 4}, {5, 8}, {8, 8}, {129, 256}, {256, 256}, {257, 512}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kept) + " entries");
    snprintf(name, sizeof name, "f%03d", c.kept);
    keep_below = name;
    ScanList s;
    s.n = torm_portable_scandirat(AT_FDCWD, dir.path().c_str(), &s.list, keep_files_below, alphasort);
    ASSERT_EQ(s.n, c.kept);
    EXPECT_EQ(s.list[s.n], nullptr);
    size_t want = (c.capacity + 1) * sizeof(struct dirent*);
    size_t usable = malloc_usable_size(s.list);
    EXPECT_GE(usable, want);
    EXPECT_LT(usable, want + 32);
    for (int i = 0; i < s.n; i++) {
      snprintf(name, sizeof name, "f%03d", i);
      EXPECT_STREQ(s.list[i]->d_name, name);
      EXPECT_GE(malloc_usable_size(s.list[i]), sizeof(struct dirent));  // full-size records
    }
  }
}

TEST_F(WalkTest, ScandiratCopiesWholeRecordsInTheDirectoryOrder) {
  TempDir dir;
  fill(dir);
  for (int i = 0; i < 40; i++) torm_test::write_text(dir / ("n" + std::to_string(i * 7919 % 1000)), "");
  std::vector<std::string> own_order;
  DIR* d = opendir(dir.path().c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent* e = readdir(d)) own_order.push_back(e->d_name);
  closedir(d);

  int dirfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  ScanList unsorted;
  unsorted.n = torm_portable_scandirat(dirfd, ".", &unsorted.list, nullptr, nullptr);
  EXPECT_EQ(unsorted.names(), own_order);
  for (int i = 0; i < unsorted.n; i++) {
    const struct dirent* e = unsorted.list[i];
    struct stat st;
    ASSERT_EQ(fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW), 0) << e->d_name;
    EXPECT_EQ(e->d_ino, st.st_ino) << e->d_name;
    if (e->d_type != DT_UNKNOWN) {
      EXPECT_EQ(DTTOIF(e->d_type), st.st_mode & S_IFMT) << e->d_name;
    }
  }

  ScanList sorted_list, peer;
  sorted_list.n = torm_portable_scandirat(dirfd, ".", &sorted_list.list, nullptr, alphasort);
  peer.n = scandirat(dirfd, ".", &peer.list, nullptr, alphasort);
  ASSERT_GT(peer.n, 40);
  EXPECT_EQ(sorted_list.names(), peer.names());
  EXPECT_EQ(fcntl(dirfd, F_GETFD), FD_CLOEXEC) << "dirfd itself is never closed";
  close(dirfd);
}

TEST_F(WalkTest, ScandiratFailuresLeaveNothingBehind) {
  TempDir dir;
  torm_test::write_text(dir / "file", "x");
  int dirfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  struct dirent** const untouched = reinterpret_cast<struct dirent**>(0x1234);
  struct {
    int fd;
    const char* path;
    int want;
  } cases[] = {
      {dirfd, "missing", -ENOENT},
      {dirfd, "file", -ENOTDIR},
      {-1, "relative", -EBADF},
      {dirfd, nullptr, -EINVAL},
  };
  for (const auto& c : cases) {
    struct dirent** list = untouched;
    EXPECT_EQ(torm_portable_scandirat(c.fd, c.path, &list, nullptr, alphasort), c.want);
    EXPECT_EQ(list, untouched);
  }
  EXPECT_EQ(torm_portable_scandirat(dirfd, ".", nullptr, nullptr, nullptr), -EINVAL);

  // Everything rejected is a success with no list.
  struct dirent** list = untouched;
  EXPECT_EQ(torm_portable_scandirat(dirfd, ".", &list, reject_all, alphasort), 0);
  EXPECT_EQ(list, nullptr);
  // An absolute path ignores the descriptor.
  ScanList abs;
  abs.n = torm_portable_scandirat(-1, dir.path().c_str(), &abs.list, nullptr, alphasort);
  EXPECT_EQ(abs.names(), (std::vector<std::string>{".", "..", "file"}));
  EXPECT_EQ(fcntl(dirfd, F_GETFD), FD_CLOEXEC);
  close(dirfd);
}

// Names past 255 bytes, which a FUSE file system may hand out. A name that
// starts with `first` and runs through letters and digits.
std::string long_name(size_t len, char first) {
  static constexpr char kCycle[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name(1, first);
  while (name.size() < len) name += kCycle[name.size() % (sizeof kCycle - 1)];
  return name;
}

// Whether the heap block of a record holds its header and all of its name.
bool holds_whole_name(const struct dirent* e) {
  return malloc_usable_size(const_cast<struct dirent*>(e)) >= offsetof(struct dirent, d_name) + strlen(e->d_name) + 1;
}

// What the child saw, as labelled lists: a label line, then one line per
// item led by a tab (names hold no newline).
using Labelled = std::map<std::string, std::vector<std::string>>;

std::string to_text(const Labelled& lists) {
  std::string text;
  for (const auto& [label, items] : lists) {
    text += label + "\n";
    for (const std::string& item : items) text += "\t" + item + "\n";
  }
  return text;
}

Labelled from_text(const std::string& text) {
  Labelled lists;
  std::string label;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("\t")) {
      lists[label].push_back(line.substr(1));
    } else {
      label = line;
      lists[label];
    }
  }
  return lists;
}

int record_whole_at(int dirfd, struct dirent* dent, void* cls) {
  if (!holds_whole_name(dent)) static_cast<Visits*>(cls)->seen.push_back("short record");
  return record_at(dirfd, dent, cls);
}

TEST_F(WalkTest, NamesPastAFullRecordComeOverWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a FUSE file system needs root";
  if (access("/dev/fuse", R_OK | W_OK) < 0) GTEST_SKIP() << "no usable /dev/fuse here";
  // Served out of byte order, so that the sort moves the long records.
  const std::vector<std::string> names = {long_name(600, 'm'), "short", long_name(1000, 'b'),
                                          long_name(300, 'z')};
  auto child = torm_test::run_in_child([&](int report_fd) {
    // A private mount namespace: the mount ends with the child, whatever happens.
    if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
      torm_test::report(report_fd, std::string("no private mount namespace: ") + strerror(errno));
      return 77;
    }
    std::set<int> fds_before = torm_test::open_fds();
    Labelled seen;
    {
      torm_test::FuseNames fs(names);
      if (!fs.failure().empty()) {
        torm_test::report(report_fd, "no FUSE mount: " + fs.failure());
        return 77;
      }
      seen["mount"] = {fs.path()};
      ScanList unsorted, sorted_list;
      unsorted.n = torm_portable_scandirat(AT_FDCWD, fs.path().c_str(), &unsorted.list, nullptr, nullptr);
      sorted_list.n = torm_portable_scandirat(AT_FDCWD, fs.path().c_str(), &sorted_list.list, nullptr, alphasort);
      seen["unsorted"] = unsorted.names();
      seen["sorted"] = sorted_list.names();
      seen["short records"];
      for (const ScanList* s : {&unsorted, &sorted_list})
        for (int i = 0; i < s->n; i++)
          if (!holds_whole_name(s->list[i])) seen["short records"].push_back(s->list[i]->d_name);

      Visits at;
      at.dirfd = open(fs.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int at_rc = torm_load_all_at(at.dirfd, record_whole_at, &at);
      close(at.dirfd);
      seen["load_all_at"] = at.seen;
      Visits paths;
      int rc = torm_load_all(fs.path().c_str(), record, &paths);
      seen["load_all"] = paths.seen;
      seen["results"] = {std::to_string(unsorted.n), std::to_string(sorted_list.n), std::to_string(at_rc),
                         std::to_string(rc)};
    }
    // Unmounted, served to the end and closed: nothing is left open.
    seen["descriptors left"];
    for (int fd : torm_test::open_fds())
      if (!fds_before.count(fd)) seen["descriptors left"].push_back(std::to_string(fd));
    torm_test::report(report_fd, to_text(seen));
    return 0;
  });
  if (child.exited_with(77)) GTEST_SKIP() << child.output;
  ASSERT_TRUE(child.exited_with(0)) << "status " << child.status;

  Labelled seen = from_text(child.output);
  ASSERT_EQ(seen["mount"].size(), 1u) << child.output;
  std::vector<std::string> served = {".", ".."};
  served.insert(served.end(), names.begin(), names.end());
  std::vector<std::string> in_byte_order = served;
  std::sort(in_byte_order.begin(), in_byte_order.end());
  std::vector<std::string> paths;
  for (const std::string& name : in_byte_order) paths.push_back(seen["mount"][0] + "/" + name);

  EXPECT_EQ(seen["results"], (std::vector<std::string>{"6", "6", "0", "0"}));
  EXPECT_EQ(seen["unsorted"], served);
  EXPECT_EQ(seen["sorted"], in_byte_order);
  EXPECT_EQ(seen["load_all_at"], in_byte_order);
  EXPECT_EQ(seen["load_all"], paths);
  EXPECT_EQ(seen["short records"], std::vector<std::string>{});
  EXPECT_EQ(seen["descriptors left"], std::vector<std::string>{});
}

}  // namespace

// ===== One-shot commands =====

// While `no_pidfd` is set, the library's pidfd_open fails as on a kernel
// without it (or under a seccomp profile that denies it); `pidfd_refusals`
// counts the calls so refused. The library calls syscall() through this
// program's definition; everything else passes through unchanged.
namespace {
std::atomic<bool> no_pidfd{false};
std::atomic<int> pidfd_refusals{0};
}  // namespace

extern "C" long syscall(long number, ...) noexcept {
  va_list ap;
  va_start(ap, number);
  long args[6];
  for (long& arg : args) arg = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_pidfd_open && no_pidfd) {
    pidfd_refusals++;
    errno = ENOSYS;
    return -1;
  }
  using Syscall = long (*)(long, ...);
  static Syscall real = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
  return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

namespace {

using torm_test::report;
using torm_test::run_in_child;
using torm_test::test_program;

// Far longer than any of the calls below takes on a loaded machine: a
// report that has not come by then means a call hangs.
constexpr int kHangBoundMs = 30000;

// Runs `body` in a forked child, as run_in_child does, and gives what it
// reported; a child that reports nothing for kHangBoundMs is given up on,
// so a hanging call fails the test instead of stalling it. The child leads
// a process group of its own, which is killed afterwards: nothing that the
// body's commands left in the background outlives the test.
std::string report_within_bound(const std::function<void(int report_fd)>& body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return "pipe2 failed";
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    close(fds[0]);
    body(fds[1]);
    fflush(nullptr);
    _exit(0);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return "fork failed";
  }
  setpgid(pid, pid);  // whichever of the two calls comes first makes the group
  std::string text;
  struct pollfd ready = {fds[0], POLLIN, 0};
  char buf[4096];
  while (poll(&ready, 1, kHangBoundMs) > 0) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  kill(-pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return text;
}

// A FIFO that holds a command (`read x < path`) until released. The test
// keeps it open for reading and writing, so the command's open never
// waits and a release written before the command reads is not lost.
class Gate {
 public:
  Gate() : path_(dir_ / "gate") {
    if (mkfifo(path_.c_str(), 0600) == 0) fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~Gate() {
    if (fd_ >= 0) close(fd_);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The shell text that waits for one release.
  std::string wait() const { return "read x < " + path_; }
  // Lets one waiting command go; safe in a signal handler.
  void release() const {
    ssize_t n = write(fd_, "\n", 1);
    (void)n;
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

class SubprocessTest : public TormTest {
 protected:
  // Runs the command with standard error on `stderr_fd`; what is logged
  // meanwhile lands in `logged`, the decoded status in `status`.
  int run(const char* cmd, bool use_shell, char** output = nullptr, size_t max_output = 0, int stderr_fd = -1,
          const char** env = nullptr) {
    int rc = 0;
    logged = capture_fd(2, [&] { rc = torm_subprocess(cmd, env, output, max_output, stderr_fd, &status, use_shell); });
    return rc;
  }

  // Runs the reporting program directly and gives its report.
  std::string child_report(int stderr_fd, const char** env = nullptr) {
    char* out = nullptr;
    std::string program = test_program("procs_child");
    EXPECT_EQ(run(program.c_str(), false, &out, 4096, stderr_fd, env), 0);
    EXPECT_EQ(status, 0);
    std::string text = out ? out : "";
    free(out);
    return text;
  }

  int status = -12345;
  std::string logged;
};

struct CaptureCase {
  const char* cmd;
  std::string allocated;  // the whole allocated buffer of 8 bytes afterwards
  std::string supplied;   // a caller's 12-byte buffer of '#' afterwards
};
// Test names show the case, not its bytes.
inline void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.cmd; }

class CaptureTest : public SubprocessTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureTest, FillsTheBufferFromItsStartUpToMaxOutput) {
  const CaptureCase& c = GetParam();
  char* allocated = nullptr;
  ASSERT_EQ(run(c.cmd, true, &allocated, 8), 0);
  ASSERT_NE(allocated, nullptr);
  EXPECT_EQ(std::string(allocated, 8), c.allocated);
  free(allocated);
  EXPECT_EQ(status, 0);

  char supplied[12];
  memset(supplied, '#', sizeof supplied);
  char* out = supplied;
  ASSERT_EQ(run(c.cmd, true, &out, 8), 0);
  EXPECT_EQ(out, supplied);
  EXPECT_EQ(std::string(supplied, sizeof supplied), c.supplied);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(logged, "");
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, CaptureTest,
    ::testing::Values(CaptureCase{"printf abc", std::string("abc\0\0\0\0\0", 8), "abc#########"},
                      CaptureCase{"printf abcdefgh", "abcdefgh", "abcdefgh####"},
                      CaptureCase{"printf abcdefghijkl", "abcdefgh", "abcdefgh####"},
                      CaptureCase{"true", std::string(8, '\0'), "############"}));

TEST_F(SubprocessTest, WithoutACaptureNothingIsReadOrAllocated) {
  char* out = nullptr;
  EXPECT_EQ(run("printf abc; exit 3", true, &out, 0), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(status, 3);
  char supplied[4] = {'#', '#', '#', '#'};
  out = supplied;
  EXPECT_EQ(run("printf abc; exit 4", true, &out, 0), 0);
  EXPECT_EQ(std::string(supplied, 4), "####");
  EXPECT_EQ(status, 4);
  EXPECT_EQ(run("printf abc", true, nullptr, 16), 0);
  EXPECT_EQ(status, 0);
}

// The writer ends with status 1 if any of its writes fails, so status 0
// shows that all of its output was taken from the pipe.
TEST_F(SubprocessTest, AFourMebibyteWriterNeitherBlocksNorLosesItsStatus) {
  const char* env[] = {"PROCS_DO=flood", nullptr};
  std::string program = test_program("procs_child");
  EXPECT_EQ(run(program.c_str(), false, nullptr, 0, -1, env), 0);
  EXPECT_EQ(status, 0);
  char* out = nullptr;
  EXPECT_EQ(run(program.c_str(), false, &out, 16, -1, env), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out, 16), std::string(16, 'x'));
  free(out);
  EXPECT_EQ(status, 0);
}

struct StatusCase {
  const char* cmd;
  bool use_shell;
  int status;
};
// Test names show the case, not its bytes.
inline void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.cmd; }

class ExitStatusTest : public SubprocessTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ExitStatusTest, IsTheCommandsOwnOrTheErrnoOfAFailedStart) {
  const StatusCase& c = GetParam();
  char* out = nullptr;
  EXPECT_EQ(run(c.cmd, c.use_shell, &out, 8), 0);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(logged, "");
  // The capture exists whether or not the command could start.
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out, 8), std::string(8, '\0'));
  free(out);
}

INSTANTIATE_TEST_SUITE_P(Commands, ExitStatusTest,
                         ::testing::Values(StatusCase{"exit 0", true, 0}, StatusCase{"exit 3", true, 3},
                                           StatusCase{"/nonexistent/torm-procs-program", false, ENOENT},
                                           StatusCase{"/dev/null", false, EACCES}));

TEST_F(SubprocessTest, AProgramWithoutExecutePermissionGivesThirteen) {
  TempDir dir;
  std::string path = dir / "not-executable";
  torm_test::write_text(path, "#!/bin/sh\nexit 0\n", 0644);
  EXPECT_EQ(run(path.c_str(), false), 0);
  EXPECT_EQ(status, EACCES);
}

TEST_F(SubprocessTest, ACommandKilledBySignalGivesTheRawStatusAndOneLine) {
  EXPECT_EQ(run("kill -9 $$", true), 0);
  EXPECT_EQ(status, SIGKILL);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_NE(logged.find("] torm_subprocess: ERROR: WARN: command 'kill -9 $$' failed with signal 9\n"), std::string::npos) << logged;
}

TEST_F(SubprocessTest, TheEnvironmentIsExactlyTheGivenOne) {
  std::string program = test_program("procs_child");
  std::string empty = child_report(-1);
  EXPECT_EQ(empty, "argv0=" + program + "\nfds=1\nenv=0\n");
  const char* env[] = {"A=1", "B=two words", nullptr};
  std::string two = child_report(-1, env);
  EXPECT_NE(two.find("\nenv=2\nenv:A=1\nenv:B=two words\n"), std::string::npos) << two;
}

TEST_F(SubprocessTest, TheChildKeepsOnlyItsOutputAndStandardError) {
  // An inheritable descriptor of the caller must not reach the command.
  int inheritable = open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  int err[2];
  ASSERT_EQ(pipe(err), 0);

  // Standard input and error closed (negative stderr_fd) was checked with
  // the environment; here standard error is an inheritable descriptor of
  // the caller, which the command also keeps under its own number.
  std::string with_err = child_report(err[1]);
  EXPECT_NE(with_err.find("\nfds=1 2 " + std::to_string(err[1]) + "\n"), std::string::npos) << with_err;
  close(err[1]);
  char buf[64] = {};
  EXPECT_EQ(read(err[0], buf, sizeof buf - 1), 10);
  EXPECT_STREQ(buf, "to-stderr\n");
  close(err[0]);
  close(inheritable);

  // Descriptor 1 as stderr_fd: standard error is captured with the output.
  std::string together = child_report(1);
  EXPECT_NE(together.find("\nfds=1 2\n"), std::string::npos) << together;
  EXPECT_EQ(together.substr(together.size() - 10), "to-stderr\n");
  char* out = nullptr;
  EXPECT_EQ(run("echo out; echo err >&2", true, &out, 64, 1), 0);
  EXPECT_STREQ(out, "out\nerr\n");
  free(out);
}

TEST_F(SubprocessTest, ACallerWithoutStandardInputAndOutputStillCaptures) {
  torm_test::ChildResult result = run_in_child([](int report_fd) {
    close(0);
    close(1);
    char* out = nullptr;
    int status = -1;
    int rc = torm_subprocess("echo hi", nullptr, &out, 16, -1, &status, true);
    report(report_fd, std::to_string(rc) + " " + std::to_string(status) + " " + (out ? out : "(null)"));
    free(out);
    return 0;
  });
  EXPECT_EQ(result.output, "0 0 hi\n");
}

// A timer signal every 100 microseconds whose handler does not restart
// interrupted calls: neither the capture, the draining nor the wait may
// give up. Each command is held until 100 signals have come, so each call
// is interrupted again and again while it waits; a command that closes its
// output first leaves the call blocked in the wait itself.
TEST_F(SubprocessTest, AStormOfInterruptionsDoesNotEndTheCall) {
  Gate gate;
  ASSERT_TRUE(gate.ok());
  torm_test::ChildResult result = run_in_child([&](int report_fd) {
    static const Gate* held;
    held = &gate;
    static std::atomic<int> ticks_left{0};
    struct sigaction sa = {};
    sa.sa_handler = [](int) {
      if (--ticks_left == 0) held->release();
    };
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval every = {{0, 100}, {0, 100}};
    setitimer(ITIMER_REAL, &every, nullptr);

    std::ostringstream s;
    std::string held_writing = "printf abc; " + gate.wait() + "; printf def; exit 4";
    std::string held_closed = "printf abc; exec >&-; " + gate.wait() + "; exit 5";
    for (const std::string& cmd : {held_writing, held_closed}) {
      for (bool capture : {true, false}) {
        ticks_left = 100;
        char* out = nullptr;
        int status = -1;
        int rc = torm_subprocess(cmd.c_str(), nullptr, capture ? &out : nullptr, 16, -1, &status, true);
        s << rc << " " << status << " " << (out ? out : "-") << "; ";
        free(out);
      }
    }
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    report(report_fd, s.str());
    return 0;
  });
  EXPECT_EQ(result.output, "0 4 abcdef; 0 4 -; 0 5 abc; 0 5 -; ");
}

// A child that cannot execute its command must leave without running the
// caller's exit handlers or writing the caller's buffered output again. A
// standard error descriptor that is not open fails the child's set-up:
// its status is EBADF.
TEST_F(SubprocessTest, AChildThatFailsToStartRunsNoneOfTheCallersExitCode) {
  TempDir dir;
  std::string out_path = dir / "stdout";
  torm_test::ChildResult result = run_in_child([&](int report_fd) {
    torm_test::stdout_to_file_with_pending(out_path, "written once");
    torm_test::report_ordinary_exit(report_fd);
    int missing = -1, unopened = -1;
    int rc1 = torm_subprocess("/nonexistent/torm-procs-program", nullptr, nullptr, 0, -1, &missing, false);
    int rc2 = torm_subprocess("true", nullptr, nullptr, 0, 1000, &unopened, true);
    report(report_fd, std::to_string(rc1) + " " + std::to_string(missing) + " " + std::to_string(rc2) + " " +
                          std::to_string(unopened));
    return 0;
  });
  EXPECT_EQ(result.output, "0 2 0 9");
  EXPECT_EQ(torm_test::read_text(out_path), "written once");
}

// Failures after the child exists still close the pipe and reap the child;
// the fixture checks both.
TEST_F(SubprocessTest, NoMemoryForTheCaptureReapsTheChild) {
#if TORM_TEST_ASAN
  GTEST_SKIP() << "the sanitizer's allocator ends the process on an impossible size";
#else
  char* out = nullptr;
  EXPECT_EQ(run("printf abc", true, &out, size_t{1} << 62), -ENOMEM);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(status, -12345);
  EXPECT_EQ(logged, "");
#endif
}

TEST_F(SubprocessTest, AFailedCaptureReadIsLoggedAndReapsTheChild) {
  long page = sysconf(_SC_PAGESIZE);
  void* unwritable = mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unwritable, MAP_FAILED);
  char* out = static_cast<char*>(unwritable);
  EXPECT_EQ(run("printf abc", true, &out, static_cast<size_t>(page)), -EFAULT);
  EXPECT_EQ(out, unwritable) << "a caller's buffer stays the caller's";
  EXPECT_EQ(status, -12345);
  EXPECT_NE(logged.find("ERROR: torm_read_uninterrupted rc = -14\n"), std::string::npos) << logged;
  munmap(unwritable, static_cast<size_t>(page));
}

TEST_F(SubprocessTest, AFailedWaitIsLoggedAndFreesTheAllocatedCapture) {
  torm_test::ChildResult result = run_in_child([](int report_fd) {
    signal(SIGCHLD, SIG_IGN);  // the system reaps the children itself
    char* out = nullptr;
    int status = -1;
    int rc = 0;
    std::string logged = capture_fd(2, [&] { rc = torm_subprocess("printf abc", nullptr, &out, 8, -1, &status, true); });
    char supplied[8] = {};
    char* mine = supplied;
    int rc_supplied = 0;
    logged += capture_fd(2, [&] { rc_supplied = torm_subprocess("printf abc", nullptr, &mine, 8, -1, &status, true); });
    std::ostringstream s;
    s << rc << " " << (out == nullptr) << " " << status << " " << rc_supplied << " " << (mine == supplied) << " "
      << (logged.find("waitpid(") != std::string::npos && logged.find(") rc = -10\n") != std::string::npos);
    report(report_fd, s.str());
    return 0;
  });
  EXPECT_EQ(result.output, "-10 1 -1 -10 1 1");
}

// The command says on its standard error that it runs, then waits at the
// gate: the call's pipe is looked at while the call holds it.
TEST_F(SubprocessTest, ThePipeIsCloseOnExecWhileTheCommandRuns) {
  Gate gate;
  ASSERT_TRUE(gate.ok());
  int running[2];
  ASSERT_EQ(pipe2(running, O_CLOEXEC), 0);
  std::set<int> before = torm_test::open_fds();
  int rc = -1;
  int command_status = -1;
  std::string cmd = "echo >&2; " + gate.wait();
  std::thread runner(
      [&] { rc = torm_subprocess(cmd.c_str(), nullptr, nullptr, 0, running[1], &command_status, true); });
  char byte;
  EXPECT_EQ(read(running[0], &byte, 1), 1);
  std::set<int> seen, inheritable;
  for (int fd : torm_test::open_fds()) {
    if (before.count(fd)) continue;
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    seen.insert(fd);
    if (!(flags & FD_CLOEXEC)) inheritable.insert(fd);
  }
  gate.release();
  runner.join();
  close(running[0]);
  close(running[1]);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(command_status, 0);
  EXPECT_FALSE(seen.empty());
  EXPECT_TRUE(inheritable.empty());
}

struct HolderCase {
  const char* cmd;
  size_t max_output;
  const char* report;
};

// A process that the command leaves in the background holding its output,
// asleep or writing all the time, does not keep the call waiting, whether
// or not the child's end can be watched through a process descriptor; the
// wait that follows still gives the command's own status. The holders run
// until the test kills them, so a call that waited for them would hang.
TEST_F(SubprocessTest, ABackgroundHolderOfTheOutputDoesNotKeepTheCallWaiting) {
  const HolderCase cases[] = {
      {"sleep infinity & echo hello; exit 4", 6, "0 4 hello\n|"},
      {"sleep infinity & echo hello; exit 4", 0, "0 4 -|"},
      {"yes & exit 4", 0, "0 4 -|"},
      {"echo hello; exit 3", 0, "0 3 -|"},
  };
  for (bool with_pidfd : {true, false}) {
    std::string text = report_within_bound([&](int report_fd) {
      no_pidfd = !with_pidfd;
      for (const HolderCase& c : cases) {
        char* out = nullptr;
        int status = -1;
        int rc = torm_subprocess(c.cmd, nullptr, c.max_output ? &out : nullptr, c.max_output, -1, &status, true);
        report(report_fd, std::to_string(rc) + " " + std::to_string(status) + " " +
                              (out ? std::string(out, c.max_output) : "-") + "|");
        free(out);
      }
      report(report_fd, "refused=" + std::to_string(pidfd_refusals > 0));
    });
    std::string expected;
    for (const HolderCase& c : cases) expected += c.report;
    expected += with_pidfd ? "refused=0" : "refused=1";
    EXPECT_EQ(text, expected) << (with_pidfd ? "with" : "without") << " process descriptors";
  }
}

// The command's standard error descriptor is kept under its own number
// wherever it lies, up to the highest one the open-files limit allows, but
// only when it is inheritable: a caller that made it close-on-exec gets it
// closed in the command, as any exec would, while standard error still
// leads to it. Descriptor 0 is not closed for the command: it follows its
// flag alike.
TEST_F(SubprocessTest, StandardErrorKeepsItsNumberUnlessCloseOnExec) {
  std::string program = test_program("procs_child");
  int top = -1;
  {
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    top = static_cast<int>(std::min<rlim_t>(limit.rlim_max, 20000)) - 1;
  }
  struct Case {
    int fd;
    int flags;
  };
  const Case cases[] = {{3, O_CLOEXEC},   {4, 0},   {top - 1, O_CLOEXEC}, {top - 1, 0},
                        {top, 0},         {top, O_CLOEXEC}, {0, 0},       {0, O_CLOEXEC}};
  torm_test::ChildResult result = run_in_child([&](int report_fd) {
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 20000);
    setrlimit(RLIMIT_NOFILE, &limit);
    // The report and each pipe go high, out of the way of the numbers tried.
    auto move_high = [](int fd) {
      int moved = fcntl(fd, F_DUPFD_CLOEXEC, 100);
      close(fd);
      return moved;
    };
    int report_to = move_high(report_fd);
    std::ostringstream s;
    for (const Case& c : cases) {
      int err[2];
      if (pipe(err) < 0) return 1;
      int err_in = move_high(err[0]);
      int err_out = move_high(err[1]);
      dup3(err_out, c.fd, c.flags);
      close(err_out);
      char* out = nullptr;
      int status = -1;
      int rc = torm_subprocess(program.c_str(), nullptr, &out, 4096, c.fd, &status, false);
      close(c.fd);
      std::string text = out ? out : "";
      free(out);
      size_t at = text.find("fds=");
      std::string fds = at == std::string::npos ? "no fds line" : text.substr(at, text.find('\n', at) - at);
      char err_text[64] = {};
      ssize_t n = read(err_in, err_text, sizeof err_text - 1);
      close(err_in);
      s << c.fd << (c.flags ? " close-on-exec" : "") << ": " << rc << " " << status << " " << fds << " "
        << (n > 0 ? err_text : "(nothing)\n");
    }
    report(report_to, s.str());
    return 0;
  });
  std::ostringstream expected;
  for (const Case& c : cases) {
    std::string fds = c.flags ? "1 2" : c.fd == 0 ? "0 1 2" : "1 2 " + std::to_string(c.fd);
    expected << c.fd << (c.flags ? " close-on-exec" : "") << ": 0 0 fds=" << fds << " to-stderr\n";
  }
  EXPECT_EQ(result.output, expected.str());
}

TEST_F(SubprocessTest, NullCommandOrStatusIsInvalid) {
  int st = -1;
  EXPECT_EQ(torm_subprocess(nullptr, nullptr, nullptr, 0, -1, &st, true), -EINVAL);
  EXPECT_EQ(torm_subprocess("true", nullptr, nullptr, 0, -1, nullptr, true), -EINVAL);
  EXPECT_EQ(st, -1);
}

}  // namespace

// ===== Text conversions =====

namespace {

class TextTest : public TormTest {};

TEST_F(TextTest, ParseUint64UsesTheSignedConversion) {
  struct {
    const char* text;
    uint64_t want;
    bool success;
  } cases[] = {
      {"42", 42, true},
      {"", 0, false},
      {"abc", 0, false},
      {" 7x", 7, true},
      {"\t\n+12 34", 12, true},
      {"-1", UINT64_MAX, true},
      {"-42", static_cast<uint64_t>(-42), true},
      {"99999999999999999999", 9223372036854775807ull, true},
      {"9223372036854775807", 9223372036854775807ull, true},
      {"9223372036854775808", 9223372036854775807ull, true},
      {"18446744073709551615", 9223372036854775807ull, true},  // not the unsigned range
      {"-99999999999999999999", 9223372036854775808ull, true},
      {"-9223372036854775808", 9223372036854775808ull, true},
      {"0x10", 0, true},  // base 10: the 0 is the number
      {"007", 7, true},
      {"-", 0, false},
      {"+", 0, false},
      {"   ", 0, false},
  };
  for (const auto& c : cases) {
    for (bool preset : {false, true}) {
      bool ok = preset;
      EXPECT_EQ(torm_parse_uint64(c.text, &ok), c.want) << "'" << c.text << "'";
      EXPECT_EQ(ok, c.success) << "'" << c.text << "'";
    }
  }
  for (bool preset : {false, true}) {
    bool ok = preset;
    EXPECT_EQ(torm_parse_uint64(nullptr, &ok), 18446744073709551594ull);
    EXPECT_EQ(ok, preset);
  }
  EXPECT_EQ(torm_parse_uint64("5", nullptr), static_cast<uint64_t>(-EINVAL));
}

TEST_F(TextTest, KeyvalueSplitsAtTheFirstEqualsInPlace) {
  struct {
    const char* text;
    int want;
    const char* key;
    const char* value;
  } cases[] = {
      {"X=Y=Z", 5, "X", "Y=Z"},
      {"=v", 2, "", "v"},
      {"K=", 2, "K", ""},
      {"=", 1, "", ""},
      {"PATH=/bin:/usr/bin", 18, "PATH", "/bin:/usr/bin"},
      {"no equals", -EINVAL, nullptr, nullptr},
      {"", -EINVAL, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char buf[64];
    snprintf(buf, sizeof buf, "%s", c.text);
    char sentinel;
    char* key = &sentinel;
    char* value = &sentinel;
    EXPECT_EQ(torm_keyvalue_next(buf, &key, &value), c.want);
    if (c.want < 0) {
      EXPECT_STREQ(buf, c.text);
      EXPECT_EQ(key, &sentinel);
      EXPECT_EQ(value, &sentinel);
      continue;
    }
    EXPECT_EQ(key, buf);
    EXPECT_EQ(value, buf + strlen(c.key) + 1);
    EXPECT_STREQ(key, c.key);
    EXPECT_STREQ(value, c.value);
  }
  char buf[] = "A=B";
  char *key = nullptr, *value = nullptr;
  EXPECT_EQ(torm_keyvalue_next(nullptr, &key, &value), -EINVAL);
  EXPECT_EQ(torm_keyvalue_next(buf, nullptr, &value), -EINVAL);
  EXPECT_EQ(torm_keyvalue_next(buf, &key, nullptr), -EINVAL);
  EXPECT_STREQ(buf, "A=B");
}

TEST_F(TextTest, MakeEnvStrJoinsKeyAndValue) {
  struct {
    const char* key;
    const char* value;
    const char* want;
  } cases[] = {
      {"K", "", "K="},
      {"PATH", "/bin:/usr/bin", "PATH=/bin:/usr/bin"},
      {"", "v", "=v"},
      {"A", "b=c", "A=b=c"},
      {"P", "%s%n", "P=%s%n"},  // no formatting of the parts themselves
  };
  for (const auto& c : cases) {
    char* entry = nullptr;
    ASSERT_EQ(torm_make_env_str(c.key, c.value, &entry), 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry, c.want);
    free(entry);
  }
  char sentinel;
  char* entry = &sentinel;
  EXPECT_EQ(torm_make_env_str(nullptr, "v", &entry), -EINVAL);
  EXPECT_EQ(torm_make_env_str("K", nullptr, &entry), -EINVAL);
  EXPECT_EQ(entry, &sentinel);
  EXPECT_EQ(torm_make_env_str("K", "v", nullptr), -EINVAL);
}

}  // namespace

