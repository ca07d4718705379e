/* SPDX-License-Identifier: MIT */
// What the interruption, hostile-helper and soak tests share: a storm of
// timer signals, a helpers directory around a runner program, a daemonlet
// record that cannot outlive a failed test, and the process's resource
// counts.
#pragma once

#include <libtorm/config.h>
#include <libtorm/daemonlet.h>
#include <dirent.h>
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "support/support.h"

namespace torm_reliability {

#ifdef TORM_REFERENCE_RUNNER
inline std::string reference_runner() { return TORM_REFERENCE_RUNNER; }
#endif
inline std::string soak_runner() { return torm_test::test_program("soak_runner"); }
inline std::string hostile_runner() { return torm_test::test_program("hostile_runner"); }

// The sanitizers slow every process start down several times over; the
// long runs of starts then go a tenth of their way, and the heap figure,
// which the sanitizer's allocator does not keep, is not compared.
constexpr bool kSanitized = TORM_TEST_ASAN;
constexpr int scaled(int count) { return kSanitized ? count / 10 : count; }

// Children of this process, running or unreaped, over all its threads.
inline size_t child_count() {
  size_t count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return static_cast<size_t>(-1);
  while (struct dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    char path[300];
    snprintf(path, sizeof path, "/proc/self/task/%s/children", e->d_name);
    FILE* f = fopen(path, "re");
    if (!f) continue;
    long pid;
    while (fscanf(f, "%ld", &pid) == 1) count++;
    fclose(f);
  }
  closedir(tasks);
  return count;
}

inline size_t fd_count() { return torm_test::open_fds().size(); }

inline size_t heap_in_use() { return kSanitized ? 0 : mallinfo2().uordblks; }

// What a long run is checked against: the same figures after its first
// hundred rounds and at its end.
struct Usage {
  size_t fds;
  size_t children;
  size_t heap;
  static Usage now() { return {fd_count(), child_count(), heap_in_use()}; }
};

inline void expect_same_usage(const Usage& first, const Usage& last) {
  EXPECT_EQ(first.fds, last.fds) << "descriptors";
  EXPECT_EQ(first.children, last.children) << "child processes";
  EXPECT_EQ(first.children, 0u) << "child processes";
  if (!kSanitized) {
    EXPECT_EQ(first.heap, last.heap) << "bytes of heap in use";
  }
}

// SIGALRM at random intervals of 50 to 100 microseconds, to this thread
// only, through a handler installed without SA_RESTART: every blocking call
// the thread makes meanwhile can fail with EINTR or end short.
// How many come in a given time is the scheduler's affair (a busy machine
// delivers far fewer): a test relies only on some having come, or waits
// for a number of them with close_after.
class SignalStorm {
 public:
  SignalStorm() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, &previous_);
    struct sigevent ev {};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGALRM;
    ev._sigev_un._tid = gettid();  // sigev_notify_thread_id, which this C library lacks
    if (timer_create(CLOCK_MONOTONIC, &ev, &timer()) != 0) ADD_FAILURE() << "timer_create: " << strerror(errno);
    stopping() = 0;
    closing() = -1;
    arm();
  }
  ~SignalStorm() {
    stopping() = 1;
    timer_delete(timer());
    int left = take_closing();
    if (left >= 0) close(left);
    // A signal still pending would meet the default action, which ends the
    // process: ignoring the signal discards it.
    sigset_t alarm, old;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm, &old);
    signal(SIGALRM, SIG_IGN);
    sigaction(SIGALRM, &previous_, nullptr);
    sigprocmask(SIG_SETMASK, &old, nullptr);
  }
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

  // Signals delivered since the storm began.
  static unsigned long count() { return signals(); }

  // The signal handler closes `fd` once more than `signals` further
  // signals have come: whatever waits for that descriptor's end goes on
  // only after the storm has reached this thread that often.
  static void close_after(int fd, unsigned long signals) {
    close_at() = count() + signals + 1;
    closing() = fd;
  }
  // The descriptor that close_after was given if it is still open (the
  // caller then owns it), else -1.
  static int take_closing() {
    sigset_t alarm, old;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &old);
    int fd = closing();
    closing() = -1;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return fd;
  }

 private:
  static timer_t& timer() {
    static timer_t t;
    return t;
  }
  static volatile unsigned long& signals() {
    static volatile unsigned long n;
    return n;
  }
  static volatile sig_atomic_t& stopping() {
    static volatile sig_atomic_t s;
    return s;
  }
  static volatile sig_atomic_t& closing() {
    static volatile sig_atomic_t fd = -1;
    return fd;
  }
  static volatile unsigned long& close_at() {
    static volatile unsigned long n;
    return n;
  }
  static void arm() {
    static unsigned state = 12345;
    state = state * 1664525u + 1013904223u;
    struct itimerspec when {};
    when.it_value.tv_nsec = 50000 + static_cast<long>((state >> 8) % 50001);
    timer_settime(timer(), 0, &when, nullptr);
  }
  static void on_signal(int) {
    int saved = errno;
    signals() = signals() + 1;
    int fd = closing();
    if (fd >= 0 && signals() >= close_at()) {
      closing() = -1;
      close(fd);
    }
    if (!stopping()) arm();
    errno = saved;
  }

  struct sigaction previous_ {};
};

// A helpers directory whose "daemonlet" is the program at `program`, and a
// configuration record naming it, as the daemon hands them to a start.
class Runner {
 public:
  explicit Runner(const std::string& program) {
    helpers_ = dir_ / "helpers";
    mountpoint_ = dir_ / "mnt";
    logfile_ = dir_ / "torm.log";
    config_ = dir_ / "torm.conf";
    mkdir(helpers_.c_str(), 0755);
    mkdir(mountpoint_.c_str(), 0755);
    if (symlink(program.c_str(), (helpers_ + "/daemonlet").c_str()) != 0)
      ADD_FAILURE() << "symlink: " << strerror(errno);
    cfg_.helpers_dir = helpers_.data();
    cfg_.mountpoint = mountpoint_.data();
    cfg_.logfile_path = logfile_.data();
    cfg_.config_path = config_.data();
    memset(cfg_.instance_str, 'A', 64);
  }
  torm_config* config() { return &cfg_; }

 private:
  torm_test::TempDir dir_;
  std::string helpers_, mountpoint_, logfile_, config_;
  torm_config cfg_{};
};

// A record as the caller sets it before the first start. A test that fails
// half way still leaves no child behind.
struct Daemonlet {
  torm_daemonlet rec{-1, -1, -1};
  Daemonlet() = default;
  Daemonlet(const Daemonlet&) = delete;
  Daemonlet& operator=(const Daemonlet&) = delete;
  ~Daemonlet() {
    if (rec.pid <= 0) return;
    pid_t pid = rec.pid;
    kill(pid, SIGKILL);
    torm_daemonlet_stop(&rec, "cleanup");
    if (rec.pid <= 0) return;
    waitpid(pid, nullptr, 0);
    if (rec.stdin >= 0) close(rec.stdin);
    if (rec.stdout >= 0) close(rec.stdout);
  }
  torm_daemonlet* operator->() { return &rec; }
  torm_daemonlet* get() { return &rec; }
};

}  // namespace torm_reliability
