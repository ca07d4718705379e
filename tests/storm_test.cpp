// SPDX-License-Identifier: MIT
// Interruptions: whole files, one-shot commands and daemonlets under a storm
// of timer signals whose handler does not restart system calls. Each call
// must return what it returns without the signals, moving every byte once.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <libtorm/daemonlet.h>
#include <libtorm/util.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "reliability.h"
#include "support/support.h"

namespace {

using torm_reliability::Daemonlet;
using torm_reliability::Runner;
using torm_reliability::SignalStorm;

class StormTest : public torm_test::TormTest {};

constexpr size_t kFileBytes = 64u << 20;

std::vector<char> random_bytes(size_t len, uint64_t seed) {
  std::vector<char> bytes(len);
  uint64_t x = seed | 1;
  for (size_t i = 0; i + 8 <= len; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    memcpy(bytes.data() + i, &x, 8);
  }
  return bytes;
}

// The first byte at which two buffers differ, or -1.
long first_difference(const std::vector<char>& a, const std::vector<char>& b) {
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i] != b[i]) return static_cast<long>(i);
  return -1;
}

TEST_F(StormTest, WholeFileWriteAndReadOfRegularFile) {
  torm_test::TempDir dir;
  std::string path = dir / "big";
  std::vector<char> data = random_bytes(kFileBytes, 1);
  std::vector<char> back(kFileBytes, 0);
  SignalStorm storm;
  unsigned long before = storm.count();
  int written = torm_write_file(path.c_str(), data.data(), data.size(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int read_rc = torm_read_file(path.c_str(), back.data(), back.size());
  unsigned long during = storm.count() - before;

  EXPECT_EQ(written, static_cast<int>(kFileBytes));
  EXPECT_EQ(read_rc, 0);
  EXPECT_EQ(first_difference(data, back), -1);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), kFileBytes);
  EXPECT_GT(during, 0u) << "no signal arrived during the transfers";
}

// Through a FIFO the transfer blocks every time the pipe runs empty or full,
// so the signals interrupt the reads and writes themselves. This thread
// keeps the FIFO open for writing and reading until the call under test has
// returned, so that neither open waits for a partner (an open that a signal
// interrupts is not retried) and the peer thread, which the storm does not
// reach, can stop at the exact length; letting go afterwards frees a peer
// left waiting by a call that failed.
class Fifo {
 public:
  Fifo() : path_(dir_ / "fifo") {
    if (mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo: " << strerror(errno);
    hold_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~Fifo() { let_go(); }
  const char* path() const { return path_.c_str(); }
  void let_go() {
    if (hold_ >= 0) close(hold_);
    hold_ = -1;
  }

 private:
  torm_test::TempDir dir_;
  std::string path_;
  int hold_ = -1;
};

bool write_all(int fd, const char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

TEST_F(StormTest, WholeFileReadFromFifo) {
  Fifo fifo;
  std::vector<char> data = random_bytes(kFileBytes, 2);
  std::vector<char> back(kFileBytes, 0);
  std::thread writer([&] {
    // A reader that gave up shows as EPIPE here, not as the end of the process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    int fd = open(fifo.path(), O_WRONLY | O_CLOEXEC);
    // Pieces of odd sizes, so the reader sees short reads of every length.
    size_t done = 0;
    for (size_t piece = 1; done < data.size(); piece = piece * 7 % 100003 + 1) {
      size_t n = std::min(piece, data.size() - done);
      if (!write_all(fd, data.data() + done, n)) break;
      done += n;
    }
    close(fd);
  });
  int rc;
  unsigned long during;
  {
    SignalStorm storm;
    rc = torm_read_file(fifo.path(), back.data(), back.size());
    during = storm.count();
  }
  fifo.let_go();
  writer.join();

  EXPECT_EQ(rc, 0);
  EXPECT_EQ(first_difference(data, back), -1);
  EXPECT_GT(during, 0u);
}

TEST_F(StormTest, WholeFileWriteToFifo) {
  Fifo fifo;
  std::vector<char> data = random_bytes(kFileBytes, 3);
  std::vector<char> back(kFileBytes, 0);
  bool nothing_more = false;
  std::thread reader([&] {
    int fd = open(fifo.path(), O_RDONLY | O_CLOEXEC);
    size_t done = 0;
    for (size_t piece = 1; done < back.size(); piece = piece * 7 % 100003 + 1) {
      ssize_t n = read(fd, back.data() + done, std::min(piece, back.size() - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Nothing beyond the buffer may follow: the pipe is empty, or at its end.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    char extra;
    ssize_t n = read(fd, &extra, 1);
    nothing_more = n == 0 || (n < 0 && errno == EAGAIN);
    close(fd);
  });
  int written;
  unsigned long during;
  {
    SignalStorm storm;
    written = torm_write_file(fifo.path(), data.data(), data.size(), O_WRONLY, 0);
    during = storm.count();
  }
  fifo.let_go();
  reader.join();

  EXPECT_EQ(written, static_cast<int>(kFileBytes));
  EXPECT_EQ(first_difference(data, back), -1);
  EXPECT_TRUE(nothing_more);
  EXPECT_GT(during, 0u);
}

// ---- one-shot commands ----

// One run of a command and what it must give. Direct runs execute the
// emitter program with its orders in the environment; shell runs print
// numbered lines; some shell runs are killed.
struct CommandRun {
  std::string cmd;
  std::vector<std::string> env;
  bool use_shell = false;
  int stderr_fd = -1;
  size_t max_output = 0;
  bool caller_buffer = false;
  std::string expected;  // the captured bytes, the rest of the buffer aside
  int status = 0;
  bool killed = false;
};

std::string emitted(size_t bytes, size_t seed) {
  std::string text(bytes, 0);
  for (size_t i = 0; i < bytes; i++) text[i] = static_cast<char>('A' + (seed + i) % 26);
  return text;
}

CommandRun command_run(int i) {
  CommandRun run;
  if (i % 25 == 24) {
    run.cmd = "echo last; kill -9 $$";
    run.use_shell = true;
    run.max_output = 64;
    run.expected = "last\n";
    run.status = SIGKILL;
    run.killed = true;
  } else if (i % 5 == 4) {
    int lines = i % 50;
    int status = (i / 5) % 256;
    run.cmd = "i=0; while [ $i -lt " + std::to_string(lines) + " ]; do echo storm$i; i=$((i+1)); done; exit " +
              std::to_string(status);
    run.use_shell = true;
    run.max_output = 4096;
    for (int l = 0; l < lines; l++) run.expected += "storm" + std::to_string(l) + "\n";
    run.status = status;
  } else {
    size_t bytes = static_cast<size_t>(i) * 7919 % 300000;
    run.cmd = torm_test::test_program("storm_emit");
    run.env = {"BYTES=" + std::to_string(bytes), "SEED=" + std::to_string(i), "STATUS=" + std::to_string(i % 256)};
    if (i % 7 == 0) {
      run.env.push_back("STDERR=1");
      run.stderr_fd = 1;
    }
    // The whole output with room to spare, half of it, or exactly all.
    run.max_output = i % 3 == 0 ? bytes + 100 : i % 3 == 1 ? bytes / 2 + 1 : std::max<size_t>(bytes, 1);
    run.expected = emitted(std::min(bytes, run.max_output), static_cast<size_t>(i));
    run.status = i % 256;
  }
  run.caller_buffer = i % 2 == 1;
  return run;
}

TEST_F(StormTest, FiveHundredCapturedCommands) {
  constexpr int kRuns = 500;
  int killed = 0;
  unsigned long during = 0;
  std::string log = torm_test::capture_fd(2, [&] {
    SignalStorm storm;
    for (int i = 0; i < kRuns; i++) {
      CommandRun run = command_run(i);
      std::vector<const char*> env;
      for (const std::string& e : run.env) env.push_back(e.c_str());
      env.push_back(nullptr);
      std::vector<char> supplied(run.max_output, 0x55);
      char* output = run.caller_buffer ? supplied.data() : nullptr;
      int status = -12345;
      int rc = torm_subprocess(run.cmd.c_str(), env.data(), &output, run.max_output, run.stderr_fd, &status,
                               run.use_shell);
      ASSERT_EQ(rc, 0) << "run " << i << ": " << run.cmd;
      EXPECT_EQ(status, run.status) << "run " << i << ": " << run.cmd;
      ASSERT_NE(output, nullptr);
      std::string got(output, run.max_output);
      std::string rest(run.max_output - run.expected.size(), run.caller_buffer ? 0x55 : 0);
      EXPECT_EQ(got, run.expected + rest) << "run " << i << ": " << run.cmd;
      if (!run.caller_buffer) free(output);
      killed += run.killed;
    }
    during = storm.count();
  });
  size_t warnings = 0;
  for (size_t at = 0; (at = log.find("failed with signal 9", at)) != std::string::npos; at++) warnings++;
  EXPECT_EQ(warnings, static_cast<size_t>(killed)) << log;
  EXPECT_GT(during, 0u);
}

// ---- daemonlets ----

// A request as the soak runner checks it: its sequence number and a text
// of varying length derived from it.
struct Request {
  std::string seq, data;
  char* env[2];
  explicit Request(long n) {
    seq = "SEQ=" + std::to_string(n);
    data = "DATA=";
    for (long k = 0; k < n * 37 % 3000; k++) data += static_cast<char>('a' + (n + k) % 26);
    env[0] = seq.data();
    env[1] = data.data();
  }
};

TEST_F(StormTest, TenThousandDaemonletRoundTrips) {
  constexpr long kTrips = 10000;
  Runner runner(torm_reliability::soak_runner());
  Daemonlet d;
  int err = 2;
  SignalStorm storm;
  ASSERT_EQ(torm_daemonlet_start(runner.config(), d.get(), "storm", "storm", false, &err), 0);
  long wrong = 0;
  for (long n = 0; n < kTrips; n++) {
    Request req(n);
    int64_t rc = -1;
    int sent = torm_daemonlet_send_command(req.env, 2, "storm", false, &rc, d.get());
    if (sent != 0 || rc != n % 256) {
      ADD_FAILURE() << "request " << n << ": result " << sent << ", reply " << rc;
      if (++wrong > 5) break;
    }
  }
  // The runner ends with 3 if a request went missing, came twice or out of
  // order, or arrived garbled.
  EXPECT_EQ(torm_daemonlet_stop(d.get(), "storm"), 0);
  EXPECT_EQ(d->pid, -1);
  EXPECT_GT(storm.count(), 0u);
}

#ifdef TORM_REFERENCE_RUNNER
// The shipped runner, which runs the command once per request with the
// request's entries in its environment, end to end through the storm.
TEST_F(StormTest, ReferenceRunnerRoundTrips) {
  constexpr long kTrips = 1000;
  Runner runner(torm_reliability::reference_runner());
  Daemonlet d;
  int err = 2;
  SignalStorm storm;
  ASSERT_EQ(torm_daemonlet_start(runner.config(), d.get(), "exit $((SEQ % 256))", "reference", false, &err), 0);
  for (long n = 0; n < kTrips; n++) {
    Request req(n);
    int64_t rc = -1;
    ASSERT_EQ(torm_daemonlet_send_command(req.env, 2, "reference", false, &rc, d.get()), 0) << "request " << n;
    ASSERT_EQ(rc, n % 256) << "request " << n;
  }
  EXPECT_EQ(torm_daemonlet_stop(d.get(), "reference"), 0);
  EXPECT_GT(storm.count(), 0u);
}
#endif

// Stops that wait for a runner are interrupted many times over: the
// runner ends only once more than ten signals have come after the stop
// began. Each stop must still reap the runner and report its own status,
// 0, or 3 when it was sent a request out of order. Odd rounds start
// asynchronously.
TEST_F(StormTest, DaemonletStopsWaitThroughSignals) {
  Runner runner(torm_reliability::soak_runner());
  torm_test::TempDir dir;
  std::string hold = dir / "hold";
  ASSERT_EQ(mkfifo(hold.c_str(), 0600), 0);
  std::string command = "hold=" + hold;
  int err = 2;
  SignalStorm storm;
  for (int round = 0; round < 10; round++) {
    Daemonlet d;
    bool async = round % 2 == 1;
    bool out_of_order = round % 3 == 2;
    // The runner's end waits for this writer, which the storm closes.
    int holder = open(hold.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(torm_daemonlet_start(runner.config(), d.get(), command.c_str(), "hold", async, &err), 0);
    if (async) {
      // The asynchronous start did not read the ready byte.
      char ready = 0;
      ASSERT_EQ(torm_read_uninterrupted(d->stdout, &ready, 1), 1);
    }
    for (long n = 0; n < 3; n++) {
      Request req(out_of_order ? n + 1 : n);
      int64_t rc = -1;
      EXPECT_EQ(torm_daemonlet_send_command(req.env, 2, "hold", false, &rc, d.get()), 0);
      EXPECT_EQ(rc, (out_of_order ? n + 1 : n));
    }
    storm.close_after(holder, 10);
    int status = torm_daemonlet_stop(d.get(), "hold");
    int still_open = storm.take_closing();
    EXPECT_EQ(still_open, -1) << "round " << round << ": the stop returned before the runner could end";
    if (still_open >= 0) close(still_open);
    EXPECT_TRUE(WIFEXITED(status)) << "round " << round << ": status " << status;
    EXPECT_EQ(WEXITSTATUS(status), out_of_order ? 3 : 0) << "round " << round;
    EXPECT_EQ(d->pid, -1);
    EXPECT_EQ(d->stdin, -1);
    EXPECT_EQ(d->stdout, -1);
  }
}

}  // namespace
