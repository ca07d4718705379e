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
// taking turns. Each run has a namespace of its own. Needs root; prints the
// figure lines that bench/run-all collects.
#include <fcntl.h>
#include <linux/netlink.h>
#include <limits.h>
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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kPairs = 200;

double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string build_dir() {
  char exe[PATH_MAX] = {};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) return ".";
  std::string path = exe;
  path = path.substr(0, path.rfind('/'));  // build/bench
  return path.substr(0, path.rfind('/'));
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The kernel's group of the device-event family, as a bare listener.
int open_listener() {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  int size = 128 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  sockaddr_nl addr = {};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = 1;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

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
  int in = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(in, dir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
  bool found = false;
  for (;;) {
    if (("\n" + read_file(path)).find("\n" + seqnum + "\n") != std::string::npos) {
      found = true;
      break;
    }
    pollfd p = {in, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) break;
    char buf[4096];
    if (read(in, buf, sizeof buf) < 0) break;
  }
  close(in);
  return found;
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

// Reads `fd` up to a line holding `text`; false at the end.
bool read_until(int fd, const char* text) {
  std::string got;
  char c;
  while (read(fd, &c, 1) == 1) {
    got.push_back(c);
    if (c == '\n' && got.find(text) != std::string::npos) return true;
  }
  return false;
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
      if (failed.empty()) failed = result.empty() ? "no result\n" : result;
      return;
    }
    runs++;
    devd += (ours - devd) / runs;
    listener += (bare - listener) / runs;
    overruns = overruns < 0 || lost < 0 ? -1 : overruns + lost;
  }
  bool ok(const char* what) const {
    if (failed.empty() && runs > 0) return true;
    fprintf(stderr, "devd_bench: the run %s failed: %s", what, failed.c_str());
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

}  // namespace

int main() {
  if (geteuid() != 0) {
    fprintf(stderr, "devd_bench: skipped: needs root for a private network namespace\n");
    return 0;
  }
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
  ok = print_against_no_hand_on("as files", files, none) && ok;
  return ok ? 0 : 1;
}
