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

#include <sys/stat.h>

#include <sstream>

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
void stdout_to_file_with_pending(const std::string& path, const char* pending) {
  fflush(stdout);
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(file, 1);
  close(file);
  fputs(pending, stdout);
}

TEST_F(DaemonTest, DaemonizeGivesOneToTheCallerAndZeroToADetachedDaemon) {
  TempDir dir;
  std::string out_path = dir / "stdout";
  static int handler_fd = -1;
  torm_test::ChildResult result = run_in_child([&](int report_fd) {
    stdout_to_file_with_pending(out_path, "written once");
    // The caller and the daemon end through _exit here: only a process
    // that left with the ordinary exit would run this.
    handler_fd = report_fd;
    atexit([] { report(handler_fd, "exit handler ran\n"); });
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

// ===== Directory scanning and loaders =====

// ===== One-shot commands =====

#include <poll.h>
#include <sys/mman.h>

#include <algorithm>

#include <chrono>
#include <set>
#include <thread>

namespace {

using torm_test::report;
using torm_test::run_in_child;
using torm_test::test_program;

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
  EXPECT_NE(logged.find("ERROR: WARN: command 'kill -9 $$' failed with signal 9\n"), std::string::npos) << logged;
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
// give up. A command that closes its output first leaves the call blocked
// in the wait itself.
TEST_F(SubprocessTest, AStormOfInterruptionsDoesNotEndTheCall) {
  torm_test::ChildResult result = run_in_child([](int report_fd) {
    static std::atomic<int> ticks{0};
    struct sigaction sa = {};
    sa.sa_handler = [](int) { ticks++; };
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval every = {{0, 100}, {0, 100}};
    setitimer(ITIMER_REAL, &every, nullptr);

    std::ostringstream s;
    for (const char* cmd : {"printf abc; sleep 0.2; printf def; exit 4", "printf abc; exec >&-; sleep 0.2; exit 5"}) {
      for (bool capture : {true, false}) {
        char* out = nullptr;
        int status = -1;
        int rc = torm_subprocess(cmd, nullptr, capture ? &out : nullptr, 16, -1, &status, true);
        s << rc << " " << status << " " << (out ? out : "-") << "; ";
        free(out);
      }
    }
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    s << "storm=" << (ticks > 1000);
    report(report_fd, s.str());
    return 0;
  });
  EXPECT_EQ(result.output, "0 4 abcdef; 0 4 -; 0 5 abc; 0 5 -; storm=1");
}

// A child that cannot execute its command must leave without running the
// caller's exit handlers or writing the caller's buffered output again. A
// standard error descriptor that is not open fails the child's set-up:
// its status is EBADF.
TEST_F(SubprocessTest, AChildThatFailsToStartRunsNoneOfTheCallersExitCode) {
  TempDir dir;
  std::string out_path = dir / "stdout";
  static int handler_fd = -1;
  torm_test::ChildResult result = run_in_child([&](int report_fd) {
    fflush(stdout);
    int file = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(file, 1);
    close(file);
    fputs("written once", stdout);
    handler_fd = report_fd;
    atexit([] { report(handler_fd, "exit handler ran\n"); });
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
#if defined(__SANITIZE_ADDRESS__)
#define PROCS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PROCS_UNDER_ASAN 1
#endif
#endif

TEST_F(SubprocessTest, NoMemoryForTheCaptureReapsTheChild) {
#ifdef PROCS_UNDER_ASAN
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

TEST_F(SubprocessTest, ThePipeIsCloseOnExecWhileTheCommandRuns) {
  std::set<int> before = torm_test::open_fds();
  std::atomic<bool> done{false};
  int rc = -1;
  int command_status = -1;
  std::thread runner([&] {
    rc = torm_subprocess("sleep 0.3", nullptr, nullptr, 0, -1, &command_status, true);
    done = true;
  });
  std::set<int> seen, inheritable;
  while (!done) {
    for (int fd : torm_test::open_fds()) {
      if (before.count(fd)) continue;
      int flags = fcntl(fd, F_GETFD);
      if (flags < 0) continue;
      seen.insert(fd);
      if (!(flags & FD_CLOEXEC)) inheritable.insert(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  runner.join();
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(seen.empty());
  EXPECT_TRUE(inheritable.empty());
}

TEST_F(SubprocessTest, ABackgroundProcessHoldingTheOutputDoesNotKeepTheCallWaiting) {
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  EXPECT_EQ(run("(sleep 1; echo late >&2) & echo started", true, nullptr, 0, err[1]), 0);
  close(err[1]);
  EXPECT_EQ(status, 0);
  struct pollfd p = {err[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the call waited for the background process";
  // Let the background process finish before the test ends.
  std::string late;
  char buf[64];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof buf)) > 0) late.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(late, "late\n");
  close(err[0]);
}

TEST_F(SubprocessTest, NullCommandOrStatusIsInvalid) {
  int st = -1;
  EXPECT_EQ(torm_subprocess(nullptr, nullptr, nullptr, 0, -1, &st, true), -EINVAL);
  EXPECT_EQ(torm_subprocess("true", nullptr, nullptr, 0, -1, nullptr, true), -EINVAL);
  EXPECT_EQ(st, -1);
}

}  // namespace

// ===== Text conversions =====
