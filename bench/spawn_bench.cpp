// What one command costs: torm_subprocess of /bin/true against the
// platform's own posix_spawn + waitpid of the same program (the peer and
// the practical limit), from a small caller, from a caller with 1 GiB of
// touched memory and with the open-files limit raised. Target: at most
// 1.15 times the peer in all three.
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

#include <map>
#include <string>

#include "support/ratio.h"

namespace {

char* const true_argv[] = {const_cast<char*>("/bin/true"), nullptr};
char* const empty_env[] = {nullptr};

double seconds_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool run_torm() {
  int status = -1;
  return torm_subprocess("/bin/true", nullptr, nullptr, 0, 2, &status, false) == 0 && status == 0;
}

bool run_peer() {
  pid_t pid;
  int status = -1;
  return posix_spawn(&pid, "/bin/true", nullptr, nullptr, true_argv, empty_env) == 0 &&
         waitpid(pid, &status, 0) == pid && status == 0;
}

struct Figures {
  double torm_us = 0;
  double peer_us = 0;
};
std::map<std::string, Figures> figures;

constexpr const char* scenarios[] = {"small caller", "1 GiB touched", "open-files limit raised"};

void BM_TormVsPeer(benchmark::State& state, const char* scenario) {
  double torm = 0, peer = 0;
  int64_t turn = 0;
  for (auto _ : state) {
    bool torm_first = (turn++ & 1) == 0;
    for (int i = 0; i < 2; i++) {
      bool is_torm = (i == 0) == torm_first;
      double start = seconds_now();
      bool ok = is_torm ? run_torm() : run_peer();
      (is_torm ? torm : peer) += seconds_now() - start;
      if (!ok) state.SkipWithError(is_torm ? "torm_subprocess failed" : "posix_spawn failed");
    }
  }
  double n = static_cast<double>(state.iterations());
  Figures& f = figures[scenario];
  f.torm_us = torm / n * 1e6;
  f.peer_us = peer / n * 1e6;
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
    benchmark::RegisterBenchmark(scenario, BM_TormVsPeer, scenario)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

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
  setrlimit(RLIMIT_NOFILE, &saved);

  printf("\nper command: torm_subprocess, posix_spawn + waitpid, ratio (target <= 1.15)\n");
  for (const char* scenario : scenarios) {
    const Figures& f = figures[scenario];
    std::string title = std::string("torm_subprocess vs posix_spawn+waitpid, ") + scenario;
    torm_bench::print_figure(title.c_str(), f.torm_us, f.peer_us, "us", "target <= 1.15x");
  }
  printf("  (open-files limit raised to %llu)\n", static_cast<unsigned long long>(raised.rlim_cur));
  benchmark::Shutdown();
  return 0;
}
