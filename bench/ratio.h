// Google Benchmark main for the benchmark programs that print ratios against
// an outside baseline measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace le::bench {

// CPU time per iteration by benchmark name, filled as runs finish: the
// best of the repetitions, which is the least disturbed by other load.
inline std::map<std::string, double>& times() {
  static std::map<std::string, double> t;
  return t;
}

// times()[a] / times()[b], NaN when either is missing.
inline double timeRatio(const std::string& a, const std::string& b) {
  auto& t = times();
  return t.count(a) && t.count(b) && t[b] > 0 ? t[a] / t[b] : NAN;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const std::string name = r.run_name.str();
      const double t = r.GetAdjustedCPUTime();
      if (!times().count(name) || t < times()[name]) times()[name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Runs the registered benchmarks, then `printRatios`.
// Five repetitions unless the command line asks otherwise.
template <class F>
int runWithRatios(int argc, char** argv, F printRatios) {
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  bool given = false;
  for (int i = 1; i < argc; ++i) given |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  if (!given) args.push_back(reps.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace le::bench
