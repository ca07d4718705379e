// SPDX-License-Identifier: MIT
// The reference daemonlet runner end to end, through the library's public
// daemonlet calls: one living shell per daemonlet.
#include <libtorm/daemonlet.h>
#include <libtorm/util.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

#ifdef TORM_RUNNER_BIN

using torm_test::DaemonletConfig;
using torm_test::kDaemonletInstance;
using torm_test::read_text;
using torm_test::TempDir;

namespace {

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// The runner in a helpers directory (also $TORM_HELPERS, where commands
// leave what they saw), its standard error in a file there.
struct Runner {
  TempDir dir;
  DaemonletConfig config{dir.path()};
  std::string err_path = dir / "stderr";
  torm_daemonlet d = {-1, -1, 0};

  ~Runner() {
    if (d.pid > 0) torm_daemonlet_stop(&d, "cleanup");
  }
  int start(const std::string& command, bool async = false) {
    symlink(TORM_RUNNER_BIN, (dir / "daemonlet").c_str());
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int rc = torm_daemonlet_start(&config.cfg, &d, command.c_str(), "act", async, &err);
    close(err);
    return rc;
  }
  int send(const std::vector<std::string>& entries, int64_t* rc, bool async = false) {
    std::vector<char*> env;
    for (const std::string& e : entries) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    return torm_daemonlet_send_command(env.data(), static_cast<int>(entries.size()), "act", async, rc, &d);
  }
  // The reply to one synchronous request; -100 - result when it failed.
  int64_t ask(const std::vector<std::string>& entries) {
    int64_t rc = -5;
    int result = send(entries, &rc);
    return result == 0 ? rc : -100 + result;
  }
  int stop() { return torm_daemonlet_stop(&d, "act"); }
  std::string file(const std::string& name) const { return read_text(dir / name); }
  bool exists(const std::string& name) const { return access((dir / name).c_str(), F_OK) == 0; }
  std::string errors() const { return read_text(err_path); }
  // Waits until the runner's errors hold `part` `count` times; false after
  // a minute without a change.
  bool wait_for_errors(const std::string& part, size_t count = 1) const {
    return torm_test::wait_for_file(err_path, [&](const std::string& text) { return count_of(text, part) >= count; });
  }
  // Blocks until a command writes a line into the FIFO `name` (made here).
  std::string fifo_line(const std::string& name) const {
    int fd = open((dir / name).c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    char c;
    while (fd >= 0 && read(fd, &c, 1) == 1 && c != '\n') text += c;
    if (fd >= 0) close(fd);
    return text;
  }
  void make_fifo(const std::string& name) const { mkfifo((dir / name).c_str(), 0600); }
};

// Whether `var` is one that a shell adds to its children's environment by
// itself (dash: PWD; bash as /bin/sh also SHLVL and _).
bool added_by_the_shell(const std::string& var) {
  for (const char* own : {"PWD=", "SHLVL=", "_="})
    if (var.rfind(own, 0) == 0) return true;
  return false;
}

// The lines of a NUL- or newline-separated listing, sorted, without the
// variables the shell adds.
std::vector<std::string> sorted_vars(const std::string& listing) {
  std::vector<std::string> vars;
  std::string cur;
  for (char c : listing + '\n') {
    if (c != '\n' && c != '\0') {
      cur += c;
      continue;
    }
    if (!cur.empty() && !added_by_the_shell(cur)) vars.push_back(cur);
    cur.clear();
  }
  std::sort(vars.begin(), vars.end());
  return vars;
}

std::vector<std::string> settings_with(std::vector<std::string> extra, const std::string& logfile = "/var/log/tormd.log") {
  std::vector<std::string> vars = {"TORM_CONFIG_FILE=/etc/torm/tormd.conf",
                                   "TORM_GLOBAL_METADATA=/run/torm/metadata/",
                                   "TORM_HELPERS=",  // filled by the caller's check
                                   "TORM_INSTANCE=" + kDaemonletInstance,
                                   "TORM_LOGFILE=" + logfile,
                                   "TORM_MOUNTPOINT=/run/torm"};
  vars.insert(vars.end(), extra.begin(), extra.end());
  return vars;
}

// Waits, without a time limit of its own, until process `pid` (not a
// child of ours) has ended; false if it is still there after a minute
// (or after `bound_ms`).
bool ends(pid_t pid, int bound_ms = 60000) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  struct pollfd pfd = {fd, POLLIN, 0};
  int n = poll(&pfd, 1, bound_ms);
  close(fd);
  return n == 1;
}

// The processes of `pids` (not children of ours) that have not ended
// within a minute; those get SIGKILL, so that a failing test leaves none
// behind. Once one has outlived the minute the others are only looked at:
// a broken run costs one minute, not one per process.
std::vector<pid_t> survivors(const std::vector<pid_t>& pids) {
  std::vector<pid_t> left;
  for (pid_t pid : pids)
    if (!ends(pid, left.empty() ? 60000 : 0)) left.push_back(pid);
  for (pid_t pid : left) kill(pid, SIGKILL);
  return left;
}

pid_t pid_in(const std::string& text) { return static_cast<pid_t>(atoi(text.c_str())); }

// The process ids in `text`, one a line.
std::vector<pid_t> pids_in(const std::string& text) {
  std::vector<pid_t> pids;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) pids.push_back(pid_in(line));
  return pids;
}

// The lowest descriptor number that process `pid` has free.
int lowest_free_fd(pid_t pid) {
  std::set<int> used;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') used.insert(atoi(e->d_name));
  closedir(d);
  int fd = 0;
  while (used.count(fd)) fd++;
  return fd;
}

// Waits until `pid` has ended, without reaping it: what stop will find.
siginfo_t wait_ended(pid_t pid) {
  siginfo_t info = {};
  waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  return info;
}

// The state letter of process `pid` (field 3 of /proc/<pid>/stat), 0 when
// it cannot be read.
char proc_state(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');
  return at != std::string::npos && at + 2 < stat.size() ? stat[at + 2] : 0;
}

// Waits until `pid` is stopped; false if it is not after a minute. A stop
// is no event that anyone but the parent can wait for, so the state itself
// is looked at, every millisecond.
bool wait_stopped(pid_t pid) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (proc_state(pid) != 'T') {
    if (std::chrono::steady_clock::now() > give_up) return false;
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

// Whether the daemonlet's stop returns within a minute (a bound for a
// broken run, not a pace). The stop runs on a thread of its own; when it
// hangs, the stopped `shell` is continued so that it can end and the test
// clean up.
bool stop_returns(Runner& r, pid_t shell) {
  int done[2];
  if (pipe2(done, O_CLOEXEC) < 0) return false;
  std::thread stopper([&] {
    r.stop();
    close(done[1]);
  });
  struct pollfd pfd = {done[0], POLLIN, 0};
  bool returned = poll(&pfd, 1, 60000) == 1;
  if (!returned) kill(shell, SIGCONT);
  stopper.join();
  close(done[0]);
  return returned;
}

// How a child ended, from what waitid gave: "exit N" or the signal.
std::string how_it_ended(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return "exit " + std::to_string(info.si_status);
  return std::string(info.si_code == CLD_DUMPED ? "dumped by " : "killed by ") + strsignal(info.si_status);
}

// Starts the runner as the daemon does, with the command `true` and no
// environment, but with descriptors 0, 1 and 2 of the test's choosing;
// -1 when it cannot be started.
pid_t spawn_runner(int in, int out, int err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err, STDERR_FILENO);
  char* const argv[] = {const_cast<char*>("tormd-daemonlet"), const_cast<char*>("true"), nullptr};
  char* const envp[] = {nullptr};
  pid_t pid;
  if (posix_spawn(&pid, TORM_RUNNER_BIN, &fa, nullptr, argv, envp) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Reaps the child `pid`: how it ended.
std::string reaped_end(pid_t pid) {
  siginfo_t info = {};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0) return "not a child";
  return how_it_ended(info);
}

class RunnerTest : public torm_test::TormTest {};

// ===== Protocol =====

TEST_F(RunnerTest, GivesTheCommandItsEnvironment) {
  Runner r;
  ASSERT_EQ(0, r.start("/usr/bin/env >&2; readlink /proc/$$/fd/0 >&2; echo to-stdout; exit 0"));
  EXPECT_EQ(0, r.ask({"ACTION=add", "DEVPATH=/devices/virtual/mem/null", "TORM_HELPERS=/replaced"}));
  EXPECT_EQ(0, r.stop());

  std::vector<std::string> seen;
  std::string stdin_target, stdout_line;
  std::istringstream in(r.errors());
  for (std::string line; std::getline(in, line);) {
    if (line.find('=') != std::string::npos && !added_by_the_shell(line)) seen.push_back(line);
    if (line[0] == '/') stdin_target = line;
    if (line == "to-stdout") stdout_line = line;
  }
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> expected = {"ACTION=add",
                                       "DEVPATH=/devices/virtual/mem/null",
                                       "TORM_CONFIG_FILE=/etc/torm/tormd.conf",
                                       "TORM_GLOBAL_METADATA=/run/torm/metadata/",
                                       "TORM_HELPERS=/replaced",
                                       "TORM_INSTANCE=" + kDaemonletInstance,
                                       "TORM_LOGFILE=/var/log/tormd.log",
                                       "TORM_MOUNTPOINT=/run/torm"};
  EXPECT_EQ(expected, seen);
  EXPECT_EQ("/dev/null", stdin_target);
  EXPECT_EQ("to-stdout", stdout_line);  // on the runner's standard error, not in the replies
}

TEST_F(RunnerTest, RepliesWithTheExitStatus) {
  Runner r;
  ASSERT_EQ(0, r.start("case $MODE in term) kill -TERM $$ ;; int) kill -INT $$ ;; *) exit $MODE ;; esac"));
  struct Case {
    const char* mode;
    int64_t status;
  };
  const Case cases[] = {{"0", 0}, {"1", 1}, {"42", 42}, {"255", 255}, {"term", 128 + SIGTERM}, {"int", 128 + SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(c.status, r.ask({std::string("MODE=") + c.mode}));
  }
  EXPECT_EQ(0, r.stop());
}

TEST_F(RunnerTest, StaysInStepForAThousandRequests) {
  Runner r;
  ASSERT_EQ(0, r.start("exit $N"));
  for (int i = 0; i < 1000; i++)
    ASSERT_EQ(i % 256, r.ask({"ACTION=change", "N=" + std::to_string(i % 256), "SEQNUM=" + std::to_string(i)}))
        << "request " << i;
  EXPECT_EQ(0, r.stop());
  EXPECT_EQ("", r.errors());
}

TEST_F(RunnerTest, ARunnerThatSaysReadyRunsRequestsAtAnyOpenFileLimit) {
  Runner r;
  // The runner inherits the limit of the process that starts it: a child
  // of the test with nothing open but what the start needs.
  torm_test::ChildResult child = torm_test::run_in_child([&](int report_fd) {
    for (int fd : torm_test::open_fds())
      if (fd > STDERR_FILENO && fd != report_fd) close(fd);
    struct rlimit own;
    getrlimit(RLIMIT_NOFILE, &own);
    int ready = 0;
    for (rlim_t limit = 4; limit <= 24; limit++) {
      struct rlimit low = own;
      low.rlim_cur = limit;
      setrlimit(RLIMIT_NOFILE, &low);
      int rc = r.start("(exit 7)");
      setrlimit(RLIMIT_NOFILE, &own);
      // Too few descriptors for a shell: the start fails, which is fine.
      if (rc != 0) continue;
      ready++;
      int64_t reply = r.ask({});
      if (reply != 7)
        torm_test::report(report_fd, "limit " + std::to_string(limit) + ": ready, but the reply is " +
                                         std::to_string(reply) + "\n");
      r.stop();
    }
    if (ready == 0) torm_test::report(report_fd, "no limit up to 24 gave a ready runner\n");
    return 0;
  });
  EXPECT_TRUE(child.exited_with(0)) << "wait status " << child.status;
  EXPECT_EQ("", child.output);
}

TEST_F(RunnerTest, NeverBlocksOnRepliesNobodyReads) {
  Runner r;
  ASSERT_EQ(0, r.start("echo ran >&2", true));
  // Fill the reply pipe to the brim from outside.
  std::string link = "/proc/" + std::to_string(r.d.pid) + "/fd/1";
  int filler = open(link.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  char block[4096] = {};
  while (write(filler, block, sizeof block) > 0) {
  }
  while (write(filler, block, 1) > 0) {
  }
  close(filler);
  for (int i = 0; i < 5; i++) {
    int64_t rc = 9;
    EXPECT_EQ(0, r.send({"ACTION=add"}, &rc, true));
    EXPECT_EQ(0, rc);
  }
  EXPECT_TRUE(r.wait_for_errors("ran\n", 5)) << r.errors();
  EXPECT_EQ(0, r.stop());
}

TEST_F(RunnerTest, AnUnreadableRequestStreamEndsTheRunnerWithAnError) {
  TempDir dir;
  // A directory: poll calls it readable, read fails with EISDIR.
  int in = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int err = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int reply[2];
  ASSERT_EQ(0, pipe2(reply, O_CLOEXEC));
  pid_t pid = spawn_runner(in, reply[1], err);
  close(in);
  close(err);
  close(reply[1]);
  // Open until the runner has ended, so that its ready byte finds a reader.
  std::string end = pid > 0 ? reaped_end(pid) : "not started";
  close(reply[0]);
  EXPECT_EQ("exit 1", end);
  EXPECT_NE(std::string::npos, read_text(dir / "stderr").find("read(stdin) rc = -21")) << read_text(dir / "stderr");
}

TEST_F(RunnerTest, LeavesTheReplyPipeThatOthersShareBlocking) {
  TempDir dir;
  int requests[2], reply[2];
  ASSERT_EQ(0, pipe2(requests, O_CLOEXEC));
  ASSERT_EQ(0, pipe2(reply, O_CLOEXEC));
  int err = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = spawn_runner(requests[0], reply[1], err);
  close(requests[0]);
  close(err);
  char ready = 0;
  ssize_t got = pid > 0 ? read(reply[0], &ready, 1) : -1;
  // The test's own write end shares its open file description with the
  // runner's descriptor 1: its flags are what another writer gets.
  int flags = fcntl(reply[1], F_GETFL);
  close(requests[1]);
  std::string end = pid > 0 ? reaped_end(pid) : "not started";
  close(reply[0]);
  close(reply[1]);
  EXPECT_EQ(1, got);
  EXPECT_EQ(0, flags & O_NONBLOCK) << "flags " << flags;
  EXPECT_EQ("exit 0", end);
}

TEST_F(RunnerTest, EndsOnSigintAndTerminatesARunningCommand) {
  {
    Runner r;
    ASSERT_EQ(0, r.start("echo started >&2; exec sleep 100"));
    int64_t rc;
    ASSERT_EQ(0, r.send({"ACTION=add"}, &rc, true));
    ASSERT_TRUE(r.wait_for_errors("started\n"));
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(0, r.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  }
  // SIGINT alone, with the request pipe still open.
  Runner r;
  ASSERT_EQ(0, r.start("true"));
  pid_t pid = r.d.pid;
  ASSERT_EQ(0, kill(pid, SIGINT));
  siginfo_t info = wait_ended(pid);
  EXPECT_EQ(CLD_EXITED, info.si_code);
  EXPECT_EQ(0, info.si_status);
  EXPECT_EQ(0, r.stop());
}

// ===== Values are data =====

TEST_F(RunnerTest, HostileValuesArriveByteForByteAndNothingInThemRuns) {
  Runner r;
  // The value as the shell sees it, and as a program it starts sees it.
  ASSERT_EQ(0, r.start("printf '%s' \"$V\" >\"$TORM_HELPERS/shell\"; /usr/bin/env >\"$TORM_HELPERS/env\""));
  std::string ran = r.dir / "ran";
  std::string high;
  for (int c = 0x80; c <= 0xff; c++) high += static_cast<char>(c);
  const std::string values[] = {
      "",
      "plain",
      "it's",
      "'",
      "''",
      "'\\''",
      "\"double\" \"",
      "$(touch " + ran + "1)",
      "`touch " + ran + "2`",
      "$(touch " + ran + "3",
      "'; touch " + ran + "4; '",
      "\"; touch " + ran + "5; \"",
      "x' && touch " + ran + "6 && echo '",
      "${V:=x} $HOME $$ $((1+1)) ${TORM_HELPERS}",
      "back\\slash \\' \\\" \\n \\",
      "\\",
      "* ? [a-z] ~ ~root {a,b}",
      "; | & < > >> << && || ( ) { } !",
      "  leading and trailing  ",
      "\ttab\tseparated\t",
      "a=b=c",
      "=",
      "# not a comment",
      "%s %d %n",
      "done",
      std::string("\x01\x02\x1b[31m\x7f\r", 9),
      high,
      std::string(4000, '\'') ,
      "x" + std::string(3000, '"') + "$(touch " + ran + "7)",
  };
  for (const std::string& v : values) {
    SCOPED_TRACE("value: [" + v.substr(0, 60) + "]");
    ASSERT_EQ(0, r.ask({"V=" + v}));
    EXPECT_EQ(v, r.file("shell"));
    std::vector<std::string> env = sorted_vars(r.file("env"));
    EXPECT_EQ(1, std::count(env.begin(), env.end(), "V=" + v));
  }
  EXPECT_EQ(0, r.stop());
  for (int i = 1; i <= 7; i++) EXPECT_FALSE(r.exists("ran" + std::to_string(i))) << "ran" << i;
}

// ===== Environment =====

TEST_F(RunnerTest, EachCommandSeesTheSettingsAndItsOwnEntriesOnly) {
  Runner r;
  ASSERT_EQ(0, r.start("/usr/bin/env >\"$TORM_HELPERS/env.$N\""));
  ASSERT_EQ(0, r.ask({"N=1", "ACTION=add", "DEVPATH=/devices/one", "TORM_LOGFILE=/replaced"}));
  ASSERT_EQ(0, r.ask({"N=2", "SUBSYSTEM=block"}));
  ASSERT_EQ(0, r.ask({"N=3"}));
  EXPECT_EQ(0, r.stop());

  auto expected = [&](std::vector<std::string> extra, const std::string& logfile = "/var/log/tormd.log") {
    std::vector<std::string> vars = settings_with(extra, logfile);
    vars[2] = "TORM_HELPERS=" + r.dir.path();
    std::sort(vars.begin(), vars.end());
    return vars;
  };
  EXPECT_EQ(expected({"N=1", "ACTION=add", "DEVPATH=/devices/one"}, "/replaced"), sorted_vars(r.file("env.1")));
  EXPECT_EQ(expected({"N=2", "SUBSYSTEM=block"}), sorted_vars(r.file("env.2")));
  EXPECT_EQ(expected({"N=3"}), sorted_vars(r.file("env.3")));
}

TEST_F(RunnerTest, ASettingAnEntryReplacedIsGivenBackAsTheCommandsLeftIt) {
  // A command's own change of a setting carries over; an entry of the same
  // name holds for its own request only, and afterwards the setting is as
  // the commands left it, changed or unset.
  struct Case {
    const char* change;
    const char* entry;
    const char* changed;  // what the commands see without the entry
    const char* entered;  // what the entry's request sees
  };
  const Case cases[] = {
      {"export TORM_LOGFILE=changed", "TORM_LOGFILE=entry", "changed /etc/torm/tormd.conf",
       "entry /etc/torm/tormd.conf"},
      {"unset TORM_CONFIG_FILE", "TORM_CONFIG_FILE=x", "/var/log/tormd.log unset", "/var/log/tormd.log x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    Runner r;
    // Two settings as the shell holds them and as a program it starts gets
    // them: a setting given back unexported would show in the second line.
    ASSERT_EQ(0, r.start(R"(eval "$DO"; s='echo "${TORM_LOGFILE-unset} ${TORM_CONFIG_FILE-unset}"'; )"
                         R"({ eval "$s"; /bin/sh -c "$s"; } >"$TORM_HELPERS/seen")"));
    auto twice = [](const std::string& line) { return line + "\n" + line + "\n"; };
    ASSERT_EQ(0, r.ask({std::string("DO=") + c.change}));
    EXPECT_EQ(twice(c.changed), r.file("seen"));
    ASSERT_EQ(0, r.ask({c.entry}));
    EXPECT_EQ(twice(c.entered), r.file("seen"));
    ASSERT_EQ(0, r.ask({}));
    EXPECT_EQ(twice(c.changed), r.file("seen")) << "after the request with " << c.entry;
    EXPECT_EQ(0, r.stop());
  }
}

TEST_F(RunnerTest, TenThousandRequestsWithAlternatingEntriesStayApart) {
  Runner r;
  // Each command checks that the other kind's entry is gone and its own
  // holds this request's number, and answers with a figure of the number.
  ASSERT_EQ(0, r.start("status() { return \"$1\"; }; c=$((${c:-0} + 1)); code=$((N % 97)); case $KIND in "
                       "a) [ -z \"${B_ONLY+x}\" ] && [ \"$A_ONLY\" = \"$N\" ] || code=99 ;; "
                       "b) [ -z \"${A_ONLY+x}\" ] && [ \"$B_ONLY\" = \"$N\" ] || code=98 ;; "
                       "count) code=$((c % 256)) ;; esac; status \"$code\""));
  for (int i = 0; i < 10000; i++) {
    std::string n = std::to_string(i);
    std::vector<std::string> entries =
        i % 2 ? std::vector<std::string>{"KIND=b", "B_ONLY=" + n, "N=" + n}
              : std::vector<std::string>{"A_ONLY=" + n, "N=" + n, "KIND=a"};
    ASSERT_EQ(i % 97, r.ask(entries)) << "request " << i;
  }
  // One shell served them all.
  EXPECT_EQ(10001 % 256, r.ask({"KIND=count"}));
  EXPECT_EQ(0, r.stop());
}

TEST_F(RunnerTest, EntriesTheLivingShellCannotTakeRunInAShellOfTheirOwn) {
  Runner r;
  ASSERT_EQ(0, r.start("n=$((${n:-0} + 1)); tr '\\0' '\\n' </proc/$$/environ >\"$TORM_HELPERS/environ.$K\"; "
                       "command -v cat >\"$TORM_HELPERS/cat.$K\"; (exit \"$n\")"));
  EXPECT_EQ(1, r.ask({"K=1"}));
  // Not a shell name, the shell's own PATH, the runner's own prefix.
  EXPECT_EQ(1, r.ask({"K=2", "BAD-NAME=x y"}));
  EXPECT_EQ(1, r.ask({"K=3", "PATH=/nowhere:/bin"}));
  EXPECT_EQ(1, r.ask({"K=4", "__torm_rc=7"}));
  EXPECT_EQ(1, r.ask({"K=5", "NO_EQUALS"}));
  // The living shell went on counting, and still has its own PATH.
  EXPECT_EQ(2, r.ask({"K=6"}));
  EXPECT_EQ(0, r.stop());

  EXPECT_EQ(1u, count_of(r.file("environ.2"), "\nBAD-NAME=x y\n"));
  EXPECT_EQ(1u, count_of(r.file("environ.3"), "\nPATH=/nowhere:/bin\n"));
  EXPECT_EQ(1u, count_of(r.file("environ.4"), "\n__torm_rc=7\n"));
  EXPECT_EQ(1u, count_of(r.file("environ.5"), "\nNO_EQUALS\n"));
  EXPECT_NE("", r.file("cat.6"));
}

// ===== A command cannot break the runner =====

TEST_F(RunnerTest, ACommandThatEndsItsShellGetsItsStatusAndTheNextANewShell) {
  struct Case {
    const char* code;
    int64_t status;
  };
  const Case cases[] = {{"exit 3", 3},          {"exec true", 0},         {"kill -9 $$", 128 + SIGKILL},
                        {"set -e; false", 1},   {"kill $$", 128 + SIGTERM}, {"exec /bin/sh -c 'exit 7'", 7},
                        {"exit", 0},            {"if then", 2}};
  Runner r;
  ASSERT_EQ(0, r.start("status() { return \"$1\"; }; n=$((${n:-0} + 1)); eval \"$DO\""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.status, r.ask({std::string("DO=") + c.code}));
    EXPECT_EQ(42, r.ask({"DO=status 42"}));
  }
  // A new shell counts from 1 again; this one has served one request.
  EXPECT_EQ(2, r.ask({"DO=status \"$n\""}));
  // A status above 255 from a function (dash keeps it whole) is the one an
  // exit would give.
  EXPECT_EQ(300 % 256, r.ask({"DO=status 300"}));
  EXPECT_EQ(0, r.stop());
}

TEST_F(RunnerTest, AShellKilledWhileIdleCostsNoRequest) {
  Runner r;
  ASSERT_EQ(0, r.start("echo $$ >\"$TORM_HELPERS/pid\"; echo ran >>\"$TORM_HELPERS/count\"; (exit 7)"));
  ASSERT_EQ(7, r.ask({}));
  // Killed from outside right before a request comes: the shell dies
  // between two requests, so the request still has to run, once, in the
  // next shell. Whether the death is seen before or after the request is
  // written depends on the scheduler; many rounds meet both.
  for (int i = 1; i <= 50; i++) {
    pid_t shell = pid_in(r.file("pid"));
    ASSERT_GT(shell, 0);
    int sig = i % 2 ? SIGKILL : SIGTERM;
    ASSERT_EQ(0, kill(shell, sig));
    ASSERT_EQ(7, r.ask({"N=" + std::to_string(i)})) << "request " << i << " after " << strsignal(sig);
  }
  EXPECT_EQ(51u, count_of(r.file("count"), "ran\n"));
  EXPECT_EQ(0, r.stop());
}

TEST_F(RunnerTest, LeftoversOfACommandDoNotMakeLaterRepliesWrong) {
  Runner r;
  ASSERT_EQ(0, mkdir((r.dir / "gone").c_str(), 0755));
  ASSERT_EQ(0, r.start("eval \"$DO\""));
  // Each in turn, piling up in the same shell where it keeps it.
  const char* leftovers[] = {
      "IFS=0123456789'\"$ '",
      "set -u",
      "set -e",
      "set -f",
      "set -x",
      "set -v",
      "set -C",
      "set -a",
      "trap 'echo trapped >&2' EXIT INT TERM CHLD",
      "unset PATH",
      "PATH=/nonexistent",
      "cd \"$TORM_HELPERS/gone\" && rmdir \"$TORM_HELPERS/gone\"",
      "exec 3>/dev/null 0</dev/null",
      "readonly V",
      "readonly TORM_LOGFILE",
      "unset -f __torm_run; __torm_rc=7",
      "set -n",
      // Last, as they would also change the commands' own eval and set.
      "printf() { return 1; }; command() { return 1; }; unalias() { return 1; }",
      "alias printf=false command=false unset=false export=false set=false",
  };
  for (const char* leftover : leftovers) {
    SCOPED_TRACE(leftover);
    EXPECT_LE(0, r.ask({std::string("DO=") + leftover, "V=set"}));
    EXPECT_EQ(42, r.ask({"DO=(exit \"$((N + 1))\")", "N=41"}));
    // The value arrives, the last request's entry is gone.
    EXPECT_EQ(43, r.ask({"DO=[ \"$V\" = \"a b\" ] && [ -z \"${N+x}\" ] && (exit 43)", "V=a b"}));
  }
  EXPECT_EQ(0, r.stop());
  // Nothing but the replies reached the replies: every ask above parsed.
  EXPECT_EQ(0u, count_of(r.errors(), "torm_action_daemonlet_read_int64"));
}

TEST_F(RunnerTest, ARequestThatGetsNoShellIsAnsweredAsNotRun) {
  Runner r;
  ASSERT_EQ(0, r.start("eval \"$DO\""));
  ASSERT_EQ(5, r.ask({"DO=(exit 5)"}));
  // From outside, so that the runner can make no new descriptor: it can
  // still answer, but not start another shell.
  pid_t pid = r.d.pid;
  struct rlimit own, none;
  ASSERT_EQ(0, prlimit(pid, RLIMIT_NOFILE, nullptr, &own));
  none = own;
  none.rlim_cur = static_cast<rlim_t>(lowest_free_fd(pid));
  ASSERT_EQ(0, prlimit(pid, RLIMIT_NOFILE, &none, nullptr));
  EXPECT_EQ(3, r.ask({"DO=exit 3"}));
  int64_t rc = -5;
  EXPECT_EQ(-EAGAIN, r.send({R"(DO=echo ran >"$TORM_HELPERS/ran"; (exit 4))"}, &rc));
  EXPECT_EQ(-1, rc);
  EXPECT_FALSE(r.exists("ran"));
  ASSERT_EQ(0, prlimit(pid, RLIMIT_NOFILE, &own, nullptr));
  EXPECT_EQ(6, r.ask({"DO=(exit 6)"}));
  EXPECT_EQ(0, r.stop());
}

TEST_F(RunnerTest, AnOpenFileLimitACommandSetsLastsForThatCommandOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: ulimit -n lowers the hard limit too, which only root raises back";
  struct rlimit own;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &own));
  for (int limit : {4, 11, 12}) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    Runner r;
    ASSERT_EQ(0, r.start("eval \"$DO\""));
    EXPECT_EQ(5, r.ask({"DO=ulimit -n " + std::to_string(limit) + "; (exit 5)"}));
    // A redirection of a builtin needs a new descriptor in the shell.
    EXPECT_EQ(6, r.ask({R"(DO=echo hi >"$TORM_HELPERS/out"; ulimit -n >"$TORM_HELPERS/limit"; (exit 6))"}));
    EXPECT_EQ("hi\n", r.file("out"));
    EXPECT_EQ(std::to_string(own.rlim_cur) + "\n", r.file("limit"));
    EXPECT_EQ(0, r.stop());
  }
}

TEST_F(RunnerTest, TheStatusChannelIsClosedForTheCommandAndWhatItStarts) {
  Runner r;
  ASSERT_EQ(0, r.start("{ [ -e /proc/$$/fd/3 ] && echo open || echo closed; "
                       "/bin/sh -c '[ -e /proc/$$/fd/3 ] && echo open || echo closed'; } >\"$TORM_HELPERS/fd3\"; "
                       "echo 7 >&3; echo 9 >&1"));
  EXPECT_EQ(0, r.ask({}));
  EXPECT_EQ(0, r.ask({}));
  EXPECT_EQ(0, r.stop());
  EXPECT_EQ("closed\nclosed\n", r.file("fd3"));
}

TEST_F(RunnerTest, ShellOptionsACommandSetsEndWithIt) {
  // -i makes the shell interactive (it then ignores SIGTERM and prompts),
  // -I keeps an interactive shell from ending at the end of its input, -b
  // reports jobs as they end: none of them may outlive its command.
  for (const char* option : {"i", "I", "b"}) {
    SCOPED_TRACE(std::string("set -") + option);
    Runner r;
    ASSERT_EQ(0, r.start("eval \"$DO\""));
    EXPECT_EQ(0, r.ask({std::string("DO=set -") + option}));
    EXPECT_EQ(6, r.ask({R"(DO=printf '%s' "$-" >"$TORM_HELPERS/options"; (exit 6))"}));
    EXPECT_EQ(std::string::npos, r.file("options").find(option)) << "$- is " << r.file("options");
    EXPECT_EQ(0, r.stop());
  }
}

TEST_F(RunnerTest, AnExitTrapCannotWriteTheReply) {
  Runner r;
  ASSERT_EQ(0, r.start("eval \"$DO\""));
  // A shell may undo the command's redirections before its EXIT trap runs
  // (dash does), so the trap finds descriptors that were closed for the
  // command open again.
  EXPECT_EQ(4, r.ask({R"(DO=trap "echo 9 >&3; echo 9" EXIT; exit 4)"}));
  EXPECT_EQ(5, r.ask({"DO=(exit 5)"}));
  EXPECT_EQ(0, r.stop());
}

TEST_F(RunnerTest, ACommandReadingStandardInputGetsEndOfFile) {
  Runner r;
  ASSERT_EQ(0, r.start("if [ \"$DO\" = read ]; then read line; echo \"$? [$line]\" >\"$TORM_HELPERS/read\"; "
                       "cat >>\"$TORM_HELPERS/read\"; else (exit 5); fi"));
  EXPECT_EQ(0, r.ask({"DO=read"}));
  // The request stream was not taken from the shell either.
  EXPECT_EQ(5, r.ask({"DO=other"}));
  EXPECT_EQ(0, r.stop());
  EXPECT_EQ("1 []\n", r.file("read"));
}

TEST_F(RunnerTest, ABackgroundJobHoldsNoReplyBackAndEndsWithTheDaemonlet) {
  Runner r;
  ASSERT_EQ(0, r.start("if [ \"$DO\" = job ]; then echo $$ >\"$TORM_HELPERS/shell\"; "
                       "sleep 1000 & echo $! >\"$TORM_HELPERS/job\"; "
                       "( sleep 1000; echo late ) & echo $! >\"$TORM_HELPERS/subshell\"; fi; (exit 4)"));
  EXPECT_EQ(4, r.ask({"DO=job"}));
  EXPECT_EQ(4, r.ask({"DO=next"}));
  pid_t shell = pid_in(r.file("shell")), job = pid_in(r.file("job")), subshell = pid_in(r.file("subshell"));
  ASSERT_GT(shell, 0);
  ASSERT_GT(job, 0);
  ASSERT_GT(subshell, 0);
  // The shell and its jobs are in the runner's process group, apart from
  // the daemon's: the group the stop signals.
  EXPECT_EQ(r.d.pid, getpgid(r.d.pid));
  EXPECT_NE(getpgid(0), getpgid(shell));
  EXPECT_EQ(r.d.pid, getpgid(shell));
  EXPECT_EQ(r.d.pid, getpgid(job));
  EXPECT_EQ(r.d.pid, getpgid(subshell));
  EXPECT_EQ(0, r.stop());
  EXPECT_TRUE(ends(job));
  EXPECT_TRUE(ends(subshell));
}

TEST_F(RunnerTest, JobsOfShellsThatEndedEndWithTheDaemonlet) {
  struct Case {
    const char* code;
    int64_t status;
  };
  // Each ends its shell but the last, whose shell stays for the stop.
  const Case cases[] = {{"exit 3", 3}, {"exec true", 0}, {"kill $$", 128 + SIGTERM}, {"set -e; false", 1},
                        {"(exit 5)", 5}};
  Runner r;
  ASSERT_EQ(0, r.start("sleep 1000 & echo $! >>\"$TORM_HELPERS/jobs\"; eval \"$DO\""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.status, r.ask({std::string("DO=") + c.code}));
  }
  EXPECT_EQ(0, r.stop());
  std::vector<pid_t> jobs = pids_in(r.file("jobs"));
  EXPECT_EQ(std::size(cases), jobs.size());
  // In the order of the cases: a job left by a shell that is long gone
  // ends at the stop as well as one of the shell the stop ended.
  EXPECT_EQ(std::vector<pid_t>{}, survivors(jobs)) << "of " << testing::PrintToString(jobs);
}

// ===== State =====

TEST_F(RunnerTest, VariablesAndFunctionsStayForTheNextRequest) {
  Runner r;
  ASSERT_EQ(0, r.start("n=$((${n:-0} + 1)); [ \"$n\" = 1 ] && twice() { return $(($1 * 2)); }; twice \"$n\""));
  EXPECT_EQ(2, r.ask({}));
  EXPECT_EQ(4, r.ask({"ACTION=add"}));
  EXPECT_EQ(6, r.ask({}));
  EXPECT_EQ(0, r.stop());

  // ( ... ) opts out: every command starts from the same shell.
  Runner sub;
  ASSERT_EQ(0, sub.start("( n=$((${n:-0} + 1)); exit \"$n\" )"));
  EXPECT_EQ(1, sub.ask({}));
  EXPECT_EQ(1, sub.ask({}));
  EXPECT_EQ(0, sub.stop());
}

// ===== The end =====

TEST_F(RunnerTest, SigintDuringALongCommandEndsItAndTheRunner) {
  Runner r;
  r.make_fifo("started");
  ASSERT_EQ(0, r.start("sleep 1000 & echo $! >\"$TORM_HELPERS/sleep\"; echo started >\"$TORM_HELPERS/started\"; wait"));
  int64_t rc = 9;
  ASSERT_EQ(0, r.send({"ACTION=add"}, &rc, true));
  ASSERT_EQ("started", r.fifo_line("started"));
  pid_t sleeper = pid_in(r.file("sleep"));
  ASSERT_GT(sleeper, 0);
  pid_t pid = r.d.pid;
  ASSERT_EQ(0, kill(pid, SIGINT));
  siginfo_t info = wait_ended(pid);
  EXPECT_EQ(CLD_EXITED, info.si_code);
  EXPECT_EQ(0, info.si_status);
  EXPECT_TRUE(ends(sleeper));
  EXPECT_EQ(0, r.stop());
}

// A command with `entries` leaves a job (sleep 1000 &) behind, and is
// either answered or still waiting for that job (`running`) when `sig`
// (0: the daemon's stop) ends the runner. Whichever, the runner exits
// with status 0, and the job, kept out of the test's process group, ends
// with it.
void job_ends_with_the_runner(std::vector<std::string> entries, bool running, int sig) {
  Runner r;
  r.make_fifo("started");
  ASSERT_EQ(0, r.start("sleep 1000 & echo $! >\"$TORM_HELPERS/job\"; "
                       "if [ \"$WAIT\" = yes ]; then echo started >\"$TORM_HELPERS/started\"; wait; fi; (exit 0)"));
  entries.push_back(running ? "WAIT=yes" : "WAIT=no");
  if (running) {
    int64_t rc;
    ASSERT_EQ(0, r.send(entries, &rc, true));
    ASSERT_EQ("started", r.fifo_line("started"));
  } else {
    ASSERT_EQ(0, r.ask(entries));
  }
  pid_t job = pid_in(r.file("job"));
  ASSERT_GT(job, 0);
  // Or a terminal's Ctrl-C to the daemon would reach it.
  EXPECT_NE(getpgrp(), getpgid(job));
  if (sig) {
    pid_t pid = r.d.pid;
    ASSERT_EQ(0, kill(pid, sig));
    EXPECT_EQ("exit 0", how_it_ended(wait_ended(pid)));
  }
  EXPECT_EQ(0, r.stop());
  EXPECT_EQ(std::vector<pid_t>{}, survivors({job}));
}

TEST_F(RunnerTest, AOneShotCommandRunsApartFromTheDaemonAndItsJobEndsWithTheRunner) {
  // BAD-NAME is no shell name: the request runs in a shell of its own.
  {
    SCOPED_TRACE("stopped after the reply");
    job_ends_with_the_runner({"BAD-NAME=x"}, false, 0);
  }
  {
    SCOPED_TRACE("SIGINT while the command waits for its job");
    job_ends_with_the_runner({"BAD-NAME=x"}, true, SIGINT);
  }
}

TEST_F(RunnerTest, SigtermAndSighupEndTheRunnerAsSigintDoes) {
  for (int sig : {SIGTERM, SIGHUP}) {
    for (bool running : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (running ? ", while the command waits for its job" : ", idle"));
      job_ends_with_the_runner({}, running, sig);
    }
  }
}

TEST_F(RunnerTest, AStoppedShellDoesNotHoldUpTheStop) {
  // Stopped by its own command while the request is out, or from outside
  // while it waits for a request: either way a stopped shell acts on
  // neither the end of its input nor SIGTERM until it is continued.
  for (bool by_its_command : {true, false}) {
    SCOPED_TRACE(by_its_command ? "kill -STOP $$ in the command" : "SIGSTOP to the idle shell");
    Runner r;
    ASSERT_EQ(0, r.start("echo $$ >\"$TORM_HELPERS/shell\"; [ \"$DO\" = stop ] && kill -STOP $$; (exit 0)"));
    if (by_its_command) {
      int64_t rc;
      ASSERT_EQ(0, r.send({"DO=stop"}, &rc, true));
      ASSERT_TRUE(torm_test::wait_for_text(r.dir / "shell", "\n"));
    } else {
      ASSERT_EQ(0, r.ask({"DO=wait"}));
    }
    pid_t shell = pid_in(r.file("shell"));
    ASSERT_GT(shell, 0);
    if (!by_its_command) {
      ASSERT_EQ(0, kill(shell, SIGSTOP));
    }
    ASSERT_TRUE(wait_stopped(shell));
    EXPECT_TRUE(stop_returns(r, shell));
  }
}

TEST_F(RunnerTest, RunByHandItPrintsItsUsage) {
  struct Case {
    const char* arg;
    const char* part;
  };
  for (const Case& c : {Case{"--help", "torm-daemonlet(8)"}, Case{"--version", "daemonlet (libtorm) "}}) {
    SCOPED_TRACE(c.arg);
    TempDir dir;
    std::string out = dir / "out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* const argv[] = {const_cast<char*>("daemonlet"), const_cast<char*>(c.arg), nullptr};
    char* const envp[] = {nullptr};
    pid_t pid;
    ASSERT_EQ(0, posix_spawn(&pid, TORM_RUNNER_BIN, &fa, nullptr, argv, envp));
    posix_spawn_file_actions_destroy(&fa);
    int status;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(std::string::npos, read_text(out).find(c.part)) << read_text(out);
  }
}

}  // namespace

#endif  // TORM_RUNNER_BIN
