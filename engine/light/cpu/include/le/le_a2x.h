/* libquill_core: streaming audio-to-motion driver interface.
 *
 * A driver turns 16 kHz mono float speech, pushed in pieces of any size, into
 * one record per video frame of 640 samples: the source frame index to
 * render, that frame's 63 target keypoints (the source keypoints) and the
 * same keypoints moved by the predicted face deltas (the driven keypoints).
 *
 * Per utterance: le_a2x_reset, then le_a2x_push any number of times with
 * le_a2x_avail / le_a2x_pull in between, le_a2x_finish, and pulls until the
 * pulled count reaches le_a2x_total. Pushing only stores samples; the
 * networks run inside avail and pull, on the calling thread.
 *
 * A handle has no lock: one thread at a time. Different handles may run on
 * different threads; they share one speech encoder per process. */
#ifndef LE_LE_A2X_H
#define LE_LE_A2X_H

#include "le/le.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct le_a2x le_a2x;

/* A driver over the driver directory `dir` (a bundle directory or container
 * holding a2x_meta.json, a2x_pos.f32, a2x_norm.f32, xs_target.bin,
 * a2x_enc_stream.onnx and a2x_dec.onnx); the speech encoder is $W2V_ONNX (and
 * its short-window pair when deployed). threads < 1, or not below the
 * library's thread count, means that count. NULL on failure, with the reason
 * in le_a2x_last_error. Ready for an utterance from source frame 0, forward,
 * looping. Free with le_a2x_destroy. */
LE_API le_a2x* le_a2x_create(const char* dir, int threads);
/* Frees the driver; NULL is ignored. The shared speech encoder stays loaded. */
LE_API void le_a2x_destroy(le_a2x* a2x);
/* The text of this thread's last failure of an le_a2x_ call ("" if none);
 * never cleared by a success. Owned by the library until the next failing
 * call on this thread. */
LE_API const char* le_a2x_last_error(void);

/* Source frames of the avatar (NT); 0 for NULL. */
LE_API int le_a2x_nt(const le_a2x* a2x);
/* 1 when the encoder graph has a width output, else 0 (also for NULL). */
LE_API int le_a2x_width(const le_a2x* a2x);
/* Recorded; the frames offered do not depend on it. */
LE_API void le_a2x_set_eager(le_a2x* a2x, int eager);

/* Appends n samples and returns 1 (n <= 0 changes nothing). Returns 0 with
 * the last error set for a NULL handle or NULL samples. */
LE_API int le_a2x_push(le_a2x* a2x, const float* pcm, int n);
/* Marks the end of the utterance's audio: its last partial frame counts. */
LE_API void le_a2x_finish(le_a2x* a2x);
/* Frames of the whole utterance once finished ((samples + 639) / 640); -1
 * before le_a2x_finish and for NULL. */
LE_API int le_a2x_total(const le_a2x* a2x);
/* Frames that can be pulled now (0 or more); computes at most one step of
 * frames (64, or 8 with the short-window encoder). */
LE_API int le_a2x_avail(le_a2x* a2x);
/* Writes up to `max` records: idx[k], src[63k .. 63k + 62] and
 * drv[63k .. 63k + 62]; returns how many (0 or more; 0 for NULL arguments).
 * A failure inside leaves its text in the last error and returns the frames
 * that were complete. */
LE_API int le_a2x_pull(le_a2x* a2x, int* idx, float* src, float* drv, int max);
/* As le_a2x_pull, with one width value per record in widths (0 when the
 * encoder has no width output). */
LE_API int le_a2x_pull_wn(le_a2x* a2x, int* idx, float* src, float* drv, float* widths, int max);
/* Starts a new utterance: drops all audio and pending frames. The next
 * record has source index `start` (negative: where the index sequence
 * stood), stepping +1 (dir >= 0) or -1 (dir < 0), looping modulo NT when
 * wrap != 0 and bouncing between 0 and NT - 1 when wrap == 0. */
LE_API void le_a2x_reset(le_a2x* a2x, int start, int dir, int wrap);

/* Whole clip: writes 63 face deltas (decoder output x std + mean, to be added
 * to source keypoints) for each of the T = ceil(n / 640) frames of pcm, with
 * the full-window speech encoder and the primed decoder state, and returns T.
 * 0 when n <= 0; -2 when T > max_frames (nothing written, no message); -1 on
 * failure (last error set). The driver's stream state is left as it was. */
LE_API int le_a2x_deltas(le_a2x* a2x, const float* pcm, int n, float* deltas, int max_frames);
/* As le_a2x_deltas, also writing one width value per returned frame into wn;
 * -3 when the encoder has no width output. */
LE_API int le_a2x_deltas_wn(le_a2x* a2x, const float* pcm, int n, float* deltas, float* wn, int max_frames);

/* Loads the shared full-window speech encoder from `path` ($W2V_ONNX when
 * NULL or empty) before a driver needs it. 1 loaded, 0 failed (last error
 * set). */
LE_API int le_a2x_preload_w2v(const char* path);
/* Capability query: always 1 (the full-window encoder loads lazily). */
LE_API int le_a2x_w2v8_lazy(void);

#ifdef __cplusplus
}
#endif

#endif /* LE_LE_A2X_H */
