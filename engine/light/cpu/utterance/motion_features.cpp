// Speech features of the motion driver: log-mel spectra of a window of five
// video frames, the student speech network over them, and the audio
// condition rows; and the two head-pose helpers used at emission.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "utterance/motion_driver.h"

namespace le::motion {

namespace {

// Eight float lanes: the FFT runs eight spectral frames at once, one per lane,
// each lane doing exactly the scalar radix-2 arithmetic.
using V8 = float __attribute__((vector_size(32)));
using V8u = float __attribute__((vector_size(32), aligned(4)));  // for unaligned loads
constexpr int kLanes = 8;

// Swaps the nine index bits end for end, so the table fits only a transform of 512 points. Index 1
// maps to 256, and index 3 (bits 0 and 1) to 256 + 128 = 384.
constexpr std::array<uint16_t, kFftSize> bitReverse() {
  std::array<uint16_t, kFftSize> r{};
  for (int i = 0; i < kFftSize; ++i) {
    int v = 0;
    for (int b = 0; b < 9; ++b) v |= ((i >> b) & 1) << (8 - b);
    r[static_cast<size_t>(i)] = static_cast<uint16_t>(v);
  }
  return r;
}
constexpr std::array<uint16_t, kFftSize> kBitReverse = bitReverse();

// Per-thread processing scratch, shared by every driver on the thread.
struct Scratch {
  V8 re[kFftSize];
  V8 im[kFftSize];
  float padded[kPaddedSamples];
  float mag[kSpecFrames * kBins];
};

// Allocated on a thread's first call and reused afterwards. processWindow and spectrum get the
// same object on one thread, so spectrum must leave padded alone while it reads it and writes mag.
Scratch& scratch() {
  thread_local std::unique_ptr<Scratch> s;
  if (!s) s = std::make_unique<Scratch>();
  return *s;
}

V8 sqrt8(V8 x) { return reinterpret_cast<V8>(_mm256_sqrt_ps(reinterpret_cast<__m256>(x))); }

}  // namespace

// Holds n / 2 interleaved cosine and sine pairs, pair k for the angle -2 pi k / n. With n = 512,
// pair 128 is the quarter turn, about (0, -1).
std::vector<float> makeTwiddles(int n) {
  constexpr float kPi = 3.14159265358979323846f;
  std::vector<float> t(static_cast<size_t>(n));
  for (int k = 0; k < n / 2; ++k) {
    const float a = -2.0f * kPi * static_cast<float>(k) / static_cast<float>(n);
    t[2 * static_cast<size_t>(k)] = std::cos(a);
    t[2 * static_cast<size_t>(k) + 1] = std::sin(a);
  }
  return t;
}

// Decimation-in-time FFT: the input is permuted first, then combined in place. twiddles must come
// from makeTwiddles(kFftSize), since the stride below indexes that table. The result has one row
// of kBins magnitudes per spectral frame.
void spectrum(const float* padded, const float* window, const float* twiddles, float* mag) {
  Scratch& s = scratch();
  for (int f0 = 0; f0 < kSpecFrames; f0 += kLanes) {
    const int lanes = std::min(kLanes, kSpecFrames - f0);
    // Windowed frames, stored in bit-reversed order; unused lanes stay 0.
    for (int i = 0; i < kFftSize; ++i) {
      V8 x = {};
      for (int l = 0; l < lanes; ++l) x[l] = padded[(f0 + l) * kHop + i] * window[i];
      s.re[kBitReverse[static_cast<size_t>(i)]] = x;
      // The input is real, so every imaginary part starts at zero and the unpermuted index i still
      // clears them all.
      s.im[i] = V8{};
    }
    for (int span = 2; span <= kFftSize; span <<= 1) {
      const int half = span >> 1;
      // One full-size table serves each pass by skipping entries. At span 8 the stride is 64, so k
      // = 1 reads pair 64, the angle -2 pi / 8.
      const int stride = kFftSize / span;
      for (int k = 0; k < half; ++k) {
        const float c = twiddles[2 * k * stride];
        const float sn = twiddles[2 * k * stride + 1];
        for (int i = k; i < kFftSize; i += span) {
          const V8 br = s.re[i + half], bi = s.im[i + half];
          const V8 tr = br * c - bi * sn;
          const V8 ti = br * sn + bi * c;
          // Both inputs are copied out before either slot is written, because the butterfly
          // overwrites its own operands.
          const V8 ar = s.re[i], ai = s.im[i];
          s.re[i + half] = ar - tr;
          s.im[i + half] = ai - ti;
          s.re[i] = ar + tr;
          s.im[i] = ai + ti;
        }
      }
    }
    // Only the first kBins outputs are read: with real input, the bins above kFftSize / 2 mirror
    // those below.
    for (int j = 0; j < kBins; ++j) {
      const V8 m = sqrt8(s.re[j] * s.re[j] + s.im[j] * s.im[j]);
      for (int l = 0; l < lanes; ++l) mag[(f0 + l) * kBins + j] = m[l];
    }
  }
}

// Multiplies the frames-by-bins magnitudes by a bins-by-bands basis and stores the logs
// transposed, one row per band.
void melLog(const float* mag, const float* basis, float* mel) {
  // Blocks of 3 frames by 16 bands keep six sums in registers; each sum still
  // adds its bins in order.
  constexpr int kF = 3, kB = 2 * kLanes;
  // There is no loop for leftovers, so both dimensions must divide evenly into blocks.
  static_assert(kSpecFrames % kF == 0 && kMelBands % kB == 0);
  for (int f0 = 0; f0 < kSpecFrames; f0 += kF) {
    const float* m0 = mag + f0 * kBins;
    const float* m1 = m0 + kBins;
    const float* m2 = m1 + kBins;
    for (int b0 = 0; b0 < kMelBands; b0 += kB) {
      V8 a00 = {}, a01 = {}, a10 = {}, a11 = {}, a20 = {}, a21 = {};
      for (int j = 0; j < kBins; ++j) {
        const float* w = basis + j * kMelBands + b0;
        const V8 w0 = *reinterpret_cast<const V8u*>(w);
        const V8 w1 = *reinterpret_cast<const V8u*>(w + kLanes);
        a00 += m0[j] * w0;
        a01 += m0[j] * w1;
        a10 += m1[j] * w0;
        a11 += m1[j] * w1;
        a20 += m2[j] * w0;
        a21 += m2[j] * w1;
      }
      const V8 sums[kF][2] = {{a00, a01}, {a10, a11}, {a20, a21}};
      for (int f = 0; f < kF; ++f) {
        for (int b = 0; b < kB; ++b) {
          // The small offset keeps the log finite: a silent band gives about -18.4. Band offset 11
          // is lane 3 of the second vector.
          mel[(b0 + b) * kSpecFrames + f0 + f] = std::log(sums[f][b / kLanes][b % kLanes] + 1e-8f);
        }
      }
    }
  }
}

// Softmax over 66 bins, then the mean bin index scaled to 3 units per bin. Equal bins give index
// 32.5 and so 0; the ends are -97.5 and 97.5.
float headAngle(const float* bins) {
  constexpr int kN = 66;
  const float top = *std::max_element(bins, bins + kN);
  float p[kN];
  float sum = 0.0f;
  for (int i = 0; i < kN; ++i) {
    // Subtracting the maximum makes the largest term 1, so large scores can't overflow the
    // exponential.
    p[i] = std::exp(bins[i] - top);
    sum += p[i];
  }
  float e = 0.0f;
  for (int i = 0; i < kN; ++i) e += static_cast<float>(i) * (p[i] / sum);
  return 3.0f * e - 97.5f;
}

// Takes degrees and returns the matrix row by row, laid out for row vectors: pitch about x applies
// first, then yaw about y, then roll about z. A roll of 90 alone gives rows (0, 1, 0), (-1, 0, 0),
// (0, 0, 1).
std::array<float, 9> rotationMatrix(float pitch, float yaw, float roll) {
  constexpr float kPi = 3.14159265358979323846f;
  const float x = pitch * (kPi / 180.0f), y = yaw * (kPi / 180.0f), z = roll * (kPi / 180.0f);
  const float sx = std::sin(x), cx = std::cos(x), sy = std::sin(y), cy = std::cos(y), sz = std::sin(z),
              cz = std::cos(z);
  return {cy * cz,
          cy * sz,
          -sy,
          sx * sy * cz - cx * sz,
          cx * cz + sx * sy * sz,
          sx * cy,
          sx * sz + cx * sy * cz,
          cx * sy * sz - sx * cz,
          cx * cy};
}

}  // namespace le::motion

using namespace le::motion;

// Turns the audio around one video frame into kWindowFrames new condition rows. window_buf, mel
// and feat are overwritten on each call, while cond_rows grows.
void le_motion::processWindow(int frame) {
  Scratch& s = scratch();
  const int64_t begin = static_cast<int64_t>(frame) * kSamplesPerFrame - kWindowLead;
  const int64_t n = samples();
  for (int i = 0; i < kWindowSamples; ++i) {
    const int64_t p = begin + i;
    // Positions before the start or past the end of the audio read as silence, so the window is
    // always full.
    window_buf[static_cast<size_t>(i)] = p >= 0 && p < n ? audio[static_cast<size_t>(p)] : 0.0f;
  }
  constexpr int kPad = (kPaddedSamples - kWindowSamples) / 2;
  // Mirrors the window at both ends without repeating the edge sample: the left pad runs from
  // sample kPad down to 1, the right one starts at kWindowSamples - 2.
  for (int i = 0; i < kPad; ++i) s.padded[i] = window_buf[static_cast<size_t>(kPad - i)];
  std::memcpy(s.padded + kPad, window_buf.data(), sizeof(float) * kWindowSamples);
  for (int i = 0; i < kPad; ++i) s.padded[kPad + kWindowSamples + i] = window_buf[static_cast<size_t>(kWindowSamples - 2 - i)];

  spectrum(s.padded, stft_window.data(), twiddles.data(), s.mag);
  melLog(s.mag, mel_basis.data(), mel.data());

  const float* in[1] = {mel.data()};
  const size_t count[1] = {mel.size()};
  runSession(hubert, in, count, 1, feat.data(), feat.size(), {1, kFeatRows, kFeatDim});
  for (int r = 0; r < kFeatRows; ++r) {
    float* row = feat.data() + static_cast<size_t>(r) * kFeatDim;
    for (int d = 0; d < kFeatDim; ++d) row[d] = row[d] * feat_std[static_cast<size_t>(d)] + feat_mean[static_cast<size_t>(d)];
  }
  if (frame == 0) {
    dump("/mel0.bin", mel.data(), mel.size());
    dump("/feat0.bin", feat.data(), feat.size());
  }

  cond_rows.resize(static_cast<size_t>(cond_count + kWindowFrames) * kCond);
  for (int m = 0; m < kWindowFrames; ++m) {
    float* row = cond_rows.data() + static_cast<size_t>(cond_count + m) * kCond;
    // Two feature rows are averaged per video frame, starting at row 6: m = 0 takes rows 6 and 7,
    // m = 4 takes 14 and 15.
    const float* a = feat.data() + static_cast<size_t>(6 + 2 * m) * kFeatDim;
    const float* b = a + kFeatDim;
    for (int d = 0; d < kFeatDim; ++d) row[d] = 0.5f * (a[d] + b[d]);
    // Emotion rows repeat by absolute frame number, so n_emo must not be zero. With n_emo = 3,
    // frame 4 uses rows 1, 2, 0, 1, 2.
    const int e = (frame + m) % n_emo;
    float* p = std::copy_n(emo.data() + static_cast<size_t>(e) * 8, 8, row + kFeatDim);
    p = std::copy(ch_eye_open.begin(), ch_eye_open.end(), p);
    p = std::copy(ch_eye_ball.begin(), ch_eye_ball.end(), p);
    std::copy(ch_sc.begin(), ch_sc.end(), p);
  }
  cond_count += kWindowFrames;
}
