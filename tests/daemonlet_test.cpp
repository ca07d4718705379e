// SPDX-License-Identifier: MIT
// Tests of the daemonlet area through its C interface.
#include <libtorm/daemonlet.h>
#include <libtorm/util.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"

using torm_test::capture_fd;
using torm_test::DaemonletConfig;
using torm_test::kDaemonletInstance;
using torm_test::read_text;
using torm_test::TempDir;
using torm_test::test_program;
using torm_test::write_text;

namespace {

// A record as the daemon keeps one before the first start. A test that
// fails half-way still stops what it started.
struct Record {
  // Both descriptors -1 and pid 0 is the never-started state. The tests expect a failed start to
  // leave exactly this behind, so it doubles as the value untouched() compares with.
  torm_daemonlet d = {-1, -1, 0};
  ~Record() {
    // A positive pid is the one state with something to stop. After a normal stop the pid is -1
    // and after a failed start it is 0, so neither leads to a second stop here.
    if (d.pid > 0) torm_daemonlet_stop(&d, "cleanup");
  }
  bool untouched() const { return d.stdin == -1 && d.stdout == -1 && d.pid == 0; }
  // Differs from untouched() in the pid alone: 0 means never started, -1 means started and stopped
  // since. Tests use the difference to tell whether stop did its work or had nothing to do.
  bool reset() const { return d.stdin == -1 && d.stdout == -1 && d.pid == -1; }
};

// A helpers directory whose runner is the fake runner program, which takes
// its steps from the action's command.
struct FakeHelpers {
  TempDir dir;
  // Declared after dir because its initializer calls dir.path(); members are built in the order of
  // declaration, so swapping the two would read a directory that does not exist yet.
  DaemonletConfig config{dir.path()};
  // A link will do here because executing it follows it to the test program. The test of the
  // execute bits needs a real copy instead, since a link has no mode of its own that counts.
  FakeHelpers() { symlink(test_program("dlet_fake").c_str(), (dir / "daemonlet").c_str()); }
};

// Saves a log switch and puts it back.
struct SwitchGuard {
  int& sw;
  int saved;
  // sw is a reference, so the assignment changes the global switch itself. saved takes the old
  // value in the initializer list, before the body overwrites it.
  SwitchGuard(int& s, int value) : sw(s), saved(s) { sw = value; }
  ~SwitchGuard() { sw = saved; }
};

// Ignores SIGPIPE for the scope.
struct IgnoreSigpipe {
  struct sigaction saved;
  IgnoreSigpipe() {
    struct sigaction ign = {};
    // Writing to a pipe whose reader has gone raises SIGPIPE, which by default would kill the
    // whole test program. With the signal ignored the write fails with EPIPE instead, and the code
    // under test can report it.
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &saved);
  }
  ~IgnoreSigpipe() { sigaction(SIGPIPE, &saved, nullptr); }
};

// Waits until `pid` has ended, without reaping it: what stop will find.
siginfo_t wait_ended(pid_t pid) {
  siginfo_t info = {};
  // WNOWAIT leaves the child waitable. Without it the zombie would be reaped here, and the stop
  // that follows would have no child left to collect.
  waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  return info;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search goes on one character after the last hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// Counts newlines, so text after the last newline does not count as a line.
size_t lines_of(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// An error line from its function field on: the line names the function
// that the caller called.
std::string error_line(const std::string& func, const std::string& message) {
  // The leading "] " ties the name to the end of the bracketed prefix. A longer function name that
  // merely ends in func therefore does not match.
  return "] " + func + ": ERROR: " + message;
}

// Everything that can be read from `fd` at once, without waiting.
std::string drain(int fd) {
  int flags = fcntl(fd, F_GETFL);
  // O_NONBLOCK belongs to the open file description, not to the number, so other holders of the
  // same pipe end see it as well. That is why the old flags are put back before returning.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string text;
  char buf[65536];
  // The loop ends on 0 (end of file) and on -1 (an empty pipe gives EAGAIN) alike, so a caller
  // cannot tell from the result whether the writer has closed its end.
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  fcntl(fd, F_SETFL, flags);
  return text;
}

bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Builds the text that Linux shows as the target of a /proc/PID/fd link to a pipe. Both ends of a
// pipe share one inode number, so the name taken from the daemon's end also identifies the
// runner's.
std::string pipe_name(int fd) {
  struct stat st;
  fstat(fd, &st);
  return "pipe:[" + std::to_string(st.st_ino) + "]";
}

// Starts with the fixed action name "act", which the expected log lines contain. error_fd is taken
// by value and its address passed on, and its default 2 sends the runner's errors to wherever
// capture_fd has pointed standard error.
int start(torm_config& cfg, Record& r, const std::string& command, bool async, int error_fd = 2) {
  return torm_daemonlet_start(&cfg, &r.d, command.c_str(), "act", async, &error_fd);
}

class DaemonletTest : public torm_test::TormTest {};

// ===== Daemonlet lifecycle =====

TEST_F(DaemonletTest, RunnerCheckFollowsTheExecuteBitsOfEachClassInTurn) {
  // The program's bytes are read once and written out anew for each case, because the mode and
  // owner under test must belong to the runner file itself.
  const std::string binary = read_text(test_program("dlet_fake"));
  struct passwd* nobody = getpwnam("nobody");
  struct group* nogroup = getgrnam("nogroup");
  const uid_t other_uid = nobody ? nobody->pw_uid : 65534;
  const gid_t other_gid = nogroup ? nogroup->gr_gid : 65534;
  const bool root = geteuid() == 0;
  // kernel_refuses: the check lets the file through, but for anyone but
  // root the kernel takes only the owner's bits of one's own file, so the
  // exec fails and the start sees the runner end before its ready byte.
  struct Case {
    const char* what;
    mode_t mode;
    bool other_owner, other_group, accepted, kernel_refuses;
  };
  // An execute bit counts if its class applies to the daemon: 0601 passes by the others bit and
  // 0070 by the group bit although the owner has none. The last row fails because neither owner
  // nor group is ours and 0750 gives others nothing.
  const Case cases[] = {
      {"0644, ours", 0644, false, false, false, false},
      {"0755, ours", 0755, false, false, true, false},
      {"0700, ours", 0700, false, false, true, false},
      {"0601, ours: no owner bit, passes through others", 0601, false, false, true, true},
      {"0070, ours: passes through our group", 0070, false, false, true, true},
      {"0755, another user's: others bit", 0755, true, true, true, false},
      {"0710, another user's, our group", 0710, true, false, true, false},
      {"0750, another user and group: no exception for root", 0750, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Leaves out just the cases that need chown; the remaining rows still run without root.
    if ((c.other_owner || c.other_group) && !root) continue;  // needs chown
    TempDir dir;
    DaemonletConfig config(dir.path());
    const std::string runner = dir / "daemonlet";
    write_text(runner, binary, c.mode);
    if (c.other_owner || c.other_group) {
      // An id of -1 tells chown to leave that one unchanged, so the 0710 row changes the owner and
      // keeps our group.
      ASSERT_EQ(0, chown(runner.c_str(), c.other_owner ? other_uid : static_cast<uid_t>(-1),
                         c.other_group ? other_gid : static_cast<gid_t>(-1)));
    }
    Record r;
    // For root the kernel is content with an execute bit in any class, so the same rows run
    // through the ordinary accepted path below.
    if (c.kernel_refuses && !root) {
      std::string log = capture_fd(2, [&] { EXPECT_EQ(-ECHILD, start(config.cfg, r, "exit0", false)); });
      // The absence of this message shows that the check let the file through and that the failure
      // came later, from the exec.
      EXPECT_EQ(0u, count_of(log, "is not executable for tormd"));
      EXPECT_TRUE(r.untouched());
      continue;
    }
    std::string log =
        capture_fd(2, [&] { EXPECT_EQ(c.accepted ? 0 : -1, start(config.cfg, r, "ignint ready drain exit0", false)); });
    if (c.accepted) {
      EXPECT_GT(r.d.pid, 0);
      EXPECT_EQ(0, torm_daemonlet_stop(&r.d, "act"));
    } else {
      // A refusal by the check gives -1, not -ECHILD, and leaves the record as it was.
      EXPECT_TRUE(r.untouched());
      EXPECT_EQ(1u, count_of(log, error_line("torm_daemonlet_start",
                                             runner + " is not a regular file, or is not executable for tormd\n")));
    }
  }

  TempDir dir;
  DaemonletConfig config(dir.path());
  Record r;
  std::string log = capture_fd(2, [&] { EXPECT_EQ(-1, start(config.cfg, r, "exit0", false)); });
  EXPECT_EQ(1u, count_of(log, error_line("torm_daemonlet_start", "stat('" + dir.path() + "/daemonlet') rc = -1\n")));
  // A directory of mode 0755 has all the execute bits, so this can be refused only for not being a
  // regular file.
  mkdir((dir / "daemonlet").c_str(), 0755);
  log = capture_fd(2, [&] { EXPECT_EQ(-1, start(config.cfg, r, "exit0", false)); });
  EXPECT_EQ(1u, count_of(log, error_line("torm_daemonlet_start", dir.path() +
                                             "/daemonlet is not a regular file, or is not executable for tormd\n")));
  // Without a helpers directory the path comes out empty, as the stat('') in the log shows, and
  // not as "/daemonlet" in the root directory.
  config.cfg.helpers_dir = nullptr;
  log = capture_fd(2, [&] { EXPECT_EQ(-1, start(config.cfg, r, "exit0", false)); });
  EXPECT_EQ(1u, count_of(log, error_line("torm_daemonlet_start", "stat('') rc = -1\n")));
  EXPECT_TRUE(r.untouched());
}

TEST_F(DaemonletTest, SynchronousStartTakesAnyReadyByte) {
  FakeHelpers h;
  // The start must go by the arrival of a byte, not by its value. The "ready" step sends 'x', as
  // the next test reads it back.
  for (const char* ready : {"ready", "nul"}) {
    SCOPED_TRACE(ready);
    Record r;
    ASSERT_EQ(0, start(h.config.cfg, r, "ignint " + std::string(ready) + " drain exit0", false));
    EXPECT_GT(r.d.pid, 0);
    ASSERT_GE(r.d.stdin, 0);
    ASSERT_GE(r.d.stdout, 0);
    // No other program the daemon starts may inherit a daemonlet's pipes.
    EXPECT_TRUE(cloexec(r.d.stdin));
    EXPECT_TRUE(cloexec(r.d.stdout));
    EXPECT_EQ(0, torm_daemonlet_stop(&r.d, "act"));
    EXPECT_TRUE(r.reset());
    // A second stop finds pid -1, returns 0 and changes nothing, so callers may stop a record
    // twice.
    EXPECT_EQ(0, torm_daemonlet_stop(&r.d, "act"));
    EXPECT_TRUE(r.reset());
  }
}

TEST_F(DaemonletTest, SynchronousStartConsumesTheReadyByte) {
  FakeHelpers h;
  // Both runners get the same steps, so a difference in what waits on their output can come only
  // from the way they were started.
  Record sync, async;
  ASSERT_EQ(0, start(h.config.cfg, sync, "ignint ready drain exit0", false));
  ASSERT_EQ(0, start(h.config.cfg, async, "ignint ready drain exit0", true));
  // The synchronous start has already waited for the ready byte, so it must have been taken off
  // the pipe. Left there, it would be read as the beginning of the first reply.
  EXPECT_EQ("", drain(sync.d.stdout));
  char byte = 0;
  // An asynchronous start returns without waiting, so this read has to block: the runner may not
  // have come as far as its ready step.
  EXPECT_EQ(1, read(async.d.stdout, &byte, 1));  // waits for the runner
  EXPECT_EQ('x', byte);
  EXPECT_EQ(0, torm_daemonlet_stop(&sync.d, "act"));
  EXPECT_EQ(0, torm_daemonlet_stop(&async.d, "act"));
}

TEST_F(DaemonletTest, StartOnARunningRecordDoesNothing) {
  FakeHelpers h;
  Record r;
  r.d = {-1, -1, 999999};  // positive: counts as running, even if long gone
  EXPECT_EQ(0, start(h.config.cfg, r, "ignint ready drain exit0", false));
  EXPECT_EQ(-1, r.d.stdin);
  EXPECT_EQ(-1, r.d.stdout);
  EXPECT_EQ(999999, r.d.pid);
  // Keeps the destructor from stopping process 999999, which is not ours and might exist.
  r.d.pid = 0;
}

TEST_F(DaemonletTest, RunnerThatEndsAtOnce) {
  FakeHelpers h;
  {
    Record r;
    std::string log = capture_fd(2, [&] { EXPECT_EQ(-ECHILD, start(h.config.cfg, r, "exit3", false)); });
    EXPECT_TRUE(r.untouched());
    EXPECT_EQ(1u, count_of(log, "torm_read_uninterrupted("));
    // rc = 0 is the result of the read, meaning end of file: the runner's end of the pipe closed
    // before a byte came. It does not mean success.
    EXPECT_EQ(1u, count_of(log, " action='act') rc = 0\n"));
    // The fixture finds no zombie left.
  }
  Record r;
  ASSERT_EQ(0, start(h.config.cfg, r, "exit3", true));
  ASSERT_GT(r.d.pid, 0);
  // Kept aside because stop sets the record's pid to -1, and the log line is checked against the
  // old number.
  pid_t pid = r.d.pid;
  // Waiting first makes sure that stop meets a runner that is already dead. si_status holds the
  // plain exit code 3, not the shifted wait status.
  EXPECT_EQ(3, wait_ended(pid).si_status);
  // Switched on after the start, so that the single line counted below can come only from the
  // stop.
  SwitchGuard debug(_TORM_DEBUG_MESSAGES, 1);
  int rc = -99;
  std::string log = capture_fd(2, [&] { rc = torm_daemonlet_stop(&r.d, "act"); });
  EXPECT_EQ(0, rc);  // already dead: not its wait status
  EXPECT_TRUE(r.reset());
  EXPECT_EQ(1u, lines_of(log));
  EXPECT_EQ(1u, count_of(log, "DEBUG: Daemonlet " + std::to_string(pid) + " (act) dead\n"));
}

TEST_F(DaemonletTest, StopReturnsTheWaitStatus) {
  FakeHelpers h;
  struct Case {
    const char* command;
    int status;
  };
  // The values are raw wait statuses: exit code 3 appears as 3 << 8 = 768, while death by a signal
  // puts the signal number in the low bits. The third runner lacks the "ignint" step, so the
  // SIGINT of the stop ends it.
  const Case cases[] = {
      {"ignint ready drain exit0", 0},
      {"ignint ready drain exit3", 3 << 8},
      {"ready drain hold", SIGINT},  // dies of the SIGINT: wait status 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Record r;
    ASSERT_EQ(0, start(h.config.cfg, r, c.command, false));
    EXPECT_EQ(c.status, torm_daemonlet_stop(&r.d, "act"));
    EXPECT_TRUE(r.reset());
  }
}

TEST_F(DaemonletTest, RunnerThatClosesItsOutputAndStaysIsKilledAndReaped) {
  FakeHelpers h;
  Record r;
  auto begin = std::chrono::steady_clock::now();
  // The closed output gives end of file at once while the process lives on and ignores SIGINT. The
  // start therefore has to end it by stronger means before it can reap it and return.
  std::string log = capture_fd(2, [&] { EXPECT_EQ(-ECHILD, start(h.config.cfg, r, "close1 ignint hold", false)); });
  // A generous bound: it tells a start that kills the runner from one that waits for a runner that
  // would not end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_TRUE(r.untouched());
  EXPECT_EQ(1u, count_of(log, " action='act') rc = 0\n"));
}

TEST_F(DaemonletTest, RunnerThatCannotBeExecutedEndsWithStatusOne) {
  TempDir dir;
  DaemonletConfig config(dir.path());
  // The file is regular and executable, so it passes the check. The exec fails in the child,
  // because the interpreter named on its first line does not exist.
  write_text(dir / "daemonlet", "#!/nonexistent/interpreter\n", 0755);
  {
    Record r;
    std::string log = capture_fd(2, [&] { EXPECT_EQ(-ECHILD, start(config.cfg, r, "x", false)); });
    EXPECT_TRUE(r.untouched());
    EXPECT_EQ(1u, lines_of(log)) << log;  // no raw message: the set-up went well
    EXPECT_EQ(1u, count_of(log, " action='act') rc = 0\n"));
  }
  Record r;
  // An asynchronous start reports success as soon as there is a child, so the failed exec shows
  // only in the child's exit status.
  ASSERT_EQ(0, start(config.cfg, r, "x", true));
  ASSERT_GT(r.d.pid, 0);
  siginfo_t info = wait_ended(r.d.pid);
  // CLD_EXITED establishes that si_status is an exit code; for a child ended by a signal the same
  // field would hold the signal number.
  EXPECT_EQ(CLD_EXITED, info.si_code);
  EXPECT_EQ(1, info.si_status);  // never 0: that means the runner ran and ended well
  {
    // The runner has ended, so the request goes to a pipe without a reader.
    IgnoreSigpipe ignore;
    int64_t rc = 7;
    char entry[] = "A=1";
    char* env[] = {entry};
    capture_fd(2, [&] { EXPECT_EQ(-EAGAIN, torm_daemonlet_send_command(env, 1, "act", true, &rc, &r.d)); });
  }
  // The runner's exit code 1 does not come back from stop: for a process found already dead the
  // result is 0.
  EXPECT_EQ(0, torm_daemonlet_stop(&r.d, "act"));
  EXPECT_TRUE(r.reset());
}

TEST_F(DaemonletTest, UnusableErrorDescriptorGivesTheRawMessage) {
  FakeHelpers h;
  // Makes sure that 987 is not open in this process; otherwise the first case would pass a usable
  // descriptor and prove nothing.
  ASSERT_LT(fcntl(987, F_GETFD), 0);
  struct Case {
    const char* what;
    // A function rather than a number, because the lowest free descriptor depends on what is open
    // at the moment of the start.
    int (*pick)();  // called right before the start
  };
  const Case cases[] = {
      {"a number nothing holds", [] { return 987; }},
      {"a negative number", [] { return -1; }},
      // The request pipe's read end takes this number: the runner must not
      // get that pipe as its standard error.
      {"the lowest free number", [] {
         // dup returns the lowest free number, and closing it at once frees that number for the
         // next descriptor to be opened.
         int fd = dup(2);
         close(fd);
         return fd;
       }},
  };
  const std::string raw = "[torm error async] dup2 stderr to null failed\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      Record r;
      // pick() is called inside the captured function, after the capture has been set up, so
      // descriptors held by the capture cannot take the chosen number afterwards.
      std::string log = capture_fd(
          2, [&] { EXPECT_EQ(-ECHILD, start(h.config.cfg, r, "ignint ready drain exit0", false, c.pick())); });
      EXPECT_TRUE(r.untouched());
      EXPECT_EQ(0u, log.find(raw));  // raw: no prefix
      EXPECT_EQ(1u, count_of(log, "[torm error async]"));
      EXPECT_EQ(1u, count_of(log, error_line("torm_daemonlet_start", "torm_read_uninterrupted(")));
      EXPECT_EQ(1u, count_of(log, " action='act') rc = 0\n"));
    }
    {
      // With error messages switched off, the raw message must stay away as well as the formatted
      // line, while the return value remains the same.
      SwitchGuard quiet(_TORM_ERROR_MESSAGES, 0);
      Record r;
      std::string log = capture_fd(
          2, [&] { EXPECT_EQ(-ECHILD, start(h.config.cfg, r, "ignint ready drain exit0", false, c.pick())); });
      EXPECT_EQ("", log);
    }
    Record r;
    std::string log =
        capture_fd(2, [&] { EXPECT_EQ(0, start(h.config.cfg, r, "ignint ready drain exit0", true, c.pick())); });
    ASSERT_EQ(raw, log);  // else the runner is running: the record stops it
    ASSERT_GT(r.d.pid, 0);
    siginfo_t info = wait_ended(r.d.pid);
    EXPECT_EQ(CLD_EXITED, info.si_code);
    // The child gives up before it executes the runner, with the same exit code 1 as a failed
    // exec.
    EXPECT_EQ(1, info.si_status);
    EXPECT_EQ(0, torm_daemonlet_stop(&r.d, "act"));
  }
}

TEST_F(DaemonletTest, RunnerGetsItsArgumentsEnvironmentAndDescriptors) {
  FakeHelpers h;
  // Longer than the 4095 characters at which the metadata directory is cut, so the third case can
  // show that TORM_MOUNTPOINT keeps all 5000 while TORM_GLOBAL_METADATA does not.
  const std::string long_mount(5000, 'm');
  struct Case {
    const char* what;
    // std::function and not a plain function pointer, because the last case's lambda captures
    // long_mount.
    std::function<void(torm_config&)> adjust;
    std::vector<std::string> env;
  };
  const std::string helpers = h.dir.path();
  const Case cases[] = {
      {"every field set",
       [](torm_config&) {},
       {"TORM_GLOBAL_METADATA=/run/torm/metadata/", "TORM_MOUNTPOINT=/run/torm", "TORM_HELPERS=" + helpers,
        "TORM_LOGFILE=/var/log/tormd.log", "TORM_CONFIG_FILE=/etc/torm/tormd.conf",
        "TORM_INSTANCE=" + kDaemonletInstance}},
      {"fields not set give empty values",
       [](torm_config& c) {
         c.mountpoint = c.logfile_path = c.config_path = nullptr;
         // instance_str is an array inside the configuration, so it is emptied by its first
         // character where the other fields are set to null.
         c.instance_str[0] = '\0';
       },
       {"TORM_GLOBAL_METADATA=", "TORM_MOUNTPOINT=", "TORM_HELPERS=" + helpers, "TORM_LOGFILE=",
        "TORM_CONFIG_FILE=", "TORM_INSTANCE="}},
      {"the metadata directory is cut at 4095 characters",
       [&](torm_config& c) { c.mountpoint = const_cast<char*>(long_mount.c_str()); },
       {"TORM_GLOBAL_METADATA=" + long_mount.substr(0, 4095), "TORM_MOUNTPOINT=" + long_mount,
        "TORM_HELPERS=" + helpers, "TORM_LOGFILE=/var/log/tormd.log", "TORM_CONFIG_FILE=/etc/torm/tormd.conf",
        "TORM_INSTANCE=" + kDaemonletInstance}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new configuration for each case, as adjust() changes it and nothing puts the fields back.
    DaemonletConfig config(helpers);
    c.adjust(config.cfg);
    const std::string err_path = h.dir / "stderr";
    // Close-on-exec keeps this number out of the runner, which should see the file as descriptor 2
    // alone. O_TRUNC removes what the previous case's runner wrote.
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Record r;
    const std::string command = "ignint ready env drain exit0";
    ASSERT_EQ(0, start(config.cfg, r, command, false, err));
    close(err);
    // Taken while the descriptors are open, since stop sets them to -1.
    const std::string request_pipe = pipe_name(r.d.stdin), reply_pipe = pipe_name(r.d.stdout);
    // Stop returns after the runner has ended, so the file it wrote its report to is complete when
    // it is read below.
    ASSERT_EQ(0, torm_daemonlet_stop(&r.d, "act"));

    std::vector<std::string> args, env, fds;
    std::istringstream in(read_text(err_path));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("arg ", 0) == 0) args.push_back(line.substr(4));
      if (line.rfind("env ", 0) == 0) env.push_back(line.substr(4));
      if (line.rfind("fd ", 0) == 0) fds.push_back(line.substr(3));
    }
    EXPECT_EQ((std::vector<std::string>{"tormd-daemonlet", command}), args);
    // Compared whole and in order, so a variable leaking in from the test's own environment would
    // fail here as well as a missing one.
    EXPECT_EQ(c.env, env);
    // The order in which the runner lists its descriptors does not matter, but their number does:
    // a fourth entry would be a descriptor leaked into the runner.
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ((std::vector<std::string>{"0 " + request_pipe, "1 " + reply_pipe, "2 " + err_path}), fds);
  }
}

// A daemon started with standard input and output closed gets its
// request pipe on descriptors 0 and 1: the runner must still get them.
TEST_F(DaemonletTest, StartWorksWhenTheDaemonHasNoStandardInputOrOutput) {
  FakeHelpers h;
  const std::string err_path = h.dir / "stderr";
  // Done in a child process, because closing descriptors 0 and 1 here would take them from the
  // whole test program.
  torm_test::ChildResult child = torm_test::run_in_child([&](int report_fd) {
    // Opened before 0 and 1 are closed. Opened after them it would get number 0 itself, and the
    // request pipe would no longer land on 0 and 1.
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    close(0);
    close(1);
    torm_daemonlet d = {-1, -1, 0};
    if (torm_daemonlet_start(&h.config.cfg, &d, "ignint ready env drain exit0", "act", false, &err) != 0) return 1;
    // The names must be reported before the stop closes the pipes. The exit codes 1 and 2 tell a
    // failed start from a failed stop.
    torm_test::report(report_fd, pipe_name(d.stdin) + "\n" + pipe_name(d.stdout) + "\n");
    return torm_daemonlet_stop(&d, "act") == 0 ? 0 : 2;
  });
  ASSERT_TRUE(child.exited_with(0)) << child.status;
  std::istringstream names(child.output);
  std::string request_pipe, reply_pipe;
  std::getline(names, request_pipe);
  std::getline(names, reply_pipe);
  const std::string errors = read_text(err_path);
  EXPECT_EQ(1u, count_of(errors, "fd 0 " + request_pipe + "\n")) << errors;
  EXPECT_EQ(1u, count_of(errors, "fd 1 " + reply_pipe + "\n")) << errors;
}

TEST_F(DaemonletTest, MissingArgumentsAreRefused) {
  FakeHelpers h;
  Record r;
  int err = 2;
  EXPECT_EQ(-EINVAL, torm_daemonlet_start(nullptr, &r.d, "x", "act", false, &err));
  EXPECT_EQ(-EINVAL, torm_daemonlet_start(&h.config.cfg, nullptr, "x", "act", false, &err));
  EXPECT_EQ(-EINVAL, torm_daemonlet_start(&h.config.cfg, &r.d, nullptr, "act", false, &err));
  EXPECT_EQ(-EINVAL, torm_daemonlet_start(&h.config.cfg, &r.d, "x", "act", false, nullptr));
  EXPECT_EQ(-EINVAL, torm_daemonlet_stop(nullptr, "act"));
  EXPECT_TRUE(r.untouched());
  // Stopping a record that was never started succeeds and leaves pid 0; it does not turn into the
  // -1 of a stopped one.
  EXPECT_EQ(0, torm_daemonlet_stop(&r.d, "act"));
  EXPECT_TRUE(r.untouched());  // nothing to stop: nothing done
}

// ===== Daemonlet command protocol =====

// A record whose two ends are plain pipes held by the test: what the daemon
// writes arrives at `request`, what the test writes to `reply` is read back.
struct PipeRecord {
  int request = -1, reply = -1;
  // A positive pid makes the record count as running. No process is started for it, and the
  // destructor closes descriptors without calling stop, so nothing is ever signalled.
  torm_daemonlet d = {-1, -1, 4242};
  PipeRecord() {
    int req[2], rep[2];
    if (pipe2(req, O_CLOEXEC) == 0 && pipe2(rep, O_CLOEXEC) == 0) {
      request = req[0];
      d.stdin = req[1];
      d.stdout = rep[0];
      reply = rep[1];
    }
  }
  ~PipeRecord() {
    for (int fd : {request, reply, d.stdin, d.stdout})
      if (fd >= 0) close(fd);
  }
  void close_reply() {
    close(reply);
    // Marks the end as closed, so that the destructor does not close a number that may have been
    // reused meanwhile.
    reply = -1;
  }
};

int send(const std::vector<std::string>& entries, bool async, int64_t* rc, torm_daemonlet* d) {
  // The C interface wants char*, not const char*, hence the copies. The pointers collected below
  // stay valid because copies is not resized after they are taken.
  std::vector<std::string> copies = entries;
  std::vector<char*> env;
  for (std::string& e : copies) env.push_back(e.data());
  return torm_daemonlet_send_command(env.data(), static_cast<int>(env.size()), "act", async, rc, d);
}

TEST_F(DaemonletTest, RequestIsOneLinePerEntryAndTheEndMarker) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    std::string bytes;
  };
  // With its newline the entry fills 4095 bytes, the longest line the protocol takes; 4095
  // characters are refused in a later test.
  const std::string longest(4094, 'a');
  // The last request is four lines of 4095 bytes plus "E=5" and the marker, 16389 bytes in all.
  // That still fits a pipe's default 64 KiB on Linux, so the send does not block although the test
  // reads only afterwards.
  const Case cases[] = {
      {"no entries", {}, "done\n"},
      {"A=1 and B=2: 13 bytes", {"A=1", "B=2"}, "A=1\nB=2\ndone\n"},
      {"a 4094-character entry is one 4095-byte line", {longest}, longest + "\ndone\n"},
      {"an empty entry", {""}, "\ndone\n"},
      {"entries that only start like the marker", {"done=1", "done "}, "done=1\ndone \ndone\n"},
      {"a request larger than one write", {longest, "B=" + longest.substr(2), longest, longest, "E=5"},
       longest + "\nB=" + longest.substr(2) + "\n" + longest + "\n" + longest + "\nE=5\ndone\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PipeRecord p;
    int64_t rc = 77;
    torm_daemonlet before = p.d;
    EXPECT_EQ(0, send(c.entries, true, &rc, &p.d));
    EXPECT_EQ(0, rc);  // asynchronous: nothing is read
    EXPECT_EQ(c.bytes, drain(p.request));
    // Sending a request must leave the record's descriptors and pid as they were.
    EXPECT_EQ(0, memcmp(&before, &p.d, sizeof before));
  }
}

TEST_F(DaemonletTest, SynchronousRequestReadsOneReplyLine) {
  struct Case {
    const char* reply;  // null: the daemonlet ends without replying
    int result;
    int64_t rc;
    const char* log;
  };
  // A reply from 0 to 255 is an exit status and gives 0; other numbers give -EAGAIN but are still
  // stored. 4294967296 is 2^32, whose low 32 bits are zero, so the log shows 0 while rc keeps the
  // full value. In the log -22 is -EINVAL and -11 is -EAGAIN.
  const Case cases[] = {
      {"0\n", 0, 0, nullptr},
      {"255\n", 0, 255, nullptr},
      {"\n", 0, 0, nullptr},
      {"-0\n", 0, 0, nullptr},
      {"256\n", -EAGAIN, 256, "torm_daemonlet_read_int64('act', PID=4242) exit status 256\n"},
      {"-1\n", -EAGAIN, -1, "torm_daemonlet_read_int64('act', PID=4242) exit status -1\n"},
      {"4294967296\n", -EAGAIN, 4294967296, "torm_daemonlet_read_int64('act', PID=4242) exit status 0\n"},
      {"12x\n", -1, 12, "torm_action_daemonlet_read_int64('act') rc = -22\n"},
      {"--5\n", -1, 0, "torm_action_daemonlet_read_int64('act') rc = -22\n"},
      {nullptr, -1, 55, "torm_action_daemonlet_read_int64('act') rc = -11\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply ? c.reply : "(end of file)");
    PipeRecord p;
    if (c.reply)
      write(p.reply, c.reply, strlen(c.reply));
    else
      p.close_reply();
    // Shows whether rc was written: at end of file it is still 55, while for "12x" it holds the 12
    // read before the bad character.
    int64_t rc = 55;
    int result = 0;
    std::string log = capture_fd(2, [&] { result = send({"ACTION=add"}, false, &rc, &p.d); });
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.rc, rc);
    EXPECT_EQ(c.log ? 1u : 0u, lines_of(log));
    if (c.log) {
      EXPECT_EQ(1u, count_of(log, c.log));
    }
    // The request goes out in full whatever the reply turns out to be.
    EXPECT_EQ("ACTION=add\ndone\n", drain(p.request));
  }
}

TEST_F(DaemonletTest, ReadInt64ParsesOneLine) {
  struct Case {
    std::string bytes;  // then end of file
    int result;
    int64_t value;
  };
  // Digits before a bad character are kept, so "-7 " stores -7 along with -EINVAL. A line cut off
  // by end of file stores nothing, and 99 remains. 18446744073709551617 is 2^64 + 1 and wraps to
  // 1.
  const Case cases[] = {
      {"0\n", 0, 0},
      {"255\n", 0, 255},
      {"\n", 0, 0},
      {"-0\n", 0, 0},
      {"256\n", 0, 256},
      {"-1\n", 0, -1},
      {"-9223372036854775808\n", 0, INT64_MIN},
      {"18446744073709551617\n", 0, 1},  // wraps: no overflow check
      {"12x\n", -EINVAL, 12},
      {"-7 \n", -EINVAL, -7},
      {"--5\n", -EINVAL, 0},
      {"+5\n", -EINVAL, 0},
      {"5\r\n", -EINVAL, 5},
      {"", -EAGAIN, 99},
      {"12", -EAGAIN, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    write(fds[1], c.bytes.data(), c.bytes.size());
    // With the writing end closed, a line without its newline meets end of file; otherwise the
    // read would wait for the rest forever.
    close(fds[1]);
    int64_t value = 99;
    EXPECT_EQ(c.result, torm_daemonlet_read_int64(fds[0], &value));
    EXPECT_EQ(c.value, value);
    close(fds[0]);
  }
  int64_t value = 99;
  EXPECT_EQ(-EBADF, torm_daemonlet_read_int64(-1, &value));
  EXPECT_EQ(99, value);
  EXPECT_EQ(-EINVAL, torm_daemonlet_read_int64(0, nullptr));
}

TEST_F(DaemonletTest, ReadInt64TakesNothingPastItsLine) {
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  // The bad line has a digit after its bad character: if reading stopped at the 'x', the next call
  // would return 9 instead of 3.
  const std::string bytes = "7\n12x9\n3\n";
  write(fds[1], bytes.data(), bytes.size());
  int64_t value = 0;
  EXPECT_EQ(0, torm_daemonlet_read_int64(fds[0], &value));
  EXPECT_EQ(7, value);
  EXPECT_EQ(-EINVAL, torm_daemonlet_read_int64(fds[0], &value));
  EXPECT_EQ(12, value);
  // The rest of the bad line is gone, so the next reply is read whole.
  EXPECT_EQ(0, torm_daemonlet_read_int64(fds[0], &value));
  EXPECT_EQ(3, value);
  EXPECT_EQ("", drain(fds[0]));
  close(fds[0]);
  close(fds[1]);
}

TEST_F(DaemonletTest, EntriesThatWouldBreakTheLineStructureAreRefused) {
  struct Case {
    const char* what;
    std::string entry;
    const char* reason;
  };
  const Case cases[] = {
      {"a newline forges an entry", "A=1\nB=2", "contains a newline"},
      {"a lone newline", "\n", "contains a newline"},
      {"the end marker ends the request early", "done", "is the end marker"},
      {"4095 characters cannot end in a newline", std::string(4095, 'b'), "is longer than 4094 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PipeRecord p;
    int64_t rc = 5;
    int result = 0;
    // The bad entry stands between two good ones. Since nothing may be written, not even the
    // first, all entries have to be checked before the first write.
    std::string log = capture_fd(2, [&] { result = send({"ACTION=add", c.entry, "SEQNUM=1"}, false, &rc, &p.d); });
    EXPECT_EQ(-1, result);
    EXPECT_EQ(5, rc);
    EXPECT_EQ(1u, lines_of(log));
    // Entries are counted from 0, so the second one is "entry 1".
    EXPECT_EQ(1u, count_of(log, error_line("torm_daemonlet_send_command", "daemonlet 'act': entry 1 ")));
    EXPECT_EQ(1u, count_of(log, c.reason));
    EXPECT_EQ("", drain(p.request));  // nothing written
    // The daemonlet stays usable.
    write(p.reply, "0\n", 2);
    // Finds the "0" just placed in the reply pipe and succeeds, which shows that the refused
    // request left neither pipe out of step.
    EXPECT_EQ(0, send({"ACTION=add"}, false, &rc, &p.d));
    EXPECT_EQ("ACTION=add\ndone\n", drain(p.request));
  }
}

TEST_F(DaemonletTest, NeverStartedRecordFailsAfterOneErrorLine) {
  torm_daemonlet d = {-1, -1, 0};
  for (bool async : {false, true}) {
    int64_t rc = 3;
    int result = 0;
    std::string log = capture_fd(2, [&] { result = send({"A=1"}, async, &rc, &d); });
    EXPECT_EQ(-1, result);
    EXPECT_EQ(1u, lines_of(log));
    EXPECT_EQ(1u, count_of(log, error_line("torm_daemonlet_send_command",
                                           "daemonlet 'act' (PID=0) is not running, request not sent\n")));
  }
  int64_t rc;
  // Each of these calls has one fault: entries missing for a count of 1, a negative count, no
  // place for the result, no record. A null array with a count of 0 is not itself the fault in the
  // last two.
  EXPECT_EQ(-EINVAL, torm_daemonlet_send_command(nullptr, 1, "act", true, &rc, &d));
  EXPECT_EQ(-EINVAL, torm_daemonlet_send_command(nullptr, -1, "act", true, &rc, &d));
  EXPECT_EQ(-EINVAL, torm_daemonlet_send_command(nullptr, 0, "act", true, nullptr, &d));
  EXPECT_EQ(-EINVAL, torm_daemonlet_send_command(nullptr, 0, "act", true, &rc, nullptr));
}

// A record that names no running daemonlet gets nothing written, wherever
// its descriptors lead. A zero-filled one names descriptor 0, here a pipe
// in a child, and the stray request would carry its entries there; a
// record with live pipe ends but no process id is refused as well.
TEST_F(DaemonletTest, RecordWithoutARunningDaemonletIsRefusedAndGetsNothingWritten) {
  torm_test::ChildResult child = torm_test::run_in_child([](int report_fd) {
    int stray[2], reply[2];
    // Descriptor 0 now leads into the stray pipe, so a request sent through the zero-filled record
    // would arrive there and be seen at the end.
    if (pipe2(stray, O_CLOEXEC) < 0 || pipe2(reply, O_CLOEXEC) < 0 || dup2(stray[1], 0) != 0) return 1;
    struct Case {
      const char* what;
      torm_daemonlet d;
    };
    const Case cases[] = {
        {"zero-filled", {0, 0, 0}},
        {"never started", {-1, -1, 0}},
        {"stopped", {-1, -1, -1}},
        {"pipe ends, negative pid", {stray[1], reply[0], -7}},
    };
    std::string out;
    for (const Case& c : cases) {
      for (bool async : {false, true}) {
        // A request that got through would find its reply waiting.
        if (write(reply[1], "0\n", 2) != 2) return 2;
        // A copy is passed so that the record can be compared with the original afterwards; a
        // refusal must not alter it.
        torm_daemonlet d = c.d;
        int64_t rc = 99;
        int result = 0;
        std::string log =
            capture_fd(2, [&] { result = send({"ACTION=add", "SECRET=hunter2"}, async, &rc, &d); });
        const std::string refusal = error_line(
            "torm_daemonlet_send_command",
            "daemonlet 'act' (PID=" + std::to_string(c.d.pid) + ") is not running, request not sent\n");
        // Each case becomes one line of text with its result, rc, log lines and refusals, which
        // the parent compares as a whole with what it expects.
        out += std::string(c.what) + (async ? " async: " : " sync: ") + std::to_string(result) + " rc " +
               std::to_string(rc) + ", " + std::to_string(lines_of(log)) + " line(s), refusal " +
               std::to_string(count_of(log, refusal)) + (memcmp(&d, &c.d, sizeof d) ? ", record changed" : "") +
               "\n";
      }
    }
    close(0);
    close(stray[1]);
    // All eight attempts are judged here together: one byte written to the stray pipe by any of
    // them would show between the quotes.
    out += "arrived: '" + drain(stray[0]) + "'\n";
    torm_test::report(report_fd, out);
    return 0;
  });
  ASSERT_TRUE(child.exited_with(0)) << child.status;
  std::string expected;
  for (const char* what : {"zero-filled", "never started", "stopped", "pipe ends, negative pid"})
    for (const char* use : {" sync: ", " async: "})
      expected += std::string(what) + use + "-1 rc 99, 1 line(s), refusal 1\n";
  EXPECT_EQ(child.output, expected + "arrived: ''\n");
}

TEST_F(DaemonletTest, GoneDaemonletGivesEagain) {
  FakeHelpers h;
  Record r;
  ASSERT_EQ(0, start(h.config.cfg, r, "exit0", true));
  // Once the runner has ended, its reading end is closed for certain, so the writes below fail
  // every time and not just when the runner was quick.
  wait_ended(r.d.pid);
  IgnoreSigpipe ignore;
  for (bool async : {false, true}) {
    int64_t rc = 3;
    int result = 0;
    std::string log = capture_fd(2, [&] { result = send({"A=1", "B=2"}, async, &rc, &r.d); });
    EXPECT_EQ(-EAGAIN, result);
    EXPECT_EQ(1u, lines_of(log));  // nothing more is sent after the first failure
    // -32 is -EPIPE, the write's own error, and appears only in the log; the caller gets -EAGAIN.
    EXPECT_EQ(1u, count_of(log, error_line("torm_daemonlet_send_command", "torm_write_uninterrupted(" +
                                                                               std::to_string(r.d.stdin) +
                                                                               ") to daemonlet 'act' rc = -32\n")));
    EXPECT_GT(r.d.pid, 0);  // the record is the caller's to stop
  }
  // Reaps the runner that wait_ended left as a zombie.
  EXPECT_EQ(0, torm_daemonlet_stop(&r.d, "act"));
}

TEST_F(DaemonletTest, DebugLinesNameTheRequestAndEveryEntry) {
  PipeRecord p;
  SwitchGuard debug(_TORM_DEBUG_MESSAGES, 1);
  int64_t rc;
  std::string log = capture_fd(2, [&] { EXPECT_EQ(0, send({"A=1", "B=2"}, true, &rc, &p.d)); });
  // One line for the request and one for each of its two entries.
  EXPECT_EQ(3u, lines_of(log));
  EXPECT_EQ(1u, count_of(log, "run daemonlet (async=1): 'act'\n"));
  EXPECT_LT(log.find("daemonlet env: 'A=1'\n"), log.find("daemonlet env: 'B=2'\n"));
}

}  // namespace
