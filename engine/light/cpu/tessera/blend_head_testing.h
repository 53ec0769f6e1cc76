// The blend head's candidate branch in steps, for the tests and the benchmark
// that compare it with other runtimes (test support: not part of the
// library). TeethPass::headForward computes the same values in one parallel
// range.
#pragma once

#include <vector>

#include "tessera/head_members.h"

namespace le::tessera {

// K x 7 x (H/2) x (W/2) inputs from K candidate windows and the synthesised
// window (3 x H x W planar floats each) ...
void headInput(const float* candidates, int K, const float* synth, int H, int W, std::vector<float>* input);

// ... the K logit planes of (H/2) x (W/2) of three 3x3 convolutions
// (7 -> 16, ReLU, 16 -> 16, ReLU, 16 -> 1) ...
void headLogits(const HeadWeights& weights, const std::vector<float>& input, int K, int h, int w,
                std::vector<float>* logits);

// ... brought to K planes of 2h x 2w by half-pixel-centred bilinear
// interpolation.
void headUpsample(const std::vector<float>& logits, int K, int h, int w, std::vector<float>* up);

}  // namespace le::tessera
