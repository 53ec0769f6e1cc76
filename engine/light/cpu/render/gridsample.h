// Bilinear grid sampling with border clamping, one copy per processor target.
#pragma once

namespace le::simd {

// Samples the C planes of an H x W image X at the positions of an
// [Ho, Wo, 2] grid (x then y, normalised to [-1, 1], corners not aligned)
// into output rows [y0, y1) of C planes of Ho x Wo; 0 <= y0 <= y1 <= Ho.
// Copies from AVX2 up take the first Wo - Wo mod 8 pixels of a row eight at
// a time with gathers and fused multiply-adds; every other pixel, and every
// pixel on SSSE3 and SSE4, uses the unfused sum.
void gridSampleRows(const float* X, const float* grid, float* Y, int C, int H, int W, int Ho, int Wo, int y0,
                    int y1);

}  // namespace le::simd
