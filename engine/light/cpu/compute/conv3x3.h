// Same-size 3x3 convolution (stride 1, zero padding 1, bias, no activation)
// over NCHW float tensors, one contiguous range of output planes per call.
#pragma once

namespace le::simd {

// Computes the output planes of work items lo .. hi-1, item w being image
// w / C_out and output channel w % C_out, at out + w * H * W; writes nothing
// else. Weights are C_out x C_in x 3 x 3. Per pixel the products are summed
// in float from 0, kernel row outermost, then kernel column, then input
// channel, and the bias is added last, so every target gives the same bits.
// N is not read (the caller keeps hi <= N * C_out). Calls on different
// threads with disjoint ranges may run at once.
void conv3x3Range(const float* in, int N, int C_in, int H, int W, const float* weights, const float* bias,
                  int C_out, float* out, int lo, int hi);

}  // namespace le::simd
