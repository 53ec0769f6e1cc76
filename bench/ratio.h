// Google Benchmark main for the benchmark programs that print ratios against
// an outside baseline measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace le::bench {

// CPU time per iteration of every repetition, by benchmark name.
inline std::map<std::string, std::vector<double>>& repetitions() {
  static std::map<std::string, std::vector<double>> r;
  return r;
}

// CPU time per iteration by benchmark name: the median of its repetitions so
// far (a shared machine's passing load moves it least). Baselines measured
// outside Google Benchmark are stored here directly.
inline std::map<std::string, double>& times() {
  static std::map<std::string, double> t;
  return t;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Wall time per iteration by benchmark name, the median of its repetitions:
// the figure to compare where the work runs on several threads.
inline std::map<std::string, std::vector<double>>& wallRepetitions() {
  static std::map<std::string, std::vector<double>> r;
  return r;
}

inline std::map<std::string, double>& wallTimes() {
  static std::map<std::string, double> t;
  return t;
}

inline double wallRatio(const std::string& a, const std::string& b) {
  auto& t = wallTimes();
  return t.count(a) && t.count(b) && t[b] > 0 ? t[a] / t[b] : NAN;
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
      auto& all = repetitions()[r.run_name.str()];
      all.push_back(r.GetAdjustedCPUTime());
      times()[r.run_name.str()] = median(all);
      auto& walls = wallRepetitions()[r.run_name.str()];
      walls.push_back(r.GetAdjustedRealTime());
      wallTimes()[r.run_name.str()] = median(walls);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
};

// The Python that outside baselines run on: LE_PYTHON, else the project's
// virtual environment above the benchmark program, else python3.
inline std::string pythonPath() {
  if (const char* p = std::getenv("LE_PYTHON")) return p;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  for (auto dir = exe.parent_path(); !ec && dir.has_parent_path() && dir != dir.parent_path(); dir = dir.parent_path())
    if (std::filesystem::exists(dir / ".venv/bin/python")) return (dir / ".venv/bin/python").string();
  return "python3";
}

// Runs `python -c "<script>" <arg>` and reads the numbers it prints into
// out; false when it cannot run, fails, or prints fewer than out.size().
inline bool pythonNumbers(const std::string& script, const std::string& arg, std::vector<double>& out) {
  const std::string cmd = pythonPath() + " -c \"" + script + "\" " + arg;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  bool read = true;
  for (double& v : out) read = read && std::fscanf(p, "%lf", &v) == 1;
  return pclose(p) == 0 && read;
}

// Many short repetitions unless the command line asks otherwise; ratios use
// their medians, which a shared machine's passing load moves least.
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
