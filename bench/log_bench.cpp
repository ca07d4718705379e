// SPDX-License-Identifier: MIT
// The cost of a log call: a disabled level must cost a load and a branch,
// an enabled one a single formatted write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libtorm/util.h>
#include <unistd.h>

#include "support/ratio.h"

static void BM_DisabledDebugLine(benchmark::State& state) {
  _TORM_DEBUG_MESSAGES = 0;
  int value = 0;
  for (auto _ : state) {
    torm_log_debug("value %d of %s\n", value++, "something");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_DisabledDebugLine);

// The peer: an empty loop doing the same bookkeeping.
static void BM_EmptyLoop(benchmark::State& state) {
  int value = 0;
  for (auto _ : state) {
    value++;
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_EmptyLoop);

static void BM_ErrorLineToDevNull(benchmark::State& state) {
  int saved = dup(2);
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 2);
  int value = 0;
  for (auto _ : state) torm_log_error("open('%s') rc = %d\n", "/some/path", value++);
  dup2(saved, 2);
  close(saved);
  close(null_fd);
}
BENCHMARK(BM_ErrorLineToDevNull);

int main(int argc, char** argv) {
  return torm_bench::run_with_figures(
      argc, argv, {{"disabled log call vs empty loop", "BM_DisabledDebugLine", "BM_EmptyLoop", "a load and a branch"}});
}
