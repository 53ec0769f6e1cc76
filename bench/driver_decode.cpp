// Driver decode rate: 1080p H.264 frames pulled through the read-ahead cursor
// (FFmpeg decode + RGB24 conversion) against the ffmpeg program decoding the
// same clip to nothing (`ffmpeg -f null`), both timed as whole runs here.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bundle/cursor.h"
#include "bundle/ff_source.h"
#include "ratio.h"

namespace {

// Compares two ways of decoding one generated clip by timing complete runs, start-up included.
// main creates the clip first, both benchmarks then append their seconds to global vectors, and
// the printed ratio comes from the medians of those. These constants describe the clip for the
// encoder command, the cursor and the frame rates alike.
constexpr int kFrames = 250, kW = 1920, kH = 1080;
const std::string kClip = "/tmp/le_bench_driver_1080p.mp4";

// An existing file is reused as it is, so delete it after changing the clip's parameters. The
// frame size is spelled out in the command and must agree with kW and kH.
void makeClip() {
  struct stat st;
  if (::stat(kClip.c_str(), &st) == 0) return;
  const std::string cmd =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
      std::to_string(kFrames) + " -c:v libx264 -preset veryfast -pix_fmt yuv420p " + kClip;
  if (std::system(cmd.c_str()) != 0) std::abort();
}

// Seconds of every iteration; the ratio compares their medians.
std::vector<double> g_cursorSec, g_ffmpegSec;


void BM_CursorPull1080p(benchmark::State& st) {
  std::vector<uint8_t> frame(size_t(kW) * kH * 3);
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    // Opening the clip lies inside the timed span because the ffmpeg program also pays for its
    // start in every run.
    le::DriverCursor cur(le::driver::openMp4(kClip, kFrames, kW, kH), 2, 11);
    for (int i = 0; i < kFrames; ++i) cur.pullAt(i, frame.data());
    g_cursorSec.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    st.SetIterationTime(g_cursorSec.back());
  }
  // Five iterations make 5 * 250 = 1250 frames, divided by the manually reported time.
  st.counters["fps"] = benchmark::Counter(kFrames * double(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_FfmpegNull1080p(benchmark::State& st) {
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -threads 4 -i " + kClip + " -f null -";
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) st.SkipWithError("ffmpeg failed");
    g_ffmpegSec.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    st.SetIterationTime(g_ffmpegSec.back());
  }
  st.counters["fps"] = benchmark::Counter(kFrames * double(st.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_CursorPull1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FfmpegNull1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  makeClip();
  // The final 0 keeps a value the user has already set.
  setenv("LE_DRIVER_HWDEC", "0", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const double cursor = le::bench::median(g_cursorSec), ffmpeg = le::bench::median(g_ffmpegSec);
  // Throughput is the inverse of time, so the ratio is turned over: 0.5 s for the cursor against
  // 1.0 s for ffmpeg gives 2.0.
  std::printf("medians of %zu and %zu runs: cursor %.1f fps, ffmpeg -f null %.1f fps; ratio cursor/ffmpeg "
              "throughput: %.3f\n",
              g_cursorSec.size(), g_ffmpegSec.size(), kFrames / cursor, kFrames / ffmpeg, ffmpeg / cursor);
  benchmark::Shutdown();
  return 0;
}
