/* SPDX-License-Identifier: MIT */
// What every benchmark program prints after its usual table: one line per
// figure, this library against the peer measured in the same run, in the
// form bench/run-all collects:
//   figure: TITLE | libtorm VALUE UNIT | peer VALUE UNIT | ratio R x | TARGET
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace torm_bench {

inline void print_figure(const char* title, double ours, double peer, const char* unit, const char* target) {
  std::printf("figure: %s | libtorm %.3f %s | peer %.3f %s | ratio %.2f x | %s\n", title, ours, unit, peer, unit,
              peer > 0 ? ours / peer : 0.0, target);
  std::fflush(stdout);
}

// The usual console table, keeping each benchmark's time per iteration in
// nanoseconds: the median when runs are repeated, else the single run.
class Collector : public benchmark::ConsoleReporter {
 public:
  Collector() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      std::string name = r.run_name.function_name;
      double ns = r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        ns_[name] = ns;
        medians_[name] = true;
      } else if (r.run_type == Run::RT_Iteration && !medians_[name]) {
        ns_[name] = ns;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Nanoseconds per iteration, or a negative value when the run is absent.
  double ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? -1 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
  std::map<std::string, bool> medians_;
};

struct Figure {
  const char* title;
  const char* ours;  // benchmark names, as registered
  const char* peer;
  const char* target;
};

inline void print_figures(const Collector& collector, const std::vector<Figure>& figures) {
  std::printf("\n");
  for (const Figure& f : figures) {
    double ours = collector.ns(f.ours), peer = collector.ns(f.peer);
    if (ours < 0 || peer <= 0) continue;
    if (peer >= 1e6)
      print_figure(f.title, ours / 1e6, peer / 1e6, "ms", f.target);
    else if (peer >= 1e3)
      print_figure(f.title, ours / 1e3, peer / 1e3, "us", f.target);
    else
      print_figure(f.title, ours, peer, "ns", f.target);
  }
}

inline double seconds_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Seconds per iteration that each side of a taking-turns benchmark took.
struct TurnTimes {
  double ours = 0, peer = 0;
};

// Runs `ours()` and `peer()` once each in every iteration of `state`, the
// two taking turns at going first so that the machine's load treats them
// alike, and times each call on its own. Each returns whether it worked;
// at the first that did not, the run ends with the error `ours_failed` or
// `peer_failed` and the result is false.
template <typename Ours, typename Peer>
bool take_turns(benchmark::State& state, Ours&& ours, Peer&& peer, const char* ours_failed, const char* peer_failed,
                TurnTimes* per_iteration) {
  double ours_s = 0, peer_s = 0;
  int64_t turn = 0;
  for (auto _ : state) {
    bool ours_first = (turn++ & 1) == 0;
    for (int i = 0; i < 2; i++) {
      bool is_ours = (i == 0) == ours_first;
      double start = seconds_now();
      bool ok = is_ours ? ours() : peer();
      (is_ours ? ours_s : peer_s) += seconds_now() - start;
      if (!ok) {
        state.SkipWithError(is_ours ? ours_failed : peer_failed);
        return false;
      }
    }
  }
  double n = static_cast<double>(state.iterations());
  per_iteration->ours = ours_s / n;
  per_iteration->peer = peer_s / n;
  return true;
}

// A whole benchmark main: runs what the command line selects, then prints
// the figures.
inline int run_with_figures(int argc, char** argv, const std::vector<Figure>& figures) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  print_figures(collector, figures);
  return 0;
}

}  // namespace torm_bench
