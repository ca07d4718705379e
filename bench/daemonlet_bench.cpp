// SPDX-License-Identifier: MIT
// What a daemonlet request costs.
//
// Protocol: torm_daemonlet_send_command round trips (8 typical uevent
// entries) to a runner that answers "0\n" at once, against a bare
// ping-pong of the same bytes over the same two pipes: one write, one read.
//
// Events: one event through the reference runner with the action `true`,
// against torm_subprocess of /bin/sh -c true for every event (and the bare
// posix_spawn it is built on), all from a caller holding 1 GiB of touched
// memory; a plain fork per event for scale.
//
// Exit: the reply to a command that ends its shell against one that does
// not, the next shell's start off the clock.
//
// Living shell: the shipped events-log command (echo "$SUBSYSTEM $DEVPATH"
// >> "$TORM_GLOBAL_METADATA/events.log") and a command that runs /bin/true,
// each through the reference runner against torm_subprocess of the same
// shell text with the same entries, the two taking turns in one run.
//
// The program is its own fast runner: started as "tormd-daemonlet" (the
// name a daemonlet runner gets), it answers every request with "0\n".
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libtorm/daemonlet.h>
#include <libtorm/util.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/ratio.h"

extern char** environ;

namespace {

const char* const kEntries[] = {
    "ACTION=add",
    "DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/input/input17/event5",
    "SUBSYSTEM=input",
    "DEVNAME=/dev/input/event5",
    "MAJOR=13",
    "MINOR=69",
    "SEQNUM=4711",
    "ID_INPUT_KEYBOARD=1",
};
constexpr int kNumEntries = 8;

std::string request_bytes() {
  std::string bytes;
  for (const char* e : kEntries) bytes.append(e).push_back('\n');
  return bytes + "done\n";
}

// The runner side of the protocol at its cheapest.
int answer_requests() {
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (pending.compare(start, nl - start, "done") == 0 && write(1, "0\n", 2) != 2) return 1;
    }
    pending.erase(0, start);
  }
}

// A helpers directory whose "daemonlet" is this program or the reference
// runner, and a mount point whose metadata/ directory takes the events log.
class Helpers {
 public:
  explicit Helpers(const std::string& runner) {
    char templ[] = "/tmp/torm-dlet-bench-XXXXXX";
    dir_ = mkdtemp(templ);
    link_ = dir_ + "/daemonlet";
    symlink(runner.c_str(), link_.c_str());
    mkdir(metadata().c_str(), 0755);
    memset(&cfg_, 0, sizeof cfg_);
    cfg_.helpers_dir = dir_.data();
    cfg_.mountpoint = dir_.data();
  }
  ~Helpers() {
    unlink(link_.c_str());
    unlink((metadata() + "/events.log").c_str());
    rmdir(metadata().c_str());
    rmdir(dir_.c_str());
  }
  torm_config* cfg() { return &cfg_; }
  std::string metadata() const { return dir_ + "/metadata"; }

 private:
  std::string dir_, link_;
  torm_config cfg_;
};

std::string self_path() {
  char path[4096] = {};
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// The reference runner: $TORM_DAEMONLET_RUNNER, or where the build puts it
// beside this program.
std::string reference_runner() {
  if (const char* path = getenv("TORM_DAEMONLET_RUNNER")) return path;
  std::string self = self_path();
  return self.substr(0, self.rfind('/')) + "/../daemonlet/daemonlet";
}

// A started daemonlet, stopped at the end of the benchmark.
class Daemonlet {
 public:
  Daemonlet(const std::string& runner, const char* command) : helpers_(runner) {
    int err = 2;
    ok_ = torm_daemonlet_start(helpers_.cfg(), &d_, command, "bench", false, &err) == 0;
  }
  ~Daemonlet() { torm_daemonlet_stop(&d_, "bench"); }
  bool ok() const { return ok_; }
  torm_daemonlet* get() { return &d_; }
  std::string metadata() const { return helpers_.metadata(); }

 private:
  Helpers helpers_;
  torm_daemonlet d_ = {-1, -1, 0};
  bool ok_ = false;
};

// The event's entries as a null-terminated environment.
std::vector<char*> event_env() {
  std::vector<char*> env;
  for (const char* e : kEntries) env.push_back(const_cast<char*>(e));
  env.push_back(nullptr);
  return env;
}

// Sends the event to `d` once per iteration and expects status 0.
void send_events(benchmark::State& state, Daemonlet& d) {
  std::vector<char*> env = event_env();
  for (auto _ : state) {
    int64_t rc = -1;
    if (torm_daemonlet_send_command(env.data(), kNumEntries, "bench", false, &rc, d.get()) != 0 || rc != 0)
      return state.SkipWithError("request failed");
  }
}

void BM_SendCommand(benchmark::State& state) {
  Daemonlet d(self_path(), "answer");
  if (!d.ok()) return state.SkipWithError("daemonlet did not start");
  send_events(state, d);
}
BENCHMARK(BM_SendCommand)->UseRealTime();

// The physical limit: the same bytes in one write, the reply in one read.
void BM_BarePingPong(benchmark::State& state) {
  Daemonlet d(self_path(), "answer");
  if (!d.ok()) return state.SkipWithError("daemonlet did not start");
  const std::string bytes = request_bytes();
  for (auto _ : state) {
    char reply[2];
    if (write(d.get()->stdin, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        read(d.get()->stdout, reply, 2) != 2)
      return state.SkipWithError("ping-pong failed");
  }
}
BENCHMARK(BM_BarePingPong)->UseRealTime();

// Microseconds per event of each side, one pair per run of a taking-turns
// benchmark (repetitions give several).
struct Turns {
  std::vector<double> ours_us, peer_us;

  // The median of `v` (empty: 0).
  static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  void print(const char* title, const char* target) const {
    if (!peer_us.empty()) torm_bench::print_figure(title, median(ours_us), median(peer_us), "us", target);
  }
};
Turns events_log_turns, true_turns;

// One event through a daemonlet running `command` and one torm_subprocess
// of the same shell text with the same entries take turns in every
// iteration (in alternating order), so that the machine's load treats them
// alike; each is timed on its own.
void take_turns(benchmark::State& state, const char* command, Turns* turns) {
  Daemonlet d(reference_runner(), command);
  if (!d.ok()) return state.SkipWithError("reference runner did not start");
  std::vector<char*> env = event_env();
  // The one-shot command has the setting a daemonlet's command has from
  // its runner.
  std::string metadata = "TORM_GLOBAL_METADATA=" + d.metadata() + "/";
  std::vector<const char*> oneshot_env(std::begin(kEntries), std::end(kEntries));
  oneshot_env.push_back(metadata.c_str());
  oneshot_env.push_back(nullptr);
  auto request = [&] {
    int64_t rc = -1;
    return torm_daemonlet_send_command(env.data(), kNumEntries, "bench", false, &rc, d.get()) == 0 && rc == 0;
  };
  auto oneshot = [&] {
    int status = -1;
    return torm_subprocess(command, oneshot_env.data(), nullptr, 0, 2, &status, true) == 0 && status == 0;
  };
  torm_bench::TurnTimes t;
  if (!torm_bench::take_turns(state, request, oneshot, "request failed", "torm_subprocess failed", &t)) return;
  double ours_us = t.ours * 1e6, peer_us = t.peer * 1e6;
  turns->ours_us.push_back(ours_us);
  turns->peer_us.push_back(peer_us);
  state.counters["daemonlet_us"] = ours_us;
  state.counters["oneshot_us"] = peer_us;
  state.counters["x_faster"] = peer_us / ours_us;
}

void BM_EventsLogTakingTurns(benchmark::State& state) {
  take_turns(state, "echo \"$SUBSYSTEM $DEVPATH\" >> \"$TORM_GLOBAL_METADATA/events.log\"", &events_log_turns);
}
BENCHMARK(BM_EventsLogTakingTurns)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3);

void BM_BinTrueTakingTurns(benchmark::State& state) { take_turns(state, "/bin/true", &true_turns); }
BENCHMARK(BM_BinTrueTakingTurns)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3);

// The reply to a command that ends its shell (`exit 3`) against one that
// does not (`false`): the runner replies before it starts the next shell.
// Between requests both daemonlets get 5 ms, off the clock, so that the new
// shell's start is not timed; only each request's round trip is.
Turns exit_turns;
void BM_ExitReplyTakingTurns(benchmark::State& state) {
  Daemonlet exits(reference_runner(), "exit 3"), fails(reference_runner(), "false");
  if (!exits.ok() || !fails.ok()) return state.SkipWithError("reference runner did not start");
  std::vector<char*> env = event_env();
  auto round_trip = [&](Daemonlet& d, int64_t expected, double* total) {
    int64_t rc = -1;
    double start = torm_bench::seconds_now();
    bool ok = torm_daemonlet_send_command(env.data(), kNumEntries, "bench", false, &rc, d.get()) == 0 && rc == expected;
    *total += torm_bench::seconds_now() - start;
    usleep(5000);
    return ok;
  };
  double exit_s = 0, false_s = 0;
  for (auto _ : state) {
    if (!round_trip(exits, 3, &exit_s) || !round_trip(fails, 1, &false_s)) return state.SkipWithError("request failed");
  }
  double n = static_cast<double>(state.iterations());
  exit_turns.ours_us.push_back(exit_s / n * 1e6);
  exit_turns.peer_us.push_back(false_s / n * 1e6);
  state.counters["exit_us"] = exit_s / n * 1e6;
  state.counters["false_us"] = false_s / n * 1e6;
}
BENCHMARK(BM_ExitReplyTakingTurns)->Unit(benchmark::kMicrosecond)->Iterations(300);

// 1 GiB of touched memory in the caller, kept for the rest of the run.
void hold_a_gib() {
  static char* block = nullptr;
  if (block) return;
  constexpr size_t kGiB = size_t{1} << 30;
  block = static_cast<char*>(malloc(kGiB));
  if (block) memset(block, 1, kGiB);
  benchmark::DoNotOptimize(block);
}

void BM_EventThroughReferenceRunner(benchmark::State& state) {
  hold_a_gib();
  Daemonlet d(reference_runner(), "true");
  if (!d.ok()) return state.SkipWithError("reference runner did not start");
  send_events(state, d);
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventThroughReferenceRunner)->UseRealTime();

// One shell per event, with the event's entries as its environment.
void BM_EventThroughOneShotShell(benchmark::State& state) {
  hold_a_gib();
  std::vector<char*> env = event_env();
  char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("true"), nullptr};
  for (auto _ : state) {
    pid_t pid;
    int status;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, env.data()) != 0 || waitpid(pid, &status, 0) != pid ||
        status != 0)
      return state.SkipWithError("shell failed");
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventThroughOneShotShell)->UseRealTime();

void BM_EventThroughTormSubprocess(benchmark::State& state) {
  hold_a_gib();
  std::vector<const char*> env(std::begin(kEntries), std::end(kEntries));
  env.push_back(nullptr);
  for (auto _ : state) {
    int status = -1;
    if (torm_subprocess("true", env.data(), nullptr, 0, 2, &status, true) != 0 || status != 0)
      return state.SkipWithError("torm_subprocess failed");
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventThroughTormSubprocess)->UseRealTime();

// For scale: the same shell per event started with a plain fork, which
// copies the caller's page tables.
void BM_EventThroughForkedShell(benchmark::State& state) {
  hold_a_gib();
  std::vector<char*> env = event_env();
  char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("true"), nullptr};
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      execve("/bin/sh", argv, env.data());
      _exit(127);
    }
    int status;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) return state.SkipWithError("shell failed");
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventThroughForkedShell)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 0 && strcmp(argv[0], "tormd-daemonlet") == 0) {
    if (write(1, "R", 1) != 1) return 1;
    return answer_requests();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  torm_bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  torm_bench::print_figures(
      collector,
      {{"send_command round trip vs bare ping-pong", "BM_SendCommand", "BM_BarePingPong", "target <= 1.3x"},
       {"event via reference runner vs torm_subprocess", "BM_EventThroughReferenceRunner",
        "BM_EventThroughTormSubprocess", "noted (1 GiB caller)"},
       {"event via reference runner vs posix_spawn sh", "BM_EventThroughReferenceRunner",
        "BM_EventThroughOneShotShell", "noted"},
       {"event via reference runner vs fork+exec sh", "BM_EventThroughReferenceRunner",
        "BM_EventThroughForkedShell", "noted"}});
  events_log_turns.print("events-log event via daemonlet vs one-shot torm_subprocess, taking turns",
                         "target <= 0.125x (8x faster), never above 0.2x");
  true_turns.print("/bin/true event via daemonlet vs one-shot torm_subprocess, taking turns",
                   "noted (the shell still forks)");
  exit_turns.print("reply to `exit 3` (the shell ends) vs `false`, via daemonlet",
                   "noted (the next shell starts after the reply)");
  return 0;
}
