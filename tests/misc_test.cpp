// Tests of the misc area through its C interface.
#include <libtorm/misc.h>

#include "support/support.h"

// ===== Shell pipe and backgrounding =====

// ===== Process discovery =====

#include <ctype.h>
#include <fcntl.h>
#include <grp.h>
#include <libnemra.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using torm_test::TempDir;

// Start times count in clock ticks of 10 ms: processes started this far
// apart never share one.
void let_a_tick_pass() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

// A program name no other test uses at the same time.
std::string unique_program_name(const std::string& what) {
  return "insp" + std::to_string(getpid()) + "-" + what;
}

std::string install_copy(const std::string& program, const std::string& dir,
                         const std::string& name) {
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0755);
  std::string path = dir + "/" + name;
  std::filesystem::copy_file(torm_test::test_program(program), path,
                             std::filesystem::copy_options::overwrite_existing);
  chmod(path.c_str(), 0755);
  return path;
}

// A child with pipes to its standard input and from its standard output
// and error.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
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
    if (change_user && (setgroups(0, nullptr) < 0 || setgid(uid) < 0 || setuid(uid) < 0))
      _exit(126);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  // The program runs once the close-on-exec pipe has closed in the child.
  close(exec_done[1]);
  char ignored;
  while (read(exec_done[0], &ignored, 1) < 0 && errno == EINTR) {
  }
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
  let_a_tick_pass();
  Child scanner = start(in_a, {"scan", name, other_case, tmp / ("a/" + name), name + "-absent"});
  let_a_tick_pass();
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
  bool as_root = geteuid() == 0;
  // Anybody can start a program of any name; only root can show that such
  // a process of another user is left alone.
  Child foreign;
  if (as_root) foreign = start(program, {"wait"}, nobody, true);
  let_a_tick_pass();
  Child scanner = start(program, {"scan", name});
  let_a_tick_pass();
  Child younger = start(program, {"wait"});

  Finished scan = run_scan(scanner);
  EXPECT_TRUE(scan.exited_with(0));
  EXPECT_EQ(scan.out, name + "=0\ndone\n");
  EXPECT_TRUE(finish(younger).exited_with(0));
  if (as_root) {
    EXPECT_TRUE(finish(foreign).exited_with(0));
  }
  // The scan also runs inside a long-lived process and returns there.
  EXPECT_FALSE(is_running(name.c_str()));
  if (!as_root) GTEST_SKIP() << "a process of another user needs root to start";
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
    EXPECT_TRUE(f.err.ends_with(": ERROR: " + expected)) << f.err;
    EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
  }
}

TEST_F(ProcessDiscoveryTest, OnlyAStrictlyEarlierStartTimeMakesAnOlderInstance) {
  TempDir tmp;
  chmod(tmp.path().c_str(), 0755);
  std::string name = unique_program_name("equal");
  Child running = start(install_copy("inspect_peer", tmp / "bin", name), {"wait"});
  let_a_tick_pass();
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
  let_a_tick_pass();
  std::string odd = install_copy("inspect_peer", tmp.path(), "x) (y z");
  Child first = start(odd, {"wait"});
  ASSERT_EQ(unlink(odd.c_str()), 0);
  let_a_tick_pass();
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

}  // namespace

// ===== Device ancestry in sysfs =====

// ===== Login sessions =====

// ===== Text helpers =====

