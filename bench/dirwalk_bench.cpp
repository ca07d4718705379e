// SPDX-License-Identifier: MIT
// A full directory walk against the platform's own scan of the same
// directory: reading, sorting and releasing 100,000 entries. The walk adds
// a full path and a loader call per entry and must stay within twice the
// plain scan.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <libtorm/util.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "support/ratio.h"

namespace {

constexpr int kEntries = 100000;
std::string dir_path;

void make_directory() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/torm-dirwalk-XXXXXX";
  if (!mkdtemp(templ.data())) {
    perror("mkdtemp");
    exit(1);
  }
  dir_path = templ;
  char name[64];
  // Created out of name order, so the sort has work to do.
  for (int i = 0; i < kEntries; i++) {
    snprintf(name, sizeof name, "%s/entry-%06d", dir_path.c_str(), static_cast<int>(i * 7919L % kEntries));
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      perror(name);
      exit(1);
    }
    close(fd);
  }
}

void remove_directory() {
  char name[64];
  for (int i = 0; i < kEntries; i++) {
    snprintf(name, sizeof name, "%s/entry-%06d", dir_path.c_str(), i);
    unlink(name);
  }
  rmdir(dir_path.c_str());
}

int count_path(const char* path, void* cls) {
  benchmark::DoNotOptimize(path);
  ++*static_cast<long*>(cls);
  return 0;
}

int count_entry(int, struct dirent* dent, void* cls) {
  benchmark::DoNotOptimize(dent);
  ++*static_cast<long*>(cls);
  return 0;
}

void BM_TormLoadAll(benchmark::State& state) {
  for (auto _ : state) {
    long seen = 0;
    if (torm_load_all(dir_path.c_str(), count_path, &seen) != 0 || seen != kEntries + 2)
      state.SkipWithError("walk failed");
  }
}
BENCHMARK(BM_TormLoadAll)->Unit(benchmark::kMillisecond);

void BM_TormLoadAllAt(benchmark::State& state) {
  int dirfd = open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (auto _ : state) {
    long seen = 0;
    if (torm_load_all_at(dirfd, count_entry, &seen) != 0 || seen != kEntries + 2)
      state.SkipWithError("walk failed");
  }
  close(dirfd);
}
BENCHMARK(BM_TormLoadAllAt)->Unit(benchmark::kMillisecond);

// The peer: scandir with alphasort, then every entry and the list freed.
void BM_ScandirAlphasort(benchmark::State& state) {
  for (auto _ : state) {
    struct dirent** list = nullptr;
    int n = scandir(dir_path.c_str(), &list, nullptr, alphasort);
    if (n != kEntries + 2) state.SkipWithError("scandir failed");
    for (int i = 0; i < n; i++) free(list[i]);
    free(list);
  }
}
BENCHMARK(BM_ScandirAlphasort)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  make_directory();
  torm_bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  remove_directory();
  benchmark::Shutdown();
  torm_bench::print_figures(
      collector, {{"torm_load_all vs scandir+alphasort (100,000 entries)", "BM_TormLoadAll", "BM_ScandirAlphasort",
                   "target <= 2.0x"},
                  {"torm_load_all_at vs scandir+alphasort (100,000 entries)", "BM_TormLoadAllAt",
                   "BM_ScandirAlphasort", "noted"}});
  return 0;
}
