/* libengine-backend-lumeth2-light: the lumeth2-light engine as a plug-in.
 *
 * Only the functions declared here leave the library; everything else is
 * hidden. The plug-in sets process environment variables while it opens a
 * session (the shared audio-encoder paths), without a lock: a host opens
 * sessions from one thread at a time. */
#ifndef BE_BE_H
#define BE_BE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define BE_API __declspec(dllexport)
#else
#define BE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* SHA-256 (FIPS 180-4). The context belongs to the caller (stack or heap);
 * the functions keep no pointer to it. One context per thread at a time;
 * separate contexts share nothing. */
typedef struct velmora_sha256_ctx {
  uint32_t state[8];  /* chaining words H0..H7, native byte order */
  uint64_t bit_count; /* message bits absorbed so far, modulo 2^64 */
  uint8_t block[64];  /* the current partial block */
  uint64_t buffered;  /* bytes waiting in block (0 to 63 between calls) */
} velmora_sha256_ctx;

/* Starts a message: initial chaining words, no bits absorbed. */
BE_API void velmora_sha256_init(velmora_sha256_ctx* ctx);

/* Absorbs n bytes (any n, 0 included; data may be NULL when n is 0). */
BE_API void velmora_sha256_update(velmora_sha256_ctx* ctx, const void* data, size_t n);

/* Pads the message and writes the 32-byte digest (standard byte order) to
 * out. The context is not reset: call velmora_sha256_init to reuse it. */
BE_API void velmora_sha256_final(velmora_sha256_ctx* ctx, uint8_t out[32]);

/* The digest of n bytes in one call. */
BE_API void velmora_sha256(const void* data, size_t n, uint8_t out[32]);

#ifdef __cplusplus
}
#endif

#endif /* BE_BE_H */
