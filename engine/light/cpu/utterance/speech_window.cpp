/*
 * Cuts a fixed-length window from a clip and scales it. The padding is written before normalising,
 * so its zeros count towards the mean and variance.
 */
#include "utterance/speech_window.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace le::speech {

void normalise_window(float* x, size_t n) {
  if (n == 0) return;
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += x[i];
  const double mean = sum / static_cast<double>(n);
  double ss = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double d = x[i] - mean;
    ss += d * d;
  }
  const float var = static_cast<float>(ss / static_cast<double>(n));
  // The 1e-7 keeps the divisor above zero, so a silent window stays zeros instead of becoming NaN.
  const float scale = 1.0f / std::sqrt(var + 1e-7f);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>((x[i] - mean) * static_cast<double>(scale));
}

void clip_window(const float* pcm, int64_t n, int64_t first, float* window, size_t len) {
  std::fill(window, window + len, 0.0f);
  // With n = 1000, first = 800 and len = 400, 200 samples are copied.
  if (n > first) {
    const int64_t take = std::min<int64_t>(static_cast<int64_t>(len), n - first);
    std::memcpy(window, pcm + first, static_cast<size_t>(take) * sizeof(float));
  }
  normalise_window(window, len);
}

}  // namespace le::speech
