// The spectral part of the motion driver's feature window: 21 windowed
// 512-point FFTs, magnitudes of bins 0..256, the 257 x 80 mel product and the
// log, as the driver does it (its radix-2 FFT, eight frames per pass) and
// with libavutil's av_tx float FFT in their place (the outside baseline; the
// same mel loop), in one run. Also the FFT and magnitude step alone.
// Ratio = baseline time / driver time; target: at least 0.8.
//
//   build/bench/bench_motion_features
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "ratio.h"
#include "utterance/motion_driver.h"

namespace {

namespace mo = le::motion;

// Times the spectral step of a feature window two ways on one synthetic input: a sine with noise,
// a window, a sparse mel basis and the driver's twiddles, drawn from a fixed seed and shared
// read-only. The driver's spectrum and the av_tx class both fill a frames-by-bins magnitude array,
// which goes through the same melLog when the mel step is wanted. Before any timing, main compares
// the two log-mel results and prints the worst relative difference. The ratios then look times up
// by benchmark name, so the capture names and the strings in main must match.
struct Inputs {
  std::vector<float> padded, window, basis, twiddles;
  Inputs() : padded(mo::kPaddedSamples), window(mo::kFftSize), basis(size_t{mo::kBins} * mo::kMelBands) {
    std::mt19937 g(5);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    for (size_t i = 0; i < padded.size(); ++i) {
      padded[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + noise(g);
    }
    // Rises from 0 at i = 0 to 1 at i = 256. The period is the literal 512, so it fits only while
    // kFftSize is 512.
    for (int i = 0; i < mo::kFftSize; ++i) window[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(2 * M_PI * i / 512);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    // About one weight in twenty is nonzero; a second number is drawn only for those.
    for (float& b : basis) b = u(g) < 0.05f ? u(g) : 0.0f;
    twiddles = mo::makeTwiddles(mo::kFftSize);
  }
};

const Inputs& inputs() {
  // Built on the first call, which is the agreement check in main, so no benchmark pays for it.
  static const Inputs in;
  return in;
}

// av_tx's complex FFT over the same windowed frames.
class AvTx {
 public:
  AvTx() {
    const float scale = 1.0f;
    // A null context marks failure: ok() turns false, and the destructor's uninit does nothing
    // with it.
    if (av_tx_init(&ctx_, &fn_, AV_TX_FLOAT_FFT, 0, mo::kFftSize, &scale, 0) < 0) ctx_ = nullptr;
    // No unaligned flag is passed to av_tx_init, so the transform needs aligned buffers, which
    // av_malloc gives.
    in_ = static_cast<AVComplexFloat*>(av_malloc(sizeof(AVComplexFloat) * mo::kFftSize));
    out_ = static_cast<AVComplexFloat*>(av_malloc(sizeof(AVComplexFloat) * mo::kFftSize));
  }
  ~AvTx() {
    av_tx_uninit(&ctx_);
    av_free(in_);
    av_free(out_);
  }
  bool ok() const { return ctx_ && in_ && out_; }
  void spectrum(const float* padded, const float* window, float* mag) {
    for (int f = 0; f < mo::kSpecFrames; ++f) {
      // Frames overlap when kHop is below kFftSize; the last one reads up to (kSpecFrames - 1) *
      // kHop + kFftSize samples of padded.
      const float* x = padded + f * mo::kHop;
      for (int i = 0; i < mo::kFftSize; ++i) in_[i] = {x[i] * window[i], 0.0f};
      fn_(ctx_, out_, in_, sizeof(AVComplexFloat));
      // The input is real, so the bins above the middle mirror the lower ones and need not be
      // read.
      for (int j = 0; j < mo::kBins; ++j) {
        mag[f * mo::kBins + j] = std::sqrt(out_[j].re * out_[j].re + out_[j].im * out_[j].im);
      }
    }
  }

 private:
  AVTXContext* ctx_ = nullptr;
  av_tx_fn fn_ = nullptr;
  AVComplexFloat* in_ = nullptr;
  AVComplexFloat* out_ = nullptr;
};

void BM_Driver(benchmark::State& st, bool withMel) {
  const Inputs& in = inputs();
  std::vector<float> mag(size_t{mo::kSpecFrames} * mo::kBins), mel(size_t{mo::kSpecFrames} * mo::kMelBands);
  for (auto _ : st) {
    mo::spectrum(in.padded.data(), in.window.data(), in.twiddles.data(), mag.data());
    if (withMel) mo::melLog(mag.data(), in.basis.data(), mel.data());
    benchmark::DoNotOptimize(mel.data());
    benchmark::DoNotOptimize(mag.data());
  }
}

void BM_AvTx(benchmark::State& st, bool withMel) {
  const Inputs& in = inputs();
  // Made outside the loop, so planning the transform and allocating its buffers are not timed.
  AvTx tx;
  if (!tx.ok()) {
    st.SkipWithError("av_tx_init failed");
    return;
  }
  std::vector<float> mag(size_t{mo::kSpecFrames} * mo::kBins), mel(size_t{mo::kSpecFrames} * mo::kMelBands);
  for (auto _ : st) {
    tx.spectrum(in.padded.data(), in.window.data(), mag.data());
    if (withMel) mo::melLog(mag.data(), in.basis.data(), mel.data());
    benchmark::DoNotOptimize(mel.data());
    benchmark::DoNotOptimize(mag.data());
  }
}

BENCHMARK_CAPTURE(BM_Driver, window, true);
BENCHMARK_CAPTURE(BM_AvTx, window, true);
BENCHMARK_CAPTURE(BM_Driver, fft_magnitudes, false);
BENCHMARK_CAPTURE(BM_AvTx, fft_magnitudes, false);

// The two spectra agree before anything is timed.
double worstMelDifference() {
  const Inputs& in = inputs();
  AvTx tx;
  // Prints as nan in main; the benchmarks still run afterwards.
  if (!tx.ok()) return NAN;
  std::vector<float> a(size_t{mo::kSpecFrames} * mo::kBins), b(a.size());
  std::vector<float> ma(size_t{mo::kSpecFrames} * mo::kMelBands), mb(ma.size());
  mo::spectrum(in.padded.data(), in.window.data(), in.twiddles.data(), a.data());
  tx.spectrum(in.padded.data(), in.window.data(), b.data());
  mo::melLog(a.data(), in.basis.data(), ma.data());
  mo::melLog(b.data(), in.basis.data(), mb.data());
  double worst = 0;
  // Relative to the av_tx value: 2.002 against 2.0 counts as 0.001.
  for (size_t i = 0; i < ma.size(); ++i) worst = std::max(worst, std::fabs(double{ma[i]} - mb[i]) / std::fabs(mb[i]));
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("log-mel agreement, driver vs av_tx: worst relative difference %.2e\n", worstMelDifference());
  return le::bench::runWithRatios(argc, argv, [] {
    const auto show = [](const char* what, const char* ours, const char* theirs) {
      // The factor 1e-3 turns nanoseconds into microseconds. The baseline comes first in
      // timeRatio, so above 1 means the driver took less time.
      std::printf("%s: driver %.2f us, av_tx %.2f us, ratio av_tx/driver %.2f (target >= 0.8)\n", what,
                  le::bench::times()[ours] * 1e-3, le::bench::times()[theirs] * 1e-3,
                  le::bench::timeRatio(theirs, ours));
    };
    show("window (21 FFTs, magnitudes, mel, log)", "BM_Driver/window", "BM_AvTx/window");
    show("FFTs and magnitudes alone", "BM_Driver/fft_magnitudes", "BM_AvTx/fft_magnitudes");
  });
}
