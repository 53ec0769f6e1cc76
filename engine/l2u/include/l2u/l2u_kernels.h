/* libl2u_kernels: the per-pixel work of the lumeth2-unified face renderer
 * (the source warp's positions and second-difference correction, the crop
 * composites' index and blend, and the final quantisation) for callers that
 * reach them through a foreign-function layer. The bilinear samplings stay
 * with the caller.
 *
 * Every result equals, bit for bit, the same operations done one after the
 * other on whole float32 arrays: each is one IEEE float32 operation in the
 * order given below, never contracted or reassociated (a NaN may come back
 * with another payload). Every function takes plain pointers and counts,
 * keeps no pointer after it returns, holds no state between calls, starts no
 * thread and may run on several threads at once on separate buffers. Each
 * returns L2U_OK or a negative status; on a failure nothing has been
 * written. The best SIMD target of the processor is chosen on the first call
 * and kept for the process. */
#ifndef L2U_L2U_KERNELS_H
#define L2U_L2U_KERNELS_H

#include <stdint.h>

#if defined(_WIN32)
#define L2U_API __declspec(dllexport)
#else
#define L2U_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define L2U_OK 0
/* A NULL buffer with a non-zero count, a negative count or size, a count
 * whose buffer would pass the address space, or a box outside the frame. */
#define L2U_ERR_ARGUMENT (-1)

/* A fixed English text for a status; never NULL, owned by the library. */
L2U_API const char* l2u_status_text(int status);

/* Source positions of the warp, in pixels of the 512 x 512 source with
 * pixel centres at whole numbers, for `pixels` grid points (x, y pairs in
 * normalised canvas units, `grid` holds 2 * pixels floats):
 *   xs = ((x + 1) * 512 - 1) * 0.5,  ys = ((y + 1) * 512 - 1) * 0.5.
 * No buffer may overlap another. */
L2U_API int l2u_warp_positions(const float* grid, int64_t pixels, float* xs, float* ys);

/* The second-difference correction of the sampled source planes at the
 * positions xs, ys. s0, s1 and s2 hold, for each of `pixels` positions, 4
 * samples each of the 12 source planes (s0 planes 0-3, s1 planes 4-7, s2
 * planes 8-11): plane c of p (c = 0, 1, 2), then 3 + c of dx, 6 + c of dy and
 * 9 + c of dxy. With fx = xs - floor(xs), ax = fx * (1 - fx) * 0.5 (ay
 * likewise from ys) and axy = ax * ay, plane c of `out` (3 * pixels floats,
 * channel-first) is
 *   ((p - ax * dx) - ay * dy) + axy * dxy.
 * No buffer may overlap another. */
L2U_API int l2u_warp_correct(const float* xs, const float* ys, const float* s0, const float* s1,
                             const float* s2, int64_t pixels, float* out);

/* The crop position of every pixel of a rows x cols grid (x, y pairs in
 * normalised canvas units), the pixels that sample strictly inside the crop,
 * and their bounding box. With the caller's float32 coefficients (for a
 * region y0, y1, x0, x1 and a w x h crop: sx = 512 / (x1 - x0),
 * tx = (512 - 2 * x0) / (x1 - x0), fw = w, and sy, ty, fh likewise)
 *   ix = ((((x * sx + tx) - 1) + 1) * fw) * 0.5 - 0.5
 * (the region-normalised position rounded to float32 before 1 is added
 * back), iy likewise; a pixel is inside when ix > -1, ix < fw, iy > -1 and
 * iy < fh. box receives {first row, one past the last row, first column,
 * one past the last column} of the inside pixels, all 0 when there is none;
 * X and Y receive ix and iy over the box, row by row (at most rows * cols
 * floats each). */
L2U_API int l2u_composite_index(const float* grid, int64_t rows, int64_t cols, float sx, float tx, float fw,
                                float sy, float ty, float fh, int64_t box[4], float* X, float* Y);

/* Blends a sampled crop over the box {r0, r1, c0, c1} of a frame of three
 * rows x cols planes `o` (channel-first), in place:
 *   o = m * wv + (1 - m) * o
 * with m the box's blend weights (one per pixel, row by row) and wv its
 * colours (three per pixel, interleaved, row by row). The box must lie in
 * the frame; m and wv must not overlap o. */
L2U_API int l2u_composite_blend(float* o, int64_t rows, int64_t cols, const int64_t box[4], const float* m,
                                const float* wv);

/* `frames` frames of three planes of `pixels` values (channel-first) to
 * interleaved bytes (three per pixel): rint((clip(v, -1, 1) + 1) * 127.5),
 * halves to even, NaN to 0. The buffers must not overlap. */
L2U_API int l2u_quantize(const float* o, int64_t frames, int64_t pixels, uint8_t* out);

#ifdef __cplusplus
}
#endif

#endif /* L2U_L2U_KERNELS_H */
