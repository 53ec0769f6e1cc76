/* libquill_core: the lumeth2-light engine's flat C interface.
 *
 * Every family works on an opaque handle: create returns a heap object or
 * NULL, destroy accepts NULL, and the caller owns every handle it creates.
 * Failures leave a text in the family's thread-local last error. */
#ifndef LE_LE_H
#define LE_LE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define LE_API __declspec(dllexport)
#else
#define LE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct le_ctx le_ctx;

/* ---- Playout clock (le_playout_) ----------------------------------------
 * Tells a frame producer which frames are already too late: the host reports
 * its audio playout position (le_playout_set), the producer notes when each
 * frame is handed out (pushed) and reaches the host (delivered), and asks for
 * the first frame whose audio has not played yet. Times are read from the
 * steady clock inside each call. Thread-safe; a NULL handle is ignored or
 * answered with the neutral value stated. */
typedef struct le_playout le_playout;

/* A new clock; samples_per_frame <= 0 means 640, sample_rate <= 0 means
 * 16000. LE_PLAYOUT_SKIP=0 (read here) makes first_due return its argument.
 * Free with le_playout_destroy. */
LE_API le_playout* le_playout_create(int samples_per_frame, int sample_rate);
LE_API void le_playout_destroy(le_playout* p);
/* Forgets the playout position, the latency estimate and the hand-outs. */
LE_API void le_playout_reset(le_playout* p);
/* The host has played `samples` samples of the current stream. */
LE_API void le_playout_set(le_playout* p, int64_t samples);
LE_API void le_playout_pushed(le_playout* p, int64_t frame);
LE_API void le_playout_delivered(le_playout* p, int64_t frame);
/* The first frame at or after `frame` worth rendering; `frame` for NULL. */
LE_API int64_t le_playout_first_due(le_playout* p, int64_t frame);
/* As le_playout_first_due, but never past max(frame, ready). */
LE_API int64_t le_playout_first_due_ready(le_playout* p, int64_t frame, int64_t ready);
/* Adds n (when n > 0) to the skipped-frame total and returns it; 0 for NULL. */
LE_API int64_t le_playout_note_skipped(le_playout* p, int64_t n);
/* Smoothed hand-out-to-delivery delay in ms; -1 while unknown or for NULL. */
LE_API double le_playout_latency_ms(le_playout* p);

#ifdef __cplusplus
}
#endif

#endif /* LE_LE_H */
