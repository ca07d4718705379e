// SPDX-License-Identifier: MIT
// torm-devd under a burst of the kernel's device events: 200 veth pairs
// made and removed at once in a private network namespace (their add and
// remove events and those of their queues). Events per second through the
// whole path (socket, parser, matching, the action `true`), once through a
// daemonlet and once one-shot, against the bare rate at which an
// independent listener beside it receives the same burst: from the first
// event's arrival to the last one's at the listener, and to torm-devd's
// marker of the last one. And the daemonlet's burst with each channel of
// the hand-on of processed events (files, netlink) against none, the three
// taking turns.
//
// Then the hand-on's latency, event by event: from the kernel's event (its
// receipt at a bare listener) to torm-monitor's line for it, through
// torm-devd with the daemonlet `true`, on each channel, against a bare
// relay that writes each event to a pipe as it comes.
//
// Each run has a namespace of its own. Needs root; prints the figure lines
// that bench/run-all collects.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/devd_run.h"

namespace {

using torm_bench::build_dir;
using torm_bench::now_seconds;
using torm_bench::open_listener;
using torm_bench::read_file;
using torm_bench::read_until;
using torm_bench::write_file;

constexpr int kPairs = 200;

std::string entry_of(const char* m, size_t n, const std::string& name) {
  std::string_view message(m, n);
  for (size_t pos = 0; pos < message.size();) {
    size_t end = message.find('\0', pos);
    if (end == std::string::npos) end = message.size();
    if (message.substr(pos).starts_with(name + "="))
      return std::string(message.substr(pos + name.size() + 1, end - pos - name.size() - 1));
    pos = end + 1;
  }
  return "";
}

struct Burst {
  long events = 0;
  double first = 0;  // arrival of the first event
  double last = 0;   // arrival of the last one
  std::string last_seqnum;
};

// Makes and removes the pairs, and receives every event on `fd` until the
// last interface is gone (a minute without an event ends it).
bool run_burst(int fd, const std::string& dir, Burst* burst) {
  std::string add, del;
  for (int i = 0; i < kPairs; i++) {
    add += "link add tda" + std::to_string(i) + " type veth peer name tdb" + std::to_string(i) + "\n";
    del += "link del tda" + std::to_string(i) + "\n";
  }
  write_file(dir + "/add.ip", add);
  write_file(dir + "/del.ip", del);
  pid_t ip = fork();
  if (ip == 0) {
    execl("/bin/sh", "sh", "-c", ("ip -batch " + dir + "/add.ip && ip -batch " + dir + "/del.ip").c_str(), nullptr);
    _exit(127);
  }
  int removed = 0;
  char buf[16384];
  while (removed < 2 * kPairs) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) continue;
    double t = now_seconds();
    if (burst->events++ == 0) burst->first = t;
    burst->last = t;
    burst->last_seqnum = entry_of(buf, static_cast<size_t>(n), "SEQNUM");
    if (entry_of(buf, static_cast<size_t>(n), "ACTION") == "remove" &&
        entry_of(buf, static_cast<size_t>(n), "SUBSYSTEM") == "net")
      removed++;
  }
  int status = 0;
  waitpid(ip, &status, 0);
  return removed == 2 * kPairs && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Waits until `path` holds `seqnum` on a line, woken by every change in
// its directory; false after a minute without a change.
bool wait_for_line(const std::string& dir, const std::string& path, const std::string& seqnum) {
  return torm_bench::wait_for_file(dir, path, [&](const std::string& text) {
    return ("\n" + text).find("\n" + seqnum + "\n") != std::string::npos;
  });
}

// Where torm-devd hands its processed events on: nowhere (event_files =
// 0, no -N), as files (its default), or to a netlink group (-N).
enum class Channel { kNone, kFiles, kNetlink };

// The configuration: `true` for every event, and a one-shot marker for the
// removal of the last pair, whose SEQNUM tells that the burst is through.
void write_configuration(const std::string& dir, const std::string& runner_dir, bool daemonlet, Channel channel) {
  mkdir((dir + "/acls").c_str(), 0755);
  mkdir((dir + "/actions").c_str(), 0755);
  mkdir((dir + "/mnt").c_str(), 0755);
  write_file(dir + "/actions/10-true", std::string("[action]\ncommand = true\nevents = add remove\ndaemonlet = ") +
                                           (daemonlet ? "true" : "false") + "\n");
  write_file(dir + "/actions/20-marker",
             "[action]\ncommand = echo $SEQNUM >> \"$TORM_GLOBAL_METADATA/done\"\nevents = remove\n"
             "path = ^/devices/virtual/net/td[ab]" +
                 std::to_string(kPairs - 1) + "$\n");
  write_file(dir + "/torm.conf", "[torm-config]\nacls = " + dir + "/acls\nactions = " + dir + "/actions\nhelpers = " +
                                     runner_dir + "\nloglevel = error\n" +
                                     (channel == Channel::kNone ? "[torm-OS]\nevent_files = 0\n" : ""));
}

// The word that follows `label` in `text`, or "?" without the label.
std::string word_after(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos) return "?";
  at += label.size();
  return text.substr(at, text.find_first_of(" \n", at) - at);
}

// Whether the summary shows the hand-on the channel asks for, with no
// event refused: a figure of a hand-on that failed would be no figure.
bool handed_on_as_asked(const std::string& summary, Channel channel) {
  std::string handed = word_after(summary, "processed events handed on: ");
  if (channel == Channel::kNone) return handed == "none";
  return handed != "none" && handed != "?" && handed != "0" &&
         summary.find("handed on: " + handed + " (0 failed)") != std::string::npos;
}

// Starts `argv` with its standard output on `out` (the write end of a
// pipe, closed here); 0 when it could not fork. It goes when the thread
// that started it ends, should this program end on a path that forgets it.
pid_t spawn(const std::vector<std::string>& argv, int out) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(out, 1);
    std::vector<char*> words;
    for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    execv(words[0], words.data());
    _exit(127);
  }
  close(out);
  return pid > 0 ? pid : 0;
}

struct Rates {
  double devd = 0;      // events/s from the first event's arrival to the marker of the last
  double listener = 0;  // events/s from the first to the last arrival at the listener
  long overruns = -1;   // the kernel's, as the summary counts them; -1 when it does not say
  std::string failed;   // the step that failed, or ""
};

long overruns_in(const std::string& summary) {
  std::string word = word_after(summary, "kernel buffer overruns: ");
  if (word == "none") return 0;
  return word.find_first_not_of("0123456789") == std::string::npos && !word.empty() ? std::stol(word) : -1;
}

// torm-devd's command line (or torm-monitor's, which takes the same words):
// `program` with `own` first, then hot-plug only, the channel, the files.
std::vector<std::string> devd_words(const std::string& program, const char* own, const std::string& dir, Channel channel) {
  std::vector<std::string> words = {program, own, "-H", "-c", dir + "/torm.conf", dir + "/mnt"};
  if (channel == Channel::kNetlink) words.insert(words.begin() + 3, "-N");
  return words;
}

// SIGTERM, then its summary up to its end (0: nothing to stop).
std::string stop_devd(pid_t devd, int out) {
  if (devd > 0) kill(devd, SIGTERM);
  std::string summary;
  char buf[4096];
  for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) summary.append(buf, static_cast<size_t>(n));
  close(out);
  if (devd > 0) waitpid(devd, nullptr, 0);
  return summary;
}

// The burst through torm-devd, with the listener beside it.
Rates measure(int fd, const std::string& dir, bool daemonlet, Channel channel) {
  Rates rates;
  std::string base = build_dir();
  write_configuration(dir, base + "/daemonlet", daemonlet, channel);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return rates;
  pid_t devd = spawn(devd_words(base + "/devd/torm-devd", "-f", dir, channel), out[1]);
  Burst burst;
  if (devd == 0 || !read_until(out[0], "listening for device events"))
    rates.failed = "torm-devd did not start";
  else if (!run_burst(fd, dir, &burst))
    rates.failed = "the burst did not arrive whole";
  else if (!wait_for_line(dir + "/mnt/metadata", dir + "/mnt/metadata/done", burst.last_seqnum))
    rates.failed = "torm-devd did not reach the last event";
  double done = now_seconds();
  if (rates.failed.empty()) {
    rates.devd = static_cast<double>(burst.events) / (done - burst.first);
    rates.listener = static_cast<double>(burst.events) / (burst.last - burst.first);
  }
  std::string summary = stop_devd(devd, out[0]);
  rates.overruns = overruns_in(summary);
  if (rates.failed.empty() && !handed_on_as_asked(summary, channel)) rates.failed = "the hand-on was not as asked";
  return rates;
}

// Runs `run` in a child in a network namespace of its own (so that only
// its own interfaces' events reach the namespace's listeners, and they go
// with it), with a fresh directory that goes after it; its result comes
// back through a pipe.
std::string in_namespace(const std::function<std::string(const std::string& dir)>& run) {
  char dir[] = "/tmp/devd-bench-XXXXXX";
  int report[2];
  if (!mkdtemp(dir)) return "";
  if (pipe(report) != 0) {
    rmdir(dir);
    return "";
  }
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::string line = unshare(CLONE_NEWNET) == 0 ? run(dir) : "failed: no private network namespace\n";
    _exit(write(report[1], line.data(), line.size()) < 0);
  }
  close(report[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; child > 0 && (n = read(report[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(report[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  system(("rm -rf " + std::string(dir)).c_str());
  return got;
}

// One burst; "DEVD LISTENER OVERRUNS" or "failed: WHY".
std::string burst_in_namespace(bool daemonlet, Channel channel) {
  return in_namespace([&](const std::string& dir) {
    Rates rates = measure(open_listener(), dir, daemonlet, channel);
    return rates.failed.empty() ? std::to_string(rates.devd) + " " + std::to_string(rates.listener) + " " +
                                      std::to_string(rates.overruns) + "\n"
                                : "failed: " + rates.failed + "\n";
  });
}

// The mean rates of a side's runs, their overruns summed (-1 when one run
// did not say); the first failure, when one failed.
struct Mean {
  double devd = 0, listener = 0;
  long overruns = 0;
  int runs = 0;
  std::string failed;

  void add(const std::string& result) {
    double ours = 0, bare = 0;
    long lost = -1;
    std::istringstream(result) >> ours >> bare >> lost;
    if (ours <= 0 || bare <= 0) {
      if (failed.empty()) failed = result.empty() ? "failed: no result\n" : result;
      return;
    }
    runs++;
    devd += (ours - devd) / runs;
    listener += (bare - listener) / runs;
    overruns = overruns < 0 || lost < 0 ? -1 : overruns + lost;
  }
  bool ok(const char* what) const {
    if (failed.empty() && runs > 0) return true;
    fprintf(stderr, "devd_bench: the run %s: %s", what, failed.c_str());
    return false;
  }
};

Mean one_run(bool daemonlet, Channel channel) {
  Mean mean;
  mean.add(burst_in_namespace(daemonlet, channel));
  return mean;
}

bool print_against_listener(const char* via, const Mean& m) {
  if (!m.ok(via)) return false;
  printf("figure: torm-devd, burst of %d veth pairs, events/s via %s vs bare listener | libtorm %.0f events/s | "
         "peer %.0f events/s | ratio %.2f x | noted (higher is better; kernel buffer overruns: %ld)\n",
         kPairs, via, m.devd, m.listener, m.devd / m.listener, m.overruns);
  return true;
}

// The rate is the kernel's as much as torm-devd's: while torm-devd keeps
// up, the burst goes as fast as the kernel makes it, and what the hand-on
// costs the machine slows the kernel too. The note tells how near each side
// stayed to the listener.
bool print_against_no_hand_on(const char* channel, const Mean& with, const Mean& without) {
  if (!with.ok(channel) || !without.ok("without the hand-on")) return false;
  printf("figure: torm-devd, burst of %d veth pairs via daemonlet, events/s handing on %s vs no hand-on, taking "
         "turns | libtorm %.0f events/s | peer %.0f events/s | ratio %.2f x | noted (higher is better; %.2f x and "
         "%.2f x of the bare listener; kernel buffer overruns: %ld, %ld)\n",
         kPairs, channel, with.devd, without.devd, with.devd / without.devd, with.devd / with.listener,
         without.devd / without.listener, with.overruns, without.overruns);
  return true;
}

// ---- the hand-on's latency ----

// Renames of one interface, one at a time: each is a single event (making
// or removing a pair is six at once, which would queue behind each other),
// and the next comes only once torm-monitor printed the last one. A
// thousand, so that ten lie above the 99th percentile.
constexpr int kRenames = 1000;
// The first events meet a daemonlet that has not run yet and cold caches.
constexpr int kWarmUp = 10;

// When each SEQNUM reached this program (CLOCK_MONOTONIC, seconds): at the
// bare listener, through the relay, and as torm-monitor's line.
struct Arrivals {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<uint64_t> renames;  // the interface's move events, in order
  std::unordered_map<uint64_t, double> kernel, relay, monitor;
};

uint64_t seqnum_of(const char* m, size_t n) { return strtoull(entry_of(m, n, "SEQNUM").c_str(), nullptr, 10); }

// The bare listener spins on its socket, on a thread of its own, so that
// its time is the kernel's sending: a processor's wake-up alone takes up
// to a hundred microseconds on this kind of machine, and a sleeping
// listener would start the clock that much late, now and then.
void listen_to_kernel(int fd, const std::atomic<bool>* stop, Arrivals* a) {
  char buf[16384];
  while (!stop->load(std::memory_order_relaxed)) {
    sockaddr_nl from = {};
    socklen_t size = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &size);
    double t = now_seconds();
    if (n <= 0 || from.nl_pid != 0) continue;
    size_t len = static_cast<size_t>(n);
    bool renamed = entry_of(buf, len, "ACTION") == "move" &&
                   entry_of(buf, len, "DEVPATH").starts_with("/devices/virtual/net/tl");
    std::lock_guard<std::mutex> hold(a->lock);
    a->kernel[seqnum_of(buf, len)] = t;
    if (renamed) a->renames.push_back(seqnum_of(buf, len));
    a->changed.notify_all();
  }
}

// Lines from `fd` up to its end, each with the time of the read that
// brought it.
void read_lines(int fd, const std::function<void(const std::string&, double)>& take) {
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    double t = now_seconds();
    pending.append(buf, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
      take(pending.substr(0, end), t);
  }
}

void note(Arrivals* a, std::unordered_map<uint64_t, double>* at, const std::string& seqnum, double t) {
  std::lock_guard<std::mutex> hold(a->lock);
  (*at)[strtoull(seqnum.c_str(), nullptr, 10)] = t;
  a->changed.notify_all();
}

// The peer: the least that a listener behind a listener costs, a process
// that writes each kernel message's SEQNUM to a pipe as it comes.
[[noreturn]] void relay(int fd, int out) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  char buf[16384];
  for (;;) {
    sockaddr_nl from = {};
    socklen_t size = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0 && errno != EINTR && errno != ENOBUFS) _exit(1);
    if (n <= 0 || from.nl_pid != 0) continue;
    std::string line = std::to_string(seqnum_of(buf, static_cast<size_t>(n))) + "\n";
    if (write(out, line.data(), line.size()) < 0) _exit(0);
  }
}

// Renames interface `index` through the kernel's routing socket, which
// answers once the rename (and its event) is done.
bool rename_link(int route, int index, const std::string& name) {
  struct {
    nlmsghdr header;
    ifinfomsg info;
    char attributes[RTA_SPACE(IFNAMSIZ)];
  } request = {};
  rtattr* attribute = reinterpret_cast<rtattr*>(request.attributes);
  attribute->rta_type = IFLA_IFNAME;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(name.size() + 1));
  memcpy(RTA_DATA(attribute), name.c_str(), name.size() + 1);
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof request.info) + RTA_ALIGN(attribute->rta_len);
  request.header.nlmsg_type = RTM_NEWLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  request.info.ifi_family = AF_UNSPEC;
  request.info.ifi_index = index;
  if (send(route, &request, request.header.nlmsg_len, 0) < 0) return false;
  char answer[1024];
  ssize_t n = recv(route, answer, sizeof answer, 0);
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  return n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) && header->nlmsg_type == NLMSG_ERROR &&
         static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error == 0;
}

// `true` through the reference runner for every kind of event.
void write_latency_configuration(const std::string& dir, const std::string& runner_dir) {
  mkdir((dir + "/acls").c_str(), 0755);
  mkdir((dir + "/actions").c_str(), 0755);
  mkdir((dir + "/mnt").c_str(), 0755);
  write_file(dir + "/actions/10-true", "[action]\ncommand = true\nevents = add remove change move\ndaemonlet = true\n");
  write_file(dir + "/torm.conf", "[torm-config]\nacls = " + dir + "/acls\nactions = " + dir + "/actions\nhelpers = " +
                                     runner_dir + "\nloglevel = error\n");
}

// Microseconds from the listener's receipt, per rename after the warm-up.
struct Latencies {
  std::vector<double> monitor, relay;
  std::string failed;
};

// The processes, threads and descriptors of one latency run: whatever was
// started ends with it, on every path.
class LatencyRun {
 public:
  LatencyRun() : kernel_(open_listener()), relay_in_(open_listener()) {}
  ~LatencyRun() { end(); }
  LatencyRun(const LatencyRun&) = delete;
  LatencyRun& operator=(const LatencyRun&) = delete;

  bool ok() const { return kernel_ >= 0 && relay_in_ >= 0; }

  // Every process first, then the threads: forking beside threads would
  // copy their locks in whatever state they are.
  std::string start(const std::string& dir, Channel channel) {
    if (!start_relay()) return "the relay did not start";
    std::string base = build_dir();
    if (!start_program(devd_words(base + "/devd/torm-devd", "-f", dir, channel), &devd_, &devd_out_,
                       "listening for device events"))
      return "torm-devd did not start";
    // Its own -p: every entry below each line, the kernel's SEQNUM among them.
    if (!start_program(devd_words(base + "/devd/torm-monitor", "-p", dir, channel), &monitor_, &monitor_out_,
                       "torm-monitor: following"))
      return "torm-monitor did not start";
    threads_.emplace_back(listen_to_kernel, kernel_, &stopping_, &arrivals_);
    threads_.emplace_back(read_lines, relay_out_, [this](const std::string& line, double t) {
      note(&arrivals_, &arrivals_.relay, line, t);
    });
    threads_.emplace_back(read_lines, monitor_out_, [this](const std::string& line, double t) {
      if (line.starts_with("  SEQNUM=")) note(&arrivals_, &arrivals_.monitor, line.substr(9), t);
    });
    return "";
  }

  // Waits for rename `step` at the listener, the relay and torm-monitor;
  // false after a minute, or as soon as one of the programs ended.
  bool wait_for(size_t step, double* monitor, double* relay) {
    std::unique_lock<std::mutex> hold(arrivals_.lock);
    Arrivals& a = arrivals_;
    auto arrived = [&] {
      return a.renames.size() > step && a.relay.count(a.renames[step]) && a.monitor.count(a.renames[step]);
    };
    for (int second = 0; !a.changed.wait_for(hold, std::chrono::seconds(1), arrived); second++)
      if (second == 60 || ended(&devd_) || ended(&monitor_) || ended(&relay_)) return false;
    double kernel = a.kernel[a.renames[step]];
    *monitor = (a.monitor[a.renames[step]] - kernel) * 1e6;
    *relay = (a.relay[a.renames[step]] - kernel) * 1e6;
    return true;
  }

  // torm-devd's summary, once it ended.
  std::string stop_devd() {
    std::string summary = ::stop_devd(devd_, devd_out_);
    devd_ = 0;
    devd_out_ = -1;
    return summary;
  }

 private:
  bool start_relay() {
    int out[2];
    if (!ok() || pipe2(out, O_CLOEXEC) != 0) return false;
    relay_ = fork();
    if (relay_ == 0) {
      close(out[0]);
      relay(relay_in_, out[1]);
    }
    close(out[1]);
    relay_out_ = out[0];
    return relay_ > 0;
  }

  // Whether `*pid` ended (then it is 0: nothing to stop or wait for).
  static bool ended(pid_t* pid) {
    if (*pid <= 0 || waitpid(*pid, nullptr, WNOHANG) != *pid) return false;
    *pid = 0;
    return true;
  }

  static bool start_program(const std::vector<std::string>& words, pid_t* pid, int* out, const char* ready) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return false;
    *pid = spawn(words, pipe_ends[1]);
    *out = pipe_ends[0];
    return *pid > 0 && read_until(*out, ready);
  }

  void end() {
    if (devd_ > 0) stop_devd();
    for (pid_t pid : {monitor_, relay_})
      if (pid > 0) kill(pid, SIGTERM);
    for (pid_t pid : {monitor_, relay_})
      if (pid > 0) waitpid(pid, nullptr, 0);
    stopping_ = true;
    for (std::thread& t : threads_) t.join();
    for (int fd : {kernel_, relay_in_, relay_out_, monitor_out_, devd_out_})
      if (fd >= 0) close(fd);
  }

  int kernel_, relay_in_;
  std::atomic<bool> stopping_ = false;
  int relay_out_ = -1, devd_out_ = -1, monitor_out_ = -1;
  pid_t relay_ = 0, devd_ = 0, monitor_ = 0;
  Arrivals arrivals_;
  std::vector<std::thread> threads_;
};

// The renames through torm-devd and torm-monitor, one at a time.
Latencies measure_latency(const std::string& dir, Channel channel) {
  Latencies got;
  write_latency_configuration(dir, build_dir() + "/daemonlet");
  // Made before torm-devd starts, so that the pair's own events stay out.
  int route = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (route < 0 || system("ip link add tla type veth peer name tlb") != 0) {
    got.failed = "no veth pair";
    if (route >= 0) close(route);
    return got;
  }
  int index = static_cast<int>(if_nametoindex("tla"));
  LatencyRun run;
  got.failed = run.ok() ? run.start(dir, channel) : "no listener";
  for (int step = 0; got.failed.empty() && step < kWarmUp + kRenames; step++) {
    double monitor = 0, relay = 0;
    if (!rename_link(route, index, step % 2 ? "tla" : "tlc"))
      got.failed = "the rename was refused";
    else if (!run.wait_for(static_cast<size_t>(step), &monitor, &relay))
      got.failed = "rename " + std::to_string(step) + " did not reach torm-monitor (a minute, or a program ended)";
    else if (step >= kWarmUp) {
      got.monitor.push_back(monitor);
      got.relay.push_back(relay);
    }
  }
  close(route);
  std::string summary = run.stop_devd();
  if (got.failed.empty() && !handed_on_as_asked(summary, channel)) got.failed = "the hand-on was not as asked";
  return got;
}

// The sample below which `share` of them lie (the nearest rank).
double percentile(std::vector<double> samples, double share) {
  std::sort(samples.begin(), samples.end());
  size_t rank = static_cast<size_t>(std::ceil(share * static_cast<double>(samples.size())));
  return samples[std::max<size_t>(rank, 1) - 1];
}

// One channel's run; "MEDIAN P99 RELAY_MEDIAN RELAY_P99" in microseconds,
// or "failed: WHY".
std::string latency_in_namespace(Channel channel) {
  return in_namespace([&](const std::string& dir) {
    Latencies got = measure_latency(dir, channel);
    if (!got.failed.empty()) return "failed: " + got.failed + "\n";
    std::ostringstream line;
    line << percentile(got.monitor, 0.5) << " " << percentile(got.monitor, 0.99) << " " << percentile(got.relay, 0.5)
         << " " << percentile(got.relay, 0.99) << "\n";
    return line.str();
  });
}

void print_latency_line(const char* channel, const char* which, double ours, double peer) {
  printf("figure: torm-devd hand-on latency %s, kernel event to torm-monitor's line, daemonlet `true`, %s vs bare "
         "relay | libtorm %.1f us | peer %.1f us | ratio %.2f x | noted (lower is better; %d renames one at a time)\n",
         channel, which, ours, peer, ours / peer, kRenames);
}

bool print_latency(const char* channel, const std::string& result) {
  double median = 0, p99 = 0, relay_median = 0, relay_p99 = 0;
  std::istringstream(result) >> median >> p99 >> relay_median >> relay_p99;
  if (median <= 0 || relay_median <= 0) {
    fprintf(stderr, "devd_bench: the latency run %s: %s", channel, result.empty() ? "failed: no result\n" : result.c_str());
    return false;
  }
  print_latency_line(channel, "median", median, relay_median);
  print_latency_line(channel, "99th percentile", p99, relay_p99);
  return true;
}

bool run_bursts() {
  // The channels take turns, there and back, so that a change in the
  // machine's load falls on each of them alike.
  Mean none, files, netlink;
  const std::pair<Channel, Mean*> turns[] = {{Channel::kNone, &none},  {Channel::kNetlink, &netlink},
                                             {Channel::kFiles, &files}, {Channel::kFiles, &files},
                                             {Channel::kNetlink, &netlink}, {Channel::kNone, &none}};
  for (const auto& [channel, side] : turns) side->add(burst_in_namespace(true, channel));
  // Against the listener, the daemon as it runs without options: with the
  // files channel.
  bool ok = print_against_listener("daemonlet", files);
  ok = print_against_listener("one-shot", one_run(false, Channel::kFiles)) && ok;
  ok = print_against_no_hand_on("over netlink (-N)", netlink, none) && ok;
  return print_against_no_hand_on("as files", files, none) && ok;
}

bool run_latencies() {
  bool ok = print_latency("over netlink (-N)", latency_in_namespace(Channel::kNetlink));
  return print_latency("as files", latency_in_namespace(Channel::kFiles)) && ok;
}

}  // namespace

// The bursts take about a minute; "latency" or "burst" runs only one part
// (the words of Google Benchmark that bench/run-all passes are ignored).
int main(int argc, char** argv) {
  if (geteuid() != 0) {
    fprintf(stderr, "devd_bench: skipped: needs root for a private network namespace\n");
    return 0;
  }
  bool only_latency = argc > 1 && strcmp(argv[1], "latency") == 0;
  bool only_bursts = argc > 1 && strcmp(argv[1], "burst") == 0;
  bool ok = only_latency || run_bursts();
  ok = (only_bursts || run_latencies()) && ok;
  return ok ? 0 : 1;
}
