// SPDX-License-Identifier: MIT
// Tests of the misc area through its C interface.
#include <libtorm/misc.h>

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <libnemra.h>
#include <libtorm/util.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"

// ===== Shell pipe and backgrounding =====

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
  ChildResult result = run_in_child([&](int report_fd) {
    torm_test::stdout_to_file_with_pending(out_path, "written once");
    torm_test::report_ordinary_exit(report_fd);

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
    torm_test::stdout_to_file_with_pending(out_path, "written once");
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

// Kept apart from the helpers of the other sections of this file.
namespace inspect {

using torm_test::TempDir;

using torm_test::wait_past_start_of;

// A program name no other test uses at the same time.
std::string unique_program_name(const std::string& what) {
  return "insp" + std::to_string(getpid()) + "-" + what;
}

// A copy of the program at `from` as `dir`/`name`, which anybody may run.
std::string install_file(const std::string& from, const std::string& dir,
                         const std::string& name) {
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0755);
  std::string path = dir + "/" + name;
  std::filesystem::copy_file(from, path, std::filesystem::copy_options::overwrite_existing);
  chmod(path.c_str(), 0755);
  return path;
}

std::string install_copy(const std::string& program, const std::string& dir,
                         const std::string& name) {
  return install_file(torm_test::test_program(program), dir, name);
}

// A child with pipes to its standard input and from its standard output
// and error.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
  int exec_error = 0;  // errno of a failed change of user or execv, else 0
};

// Forks and executes `path` with `args`, as user `uid` when one is given.
Child start(const std::string& path, const std::vector<std::string>& args, uid_t uid = 0,
            bool change_user = false) {
  int in[2], out[2], err[2], exec_done[2];
  if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0 ||
      pipe2(exec_done, O_CLOEXEC) < 0)
    return {};
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    close(exec_done[0]);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (change_user && (setgroups(0, nullptr) < 0 || setgid(uid) < 0 || setuid(uid) < 0)) {
      int error = errno;
      if (write(exec_done[1], &error, sizeof error) < 0) _exit(126);
      _exit(126);
    }
    execv(path.c_str(), argv.data());
    int error = errno;
    if (write(exec_done[1], &error, sizeof error) < 0) _exit(127);
    _exit(127);
  }
  // The program runs once the close-on-exec pipe has closed in the child;
  // before that, the child reports why it could not run it.
  close(exec_done[1]);
  ssize_t got;
  while ((got = read(exec_done[0], &child.exec_error, sizeof child.exec_error)) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof child.exec_error)) child.exec_error = 0;
  close(exec_done[0]);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  child.in = in[1];
  child.out = out[0];
  child.err = err[0];
  return child;
}

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
  bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool killed_by(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

// Ends the child's input, collects its output and reaps it.
Finished finish(Child& child) {
  Finished f;
  close(child.in);
  f.out = read_all(child.out);
  f.err = read_all(child.err);
  close(child.out);
  close(child.err);
  while (waitpid(child.pid, &f.status, 0) < 0 && errno == EINTR) {
  }
  return f;
}

// A running scanner does its work once it receives one byte.
Finished run_scan(Child& scanner) {
  EXPECT_EQ(write(scanner.in, "g", 1), 1);
  return finish(scanner);
}

constexpr uid_t nobody = 65534;

class ProcessDiscoveryTest : public torm_test::TormTest {};

TEST_F(ProcessDiscoveryTest, OlderCopiesOfTheProgramAreFoundAndOnlyTheyReceiveSigterm) {
  TempDir tmp;
  chmod(tmp.path().c_str(), 0755);
  std::string name = unique_program_name("peer");
  std::string other_case = name;
  other_case[0] = static_cast<char>(toupper(other_case[0]));
  std::string in_a = install_copy("inspect_peer", tmp / "a", name);
  std::string in_b = install_copy("inspect_peer", tmp / "b", name);
  std::string removed = install_copy("inspect_peer", tmp / "c", name);
  std::string case_copy = install_copy("inspect_peer", tmp / "a", other_case);

  std::vector<Child> older = {start(in_a, {"wait"}), start(in_b, {"wait"}),
                              start(removed, {"wait"})};
  // An instance whose binary was removed (or upgraded) after it started.
  ASSERT_EQ(unlink(removed.c_str()), 0);
  Child older_other_case = start(case_copy, {"wait"});
  wait_past_start_of(older_other_case.pid);
  Child scanner = start(in_a, {"scan", name, other_case, tmp / ("a/" + name), name + "-absent"});
  wait_past_start_of(scanner.pid);
  Child younger = start(in_b, {"wait"});

  Finished scan = run_scan(scanner);
  EXPECT_TRUE(scan.exited_with(0)) << scan.status << " " << scan.err;
  EXPECT_EQ(scan.out, name + "=1\n" + other_case + "=1\n" + tmp.path() + "/a/" + name + "=0\n" +
                          name + "-absent=0\ndone\n");
  EXPECT_EQ(scan.err, "");
  for (Child& c : older) EXPECT_TRUE(finish(c).killed_by(SIGTERM));
  EXPECT_TRUE(finish(older_other_case).exited_with(0));
  EXPECT_TRUE(finish(younger).exited_with(0));
}

TEST_F(ProcessDiscoveryTest, LaterInstancesAndThoseOfOtherUsersAreNeitherCountedNorSignalled) {
  TempDir tmp;
  chmod(tmp.path().c_str(), 0755);
  std::string name = unique_program_name("alone");
  std::string program = install_copy("inspect_peer", tmp / "bin", name);
  // Anybody can start a program of any name; only root can show that such
  // a process of another user is left alone. Its program is the system's
  // cat under the same file name: it needs nothing from the build tree,
  // which that user may not be able to reach, and it ends with its input.
  std::string why_no_foreign;
  Child foreign;
  if (geteuid() != 0) {
    why_no_foreign = "a process of another user needs root to start";
  } else {
    foreign = start(install_file("/bin/cat", tmp / "foreign", name), {}, nobody, true);
    if (foreign.exec_error != 0) {
      why_no_foreign = "user nobody cannot run " + (tmp / "foreign/") + name + ": " + strerror(foreign.exec_error);
      finish(foreign);
    } else {
      wait_past_start_of(foreign.pid);
    }
  }
  bool with_foreign = why_no_foreign.empty();
  Child scanner = start(program, {"scan", name});
  wait_past_start_of(scanner.pid);
  Child younger = start(program, {"wait"});

  Finished scan = run_scan(scanner);
  EXPECT_TRUE(scan.exited_with(0));
  EXPECT_EQ(scan.out, name + "=0\ndone\n");
  EXPECT_TRUE(finish(younger).exited_with(0));
  if (with_foreign) {
    Finished f = finish(foreign);
    EXPECT_TRUE(f.exited_with(0)) << f.status << " " << f.err;
  }
  // The scan also runs inside a long-lived process and returns there.
  EXPECT_FALSE(is_running(name.c_str()));
  if (!with_foreign) GTEST_SKIP() << why_no_foreign;
}

TEST_F(ProcessDiscoveryTest, AScanThatCannotStartEndsTheProcessThroughExit) {
  struct Case {
    const char* mode;
    int status;
    const char* message;  // after the pid, or whole
    const char* out;
  };
  const Case cases[] = {
      {"new", 8, ") Cannot allocate memory\n", "exit handlers ran\n"},
      {"fill", 9, ") No such process\n", "record released\nexit handlers ran\n"},
      {"nofiles", 10, "opendir() Too many open files\n", "record released\nexit handlers ran\n"},
  };
  std::string program = torm_test::test_program("inspect_fakestatus");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Child child = start(program, {c.mode, "anything"});
    Finished f = finish(child);
    EXPECT_TRUE(f.exited_with(c.status)) << f.status;
    EXPECT_EQ(f.out, c.out);
    std::string expected = c.status == 10 ? std::string(c.message)
                                          : "nemra(" + std::to_string(child.pid) + c.message;
    // The line names the function the caller called, not a step inside it.
    EXPECT_TRUE(f.err.ends_with("] is_running: ERROR: " + expected)) << f.err;
    EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
  }
}

TEST_F(ProcessDiscoveryTest, OnlyAStrictlyEarlierStartTimeMakesAnOlderInstance) {
  TempDir tmp;
  chmod(tmp.path().c_str(), 0755);
  std::string name = unique_program_name("equal");
  Child running = start(install_copy("inspect_peer", tmp / "bin", name), {"wait"});
  std::string program = torm_test::test_program("inspect_fakestatus");
  Child equal = start(program, {"equal", name});
  Finished equal_done = finish(equal);
  Child older = start(program, {"older", name});
  Finished older_done = finish(older);
  EXPECT_NE(equal_done.out.find("running=0\n"), std::string::npos) << equal_done.out;
  EXPECT_NE(older_done.out.find("running=1\n"), std::string::npos) << older_done.out;
  EXPECT_TRUE(finish(running).exited_with(0));
}

TEST_F(ProcessDiscoveryTest, StatusLayerReadsExecutablePathAndStartTime) {
  TempDir tmp;
  chmod(tmp.path().c_str(), 0755);
  struct nemra* own = nemra_new();
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(nemra(getpid(), own, 0), 0);
  char* path = nullptr;
  ASSERT_EQ(nemra_get_binary_path_from_string(&path, 256, std::to_string(getpid()).c_str()), 0);
  EXPECT_EQ(std::string(path), std::filesystem::read_symlink("/proc/self/exe").string());
  free(path);

  // A command name with spaces and parentheses must not shift the fields;
  // and a removed executable is reported under the path it had.
  wait_past_start_of(getpid());
  std::string odd = install_copy("inspect_peer", tmp.path(), "x) (y z");
  Child first = start(odd, {"wait"});
  ASSERT_EQ(unlink(odd.c_str()), 0);
  wait_past_start_of(first.pid);
  Child second = start(install_copy("inspect_peer", tmp.path(), "plain"), {"wait"});
  struct nemra* a = nemra_new();
  struct nemra* b = nemra_new();
  ASSERT_EQ(nemra(first.pid, a, 0), 0);
  ASSERT_EQ(nemra(second.pid, b, 0), 0);
  EXPECT_LT(nemra_get_starttime(own), nemra_get_starttime(a));
  EXPECT_LT(nemra_get_starttime(a), nemra_get_starttime(b));
  ASSERT_EQ(nemra_get_binary_path_from_string(&path, 256, std::to_string(first.pid).c_str()), 0);
  EXPECT_EQ(std::string(path), odd);
  free(path);

  // A bound too small for the path is refused, never cut.
  path = nullptr;
  std::string first_pid = std::to_string(first.pid);
  EXPECT_EQ(nemra_get_binary_path_from_string(&path, odd.size(), first_pid.c_str()),
            -ENAMETOOLONG);
  EXPECT_EQ(nemra_get_binary_path_from_string(&path, odd.size() + 1, first_pid.c_str()), 0);
  free(path);
  path = nullptr;
  for (const char* bad : {"", "12a", "self", "../1", "99999999999999999999"})
    EXPECT_EQ(nemra_get_binary_path_from_string(&path, 256, bad), -EINVAL) << bad;
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(nemra(first.pid, a, 1), -EINVAL);

  pid_t gone = first.pid;
  EXPECT_TRUE(finish(first).exited_with(0));
  errno = 0;
  EXPECT_EQ(nemra(gone, a, 0), -ESRCH);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_LT(nemra_get_binary_path_from_string(&path, 256, std::to_string(gone).c_str()), 0);
  EXPECT_EQ(path, nullptr);
  EXPECT_TRUE(finish(second).exited_with(0));
  nemra_free(a);
  nemra_free(b);
  nemra_free(own);
}

}  // namespace inspect

// ===== Device ancestry in sysfs =====

namespace inspect {

class SysfsTest : public torm_test::TormTest {
 protected:
  // root/sys/devices/
  //   pci0       uevent, subsystem -> ../../bus/pci
  //     dev1     uevent, subsystem -> ../../../bus/usb
  //       nodev  (no uevent: no device)
  //         leaf uevent, subsystem -> ../../../../../bus/block
  //   bare       uevent, no subsystem link;     child: uevent
  //   flat       uevent, subsystem -> "pci";    child: uevent
  //   odd        uevent, subsystem is a file;   child: uevent
  void SetUp() override {
    TormTest::SetUp();
    devices = tmp / "sys/devices";
    device("pci0", "../../bus/pci");
    device("pci0/dev1", "../../../bus/usb");
    std::filesystem::create_directories(devices + "/pci0/dev1/nodev");
    device("pci0/dev1/nodev/leaf", "../../../../../bus/block");
    device("bare", "");
    device("bare/child", "");
    device("flat", "pci");
    device("flat/child", "");
    device("odd", "");
    torm_test::write_text(devices + "/odd/subsystem", "pci\n");
    device("odd/child", "");
  }

  void device(const std::string& rel, const std::string& subsystem) {
    std::string dir = devices + "/" + rel;
    std::filesystem::create_directories(dir);
    torm_test::write_text(dir + "/uevent", "");
    if (!subsystem.empty()) {
      ASSERT_EQ(symlink(subsystem.c_str(), (dir + "/subsystem").c_str()), 0);
    }
  }

  TempDir tmp;
  std::string devices;
};

struct ParentResult {
  int rc;
  std::string parent;
  size_t len;
};

ParentResult parent_of(const std::string& path) {
  char* parent = reinterpret_cast<char*>(1);
  size_t len = 4242;
  int rc = sysfs_get_parent_device(path.c_str(), &parent, &len);
  if (rc != 0) {
    // On failure both out-parameters are left alone.
    EXPECT_EQ(parent, reinterpret_cast<char*>(1));
    EXPECT_EQ(len, 4242u);
    return {rc, "", 0};
  }
  ParentResult r{rc, parent, len};
  EXPECT_EQ(strlen(parent), len);
  free(parent);
  return r;
}

TEST_F(SysfsTest, ParentDeviceIsTheNearestAncestorHoldingAUeventFile) {
  const std::string d = devices;
  struct Case {
    std::string path;
    int rc;
    std::string parent;
  } cases[] = {
      {d + "/pci0/dev1/nodev/leaf", 0, d + "/pci0/dev1"},  // nodev is skipped
      {d + "/pci0/dev1/", 0, d + "/pci0/dev1"},            // own directory first
      {d + "/pci0//dev1", 0, d + "/pci0"},                 // runs of '/' go together
      {d + "/pci0/dev1///nodev/leaf", 0, d + "/pci0/dev1"},
      {d + "/pci0", -ENOENT, ""},  // no device above it, up to the root
      {"/sys", -ENOENT, ""},       // one component: the root is never tried
      {"//sys", -ENOENT, ""},
      {"no-slash", -EINVAL, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ParentResult r = parent_of(c.path);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.parent, c.parent);
  }
  EXPECT_EQ(sysfs_get_parent_device(nullptr, nullptr, nullptr), -EINVAL);
}

TEST_F(SysfsTest, RelativePathsAreResolvedAgainstTheWorkingDirectory) {
  std::string root = tmp.path();
  torm_test::ChildResult r = torm_test::run_in_child([&](int fd) {
    if (chdir(root.c_str()) != 0) return 1;
    ParentResult leaf = parent_of("sys/devices/pci0/dev1/nodev/leaf");
    // "sys/devices" and then "sys" have no uevent; "sys" holds no '/'.
    ParentResult top = parent_of("sys/devices/pci0");
    torm_test::report(fd, std::to_string(leaf.rc) + " " + leaf.parent + " " +
                              std::to_string(top.rc));
    return 0;
  });
  EXPECT_TRUE(r.exited_with(0));
  EXPECT_EQ(r.output, "0 sys/devices/pci0/dev1 " + std::to_string(-EINVAL));
}

TEST_F(SysfsTest, SubsystemOfAnAncestorBeforeTheWalkStops) {
  const std::string d = devices;
  struct Case {
    std::string path;
    const char* subsystem;
    bool found;
  } cases[] = {
      {d + "/pci0/dev1/nodev/leaf", "usb", true},  // the parent
      {d + "/pci0/dev1/nodev/leaf", "pci", true},  // two levels up, usb between
      {d + "/pci0/dev1/nodev/leaf", "block", false},  // its own subsystem is not examined
      {d + "/pci0/dev1", "usb", false},
      {d + "/pci0/dev1/nodev/leaf", "bus", false},
      {d + "/bare/child", "pci", false},  // the walk stops at a device without a link
      {d + "/flat/child", "pci", false},  // and at a target without '/'
      {d + "/pci0", "pci", false},        // no parent at all
      {"", "pci", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.subsystem);
    std::string err = torm_test::capture_fd(
        2, [&] { EXPECT_EQ(sysfs_get_parent_with_subsystem(c.path.c_str(), c.subsystem), c.found); });
    EXPECT_EQ(err, "");
  }
}

TEST_F(SysfsTest, AnUnreadableSubsystemLinkIsReportedStraightToStandardError) {
  std::string err = torm_test::capture_fd(2, [&] {
    EXPECT_FALSE(sysfs_get_parent_with_subsystem((devices + "/odd/child").c_str(), "pci"));
  });
  EXPECT_EQ(err, "[WARN]: readlink('" + devices + "/odd/subsystem') errno = " +
                     std::to_string(-EINVAL) + "\n");
  // Whatever the log switches say.
  torm_test::ChildResult r = torm_test::run_in_child([&](int fd) {
    _TORM_ERROR_MESSAGES = 0;
    _TORM_WARN_MESSAGES = 0;
    _TORM_SYSLOG = 1;
    torm_test::report(fd, torm_test::capture_fd(2, [&] {
      sysfs_get_parent_with_subsystem((devices + "/odd/child").c_str(), "pci");
    }));
    return 0;
  });
  EXPECT_EQ(r.output, err);
}

TEST_F(SysfsTest, PathsBeyondTheFixedBuffersAreRefused) {
  std::string too_long = devices + "/pci0/dev1/" + std::string(4096, 'x');
  EXPECT_FALSE(sysfs_get_parent_with_subsystem(too_long.c_str(), "usb"));
  // The longest device path the buffers hold still works.
  std::string longest = devices + "/pci0/dev1/" + std::string(4096 - devices.size() - 11, 'x');
  ASSERT_EQ(longest.size(), 4096u);
  EXPECT_TRUE(sysfs_get_parent_with_subsystem(longest.c_str(), "usb"));
  // A parent of 4087 characters leaves no room for "/subsystem": refused
  // quietly, not cut to a name the warning would then report.
  std::string parent = devices;
  while (4087 - parent.size() > 201)
    parent += "/" + std::string(4087 - parent.size() == 202 ? 199 : 200, 'p');
  parent += "/" + std::string(4087 - parent.size() - 1, 'q');
  ASSERT_EQ(parent.size(), 4087u);
  std::filesystem::create_directories(parent);
  torm_test::write_text(parent + "/uevent", "");
  std::string err = torm_test::capture_fd(
      2, [&] { EXPECT_FALSE(sysfs_get_parent_with_subsystem((parent + "/d").c_str(), "usb")); });
  EXPECT_EQ(err, "");
  EXPECT_EQ(parent_of(parent + "/d").parent, parent);
}

// The parent the way sysfs lays it out: the nearest directory above with a
// uevent file, walking the path text.
std::optional<std::string> expected_parent(const std::string& dev) {
  std::string p = dev;
  for (size_t cut; (cut = p.rfind('/')) != std::string::npos && cut > 0;) {
    p.resize(cut);
    if (access((p + "/uevent").c_str(), F_OK) == 0) return p;
  }
  return std::nullopt;
}

std::vector<std::string> real_devices() {
  static std::vector<std::string>* found;
  found = new std::vector<std::string>;
  nftw(
      "/sys/devices",
      [](const char* path, const struct stat*, int type, struct FTW*) {
        if (type == FTW_D && access((std::string(path) + "/uevent").c_str(), F_OK) == 0)
          found->push_back(path);
        return 0;
      },
      32, FTW_PHYS);
  std::vector<std::string> result = std::move(*found);
  delete found;
  return result;
}

TEST_F(SysfsTest, EveryDeviceOfThisMachineHasItsNearestAncestorDeviceAsParent) {
  std::vector<std::string> devs = real_devices();
  if (devs.empty()) GTEST_SKIP() << "no sysfs on this machine";
  size_t with_parent = 0;
  for (const std::string& dev : devs) {
    SCOPED_TRACE(dev);
    ParentResult r = parent_of(dev);
    std::optional<std::string> expected = expected_parent(dev);
    if (!expected) {
      EXPECT_EQ(r.rc, -ENOENT);
      continue;
    }
    ASSERT_EQ(r.rc, 0);
    // A strict prefix ending at a separator, a device itself, and no device between.
    EXPECT_TRUE(dev.starts_with(r.parent + "/"));
    EXPECT_EQ(access((r.parent + "/uevent").c_str(), F_OK), 0);
    for (size_t pos = dev.find('/', r.parent.size() + 1); pos != std::string::npos;
         pos = dev.find('/', pos + 1))
      EXPECT_NE(access((dev.substr(0, pos) + "/uevent").c_str(), F_OK), 0) << dev.substr(0, pos);
    EXPECT_EQ(r.parent, *expected);
    with_parent++;
  }
  EXPECT_GT(with_parent, 0u);

  // The subsystem walk agrees with the links it passes.
  for (const char* subsystem : {"pci", "platform", "usb"}) {
    for (const std::string& dev : devs) {
      bool expected = false;
      for (std::optional<std::string> p = expected_parent(dev); p; p = expected_parent(*p)) {
        std::error_code ec;
        std::filesystem::path target = std::filesystem::read_symlink(*p + "/subsystem", ec);
        if (ec || target.string().find('/') == std::string::npos) break;
        if (target.filename() == subsystem) {
          expected = true;
          break;
        }
      }
      EXPECT_EQ(sysfs_get_parent_with_subsystem(dev.c_str(), subsystem), expected)
          << dev << " " << subsystem;
    }
  }
}

}  // namespace inspect

// ===== Login sessions =====

namespace inspect {

class LoginSessionsTest : public torm_test::TormTest {};

utmp record(short type, const char* id, const char* line, const char* user) {
  utmp u;
  memset(&u, 0, sizeof u);
  u.ut_type = type;
  u.ut_pid = 4242;
  strncpy(u.ut_id, id, sizeof u.ut_id);
  strncpy(u.ut_line, line, sizeof u.ut_line);
  strncpy(u.ut_user, user, sizeof u.ut_user);
  return u;
}

TEST_F(LoginSessionsTest, OnlyRecordsOfUsersOnRealTerminalsCount) {
  TempDir tmp;
  std::string db = tmp / "utmp";
  torm_test::write_text(db, "");
  // The utmp database and its reading position belong to the process.
  torm_test::ChildResult r = torm_test::run_in_child([&](int fd) {
    if (utmpname(db.c_str()) != 0) return 1;
    std::string counts = std::to_string(get_user_sessions());
    const utmp records[] = {
        record(BOOT_TIME, "", "~", "reboot"),
        record(RUN_LVL, "", "~", "runlevel"),
        record(LOGIN_PROCESS, "tty1", "tty1", "LOGIN"),
        record(DEAD_PROCESS, "tty2", "tty2", ""),
        record(USER_PROCESS, "ts/1", "pts/1", "alice"),
        record(USER_PROCESS, "ts/2", "pts/2", "alice"),
        record(USER_PROCESS, "ts/3", "pts/3", "LOGINS"),
    };
    for (const utmp& u : records) {
      setutent();
      if (!pututline(&u)) return 2;
      endutent();
      counts += " " + std::to_string(get_user_sessions());
    }
    if (utmpname((tmp / "missing").c_str()) != 0) return 3;
    counts += " " + std::to_string(get_user_sessions());
    torm_test::report(fd, counts);
    return 0;
  });
  EXPECT_TRUE(r.exited_with(0)) << r.status;
  // empty, boot, run level, LOGIN, no user, alice twice, a user that only
  // begins like LOGIN, then a database that does not exist.
  EXPECT_EQ(r.output, "0 0 0 0 0 1 2 3 0");
}

}  // namespace inspect

// ===== Text helpers =====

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
