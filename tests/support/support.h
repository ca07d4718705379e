/* SPDX-License-Identifier: MIT */
// What several areas' tests share: the leak-checking fixture, capture of a
// descriptor's output, bodies run in a forked child, temporary directories,
// a bounded wait for a file's text, a daemonlet configuration record, and
// whether the build runs under AddressSanitizer.
#pragma once

#include <libtorm/config.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <set>
#include <string>

// 1 in a build under AddressSanitizer (g++ says so with
// __SANITIZE_ADDRESS__, clang++ through __has_feature), 0 otherwise.
#if defined(__SANITIZE_ADDRESS__)
#define TORM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORM_TEST_ASAN 1
#endif
#endif
#ifndef TORM_TEST_ASAN
#define TORM_TEST_ASAN 0
#endif

namespace torm_test {

// The descriptors this process holds, from /proc/self/fd.
std::set<int> open_fds();

// Base of every test: after each test the process holds no descriptor it
// did not hold before and has no child left, running or unreaped.
class TormTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  std::set<int> fds_before_;
};

// Everything written to descriptor `fd` (1 or 2) while `body` runs. The
// matching stdio stream is flushed before and after.
std::string capture_fd(int fd, const std::function<void()>& body);

// Result of a body run in a forked child.
struct ChildResult {
  int status = -1;     // raw wait status
  std::string output;  // what the body wrote to the report descriptor
  bool exited_with(int code) const;
};

// Forks, runs `body(report_fd)` in the child, which ends with the body's
// return value through _exit; the parent collects the report and reaps the
// child. Use it for anything that changes process-wide state.
ChildResult run_in_child(const std::function<int(int report_fd)>& body);

// Writes all of `text` to `fd` (for reports from a child).
void report(int fd, const std::string& text);

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// For a forked test child: standard output goes to `path` with `pending`
// still in its stdio buffer, so every process that flushes it when it ends
// writes one more copy.
void stdout_to_file_with_pending(const std::string& path, const char* pending);

// For a forked test child: an exit handler that reports "exit handler ran\n"
// on `report_fd`, so a test sees which processes left through the ordinary
// exit.
void report_ordinary_exit(int report_fd);

// Whole-file helpers for test set-up.
std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text, mode_t mode = 0644);
// Whether `path` names a directory (links followed).
bool is_dir(const std::string& path);

// Waits until the file `path` holds a text that `done` accepts: every
// change in the file's directory wakes the wait, so the file need not exist
// yet. False when a minute passes without a change (a bound for a broken
// run, not a pace).
bool wait_for_file(const std::string& path, const std::function<bool(const std::string& text)>& done);
// Waits until the file `path` holds `text` somewhere, as wait_for_file.
bool wait_for_text(const std::string& path, const std::string& text);

// Path of a test program built from tests/support/prog_<name>.
std::string test_program(const std::string& name);

// The start time of process `pid` as the process scans compare it: clock
// ticks since boot, field 22 of /proc/<pid>/stat; 0 when it cannot be read.
unsigned long long start_ticks(pid_t pid);

// Returns once a process started from now on gets a strictly later start
// time than `pid` has. Start times count in clock ticks (10 ms), so
// processes started within one tick share it.
void wait_past_start_of(pid_t pid);

// The instance string that DaemonletConfig stores: 64 characters, as long
// as the daemon's.
extern const std::string kDaemonletInstance;

// A configuration record filled the way the daemon fills it before a
// daemonlet start: helpers in `helpers_dir`, the daemon's default paths,
// the instance kDaemonletInstance. The record points into this object.
struct DaemonletConfig {
  std::string helpers, mountpoint = "/run/torm", logfile = "/var/log/tormd.log",
                       config = "/etc/torm/tormd.conf";
  torm_config cfg;

  explicit DaemonletConfig(const std::string& helpers_dir);
  DaemonletConfig(const DaemonletConfig&) = delete;
  DaemonletConfig& operator=(const DaemonletConfig&) = delete;
};

}  // namespace torm_test
