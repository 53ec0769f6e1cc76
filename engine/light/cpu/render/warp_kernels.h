// Numeric kernels behind the com.velmora operators: bilinear grid sampling
// with border clamping, the director's source warp as a planes pass and a
// gather pass, the sampling grid built from a low-resolution flow, clipping
// to [0, 1] and a broadcast subtraction. Every function works on raw planar
// float arrays for a range of rows, writes only the rows it is given and
// keeps no state, so disjoint row bands may run on different threads at once.
// Nothing checks its arguments: callers guarantee the array sizes.
//
// The arithmetic is fixed operation by operation (which products are fused,
// the order of every sum), because the warp operators stand in for graph
// nodes and their results are compared bit for bit.
#pragma once

#include <cstdint>
#include <vector>

namespace le {

// Bilinear sampling of C planes of H x W at the positions of an [H, W, 2]
// grid (x then y, normalised to [-1, 1], corners not aligned), indices
// clamped to the border; output rows [max(y0, 0), min(y1, H)) of the C
// planes of Y. Processors with AVX2 and FMA sum the first W - W mod 8 pixels
// of each row with fused multiply-adds, all others use the unfused sum.
void gridsample_fast_band(const float* X, const float* grid, float* Y, int C, int H, int W, int y0, int y1);
void gridsample_fast(const float* X, const float* grid, float* Y, int C, int H, int W);

// The same sampling of an H x W image at an [Ho, Wo, 2] grid into C planes of
// Ho x Wo; output rows [max(y0, 0), min(y1, Ho)).
void gridsample_fast_band_sized(const float* X, const float* grid, float* Y, int C, int H, int W, int Ho, int Wo,
                                int y0, int y1);

// Warp planes of source rows [y0, y1): 12 floats per pixel (pixel-major; per
// channel the value and its horizontal, vertical and mixed second
// differences, border replicated).
void warpDirectorPlanesBand(const float* src, float* planes, int W, int H, int y0, int y1);
// Warped output rows [y0, y1) of the three channels from the planes of the
// whole image, sampled at an [H, W, 2] grid.
void warpDirectorGatherBand(const float* planes, const float* grid, float* out, int W, int H, int y0, int y1);
// Both passes in one, without scratch: the same bits as the two passes.
void warpDirectorBand(const float* src, const float* grid, float* out, int W, int H, int y0, int y1);
void warpDirector(const float* src, const float* grid, float* out, int W, int H);

// Bilinear half-pixel upsampling of a w x h flow to W x H, as the ONNX
// linear Resize computes its coefficients.
struct WarpFlowTables {
  int32_t inW = 0, inH = 0, outW = 0, outH = 0;
  float scaleW = 0, scaleH = 0;
  std::vector<int32_t> col0, col1;  // outW entries
  std::vector<int32_t> row0, row1;  // outH entries
  std::vector<float> dx1, dx2;      // outW entries
  std::vector<float> dy1, dy2;      // outH entries
};

void warpFlowTables(int w, int h, int W, int H, float scaleW, float scaleH, WarpFlowTables& t);

// Grid rows [y0, y1) = upsampled flow (planar [2, h, w]) + base grid
// ([H, W, 2]), in the plain (left-to-right products and sums) or the fused
// multiply-add form.
void warpFlowGridRows(const float* flow, const float* base, float* grid, const WarpFlowTables& t, int y0, int y1,
                      bool fma);

// The form served as ONNX Runtime's own grid: the plain one.
bool warpFlowOrtFmaForm();

// Clamps rows [y0, y1) of three H x W planes to [0, 1]: values <= 0 become
// +0, values >= 1 become 1, the rest (NaN included) are kept.
void warpClip01Rows(float* out, int W, int H, int y0, int y1);

// Y[k*HW*C + i] = A[i] - B[k*C + i mod C] for k < K, i < HW*C.
void subBcastKHWC(const float* A, const float* B, float* Y, int K, int HW, int C);

// Name of the warp kernel variant compiled in.
const char* warpBody();

}  // namespace le
