// Tests of the util area through its C interface.
#include <libtorm/util.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/log_from_a_long_file_name.h"
#include "support/support.h"

using torm_test::capture_fd;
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

// SIGALRM every `usec` microseconds, with a handler installed without
// SA_RESTART, so blocked calls fail with EINTR.
class SignalStorm {
 public:
  explicit SignalStorm(long usec) {
    struct sigaction sa = {};
    sa.sa_handler = [](int) { ++hits; };
    sigaction(SIGALRM, &sa, &old_);
    struct itimerval tv = {{0, usec}, {0, usec}};
    setitimer(ITIMER_REAL, &tv, nullptr);
  }
  ~SignalStorm() {
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
  }
  static inline std::atomic<int> hits{0};

 private:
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
  pid_t writer = fork();
  if (writer == 0) {
    close(p.r);
    write(p.w, "12345", 5);
    usleep(100 * 1000);
    write(p.w, "67890", 5);
    _exit(0);
  }
  p.close_write();
  char buf[11] = {};
  SignalStorm::hits = 0;
  ssize_t n;
  {
    SignalStorm storm(1000);
    n = torm_read_uninterrupted(p.r, buf, 10);
  }
  waitpid(writer, nullptr, 0);
  EXPECT_EQ(n, 10);
  EXPECT_STREQ(buf, "1234567890");
  EXPECT_GT(SignalStorm::hits.load(), 0);
}

TEST_F(IoTest, WriteSurvivesSignalsUntilTheWholeBuffer) {
  Pipe data, result;
  const size_t size = 4 << 20;
  pid_t reader = fork();
  if (reader == 0) {
    close(data.w);
    usleep(50 * 1000);
    size_t total = 0;
    unsigned long sum = 0;
    char buf[8192];
    ssize_t n;
    while ((n = read(data.r, buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < n; i++) sum += static_cast<unsigned char>(buf[i]);
      total += static_cast<size_t>(n);
      usleep(10);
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
  SignalStorm::hits = 0;
  ssize_t n;
  {
    SignalStorm storm(100);
    n = torm_write_uninterrupted(data.w, buf.data(), size);
  }
  data.close_write();
  char rep[64] = {};
  torm_read_uninterrupted(result.r, rep, sizeof rep - 1);
  waitpid(reader, nullptr, 0);
  EXPECT_EQ(n, static_cast<ssize_t>(size));
  EXPECT_EQ(std::string(rep), std::to_string(size) + " " + std::to_string(sum));
  EXPECT_GT(SignalStorm::hits.load(), 0);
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

TEST_F(IoTest, ReadFileFailuresAreLoggedUnderTheirStep) {
  TempDir dir;
  char buf[4];
  int rc = 0;
  std::string out = capture_fd(2, [&] { rc = torm_read_file(dir.path().c_str(), buf, sizeof buf); });
  EXPECT_EQ(rc, -EISDIR);
  EXPECT_NE(out.find("ERROR: torm_read_uninterrupted('" + dir.path() + "') rc = -21\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("open("), std::string::npos);

  std::string missing = dir / "missing";
  out = capture_fd(2, [&] { rc = torm_read_file(missing.c_str(), buf, sizeof buf); });
  EXPECT_EQ(rc, -ENOENT);
  EXPECT_NE(out.find("ERROR: open('" + missing + "') rc = -2\n"), std::string::npos) << out;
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

// ===== Path names and directory trees =====

// ===== Directory scanning and loaders =====

// ===== One-shot commands =====

// ===== Text conversions =====
