/*
 * Runs the candidate branch of the blend head one stage at a time by handing each shared building
 * block its whole range of work. The three steps chain with the same K: headInput's planes feed
 * headLogits, whose planes feed headUpsample. Each step resizes its output vector itself.
 */
#include "tessera/blend_head_testing.h"

#include "tessera/blend_head.h"

namespace le::tessera {

using namespace head;

void headInput(const float* candidates, int K, const float* synth, int H, int W, std::vector<float>* input) {
  const Dims d(H, W);
  std::vector<float> synthHalf(3 * d.P);
  // The window is halved once, before the loop, because all K candidates share the result.
  boxDownsampleInto(synth, 3, H, W, 2, synthHalf.data());
  input->resize(static_cast<size_t>(K) * kInputChannels * d.P);
  for (size_t k = 0; k < static_cast<size_t>(K); ++k) candidateInput(d, candidates, synthHalf.data(), k, input->data());
}

void headLogits(const HeadWeights& weights, const std::vector<float>& input, int K, int h, int w,
                std::vector<float>* logits) {
  // Dims halves what it is given, so the half-resolution sizes are doubled first: h = 24 gives H =
  // 48 and h = 24 again.
  const Dims d(2 * h, 2 * w);
  std::vector<float> a(static_cast<size_t>(K) * kHidden * d.P), b(a.size());
  logits->resize(static_cast<size_t>(K) * d.P);
  convItems(d, input.data(), K, kInputChannels, weights.cand0_weight, weights.cand0_bias, kHidden, true, a.data(), 0,
            K * kHidden);
  convItems(d, a.data(), K, kHidden, weights.cand2_weight, weights.cand2_bias, kHidden, true, b.data(), 0, K * kHidden);
  // One output channel per image leaves K work items here, not K * 16.
  convItems(d, b.data(), K, kHidden, weights.cand4_weight, weights.cand4_bias, 1, false, logits->data(), 0, K);
}

void headUpsample(const std::vector<float>& logits, int K, int h, int w, std::vector<float>* up) {
  const size_t P = static_cast<size_t>(h) * w, W = 2 * static_cast<size_t>(w);
  const Taps ty(h), tx(w);
  // One plane at full width but still h rows, overwritten for each k.
  std::vector<float> across(static_cast<size_t>(h) * W);
  up->resize(static_cast<size_t>(K) * 4 * P);
  for (size_t k = 0; k < static_cast<size_t>(K); ++k) {
    for (size_t y = 0; y < static_cast<size_t>(h); ++y)
      upsampleCols(logits.data() + k * P + y * static_cast<size_t>(w), tx, across.data() + y * W);
    for (size_t i = 0; i < 2 * static_cast<size_t>(h); ++i)
      upsampleBetween(across.data() + static_cast<size_t>(ty.i0[i]) * W, across.data() + static_cast<size_t>(ty.i1[i]) * W,
                      ty.f[i], W, up->data() + (k * 2 * static_cast<size_t>(h) + i) * W);
  }
}

}  // namespace le::tessera
