// SPDX-License-Identifier: MIT
// What one command costs: torm_subprocess of /bin/true against the
// platform's own posix_spawn + waitpid of the same program (the peer and
// the practical limit), from a small caller, from a caller with 1 GiB of
// touched memory and with the open-files limit raised. Target: at most
// 1.15 times the peer in all three. And what a high standard error
// descriptor costs: stderr_fd at 19,998 (the limit raised to 20,000)
// against stderr_fd 2, both through torm_subprocess. Target: at most 1.1
// times.
//
// The machine is shared, so the two take turns within every iteration (in
// alternating order) and each is timed on its own; the ratio is of those
// two sums, measured in the same run.
#include <benchmark/benchmark.h>

#include <libtorm/util.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>

#include "support/ratio.h"

namespace {

char* const true_argv[] = {const_cast<char*>("/bin/true"), nullptr};
char* const empty_env[] = {nullptr};

bool run_torm_with(int stderr_fd) {
  int status = -1;
  return torm_subprocess("/bin/true", nullptr, nullptr, 0, stderr_fd, &status, false) == 0 && status == 0;
}

bool run_torm() { return run_torm_with(2); }

bool run_peer() {
  pid_t pid;
  int status = -1;
  return posix_spawn(&pid, "/bin/true", nullptr, nullptr, true_argv, empty_env) == 0 &&
         waitpid(pid, &status, 0) == pid && status == 0;
}

// The standard error descriptor of the high row: 19,998 with the limit at
// 20,000 (or two below a lower hard limit).
int high_stderr_fd = -1;
bool run_torm_high() { return run_torm_with(high_stderr_fd); }

struct Figures {
  double torm_us = 0;
  double peer_us = 0;
};
std::map<std::string, Figures> figures;

constexpr const char* scenarios[] = {"small caller", "1 GiB touched", "open-files limit raised"};
constexpr const char* high_scenario = "stderr_fd high";

void BM_Turns(benchmark::State& state, const char* scenario, bool (*ours)(), bool (*theirs)(),
              const char* failure) {
  torm_bench::TurnTimes t;
  torm_bench::take_turns(state, ours, theirs, "torm_subprocess failed", failure, &t);
  Figures& f = figures[scenario];
  f.torm_us = t.ours * 1e6;
  f.peer_us = t.peer * 1e6;
  state.counters["torm_us"] = f.torm_us;
  state.counters["peer_us"] = f.peer_us;
  state.counters["ratio"] = f.torm_us / f.peer_us;
}

void run_scenario(const char* scenario) {
  static benchmark::ConsoleReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter, "^" + std::string(scenario) + "/");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const char* scenario : scenarios)
    benchmark::RegisterBenchmark(scenario, BM_Turns, scenario, run_torm, run_peer, "posix_spawn failed")
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(3)
        ->UseRealTime();
  benchmark::RegisterBenchmark(high_scenario, BM_Turns, high_scenario, run_torm_high, run_torm,
                               "torm_subprocess with stderr_fd 2 failed")
      ->Unit(benchmark::kMicrosecond)
      ->MinTime(3)
      ->UseRealTime();

  run_scenario("small caller");

  const size_t big = size_t{1} << 30;
  char* memory = static_cast<char*>(malloc(big));
  if (!memory) return 1;
  memset(memory, 1, big);
  benchmark::DoNotOptimize(memory);
  run_scenario("1 GiB touched");
  free(memory);

  // 1,048,576, or the hard limit where that is lower and cannot be raised.
  struct rlimit saved, raised;
  getrlimit(RLIMIT_NOFILE, &saved);
  raised.rlim_cur = raised.rlim_max = 1048576;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    raised.rlim_cur = raised.rlim_max = saved.rlim_max;
    setrlimit(RLIMIT_NOFILE, &raised);
  }
  getrlimit(RLIMIT_NOFILE, &raised);
  run_scenario("open-files limit raised");

  struct rlimit twenty_k = {20000, saved.rlim_max};
  if (twenty_k.rlim_cur > saved.rlim_max) twenty_k.rlim_cur = saved.rlim_max;
  setrlimit(RLIMIT_NOFILE, &twenty_k);
  high_stderr_fd = static_cast<int>(twenty_k.rlim_cur) - 2;
  if (dup2(2, high_stderr_fd) != high_stderr_fd) return 1;
  run_scenario(high_scenario);
  close(high_stderr_fd);
  setrlimit(RLIMIT_NOFILE, &saved);

  printf("\nper command: torm_subprocess, posix_spawn + waitpid, ratio (target <= 1.15)\n");
  for (const char* scenario : scenarios) {
    const Figures& f = figures[scenario];
    std::string title = std::string("torm_subprocess vs posix_spawn+waitpid, ") + scenario;
    torm_bench::print_figure(title.c_str(), f.torm_us, f.peer_us, "us", "target <= 1.15x");
  }
  printf("  (open-files limit raised to %llu)\n", static_cast<unsigned long long>(raised.rlim_cur));
  const Figures& high = figures[high_scenario];
  std::string title = "torm_subprocess, stderr_fd " + std::to_string(high_stderr_fd) + " vs 2 (limit " +
                      std::to_string(twenty_k.rlim_cur) + ")";
  torm_bench::print_figure(title.c_str(), high.torm_us, high.peer_us, "us", "target <= 1.1x");
  benchmark::Shutdown();
  return 0;
}
