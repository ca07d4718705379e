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

