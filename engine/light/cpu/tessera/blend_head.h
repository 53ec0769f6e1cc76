// The blend head's building blocks, internal to the core (not exported from
// the shared library): TeethPass::headForward runs them in one parallel
// range, and the step-by-step forms of blend_head_testing.h call them one by
// one. Planes are planar floats; H x W is the window, h x w = H/2 x W/2.
#pragma once

#include <cstddef>
#include <vector>

#pragma GCC visibility push(hidden)

namespace le::tessera::head {

inline constexpr int kInputChannels = 7;  // candidate RGB, window RGB, difference
inline constexpr int kHidden = 16;        // channels of the two hidden layers

// The sizes of one head call.
struct Dims {
  int H, W, h, w;
  size_t F, P;  // H x W and h x w
  Dims(int height, int width)
      : H(height), W(width), h(height / 2), w(width / 2), F(size_t(height) * size_t(width)),
        P(size_t(height / 2) * size_t(width / 2)) {}
};

// boxDownsample into `out`, which holds channels x (height / step) x
// (width / step) floats.
void boxDownsampleInto(const float* src, int channels, int height, int width, int step, float* out);

// Candidate k's 7 input planes at input + k * 7 * P: its half-resolution
// planes, the synthesised window's (synthHalf, 3 planes) and the mean
// absolute difference of the two.
void candidateInput(const Dims& d, const float* candidates, const float* synthHalf, size_t k, float* input);

// Work items [lo, hi) (image, output channel) of one 3x3 convolution layer
// over N images of C_in half-resolution planes, optionally followed by the
// rectifier max(v, 0) (a NaN becomes 0).
void convItems(const Dims& d, const float* in, int N, int C_in, const std::vector<float>& weight,
               const std::vector<float>& bias, int C_out, bool relu, float* out, int lo, int hi);

// Half-pixel-centred source positions of 2n outputs over n inputs.
struct Taps {
  std::vector<int> i0, i1;
  std::vector<float> f;
  explicit Taps(int n);
};

// The bilinear upsampling in two passes with the same arithmetic per output
// pixel: along x, top = (L[y][x1] - L[y][x0]) * fx + L[y][x0] for one
// half-resolution row (2w outputs) ...
void upsampleCols(const float* row, const Taps& tx, float* out);

// ... then along y, value = (bottom - top) * fy + top for n pixels.
void upsampleBetween(const float* top, const float* bottom, float fy, size_t n, float* out);

}  // namespace le::tessera::head

#pragma GCC visibility pop
