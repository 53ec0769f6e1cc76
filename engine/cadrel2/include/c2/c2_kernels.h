/* libc2_kernels: the two hot loops of the cadrel-2 render core, a tempo
 * stretch and a planar-float to RGB888 conversion, for callers that reach
 * them through a foreign-function layer.
 *
 * Every function takes plain pointers and element counts, keeps no pointer
 * after it returns, holds no state between calls and may run on several
 * threads at once on separate buffers. Each returns C2_OK or a negative
 * status; on a failure nothing has been written. The best SIMD target of
 * the processor is chosen on the first call and kept for the process. */
#ifndef C2_C2_KERNELS_H
#define C2_C2_KERNELS_H

#include <stdint.h>

#if defined(_WIN32)
#define C2_API __declspec(dllexport)
#else
#define C2_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The longest stretch output, in samples: 2^24, about 17 minutes of 16 kHz
 * speech (its float32 samples take 64 MiB). */
#define C2_WSOLA_MAX_OUT (INT64_C(1) << 24)

#define C2_OK 0
/* A NULL buffer with a non-zero count, a negative count, a stretch output
 * longer than C2_WSOLA_MAX_OUT, or a stretch geometry with overlap < 1,
 * segment < 2 * overlap (the overlap longer than the hop) or search < 1. */
#define C2_ERR_ARGUMENT (-1)
/* A stretch factor that is NaN, below 1 / (2 * (segment - overlap) + 1)
 * (0 and negative factors included) or above 2 * (segment - overlap) + 1. */
#define C2_ERR_FACTOR (-2)
/* An output length other than max(0, floor(n / factor + 0.5)). */
#define C2_ERR_LENGTH (-3)
/* Scratch memory could not be allocated. */
#define C2_ERR_MEMORY (-4)

/* A fixed English text for a status; never NULL, owned by the library. */
C2_API const char* c2_status_text(int status);

/* Fixed-point WSOLA tempo stretch of n samples x into n_out samples out.
 *
 * Samples are quantised to integer codes of 2^-24 of full scale (NaN gives
 * code 0, values beyond +-1 saturate); output blocks of segment - overlap
 * samples are taken at the one of search candidate positions around
 * factor times their output position whose first overlap codes are
 * closest, by the sum of squared differences (in double, in order), to the
 * continuation of the previous block, cross-faded over overlap samples in
 * single precision, and rounded back to samples in [-1, 1]. n_out must be
 * max(0, floor(n / factor + 0.5)) computed in double precision, and at most
 * C2_WSOLA_MAX_OUT. x and out must not overlap. The _f64 form reads
 * doubles. */
C2_API int c2_wsola_f32(const float* x, int64_t n, double factor, int64_t segment, int64_t overlap,
                        int64_t search, float* out, int64_t n_out);
C2_API int c2_wsola_f64(const double* x, int64_t n, double factor, int64_t segment, int64_t overlap,
                        int64_t search, float* out, int64_t n_out);

/* One frame of three float planes (red, green, blue, `pixels` values each,
 * back to back in `planes`) to interleaved RGB888 in `rgb` (3 * pixels
 * bytes, R G B per pixel).
 *
 * Every sample is multiplied by 255 in single precision, NaN replaced by 0
 * and clipped into [0, 255]; that value is written back into `planes`.
 * It is then truncated to a byte in `planar` (3 * pixels bytes, plane
 * order), passed through row c of `lut` (3 x 256 bytes) for plane c when
 * `lut` is not NULL, and interleaved into `rgb`. The four buffers must not
 * overlap. */
C2_API int c2_planes_to_rgb888(float* planes, int64_t pixels, const uint8_t* lut, uint8_t* planar,
                               uint8_t* rgb);

#ifdef __cplusplus
}
#endif

#endif /* C2_C2_KERNELS_H */
