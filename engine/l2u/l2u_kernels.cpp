// The C entry points of libl2u_kernels: argument checks and status codes
// around the renderer kernels.
#include "l2u/l2u_kernels.h"

#include "kernels.h"

namespace {

// n elements of `bytes` each fit in the address space.
bool addressable(int64_t n, int64_t bytes) { return n >= 0 && n <= INT64_MAX / bytes; }

// A rows x cols frame with `bytes` per pixel.
bool frameOk(int64_t rows, int64_t cols, int64_t bytes) {
  // The width is checked first, so cols * bytes on the next line cannot overflow.
  if (rows < 0 || !addressable(cols, bytes)) return false;
  // Dividing instead of multiplying keeps the test itself from overflowing; zero columns is
  // answered before it could become a zero divisor.
  return cols == 0 || rows <= INT64_MAX / (cols * bytes);
}

}  // namespace

extern "C" {

// The strings are literals, so the caller must not free them, and an unlisted code still gets text
// instead of null.
const char* l2u_status_text(int status) {
  switch (status) {
    case L2U_OK: return "ok";
    case L2U_ERR_ARGUMENT: return "invalid buffer, count, size or box";
    default: return "unknown status";
  }
}

int l2u_warp_positions(const float* grid, int64_t pixels, float* xs, float* ys) {
  // Null buffers are accepted when pixels is 0, because the kernel is then not called.
  if (!addressable(pixels, 2 * sizeof(float)) || (pixels > 0 && (!grid || !xs || !ys))) return L2U_ERR_ARGUMENT;
  if (pixels > 0) l2u::simd::warpPositions(grid, static_cast<size_t>(pixels), xs, ys);
  return L2U_OK;
}

int l2u_warp_correct(const float* xs, const float* ys, const float* s0, const float* s1, const float* s2,
                     int64_t pixels, float* out) {
  // The bound is 4 floats per pixel, the size of the widest buffers here (s0, s1 and s2); out
  // takes only 3.
  if (!addressable(pixels, 4 * sizeof(float)) || (pixels > 0 && (!xs || !ys || !s0 || !s1 || !s2 || !out)))
    return L2U_ERR_ARGUMENT;
  if (pixels > 0) l2u::simd::warpCorrect(xs, ys, s0, s1, s2, static_cast<size_t>(pixels), out);
  return L2U_OK;
}

int l2u_composite_index(const float* grid, int64_t rows, int64_t cols, float sx, float tx, float fw, float sy,
                        float ty, float fh, int64_t box[4], float* X, float* Y) {
  // box is required even for an empty frame, since it is written on every successful call.
  if (!box || !frameOk(rows, cols, 2 * sizeof(float)) || (rows > 0 && cols > 0 && (!grid || !X || !Y)))
    return L2U_ERR_ARGUMENT;
  l2u::simd::Box b;
  if (rows > 0 && cols > 0) {
    const l2u::simd::Axis x{sx, tx, fw}, y{sy, ty, fh};
    b = l2u::simd::insideBox(grid, static_cast<size_t>(rows), static_cast<size_t>(cols), x, y);
    // Without a row in the box, X and Y are left untouched, so callers must look at box before
    // reading them.
    if (b.r1 > b.r0) l2u::simd::cropPositions(grid, static_cast<size_t>(cols), b, x, y, X, Y);
  }
  box[0] = static_cast<int64_t>(b.r0);
  box[1] = static_cast<int64_t>(b.r1);
  box[2] = static_cast<int64_t>(b.c0);
  box[3] = static_cast<int64_t>(b.c1);
  return L2U_OK;
}

int l2u_composite_blend(float* o, int64_t rows, int64_t cols, const int64_t box[4], const float* m,
                        const float* wv) {
  if (!box || !frameOk(rows, cols, 3 * sizeof(float))) return L2U_ERR_ARGUMENT;
  // Both ranges are half-open and must be ordered within the frame; this also keeps the casts to
  // size_t below from wrapping a negative value.
  if (box[0] < 0 || box[0] > box[1] || box[1] > rows || box[2] < 0 || box[2] > box[3] || box[3] > cols)
    return L2U_ERR_ARGUMENT;
  // A box such as {2, 2, 0, 5} is valid but covers nothing, so its buffers may be null.
  const bool empty = box[0] == box[1] || box[2] == box[3];
  if (!empty && (!o || !m || !wv)) return L2U_ERR_ARGUMENT;
  if (!empty) {
    const l2u::simd::Box b{static_cast<size_t>(box[0]), static_cast<size_t>(box[1]), static_cast<size_t>(box[2]),
                           static_cast<size_t>(box[3])};
    l2u::simd::compositeBlend(o, static_cast<size_t>(rows), static_cast<size_t>(cols), b, m, wv);
  }
  return L2U_OK;
}

int l2u_quantize(const float* o, int64_t frames, int64_t pixels, uint8_t* out) {
  if (!frameOk(frames, pixels, 3 * sizeof(float)) || (frames > 0 && pixels > 0 && (!o || !out)))
    return L2U_ERR_ARGUMENT;
  // Testing pixels in the condition ends the loop at once for zero-pixel frames, however large
  // frames is.
  for (int64_t f = 0; f < frames && pixels > 0; ++f)
    l2u::simd::quantizeFrame(o + 3 * f * pixels, static_cast<size_t>(pixels), out + 3 * f * pixels);
  return L2U_OK;
}

}  // extern "C"
