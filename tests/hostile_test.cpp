// SPDX-License-Identifier: MIT
// Hostile helpers: daemonlet runners that reply garbage, close their output,
// flood their standard error, die in the middle of a request or never read
// their input. The daemon side must give the documented results, leave no
// zombie and no descriptor behind, and the same record must start, serve
// and stop a sound runner afterwards.
#include <libtorm/daemonlet.h>
#include <libtorm/util.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reliability.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using torm_reliability::Daemonlet;
using torm_reliability::Runner;

constexpr int64_t kUntouched = 4242;

// A daemon that writes to a runner which has gone sees EPIPE only with the
// broken-pipe signal ignored; the library leaves that to its caller.
class HostileTest : public torm_test::TormTest {
 protected:
  void SetUp() override {
    TormTest::SetUp();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous_);
  }
  void TearDown() override {
    sigaction(SIGPIPE, &previous_, nullptr);
    TormTest::TearDown();
  }

  // The record serves a sound runner once more: start, one round trip, stop.
  void expect_usable_again(Daemonlet& d) {
    SCOPED_TRACE("a sound runner on the same record");
    ASSERT_LE(d->pid, 0);
    EXPECT_EQ(d->stdin, -1);
    EXPECT_EQ(d->stdout, -1);
    size_t fds = torm_reliability::fd_count();
    ASSERT_EQ(torm_daemonlet_start(good_.config(), d.get(), "sound", "sound", false, &err_), 0);
    char seq[] = "SEQ=0";
    char* env[] = {seq};
    int64_t rc = kUntouched;
    EXPECT_EQ(torm_daemonlet_send_command(env, 1, "sound", false, &rc, d.get()), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(torm_daemonlet_stop(d.get(), "sound"), 0);
    expect_stopped(d);
    EXPECT_EQ(torm_reliability::fd_count(), fds);
  }

  static void expect_stopped(Daemonlet& d) {
    EXPECT_EQ(d->pid, -1);
    EXPECT_EQ(d->stdin, -1);
    EXPECT_EQ(d->stdout, -1);
    EXPECT_EQ(torm_reliability::child_count(), 0u) << "a runner was left behind";
  }

  // Waits until the runner has ended, without reaping it, so that the stop
  // that follows finds it ended.
  static void await_end(pid_t pid) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }

  // The runner has ended by itself: stop finds it gone (0) and clears the
  // record, which then starts a sound runner.
  void expect_gone_then_usable(Daemonlet& d) {
    await_end(d->pid);
    expect_stops_then_usable(d);
  }

  // Stop gives 0 and clears the record, which then starts a sound runner.
  void expect_stops_then_usable(Daemonlet& d) {
    EXPECT_EQ(torm_daemonlet_stop(d.get(), "hostile"), 0);
    expect_stopped(d);
    expect_usable_again(d);
  }

  int err_ = STDERR_FILENO;
  Runner hostile_{torm_reliability::hostile_runner()};
  Runner good_{torm_reliability::soak_runner()};

 private:
  struct sigaction previous_ {};
};

// A call that must return and does not is failed after this long rather
// than left to hang; no call that returns comes near it.
constexpr std::chrono::milliseconds kHangGuard = 30s;

// When a watched call gets its runner signalled: once it has hung for
// kHangGuard, or once the calling thread is blocked in a write to the
// runner's input or a read of its output (which only the runner's end can
// release, as the tests that ask for it know).
enum class Fire { on_hang, once_blocked_writing, once_blocked_reading };

// Whether thread `tid` of this process is blocked in system call `nr` on
// descriptor `fd` (its first argument).
bool blocked_in(pid_t tid, long nr, int fd) {
  std::string call = torm_test::read_text("/proc/self/task/" + std::to_string(tid) + "/syscall");
  char* end = nullptr;
  long got = strtol(call.c_str(), &end, 10);
  if (end == call.c_str() || got != nr) return false;
  return strtol(end, nullptr, 16) == fd;
}

// Sends `signo` to `pid` once `due()` holds, asked every millisecond,
// unless finish() comes first.
class Watchdog {
 public:
  Watchdog(pid_t pid, int signo, std::function<bool()> due)
      : thread_([this, pid, signo, due] {
          std::unique_lock<std::mutex> lock(mutex_);
          while (!cv_.wait_for(lock, 1ms, [this] { return done_; })) {
            if (!due()) continue;
            fired_ = true;
            if (pid > 0) kill(pid, signo);
            return;
          }
        }) {}
  ~Watchdog() { finish(); }
  // Whether the runner was signalled before the call under watch returned.
  bool finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

struct Sent {
  int result;
  int64_t rc;
  bool hung;
  std::string log;
};

// One request of `entries`, watched: the runner gets `signo` when `fire`
// says so while the call has not returned.
Sent send_watched(Daemonlet& d, std::vector<std::string> entries, bool async, Fire fire = Fire::on_hang,
                  int signo = SIGKILL) {
  std::vector<char*> env;
  for (std::string& e : entries) env.push_back(e.data());
  Sent sent{0, kUntouched, false, ""};
  pid_t caller = gettid();
  std::function<bool()> due;
  if (fire == Fire::on_hang) {
    auto start = std::chrono::steady_clock::now();
    due = [start] { return std::chrono::steady_clock::now() - start > kHangGuard; };
  } else if (fire == Fire::once_blocked_writing) {
    due = [caller, fd = d->stdin] { return blocked_in(caller, SYS_write, fd); };
  } else {
    due = [caller, fd = d->stdout] { return blocked_in(caller, SYS_read, fd); };
  }
  sent.log = torm_test::capture_fd(2, [&] {
    Watchdog dog(d->pid, signo, due);
    sent.result = torm_daemonlet_send_command(env.data(), static_cast<int>(env.size()), "hostile", async,
                                              &sent.rc, d.get());
    sent.hung = dog.finish();
  });
  return sent;
}

std::vector<std::string> small_request() { return {"SEQ=0", "ACTION=add"}; }

// 64 lines of 4,000 bytes: four times what a pipe holds.
std::vector<std::string> large_request() {
  std::vector<std::string> entries;
  for (int i = 0; i < 64; i++) entries.push_back("BULK" + std::to_string(i) + "=" + std::string(4000, 'b'));
  return entries;
}

// ---- garbage ----

struct GarbageCase {
  const char* name;
  std::string reply;   // as the runner writes it, \n and \xHH escaped
  int result;          // of the sending call
  int64_t rc;          // left in *daemonlet_rc
  const char* logged;  // part of the error line
};

void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.name; }

// Twenty nines wrap around in 64 bits, as the reading documents.
int64_t twenty_nines() {
  uint64_t v = 0;
  for (int i = 0; i < 20; i++) v = v * 10 + 9;
  return static_cast<int64_t>(v);
}

const GarbageCase kGarbage[] = {
    {"trailing_letter", "12x\\n", -1, 12, "torm_action_daemonlet_read_int64('hostile') rc = -22"},
    {"two_minus_signs", "--5\\n", -1, 0, "torm_action_daemonlet_read_int64('hostile') rc = -22"},
    {"plus_sign", "+5\\n", -1, 0, "rc = -22"},
    {"leading_blank", " 7\\n", -1, 0, "rc = -22"},
    {"carriage_return", "7\\x0d\\n", -1, 7, "rc = -22"},
    {"binary", "\\xff\\x01\\x00\\n", -1, 0, "rc = -22"},
    {"ready_byte_again", "R\\n", -1, 0, "rc = -22"},
    {"no_newline_runner_waits", "abc", -1, 0, "rc = -22"},
    {"long_garbage_line", std::string(60000, 'x') + "\\n", -1, 0, "rc = -22"},
    {"above_255", "256\\n", -EAGAIN, 256, "torm_daemonlet_read_int64('hostile', PID="},
    {"negative", "-1\\n", -EAGAIN, -1, "exit status -1"},
    {"wraps_around", "99999999999999999999\\n", -EAGAIN, twenty_nines(), "exit status"},
};

class GarbageTest : public HostileTest, public ::testing::WithParamInterface<GarbageCase> {};

// Every reply gets the same answer, so the replies stay in step with the
// requests, and no reply makes the call wait for more than the runner sent.
TEST_P(GarbageTest, DocumentedResultAndTheRecordStaysUsable) {
  const GarbageCase& c = GetParam();
  Daemonlet d;
  std::string command = "reply:" + c.reply;
  ASSERT_EQ(torm_daemonlet_start(hostile_.config(), d.get(), command.c_str(), "hostile", false, &err_), 0);
  torm_daemonlet before = d.rec;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("request " + std::to_string(round));
    Sent sent = send_watched(d, small_request(), false);
    ASSERT_FALSE(sent.hung) << "the call waited for more than the runner sent";
    EXPECT_EQ(sent.result, c.result);
    EXPECT_EQ(sent.rc, c.rc);
    EXPECT_NE(sent.log.find(c.logged), std::string::npos) << sent.log;
    EXPECT_EQ(d->pid, before.pid);
    EXPECT_EQ(d->stdin, before.stdin);
    EXPECT_EQ(d->stdout, before.stdout);
  }
  expect_stops_then_usable(d);
}

INSTANTIATE_TEST_SUITE_P(Replies, GarbageTest, ::testing::ValuesIn(kGarbage),
                         [](const auto& info) { return std::string(info.param.name); });

// A runner that ends without a whole reply: cut short by its end, or dead
// before replying after taking the whole request. The send gives -1 and
// leaves *daemonlet_rc untouched.
TEST_F(HostileTest, EndsWithoutAWholeReply) {
  for (const char* mode : {"reply-and-exit:12", "die-after-request"}) {
    SCOPED_TRACE(mode);
    Daemonlet d;
    ASSERT_EQ(torm_daemonlet_start(hostile_.config(), d.get(), mode, "hostile", false, &err_), 0);
    Sent sent = send_watched(d, small_request(), false);
    EXPECT_FALSE(sent.hung);
    EXPECT_EQ(sent.result, -1);
    EXPECT_EQ(sent.rc, kUntouched);
    EXPECT_NE(sent.log.find("torm_action_daemonlet_read_int64('hostile') rc = -11"), std::string::npos) << sent.log;
    expect_gone_then_usable(d);
  }
}

// ---- output closed early, or never ready ----

// A synchronous start of a runner that is never ready fails with -ECHILD,
// leaves the record as it was, and leaves no process behind, whether the
// runner has ended or still reads its input.
TEST_F(HostileTest, RunnerNeverReadyFailsTheStartAndIsReaped) {
  for (const char* mode : {"exit-before-ready", "close-before-ready"}) {
    SCOPED_TRACE(mode);
    Daemonlet d;
    size_t fds = torm_reliability::fd_count();
    int rc = 0;
    std::string log = torm_test::capture_fd(2, [&] {
      rc = torm_daemonlet_start(hostile_.config(), d.get(), mode, "hostile", false, &err_);
    });
    EXPECT_EQ(rc, -ECHILD);
    EXPECT_NE(log.find("action='hostile') rc = 0"), std::string::npos) << log;
    EXPECT_EQ(d->pid, -1);
    EXPECT_EQ(d->stdin, -1);
    EXPECT_EQ(d->stdout, -1);
    EXPECT_EQ(torm_reliability::fd_count(), fds);
    EXPECT_EQ(torm_reliability::child_count(), 0u) << "the unready runner was left behind";
    expect_usable_again(d);
  }
}

// Started asynchronously, the same runners count as running; requests then
// fail without touching the record, and stop reaps them.
TEST_F(HostileTest, RunnerNeverReadyStartedAsynchronously) {
  struct Case {
    const char* mode;
    int sync_result;  // of a synchronous request
    bool ends_first;  // the runner ends by itself before the request
  };
  for (const Case& c : {Case{"exit-before-ready", -EAGAIN, true}, Case{"close-before-ready", -1, false}}) {
    SCOPED_TRACE(c.mode);
    Daemonlet d;
    ASSERT_EQ(torm_daemonlet_start(hostile_.config(), d.get(), c.mode, "hostile", true, &err_), 0);
    ASSERT_GT(d->pid, 0);
    torm_daemonlet before = d.rec;
    // The runner's output reaches its end once it has closed it.
    struct pollfd hup = {d->stdout, POLLIN, 0};
    ASSERT_EQ(poll(&hup, 1, static_cast<int>(kHangGuard.count())), 1);
    if (c.ends_first) await_end(d->pid);
    Sent sent = send_watched(d, small_request(), false);
    EXPECT_FALSE(sent.hung);
    EXPECT_EQ(sent.result, c.sync_result);
    EXPECT_EQ(sent.rc, kUntouched);
    EXPECT_EQ(d->pid, before.pid);
    EXPECT_EQ(d->stdin, before.stdin);
    EXPECT_EQ(d->stdout, before.stdout);
    expect_stops_then_usable(d);
  }
}

// Ready, then the output closed: a synchronous request reads the end of the
// output (-1, nothing stored); an asynchronous one still goes out.
TEST_F(HostileTest, OutputClosedAfterTheReadyByte) {
  Daemonlet d;
  ASSERT_EQ(torm_daemonlet_start(hostile_.config(), d.get(), "close-after-ready", "hostile", false, &err_), 0);
  Sent sync = send_watched(d, small_request(), false);
  EXPECT_FALSE(sync.hung);
  EXPECT_EQ(sync.result, -1);
  EXPECT_EQ(sync.rc, kUntouched);
  EXPECT_NE(sync.log.find("torm_action_daemonlet_read_int64('hostile') rc = -11"), std::string::npos) << sync.log;
  Sent async = send_watched(d, small_request(), true);
  EXPECT_EQ(async.result, 0);
  EXPECT_EQ(async.rc, 0);
  expect_stops_then_usable(d);
}

// ---- standard error flooded ----

// Megabytes on standard error before the ready byte and with every reply:
// all of them reach the error descriptor, none the replies or the daemon's
// own standard error.
TEST_F(HostileTest, FloodedStandardErrorGoesToTheErrorDescriptorOnly) {
  constexpr size_t kFlood = 1u << 20;
  constexpr int kRequests = 20;
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  size_t drained = 0;
  bool only_flood = true;
  std::thread drain([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      for (ssize_t i = 0; i < n; i++) only_flood &= buf[i] == 'E';
      drained += static_cast<size_t>(n);
    }
  });
  int error_fd = pipe_fds[1];
  Daemonlet d;
  std::string command = "flood-stderr:" + std::to_string(kFlood);
  std::string daemon_stderr = torm_test::capture_fd(2, [&] {
    ASSERT_EQ(torm_daemonlet_start(hostile_.config(), d.get(), command.c_str(), "hostile", false, &error_fd), 0);
    for (int i = 0; i < kRequests; i++) {
      Sent sent = send_watched(d, small_request(), false);
      EXPECT_FALSE(sent.hung);
      EXPECT_EQ(sent.result, 0) << "request " << i;
      EXPECT_EQ(sent.rc, 0) << "request " << i;
    }
    EXPECT_EQ(torm_daemonlet_stop(d.get(), "hostile"), 0);
  });
  close(pipe_fds[1]);
  drain.join();
  close(pipe_fds[0]);
  EXPECT_EQ(drained, kFlood * (kRequests + 1));
  EXPECT_TRUE(only_flood);
  EXPECT_EQ(daemon_stderr.find('E'), std::string::npos);
  expect_stopped(d);
  expect_usable_again(d);
}

// ---- death in the middle of a request ----

// The runner dies after the first line of a request four pipes long: the
// write that finds no reader fails with EPIPE, which the call gives as
// -EAGAIN; nothing of the record changes; stop finds the runner ended.
TEST_F(HostileTest, DiesWhileTheRequestIsWritten) {
  Daemonlet d;
  ASSERT_EQ(torm_daemonlet_start(hostile_.config(), d.get(), "die-after-line", "hostile", false, &err_), 0);
  torm_daemonlet before = d.rec;
  Sent sent = send_watched(d, large_request(), false);
  EXPECT_FALSE(sent.hung);
  EXPECT_EQ(sent.result, -EAGAIN);
  EXPECT_EQ(sent.rc, kUntouched);
  EXPECT_NE(sent.log.find("to daemonlet 'hostile' rc = -32"), std::string::npos) << sent.log;
  EXPECT_EQ(d->pid, before.pid);
  EXPECT_EQ(d->stdin, before.stdin);
  EXPECT_EQ(d->stdout, before.stdout);
  expect_gone_then_usable(d);
}

// Asynchronous requests: the first goes out whole into the pipe, the runner
// dies on it, and the next one finds nobody to read it. The runner is held
// stopped while the first is written: it would otherwise die on the first
// line while the call still writes the next ones.
TEST_F(HostileTest, DiesDuringAsynchronousRequests) {
  Daemonlet d;
  ASSERT_EQ(torm_daemonlet_start(hostile_.config(), d.get(), "die-after-line", "hostile", false, &err_), 0);
  ASSERT_EQ(kill(d->pid, SIGSTOP), 0);
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(d->pid), &info, WSTOPPED | WNOWAIT) < 0 && errno == EINTR) {
  }
  Sent first = send_watched(d, small_request(), true);
  EXPECT_EQ(first.result, 0);
  EXPECT_EQ(first.rc, 0);
  ASSERT_EQ(kill(d->pid, SIGCONT), 0);
  await_end(d->pid);
  Sent second = send_watched(d, small_request(), true);
  EXPECT_EQ(second.result, -EAGAIN);
  EXPECT_EQ(second.rc, kUntouched);
  EXPECT_GT(d->pid, 0);
  expect_stops_then_usable(d);
}

// ---- a runner that never reads its input ----

// Requests are written into the request pipe, which holds 64 KiB; the
// library has no time limit and adds none. So requests that fit go out at
// once, a request that does not fit blocks the call until the runner reads
// or ends (then EPIPE: -EAGAIN), and a synchronous request waits for a
// reply until the runner ends (then end of file: -1). Stop needs nothing
// from the runner but its death: it closes the pipe with the unread
// requests in it and interrupts the runner, whose wait status it returns.
TEST_F(HostileTest, DeafRunnerTakesWhatThePipeHoldsAndIsStopped) {
  Daemonlet d;
  ASSERT_EQ(torm_daemonlet_start(hostile_.config(), d.get(), "deaf", "hostile", false, &err_), 0);
  for (int i = 0; i < 10; i++) {
    Sent sent = send_watched(d, {"SEQ=" + std::to_string(i), "DATA=" + std::string(1000, 'd')}, true);
    EXPECT_FALSE(sent.hung);
    EXPECT_EQ(sent.result, 0);
  }
  int status = torm_daemonlet_stop(d.get(), "hostile");
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
  expect_stopped(d);
  expect_usable_again(d);
}

TEST_F(HostileTest, DeafRunnerBlocksARequestLargerThanThePipe) {
  Daemonlet d;
  ASSERT_EQ(torm_daemonlet_start(hostile_.config(), d.get(), "deaf", "hostile", false, &err_), 0);
  Sent sent = send_watched(d, large_request(), true, Fire::once_blocked_writing, SIGKILL);
  EXPECT_TRUE(sent.hung) << "the request cannot have fitted the pipe";
  EXPECT_EQ(sent.result, -EAGAIN);
  EXPECT_NE(sent.log.find("to daemonlet 'hostile' rc = -32"), std::string::npos) << sent.log;
  expect_gone_then_usable(d);
}

TEST_F(HostileTest, DeafRunnerKeepsASynchronousRequestWaitingUntilItEnds) {
  Daemonlet d;
  ASSERT_EQ(torm_daemonlet_start(hostile_.config(), d.get(), "deaf", "hostile", false, &err_), 0);
  Sent sent = send_watched(d, small_request(), false, Fire::once_blocked_reading, SIGINT);
  EXPECT_TRUE(sent.hung) << "no reply can have come";
  EXPECT_EQ(sent.result, -1);
  EXPECT_EQ(sent.rc, kUntouched);
  expect_gone_then_usable(d);
}

// ---- records that never held a daemonlet ----

// The caller sets pid to a value that is not positive and both descriptors
// to -1 before the first start; such a record stops as a no-op, and a
// request on it fails on the closed descriptor without touching it or any
// descriptor of the process.
TEST_F(HostileTest, NeverStartedRecord) {
  for (pid_t pid : {-1, 0}) {
    SCOPED_TRACE("pid " + std::to_string(pid));
    Daemonlet d;
    d->pid = pid;
    EXPECT_EQ(torm_daemonlet_stop(d.get(), "never"), 0);
    EXPECT_EQ(d->pid, pid);
    EXPECT_EQ(d->stdin, -1);
    EXPECT_EQ(d->stdout, -1);
    for (bool async : {false, true}) {
      Sent sent = send_watched(d, small_request(), async);
      EXPECT_EQ(sent.result, -1);
      EXPECT_EQ(sent.rc, kUntouched);
      EXPECT_NE(sent.log.find("daemonlet 'hostile' (PID=" + std::to_string(pid) +
                              ") is not running, request not sent\n"),
                std::string::npos)
          << sent.log;
      EXPECT_EQ(d->pid, pid);
      EXPECT_EQ(d->stdin, -1);
      EXPECT_EQ(d->stdout, -1);
    }
    expect_usable_again(d);
  }
}

// A start refused for its runner leaves the record never started.
TEST_F(HostileTest, RefusedRunnerLeavesTheRecordNeverStarted) {
  torm_test::TempDir dir;
  std::string missing = dir / "missing";
  std::string not_executable = dir / "plain";
  mkdir(not_executable.c_str(), 0755);
  torm_test::write_text(not_executable + "/daemonlet", "#!/bin/sh\n", 0644);
  for (const std::string& helpers : {missing, not_executable}) {
    SCOPED_TRACE(helpers);
    torm_config cfg = *hostile_.config();
    cfg.helpers_dir = const_cast<char*>(helpers.c_str());
    Daemonlet d;
    int rc = 0;
    torm_test::capture_fd(2, [&] { rc = torm_daemonlet_start(&cfg, d.get(), "x", "refused", false, &err_); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(d->pid, -1);
    EXPECT_EQ(d->stdin, -1);
    EXPECT_EQ(d->stdout, -1);
    EXPECT_EQ(torm_daemonlet_stop(d.get(), "refused"), 0);
    expect_usable_again(d);
  }
}

}  // namespace
