// A benchmark main that prints, after the usual table, one line per figure:
// this library's time, the peer's time from the same run, and the ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace torm_bench {

struct Figure {
  const char* title;
  const char* ours;  // benchmark name, as registered
  const char* peer;
};

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      // GetAdjustedRealTime is in the run's own unit.
      ns_[r.benchmark_name()] =
          r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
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
};

inline int run_with_figures(int argc, char** argv, const std::vector<Figure>& figures) {
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  std::printf("\n%-44s %14s %14s %8s\n", "figure", "libtorm (ns)", "peer (ns)", "ratio");
  for (const Figure& f : figures) {
    double ours = collector.ns(f.ours), peer = collector.ns(f.peer);
    if (ours < 0 || peer <= 0) continue;
    std::printf("%-44s %14.2f %14.2f %8.2f\n", f.title, ours, peer, ours / peer);
  }
  return 0;
}

}  // namespace torm_bench
