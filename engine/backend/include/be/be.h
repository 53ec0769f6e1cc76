/* libengine-backend-lumeth2-light: the lumeth2-light engine as a plug-in.
 *
 * Only the functions declared here leave the library; everything else is
 * hidden. The plug-in sets process environment variables while it opens a
 * session (the shared audio-encoder paths and the grid-sample switches),
 * without a lock: a host opens sessions from one thread at a time, and no
 * other thread of the process changes the environment meanwhile. */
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

/* ---- Sessions and operation tables ----------------------------------------
 * A host loads the library, calls one of the two entry functions and drives
 * sessions through the table it returns. Both tables are static, read-only
 * and owned by the library; a session opened through either is the same
 * opaque type and is freed by the table's destroy or close operation.
 *
 * Audio in: signed 16-bit PCM, mono, 16000 samples per second; one video
 * frame per 640 samples (25 per second). A frame out: RGB24, width x height
 * x 3 bytes, row-major, no padding. Calls on one session must not overlap;
 * distinct sessions may be used from distinct threads. All records are
 * little-endian with natural alignment and belong to the host. */
typedef struct be_session be_session;

/* Back-end statuses: 0 ok (a pull may deliver no frame), 1 a required
 * pointer is NULL, 3 the container could not be extracted, 4 the engine
 * could not be created, 5 out of resources, 7 the pull's buffer is missing
 * or shorter than a frame, 8 an engine call failed, 10 no audio engine. */

/* Options of the back-end open (48 bytes); only three fields are read. */
typedef struct be_open_opts {
  int32_t reserved0;
  int32_t prefer_gpu;    /* non-zero: execution provider "coreml:all" */
  uint64_t reserved1;
  const char* model_key; /* NULL or "": the first model present */
  uint64_t reserved2;
  int32_t threads;       /* 0: automatic; any other value is passed on */
  int32_t reserved3[3];
} be_open_opts;

/* Stream geometry of a session (92 bytes). */
typedef struct be_backend_info {
  char name[32]; /* "lumeth2-light", NUL-padded */
  int32_t width;
  int32_t height;
  int32_t sample_rate;       /* 16000 */
  int32_t samples_per_frame; /* 640 */
  int32_t nt;                /* template frames of the bundle */
  int32_t zero;
  int32_t fps; /* 25 */
  uint8_t reserved[32];
} be_backend_info;

/* What a pull delivered (32 bytes); all zero when no frame was written. */
typedef struct be_frame_info {
  int32_t index; /* template frame of a speech frame, drive frame of an idle one */
  int32_t bytes; /* width x height x 3 */
  int32_t kind;  /* 0 idle, 1 speech, 2 return to rest (utterance producer) */
  int32_t valid; /* 1 */
  uint8_t reserved[16];
} be_frame_info;

typedef struct be_backend_ops {
  uint64_t version;     /* 1 */
  const char* name;     /* "lumeth2-light" */
  const void* reserved; /* NULL */
  /* path: bundle directory or packed container; text and text_len are not
   * used; opts may be NULL. On failure *out is NULL. */
  int32_t (*open)(const char* path, const char* text, uint64_t text_len, const be_open_opts* opts,
                  be_session** out);
  int32_t (*info)(be_session* session, be_backend_info* out);
  /* At most one frame into dst (dst_len >= width x height x 3). A negative
   * drive_index picks the next idle frame; 0 or more names a drive frame. */
  int32_t (*pull)(be_session* session, int32_t drive_index, uint8_t* dst, uint64_t dst_len, be_frame_info* info);
  void (*destroy)(be_session* session); /* NULL is ignored */
  /* n samples (at most INT32_MAX); n = 0 ends the current input. */
  int32_t (*push)(be_session* session, const int16_t* samples, uint64_t n);
  void (*empty[4])(void); /* NULL */
} be_backend_ops;

/* Returns the back-end table; never NULL. */
BE_API const be_backend_ops* be_engine_backend_entry(void);

/* Renderer statuses: 0 ok, 1 no frame this time, 2 a required pointer is
 * NULL or the buffer is too small, 4 the container could not be extracted,
 * 10 no audio engine, 14 the engine could not be created or failed, 15 out
 * of resources. */

/* What the renderer open hands back to the host. */
typedef struct be_renderer_host {
  uint64_t reserved;
  void* user; /* the log callback's first argument */
  /* Called once at level 3 with the core's last error when open fails;
   * NULL: no logging. */
  void (*log)(void* user, int32_t level, const char* text);
} be_renderer_host;

/* Stream geometry (28 bytes). */
typedef struct be_renderer_info {
  uint32_t size; /* 28 */
  uint32_t width;
  uint32_t height;
  uint32_t fps;      /* 25 */
  uint32_t constant; /* 1000 */
  uint32_t samples_per_frame; /* 640 */
  uint32_t one;      /* 1 */
} be_renderer_info;

/* A delivered frame (40 bytes). */
typedef struct be_renderer_frame {
  uint32_t size; /* 40 */
  uint32_t reserved0;
  uint64_t index; /* zero-extended from 32 bits */
  uint32_t kind;
  uint32_t valid; /* 1 */
  uint64_t reserved1;
  uint64_t bytes;
} be_renderer_frame;

typedef struct be_renderer_ops {
  uint32_t size;       /* 88 */
  uint32_t abi;        /* 1 */
  const char* name;    /* "lumeth2-light" */
  const char* runtime; /* "onnxruntime-cpu" */
  /* options: a JSON-shaped text read by key: "prefer_gpu" (true),
   * "model_key" (a quoted name), "threads" (an integer); may be NULL. */
  int32_t (*open)(const be_renderer_host* host, const char* path, const char* text, const char* options,
                  be_session** out);
  int32_t (*info)(be_session* session, be_renderer_info* out);
  /* n = 0 does nothing; flush ends the input. */
  int32_t (*push)(be_session* session, const int16_t* samples, uint64_t n);
  /* 1 when no frame is ready; out is written only when a frame was. */
  int32_t (*pull)(be_session* session, uint8_t* dst, uint64_t dst_len, be_renderer_frame* out);
  int32_t (*flush)(be_session* session);
  int32_t (*unsupported)(void* any); /* always 10 */
  int32_t (*interrupt)(be_session* session);
  void (*close)(be_session* session); /* NULL is ignored */
} be_renderer_ops;

/* The renderer table for abi 1; NULL for every other abi. */
BE_API const be_renderer_ops* velmora_renderer_entry(int abi);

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
