// SPDX-License-Identifier: MIT
// The /proc scan against `pgrep -x` of the same name, on a machine with
// about 2,000 more processes than usual, and the sysfs subsystem walk over
// every device of this machine.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <ftw.h>
#include <libtorm/misc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/ratio.h"

namespace {

// Times process lookup by name and a sysfs parent lookup, first as registered benchmarks and then
// as hand-timed medians printed as summary lines. main fills the global device list and forks the
// crowd before anything is measured, so both sides of each comparison scan the same enlarged
// process table. The crowd stays asleep on a shared pipe until main closes its write end and reaps
// it.
constexpr int extra_processes = 2000;
// A name no process has, the case of a daemon starting up, and the name of
// the extra processes themselves, which all match and are all younger.
const char* const absent_name = "tormd-absent";
const char* const crowd_name = "proc_bench";

// Children of this process that sleep until the pipe they read is closed.
struct Crowd {
  std::vector<pid_t> pids;
  int release_fd = -1;

  bool start(int count) {
    int fds[2];
    // O_CLOEXEC keeps a spawned pgrep from inheriting the pipe's ends.
    if (pipe2(fds, O_CLOEXEC) < 0) return false;
    for (int i = 0; i < count; i++) {
      pid_t pid = fork();
      if (pid < 0) break;
      if (pid == 0) {
        // Each child must drop its inherited write end; otherwise the children would keep the pipe
        // open themselves and never see end of file.
        close(fds[1]);
        char byte;
        // Only a return of 0, end of file, ends the loop; an interrupted read returns -1 and is
        // tried again.
        while (read(fds[0], &byte, 1) != 0) {
        }
        // _exit skips the exit handlers and the stdio buffers copied from the parent.
        _exit(0);
      }
      pids.push_back(pid);
    }
    close(fds[0]);
    release_fd = fds[1];
    // After a partial start the children already forked are still listed in pids, so the caller
    // has to call stop() on false as well.
    return static_cast<int>(pids.size()) == count;
  }

  // The close has to come before the waits: it is what wakes the children, and waitpid would block
  // forever without it.
  void stop() {
    close(release_fd);
    for (pid_t pid : pids) {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pids.clear();
  }
};

// One run of `pgrep -x name`, its output discarded, waited for.
void run_pgrep(const char* name) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("pgrep"), const_cast<char*>("-x"), const_cast<char*>(name),
                  nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/usr/bin/pgrep", &actions, nullptr, argv, environ) == 0) {
    int status;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_IsRunning(benchmark::State& state, const char* name) {
  for (auto _ : state) benchmark::DoNotOptimize(is_running(name));
}
void BM_Pgrep(benchmark::State& state, const char* name) {
  for (auto _ : state) run_pgrep(name);
}
// Wall-clock time is used because pgrep does its work in another process, whose CPU time is not
// this one's.
BENCHMARK_CAPTURE(BM_IsRunning, absent, absent_name)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pgrep, absent, absent_name)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IsRunning, crowd, crowd_name)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pgrep, crowd, crowd_name)->UseRealTime()->Unit(benchmark::kMillisecond);

// Global because an nftw callback has no argument for caller data.
std::vector<std::string>* devices;

void collect_devices() {
  devices = new std::vector<std::string>;
  // FTW_PHYS leaves symbolic links unfollowed, so sysfs's cross links cannot lead the walk in
  // circles; 32 caps the directories held open at once.
  nftw(
      "/sys/devices",
      [](const char* path, const struct stat*, int type, struct FTW*) {
        if (type == FTW_D && access((std::string(path) + "/uevent").c_str(), F_OK) == 0)
          devices->push_back(path);
        return 0;
      },
      32, FTW_PHYS);
}

void BM_ParentWithSubsystemPerDevice(benchmark::State& state) {
  for (auto _ : state)
    for (const std::string& dev : *devices)
      benchmark::DoNotOptimize(sysfs_get_parent_with_subsystem(dev.c_str(), "pci"));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(devices->size()));
  state.counters["devices"] = static_cast<double>(devices->size());
}
BENCHMARK(BM_ParentWithSubsystemPerDevice)->Unit(benchmark::kMillisecond);

template <class F>
double median_seconds(F&& f, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; i++) {
    auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  // With 31 runs this is index 15, with 15 values on either side; an even count gives the upper
  // middle one. runs must be at least 1.
  return times[times.size() / 2];
}

void print_ratio(const char* name) {
  constexpr int runs = 31;
  double ours = median_seconds([&] { benchmark::DoNotOptimize(is_running(name)); }, runs);
  double peer = median_seconds([&] { run_pgrep(name); }, runs);
  std::string title = std::string("is_running vs pgrep -x, ") + name;
  torm_bench::print_figure(title.c_str(), ours * 1e3, peer * 1e3, "ms", "target <= 1.0x");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  collect_devices();
  Crowd crowd;
  if (!crowd.start(extra_processes)) {
    fprintf(stderr, "could only start %zu of %d extra processes\n", crowd.pids.size(),
            extra_processes);
    crowd.stop();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  printf("with %d extra sleeping processes (median of 31 runs each):\n", extra_processes);
  print_ratio(absent_name);
  print_ratio(crowd_name);
  // An empty list would make the per-device division below divide by zero.
  if (!devices->empty()) {
    double all = median_seconds(
        [] {
          for (const std::string& dev : *devices)
            benchmark::DoNotOptimize(sysfs_get_parent_with_subsystem(dev.c_str(), "pci"));
        },
        31);
    // For example, a median pass of 0.01 s over 2,000 devices prints 5.00 us.
    printf("sysfs_get_parent_with_subsystem over %zu devices: %.2f us per device\n",
           devices->size(), all * 1e6 / static_cast<double>(devices->size()));
  }
  crowd.stop();
  benchmark::Shutdown();
  delete devices;
  return 0;
}
