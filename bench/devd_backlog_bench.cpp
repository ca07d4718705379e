// SPDX-License-Identifier: MIT
// torm-devd draining a backlog, with its workers against one worker. The
// kernel removes veth pairs slowly, so a burst as it arrives would hide
// the daemon's own pace: torm-devd is held stopped (SIGSTOP) while 200
// pairs are made and removed in a private network namespace, then let go
// (SIGCONT), and timed until the action has run for every network
// interface's add and remove. Once with an action that takes 10 ms per
// event, once with the fast events-log action; and a cold-plug pass over
// this machine's /sys with the 10 ms action. Needs root; prints the figure
// lines that bench/run-all collects.
#include <fcntl.h>
#include <linux/netlink.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/devd_run.h"

namespace {

using torm_bench::build_dir;
using torm_bench::now_seconds;
using torm_bench::open_listener;
using torm_bench::read_until;
using torm_bench::write_file;

constexpr int kPairs = 200;
constexpr long kNetEvents = 4L * kPairs;  // two interfaces a pair, each added and removed

constexpr const char* kSlowAction = "echo $SEQNUM >> \"$TORM_GLOBAL_METADATA/done\"; sleep 0.01";
constexpr const char* kFastAction = "echo \"$ACTION $SUBSYSTEM $DEVPATH $SEQNUM\" >> \"$TORM_GLOBAL_METADATA/done\"";

// Waits until `path` has `lines` lines; false after a minute without a
// change.
bool wait_for_lines(const std::string& dir, const std::string& path, long lines) {
  return torm_bench::wait_for_file(dir, path, [lines](const std::string& text) {
    return std::count(text.begin(), text.end(), '\n') >= lines;
  });
}

bool is_net_event(const char* m, size_t n) {
  std::string_view message(m, n);
  return message.find(std::string_view("SUBSYSTEM=net\0", 14)) != std::string_view::npos;
}

// Makes and removes the pairs; true once the listener has seen every
// interface's add and remove.
bool make_backlog(const std::string& dir) {
  int fd = open_listener();
  if (fd < 0) return false;
  std::string add, del;
  for (int i = 0; i < kPairs; i++) {
    add += "link add tka" + std::to_string(i) + " type veth peer name tkb" + std::to_string(i) + "\n";
    del += "link del tka" + std::to_string(i) + "\n";
  }
  write_file(dir + "/add.ip", add);
  write_file(dir + "/del.ip", del);
  bool made = system(("ip -batch " + dir + "/add.ip && ip -batch " + dir + "/del.ip").c_str()) == 0;
  long seen = 0;
  char buf[16384];
  while (made && seen < kNetEvents) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0 && is_net_event(buf, static_cast<size_t>(n))) seen++;
  }
  close(fd);
  return seen == kNetEvents;
}

// The configuration: `command` for every network interface's add and
// remove, through a daemonlet; `workers` of them (0: the default).
void write_configuration(const std::string& dir, const std::string& command, unsigned workers, bool all_devices) {
  for (const char* sub : {"/acls", "/actions", "/mnt"}) mkdir((dir + sub).c_str(), 0755);
  write_file(dir + "/actions/10-action", "[action]\ncommand = " + command + "\ndaemonlet = true\n" +
                                             (all_devices ? "" : "subsystem = net\nevents = add remove\n"));
  write_file(dir + "/torm.conf", "[torm-config]\nacls = " + dir + "/acls\nactions = " + dir + "/actions\nhelpers = " +
                                     build_dir() + "/daemonlet\nloglevel = error\n[torm-OS]\nevent_files = 0\n" +
                                     (workers ? "workers = " + std::to_string(workers) + "\n" : ""));
}

pid_t start_devd(const std::string& dir, const std::vector<std::string>& words, int* out) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  pid_t devd = fork();
  if (devd == 0) {
    dup2(pipe_fds[1], 1);
    std::string bin = build_dir() + "/devd/torm-devd";
    std::vector<char*> argv = {bin.data()};
    std::vector<std::string> copy = words;
    for (std::string& w : copy) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  *out = pipe_fds[0];
  (void)dir;
  return devd;
}

void end_devd(pid_t devd, int out) {
  kill(devd, SIGCONT);
  kill(devd, SIGTERM);
  read_until(out, "\x01");
  close(out);
  waitpid(devd, nullptr, 0);
}

// The backlog drained: events per second from SIGCONT to the action's
// last run, or 0.
double drain(const std::string& dir) {
  int out = -1;
  pid_t devd = start_devd(dir, {"-f", "-H", "-c", dir + "/torm.conf", dir + "/mnt"}, &out);
  if (devd < 0) return 0;
  double rate = 0;
  if (read_until(out, "listening for device events") && kill(devd, SIGSTOP) == 0 && make_backlog(dir)) {
    double start = now_seconds();
    kill(devd, SIGCONT);
    if (wait_for_lines(dir + "/mnt/metadata", dir + "/mnt/metadata/done", kNetEvents))
      rate = static_cast<double>(kNetEvents) / (now_seconds() - start);
  }
  end_devd(devd, out);
  return rate;
}

// A cold-plug pass over /sys: devices per second, or 0.
double coldplug(const std::string& dir) {
  int out = -1;
  double start = now_seconds();
  pid_t devd = start_devd(dir, {"-f", "--once", "-c", dir + "/torm.conf", dir + "/mnt"}, &out);
  if (devd < 0) return 0;
  std::string summary;
  char buf[4096];
  for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) summary.append(buf, static_cast<size_t>(n));
  close(out);
  int status = 0;
  waitpid(devd, &status, 0);
  double seconds = now_seconds() - start;
  long devices = 0;
  size_t at = summary.find("devices seen: ");
  if (at != std::string::npos) devices = atol(summary.c_str() + at + 14);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && devices > 0 ? static_cast<double>(devices) / seconds : 0;
}

// One run in a namespace and a directory of its own, in a child; its rate.
double in_namespace(const std::string& command, unsigned workers, bool backlog) {
  int report[2];
  if (pipe(report) != 0) return 0;
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    char dir[] = "/tmp/devd-backlog-XXXXXX";
    if (unshare(CLONE_NEWNET) != 0 || !mkdtemp(dir)) _exit(1);
    write_configuration(dir, command, workers, !backlog);
    double rate = backlog ? drain(dir) : coldplug(dir);
    if (write(report[1], &rate, sizeof rate) != sizeof rate) _exit(1);
    system(("rm -rf " + std::string(dir)).c_str());
    _exit(0);
  }
  close(report[1]);
  double rate = 0;
  if (read(report[0], &rate, sizeof rate) != sizeof rate) rate = 0;
  close(report[0]);
  waitpid(child, nullptr, 0);
  return rate;
}

unsigned processors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(std::min(n, 256L)) : 1;
}

bool print_figure(const char* title, double ours, double peer, const char* unit, const std::string& target) {
  if (ours <= 0 || peer <= 0) {
    fprintf(stderr, "devd_backlog_bench: %s: a run failed\n", title);
    return false;
  }
  printf("figure: %s | libtorm %.0f %s | peer %.0f %s | ratio %.2f x | %s\n", title, ours, unit, peer, unit,
         ours / peer, target.c_str());
  fflush(stdout);
  return true;
}

}  // namespace

int main() {
  if (geteuid() != 0) {
    fprintf(stderr, "devd_backlog_bench: skipped: needs root for a private network namespace\n");
    return 0;
  }
  unsigned workers = processors();
  char target[128];
  snprintf(target, sizeof target, "at least 0.7 x %u workers / 10 ms = %.0f events/s", workers, 0.7 * workers / 0.01);
  std::string title = "torm-devd, backlog of " + std::to_string(kPairs) + " veth pairs, 10 ms action, " +
                      std::to_string(workers) + " workers vs 1";
  bool ok = print_figure(title.c_str(), in_namespace(kSlowAction, 0, true), in_namespace(kSlowAction, 1, true), "events/s",
                         target);
  title = "torm-devd, backlog of " + std::to_string(kPairs) + " veth pairs, events-log action, " +
          std::to_string(workers) + " workers vs 1";
  ok = print_figure(title.c_str(), in_namespace(kFastAction, 0, true), in_namespace(kFastAction, 1, true), "events/s",
                    "never below 0.90 x") && ok;
  title = "torm-devd --once over /sys, 10 ms action, " + std::to_string(workers) + " workers vs 1";
  ok = print_figure(title.c_str(), in_namespace("sleep 0.01", 0, false), in_namespace("sleep 0.01", 1, false), "devices/s",
                    "noted (higher is better)") && ok;
  return ok ? 0 : 1;
}
