// The C entry points of libc2_kernels: argument checks and status codes
// around the stretch and the conversion.
#include "c2/c2_kernels.h"

#include "kernels.h"
#include "wsola.h"

extern "C" {

// The returned pointers are to string literals, so they stay valid for the whole process and need
// no freeing. A value outside the five codes takes the default branch.
const char* c2_status_text(int status) {
  switch (status) {
    case C2_OK: return "ok";
    case C2_ERR_ARGUMENT: return "invalid buffer, count or stretch geometry";
    case C2_ERR_FACTOR: return "stretch factor is NaN, below 1 / (2 x hop + 1) or above 2 x hop + 1";
    case C2_ERR_LENGTH: return "output length does not match the input length and factor";
    case C2_ERR_MEMORY: return "out of memory";
    default: return "unknown status";
  }
}

int c2_wsola_f32(const float* x, int64_t n, double factor, int64_t segment, int64_t overlap, int64_t search,
                 float* out, int64_t n_out) {
  // The braces fill the geometry by position, so segment, overlap and search must keep this order.
  return c2::wsolaStretch(x, n, factor, {segment, overlap, search}, out, n_out);
}

int c2_wsola_f64(const double* x, int64_t n, double factor, int64_t segment, int64_t overlap, int64_t search,
                 float* out, int64_t n_out) {
  return c2::wsolaStretch(x, n, factor, {segment, overlap, search}, out, n_out);
}

int c2_planes_to_rgb888(float* planes, int64_t pixels, const uint8_t* lut, uint8_t* planar, uint8_t* rgb) {
  // The bound of INT64_MAX / 3 keeps 3 * pixels inside int64. A NULL lut is not refused, since it
  // means no table.
  if (pixels < 0 || pixels > INT64_MAX / 3 || (pixels > 0 && (!planes || !planar || !rgb))) return C2_ERR_ARGUMENT;
  if (pixels > 0) c2::simd::planesToRgb888(planes, static_cast<size_t>(pixels), lut, planar, rgb);
  return C2_OK;
}

}  // extern "C"
