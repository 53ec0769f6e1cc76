// Pulls per second through the read-ahead cursor over a JPEG frame folder,
// against OpenCV's imread of the same files in the same run. The folder
// (ffmpeg's testsrc2, 1280x720) is written to a temporary directory first.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#ifdef LE_HAVE_OPENCV
#include <opencv2/imgcodecs.hpp>
#endif

#include "bundle/cursor.h"
#include "bundle/image_io.h"
#include "bundle/jpeg_source.h"

namespace {

// Four ways of getting a 1280x720 frame are timed: cursor pulls in order, OpenCV's imread,
// loadImageRGB on the calling thread, and repeated reads of frames the cursor has already
// delivered. makeFolder sets g_dir and g_paths, so it must succeed before the benchmarks run.
// RatioReporter collects times in g_ns as results are printed; main then turns them into rates and
// ratios and deletes the folder.
constexpr int kW = 1280, kH = 720, kFrames = 48;

std::string g_dir;
std::vector<std::string> g_paths;
std::map<std::string, double> g_ns;

bool makeFolder() {
  char tmpl[] = "/tmp/le_bench_jpeg_XXXXXX";
  // mkdtemp replaces the X's in place, which is why the template is a writable array and g_dir is
  // set only afterwards.
  if (!mkdtemp(tmpl)) return false;
  g_dir = tmpl;
  // Starting at number 0 makes ffmpeg's files match the names built below, frame_000000.jpg to
  // frame_000047.jpg.
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(kW) +
                          "x" + std::to_string(kH) + " -frames:v " + std::to_string(kFrames) +
                          " -q:v 3 -start_number 0 " + g_dir + "/frame_%06d.jpg";
  if (std::system(cmd.c_str()) != 0) return false;
  for (int i = 0; i < kFrames; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/frame_%06d.jpg", i);
    g_paths.push_back(g_dir + name);
  }
  return true;
}

void BM_CursorPull(benchmark::State& st) {
  // Created outside the loop, so opening the folder is not timed.
  le::DriverCursor cursor(le::driver::openJpgDir(g_dir, kFrames, kW, kH), 2, 11);
  std::vector<uint8_t> dst(cursor.frameBytes);
  for (auto _ : st) benchmark::DoNotOptimize(cursor.pull(dst.data()));
  st.SetItemsProcessed(st.iterations());
}

void BM_OpenCVImread(benchmark::State& st) {
#ifdef LE_HAVE_OPENCV
  size_t i = 0;
  for (auto _ : st) {
    // The index wraps round the folder: the 49th iteration reads frame 0 again.
    cv::Mat m = cv::imread(g_paths[i++ % g_paths.size()], cv::IMREAD_COLOR);
    benchmark::DoNotOptimize(m.data);
  }
  st.SetItemsProcessed(st.iterations());
#else
  st.SkipWithError("built without OpenCV");
#endif
}

// The same decode on the caller's thread, without the cursor.
void BM_LoadImageRGB(benchmark::State& st) {
  size_t i = 0;
  for (auto _ : st) {
    int w = 0, h = 0;
    benchmark::DoNotOptimize(le::loadImageRGB(g_paths[i++ % g_paths.size()], &w, &h).data());
  }
  st.SetItemsProcessed(st.iterations());
}

// Re-reads within the cursor's history: one copy, no decode.
void BM_CursorRereadHistory(benchmark::State& st) {
  le::DriverCursor cursor(le::driver::openJpgDir(g_dir, kFrames, kW, kH), 2, 11);
  std::vector<uint8_t> dst(cursor.frameBytes);
  // Twelve pulls deliver frames 0 to 11, the same range the timed loop cycles through with k % 12.
  for (int i = 0; i < 12; ++i) cursor.pull(dst.data());
  int k = 0;
  for (auto _ : st) benchmark::DoNotOptimize(cursor.pullAt(k++ % 12, dst.data()));
  st.SetItemsProcessed(st.iterations());
  st.counters["seeks"] = static_cast<double>(cursor.seeks());
}

// Wall time is used because read-ahead work off the calling thread would not show in that thread's
// CPU time. Both settings also become part of the benchmark's name.
BENCHMARK(BM_CursorPull)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OpenCVImread)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LoadImageRGB)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CursorRereadHistory)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // No benchmark here sets a unit, so the stored values are nanoseconds per iteration.
    for (const auto& r : runs) g_ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

double perSecond(const std::string& name) {
  // For example, 5,000,000 ns gives 200 per second. A benchmark that was filtered out or skipped
  // has no positive time and yields NaN, which carries through to the printed ratios.
  return g_ns.count(name) && g_ns[name] > 0 ? 1e9 / g_ns[name] : NAN;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!makeFolder()) {
    std::fprintf(stderr, "cannot make the JPEG folder with ffmpeg\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The key must spell out the registered options exactly; changing MinTime without changing these
  // strings would turn the rates into NaN.
  const double cursor = perSecond("BM_CursorPull/min_time:2.000/real_time");
  const double imread = perSecond("BM_OpenCVImread/min_time:2.000/real_time");
  const double stb = perSecond("BM_LoadImageRGB/min_time:2.000/real_time");
  std::printf("JPEG folder %dx%d, %d frames\n", kW, kH, kFrames);
  std::printf("cursor pulls/s %.1f, OpenCV imread/s %.1f, loadImageRGB/s %.1f\n", cursor, imread, stb);
  std::printf("ratio cursor pulls/s over OpenCV imread/s: %.3f\n", cursor / imread);
  std::printf("ratio cursor pulls/s over loadImageRGB/s on the caller's thread: %.3f\n", cursor / stb);
  // The cursors were locals of the finished benchmarks, so none still has the folder open.
  std::filesystem::remove_all(g_dir);
  benchmark::Shutdown();
  return 0;
}
