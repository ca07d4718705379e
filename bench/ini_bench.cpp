// SPDX-License-Identifier: MIT
// Reading a large configuration file: the INI reader with a handler that
// does nothing against a bare fgets loop over the same file. The reader's
// own work per line (trimming, comment and divider search) must cost no
// more than the line reads themselves.
#include <benchmark/benchmark.h>
#include <libtorm/ini.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "support/ratio.h"

namespace {

// A ~50 MB file: a few sections, a million short entries, comment lines
// and inline comments. Written once, removed at exit.
class InputFile {
 public:
  InputFile() {
    const char* base = getenv("TMPDIR");
    path_ = std::string(base && *base ? base : "/tmp") + "/torm-ini-bench-XXXXXX";
    int fd = mkstemp(path_.data());
    FILE* f = fdopen(fd, "w");
    const char* sections[] = {"torm-config", "torm-OS", "extra", "more"};
    constexpr int kEntries = 1000000;
    for (int i = 0; i < kEntries; ++i) {
      if (i % (kEntries / 4) == 0) fprintf(f, "\n[%s]\n", sections[i / (kEntries / 4)]);
      if (i % 20 == 0) fprintf(f, "; the entries of group %d follow\n", i / 20);
      if (i % 3 == 0)
        fprintf(f, "entry%07d = value-%07d-abcdefgh ; inline note\n", i, i);
      else
        fprintf(f, "  entry%07d: value-%07d-abcdefghijklmnopq\n", i, i);
    }
    fclose(f);
  }
  ~InputFile() { unlink(path_.c_str()); }
  const char* path() const { return path_.c_str(); }
  long size() const {
    FILE* f = fopen(path_.c_str(), "r");
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fclose(f);
    return n;
  }

 private:
  std::string path_;
};

const InputFile& input() {
  static InputFile file;
  return file;
}

int ignore_entry(void*, const char*, const char*, const char*) { return 1; }

int parse_once() {
  FILE* f = fopen(input().path(), "r");
  int rc = ini_parse_file(f, ignore_entry, nullptr);
  fclose(f);
  return rc;
}

// The peer: the same line reads with nothing done to the lines.
long fgets_once() {
  FILE* f = fopen(input().path(), "r");
  char line[4096];
  long lines = 0;
  while (fgets(line, sizeof line, f)) ++lines;
  fclose(f);
  return lines;
}

void BM_IniParseFile(benchmark::State& state) {
  for (auto _ : state) {
    int rc = parse_once();
    if (rc != 0) state.SkipWithError("the generated file did not parse");
    benchmark::DoNotOptimize(rc);
  }
  state.SetBytesProcessed(state.iterations() * input().size());
}
BENCHMARK(BM_IniParseFile)->Unit(benchmark::kMillisecond);

void BM_FgetsLoop(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fgets_once());
  state.SetBytesProcessed(state.iterations() * input().size());
}
BENCHMARK(BM_FgetsLoop)->Unit(benchmark::kMillisecond);

// The figure: both readings take turns within every iteration (in
// alternating order), so that the machine's load and the page cache treat
// them alike; each is timed on its own.
double turns_ours_ms = 0, turns_peer_ms = 0;

void BM_TakingTurns(benchmark::State& state) {
  auto parse = [] {
    benchmark::DoNotOptimize(parse_once());
    return true;
  };
  auto fgets_loop = [] {
    benchmark::DoNotOptimize(fgets_once());
    return true;
  };
  torm_bench::TurnTimes t;
  torm_bench::take_turns(state, parse, fgets_loop, "ini_parse_file failed", "fgets loop failed", &t);
  turns_ours_ms = t.ours * 1e3;
  turns_peer_ms = t.peer * 1e3;
  state.counters["ratio"] = turns_ours_ms / turns_peer_ms;
}
BENCHMARK(BM_TakingTurns)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  input();  // generated before any timing
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  torm_bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  if (turns_peer_ms > 0)
    torm_bench::print_figure("ini_parse_file vs bare fgets loop (50 MB), taking turns", turns_ours_ms,
                             turns_peer_ms, "ms", "target <= 2.0x");
  return 0;
}
