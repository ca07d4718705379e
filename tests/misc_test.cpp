// Tests of the misc area through its C interface.
#include <libtorm/misc.h>

#include "support/support.h"

// ===== Shell pipe and backgrounding =====

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace {

using torm_test::ChildResult;
using torm_test::report;
using torm_test::run_in_child;
using torm_test::TormTest;

class ShellPipeTest : public TormTest {
 protected:
  // Everything the stream delivers up to its end, then closes it.
  static std::string read_all(FILE* stream) {
    std::string text;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, stream)) > 0) text.append(buf, n);
    fclose(stream);
    return text;
  }

  static int reap(pid_t pid) {
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }
};

TEST_F(ShellPipeTest, DeliversTheCommandsStandardErrorThenEndOfFile) {
  pid_t pid = 0;
  FILE* stream = epopen("echo oops >&2; exit 5", &pid);
  ASSERT_NE(stream, nullptr);
  ASSERT_GT(pid, 0);
  // The stream is no program's to inherit.
  EXPECT_TRUE(fcntl(fileno(stream), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(read_all(stream), "oops\n");
  int status = reap(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
}

TEST_F(ShellPipeTest, StandardOutputStaysTheCallersOwn) {
  std::string text;
  int status = -1;
  std::string printed = torm_test::capture_fd(1, [&] {
    pid_t pid = 0;
    FILE* stream = epopen("echo to-stdout", &pid);
    if (!stream) return;
    text = read_all(stream);
    status = reap(pid);
  });
  EXPECT_EQ(text, "");
  EXPECT_EQ(printed, "to-stdout\n");
  EXPECT_EQ(status, 0);
}

// An argument longer than the kernel takes makes the shell's execution
// fail: the message arrives on the stream and the process ends with 1. The
// process that stands in for the shell runs none of the caller's exit
// handlers and does not write its buffered output again.
TEST_F(ShellPipeTest, AShellThatCannotBeExecutedReportsOnTheStream) {
  torm_test::TempDir dir;
  std::string out_path = dir / "stdout";
  static int handler_fd = -1;
  ChildResult result = run_in_child([&](int report_fd) {
    fflush(stdout);
    int file = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(file, 1);
    close(file);
    fputs("written once", stdout);
    handler_fd = report_fd;
    atexit([] { report(handler_fd, "exit handler ran\n"); });

    std::string huge(200000, ':');
    pid_t pid = 0;
    FILE* stream = epopen(huge.c_str(), &pid);
    if (!stream || pid <= 0) return 1;
    std::string text = read_all(stream);
    int status = reap(pid);
    report(report_fd, text + "status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    return 0;
  });
  EXPECT_TRUE(result.exited_with(0));
  EXPECT_EQ(result.output, "error invoking /bin/sh: " + std::string(strerror(E2BIG)) + "\nstatus 1");
  EXPECT_EQ(torm_test::read_text(out_path), "written once");
}

// A caller without standard error (a daemon whose log went away) may get a
// pipe end as descriptor 2; the shell's standard error must still be the pipe.
TEST_F(ShellPipeTest, WorksWhenTheCallerHasNoStandardError) {
  for (bool also_stdin : {false, true}) {
    ChildResult result = run_in_child([&](int report_fd) {
      if (also_stdin) close(0);
      close(2);
      pid_t pid = 0;
      FILE* stream = epopen("echo oops >&2", &pid);
      if (!stream) return 1;
      std::string text = read_all(stream);
      report(report_fd, text + std::to_string(reap(pid)));
      return 0;
    });
    EXPECT_EQ(result.output, "oops\n0") << "stdin closed too: " << also_stdin;
  }
}

TEST_F(ShellPipeTest, NullArgumentsAreInvalid) {
  pid_t pid = 0;
  errno = 0;
  EXPECT_EQ(epopen(nullptr, &pid), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(pid, -1);
  errno = 0;
  EXPECT_EQ(epopen("true", nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

class BackgroundTest : public TormTest {};

TEST_F(BackgroundTest, ContinuesInADetachedProcessInTmp) {
  torm_test::TempDir dir;
  std::string out_path = dir / "stdout";
  ChildResult result = run_in_child([&](int report_fd) {
    // Pending buffered output: every process that ends inside the call
    // flushes its stdio, so each would write a copy it inherited.
    fflush(stdout);
    int file = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(file, 1);
    close(file);
    fputs("written once", stdout);
    pid_t caller = getpid();
    umask(077);
    send_to_background();
    char cwd[4097];
    mode_t mask = umask(0);
    std::ostringstream s;
    s << "new_pid=" << (getpid() != caller) << " session_leader=" << (getsid(0) == getpid())
      << " cwd=" << (getcwd(cwd, sizeof cwd) ? cwd : "?") << " umask=" << mask;
    report(report_fd, s.str());
    return 0;
  });
  // The calling process ended inside the call with status 0.
  EXPECT_TRUE(result.exited_with(0)) << result.status;
  EXPECT_EQ(result.output, "new_pid=1 session_leader=0 cwd=/tmp umask=0");
  EXPECT_EQ(torm_test::read_text(out_path), "written once");
}

}  // namespace

// ===== Process discovery =====

// ===== Device ancestry in sysfs =====

// ===== Login sessions =====

// ===== Text helpers =====

#include <limits.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace {

class TextHelpersTest : public torm_test::TormTest {};

TEST_F(TextHelpersTest, Itoa10WritesTheDecimalFormAndItsNul) {
  struct {
    int val;
    const char* want;
  } cases[] = {
      {0, "0"},          {7, "7"},
      {-45, "-45"},      {10, "10"},
      {-10, "-10"},      {1000000, "1000000"},
      {-1, "-1"},        {INT_MAX, "2147483647"},
      {INT_MIN, "-2147483648"}, {INT_MIN + 1, "-2147483647"},
  };
  for (const auto& c : cases) {
    char str[16];
    memset(str, '#', sizeof str);
    itoa10_safe(c.val, str);
    EXPECT_STREQ(str, c.want);
    EXPECT_EQ(str[strlen(c.want) + 1], '#') << c.want;
  }
}

TEST_F(TextHelpersTest, StrncpyTStopsAtTheFirstLimitAndPointsAtItsNul) {
  struct {
    size_t outsz;
    const char* in;
    size_t insz;
    const char* want;
  } cases[] = {
      {4, "abcdef", 6, "abc"},  // outsz - 1 characters
      {10, "abcdef", 2, "ab"},  // insz characters
      {1, "abc", 3, ""},
      {10, "abc", 10, "abc"},  // the NUL of in
      {4, "abc", 3, "abc"},    // exact fit
      {4, "abcd", 0, ""},
      {7, "", 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.outsz) + " '" + c.in + "' " + std::to_string(c.insz));
    char out[16];
    memset(out, '#', sizeof out);
    char* end = strncpy_t(out, c.outsz, c.in, c.insz);
    EXPECT_STREQ(out, c.want);
    EXPECT_EQ(end, out + strlen(c.want));
    EXPECT_EQ(*end, '\0');
    for (size_t i = c.outsz; i < sizeof out; i++) EXPECT_EQ(out[i], '#') << "byte " << i;
  }
}

// The input ends right at an inaccessible page: reading one character
// beyond insz would fault.
TEST_F(TextHelpersTest, StrncpyTReadsNoMoreThanInsz) {
  long page = sysconf(_SC_PAGESIZE);
  char* area = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  char* in = area + page - 3;
  memcpy(in, "xyz", 3);  // no NUL
  char out[8];
  EXPECT_EQ(strncpy_t(out, sizeof out, in, 3), out + 3);
  EXPECT_STREQ(out, "xyz");
  munmap(area, 2 * page);
}

class TextHelpersDeathTest : public torm_test::TormTest {};

// Checked in every build, NDEBUG ones included.
TEST_F(TextHelpersDeathTest, StrncpyTWithoutRoomStopsTheProcess) {
  char out[4] = "old";
  EXPECT_DEATH(strncpy_t(out, 0, "abc", 3), "outsz > 0");
  EXPECT_STREQ(out, "old");
}

}  // namespace
