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

// Records every repetition and prints only the aggregates.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate || runs.size() == 1) shown.push_back(r);
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const std::string name = r.run_name.str();
      const double t = r.GetAdjustedCPUTime();
      if (!times().count(name) || t < times()[name]) times()[name] = t;
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
};

// Many short repetitions unless the command line asks otherwise: on a
// shared machine the best of them is the steadiest figure.
template <class F>
int runWithRatios(int argc, char** argv, F printRatios) {
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=15", minTime = "--benchmark_min_time=0.05";
  auto given = [&](const char* flag) {
    for (int i = 1; i < argc; ++i)
      if (std::string(argv[i]).rfind(flag, 0) == 0) return true;
    return false;
  };
  if (!given("--benchmark_repetitions")) args.push_back(reps.data());
  if (!given("--benchmark_min_time")) args.push_back(minTime.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace le::bench
