// Bank track decode: decodeBankTrack of a 1024-donor lossless track (the
// 196 x 68 stored patch of a 512 crop) from memory, against OpenCV's
// cv::VideoCapture (FFmpeg back end) reading the same file to BGR frames.
// OpenCV 4.6 sets its decoder's thread count to the processor count with no
// way to lower it, so the whole program runs pinned to one processor and the
// CPU time of the whole process (all its threads) is compared.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "ratio.h"
#include "tessera/bank_track.h"

#ifdef LE_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#endif

namespace {

constexpr int kDonors = 1024, kW = 196, kH = 68;
const std::string kTrack = "/tmp/le_bench_bank_1024.mp4";

void makeTrack() {
  struct stat st;
  if (::stat(kTrack.c_str(), &st) == 0) return;
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(kW) +
                          "x" + std::to_string(kH) + ":rate=25 -frames:v " + std::to_string(kDonors) +
                          " -c:v libx264rgb -qp 0 -threads 1 " + kTrack;
  if (std::system(cmd.c_str()) != 0) std::abort();
}

const std::string& trackBytes() {
  static const std::string bytes = [] {
    std::ifstream in(kTrack, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return bytes;
}

void BM_DecodeBankTrack(benchmark::State& st) {
  const std::string& bytes = trackBytes();
  std::vector<int32_t> order(kDonors);
  std::iota(order.begin(), order.end(), 0);
  for (auto _ : st) {
    auto bank = le::tessera::decodeBankTrack(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), kDonors,
                                             kH, kW, order);
    benchmark::DoNotOptimize(bank.data());
  }
  st.counters["fps"] = benchmark::Counter(double(kDonors) * double(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeBankTrack)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

#ifdef LE_HAVE_OPENCV
void BM_OpenCvVideoCapture(benchmark::State& st) {
  std::vector<uint8_t> bank(size_t(kDonors) * kW * kH * 3);
  for (auto _ : st) {
    cv::VideoCapture cap(kTrack, cv::CAP_FFMPEG);
    cv::Mat frame;
    int n = 0;
    while (n < kDonors && cap.read(frame)) {
      std::copy(frame.data, frame.data + size_t(kW) * kH * 3, bank.begin() + ptrdiff_t(n) * kW * kH * 3);
      ++n;
    }
    if (n != kDonors) st.SkipWithError("OpenCV read fewer frames");
    benchmark::DoNotOptimize(bank.data());
  }
  st.counters["fps"] = benchmark::Counter(double(kDonors) * double(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenCvVideoCapture)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
#endif

}  // namespace

int main(int argc, char** argv) {
  makeTrack();
  cpu_set_t one;
  CPU_ZERO(&one);
  sched_getaffinity(0, sizeof one, &one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &one)) {
      CPU_ZERO(&one);
      CPU_SET(c, &one);
      break;
    }
  if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("sched_setaffinity");
  return le::bench::runWithRatios(argc, argv, [] {
    std::printf("bank track, %d donors of %dx%d: decodeBankTrack vs OpenCV VideoCapture (FFmpeg), one processor: "
                "speed ratio %.2fx\n",
                kDonors, kW, kH,
                le::bench::timeRatio("BM_OpenCvVideoCapture/process_time", "BM_DecodeBankTrack/process_time"));
  });
}
