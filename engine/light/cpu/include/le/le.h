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

/* ---- Context (le_) ---------------------------------------------------------
 * One opened avatar bundle: its manifest, identity, idle-loop drive, paste
 * stage and driver video, and its director renderer, built on the first
 * render call. Keypoints are rows of 63 floats (21 keypoints of x, y, z). A
 * crop is 3 planes (R, G, B) of crop x crop floats; a frame is width x height
 * RGB bytes, row-major; an RGBA frame has 4 bytes per pixel, alpha 255.
 *
 * Last error: every call that can fail clears it on entry and sets it to
 * "<function>: <reason>" on failure; le_bundle_resolve_member leaves it
 * alone. A context has no lock: two render calls, or two paste calls, must
 * not overlap on one context, and le_paste_last must not overlap a render; a
 * render and le_paste_crop may run at once on two threads. The getters may be
 * called from any thread. */
typedef struct le_prior le_prior;

/* Opens the bundle directory or IMX container `bundle_dir` with the director
 * model "model_<model_key>.onnx". threads < 1: the library's thread count
 * (the renderer then takes min(that, 2) unless ep is given). ep: NULL or ""
 * for the CPU, "coreml[:cpu|:gpu|:ane]" (falls back to the CPU where CoreML
 * is missing) or "neon" (likewise). NULL on failure. Free with le_destroy. */
LE_API le_ctx* le_create(const char* bundle_dir, const char* model_key, int threads, const char* ep);
/* Frees the context and joins its threads; NULL is ignored. */
LE_API void le_destroy(le_ctx* ctx);
/* This thread's last error of the family ("" if none); owned by the library
 * and valid until the next le_ call on this thread. */
LE_API const char* le_last_error(void);
/* Keypoint rows per frame: 21. */
LE_API int le_host_kp_rows(void);
/* Source frames, canvas width and height, crop side, drive frames; 0 for NULL. */
LE_API int le_nt(const le_ctx* ctx);
LE_API int le_width(const le_ctx* ctx);
LE_API int le_height(const le_ctx* ctx);
LE_API int le_crop(const le_ctx* ctx);
LE_API int le_drive_frames(const le_ctx* ctx);

/* Writes the path of bundle member `member` (aliases applied; a container is
 * unwrapped first) with its NUL into out. 1: the file opens for reading; 0:
 * it does not; -1: a NULL argument, out_len 0, a buffer too small (out[0] =
 * 0), or a bundle or member name that cannot be resolved. */
LE_API int le_bundle_resolve_member(const char* bundle, const char* member, char* out, size_t out_len);
/* Writes the directory holding the bundle's members (a container is unwrapped
 * once); 1, or -1 on failure (out[0] = 0 when out_len allows). */
LE_API int le_bundle_resolve_handle(const char* bundle, char* out, size_t out_len);

/* A cursor over the bundle's warp-prior track with its own decoder thread;
 * ahead < 1 means 2, history < 0 means 0. NULL on failure. */
LE_API le_prior* le_prior_open(const char* bundle_dir, int ahead, int history);
/* Copies prior row `index` (le_prior_row_bytes bytes) into out: 1, or 0. */
LE_API int le_prior_row(le_prior* prior, int index, uint8_t* out, size_t cap);
LE_API size_t le_prior_row_bytes(const le_prior* prior);
/* The decoder's name, owned by the handle; "" for NULL. */
LE_API const char* le_prior_backend(const le_prior* prior);
LE_API void le_prior_close(le_prior* prior);

/* Renders source frame src (0 <= src < le_nt) moved from kp_source to
 * kp_driving. The crop belongs to the context and is overwritten by its next
 * render. NULL on failure. */
LE_API const float* le_render_kp_crop(le_ctx* ctx, int src, const float* kp_source, const float* kp_driving);
/* Renders drive frame i: source si[i], keypoints xs[i] and xd[i]. */
LE_API const float* le_render_drive_crop(le_ctx* ctx, int i);
/* Copies driver frame src into out (out_len >= width x height x 3) and
 * pastes the crop onto it. 1, or 0. */
LE_API int le_paste_crop(le_ctx* ctx, int src, const float* crop, uint8_t* out, size_t out_len);
/* The last rendered crop pasted onto driver frame src, in the context's own
 * frame buffer (valid until the next paste on the context); NULL on failure. */
LE_API const uint8_t* le_paste_last(le_ctx* ctx, int src);
/* Render and paste in one call into an RGBA buffer of width x height x 4
 * bytes: 1, or 0. The drive form pastes onto driver frame si[i]. */
LE_API int le_render_kp_rgba(le_ctx* ctx, int src, const float* kp_source, const float* kp_driving, uint8_t* out,
                             size_t out_len);
LE_API int le_render_drive_rgba(le_ctx* ctx, int i, uint8_t* out, size_t out_len);
/* Driver frame src (RGB) inside the context's cursor, valid until the next
 * call that pulls from it; NULL on failure. */
LE_API const uint8_t* le_target_frame(le_ctx* ctx, int src);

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

/* ---- Utterance engine (le_utt_) -------------------------------------------
 * Real-time speech to frames on one opened context: the host pushes 16 kHz
 * mono int16 speech while it is produced and pulls finished frames (the
 * context's driver-video frame with the rendered face pasted in, width x
 * height x 3 RGB bytes). Threads of its own run the driver, the renders and
 * the paste; frames wait in a ring of 8. An utterance ends at
 * le_utt_end_utterance or after end_silence_s without new audio; then a
 * short ramp eases the face back to rest and idle frames follow.
 * le_utt_interrupt drops queued audio and unread frames at once (barge-in).
 *
 * The engine uses the context's renderer, paste stage and driver video: the
 * context must outlive the engine, and the caller must not render or paste
 * on the context while an engine lives. Calls may come from any thread
 * (pushes and pulls from different ones at once) except le_utt_destroy,
 * which must not overlap another call on the same engine.
 *
 * Last error: only le_utt_create clears it; the other calls set it on
 * failure and leave it alone on success. */
typedef struct le_utt le_utt;

/* Options of le_utt_create; 0 or NULL selects each default. */
typedef struct le_utt_opts {
  const char* motion_dir;        /* driver models (required): the a2x driver when it holds
                                    "a2x_enc_stream.onnx", else the motion driver */
  int32_t threads;               /* driver threads; < 1: the context's thread count */
  const char* ep;                /* execution provider of the motion driver; NULL: none */
  const char* steady_model;      /* chunk renderer's model; NULL or "": "b24_fp32"; "-": none
                                    (LE_STEADY_MODEL, when set, replaces it) */
  int32_t eager;                 /* driver eagerness: >= 1 as is; < 1 unset; -2 hybrid (3 or 24
                                    as frames pile up; LE_UTT_HYBRID also selects it) */
  double end_silence_s;          /* silence that ends an utterance; 0: 0.6 s; < 0: never */
  int32_t ramp_frames;           /* ramp back to rest after an utterance; < 1: 6 */
  int32_t interrupt_ramp_frames; /* ramp back to rest after a barge-in; < 1: 4 */
  int32_t onset_fixed;           /* 0: an utterance starts at the driver-video frame the idle
                                    loop has reached when its first audio arrives (or at
                                    LE_UTT_ONSET_SI modulo NT when that is set), which depends
                                    on timing; non-zero: every utterance starts at onset_source
                                    modulo NT, so the same audio gives the same frames */
  int32_t onset_source;          /* start frame when onset_fixed is set; must be >= 0 */
} le_utt_opts;

/* What le_utt_pull_frame says of the frame it copied. */
typedef struct le_utt_frame_info {
  uint64_t seq;         /* place in the output ring's sequence, from 0 */
  int32_t kind;         /* 0 idle, 1 speech, 2 ramp */
  int32_t source_index; /* driver-video frame the picture is built on, 0..NT-1 */
  int32_t ordinal;      /* frame number in the utterance (0 first); -1 for idle and ramp */
} le_utt_frame_info;

typedef struct le_utt_stats {
  uint64_t frames_out;        /* frames pulled */
  uint64_t speech_frames_out; /* speech frames pulled */
  uint64_t utterances;        /* utterances whose first speech frame entered the ring */
  double first_frame_ms;      /* latest utterance: first push to its first frame in the ring */
  double frame_ms_avg;        /* smoothed producer time per speech frame (render + hand-off) */
  int32_t state;              /* 0 idle, 1 utterance started, 2 speaking, 3 ramping */
} le_utt_stats;

/* A new engine on ctx; its threads start at once and the driver loads in
 * the background (poll le_utt_ready). Builds the context's renderer when it
 * has none. NULL on failure. Free with le_utt_destroy before the context. */
LE_API le_utt* le_utt_create(le_ctx* ctx, const le_utt_opts* opts);
/* le_utt_create with motion_dir and every other option at its default. */
LE_API le_utt* le_utt_open(le_ctx* ctx, const char* motion_dir);
/* Stops and joins the engine's threads (waiting for a load in progress) and
 * frees it; NULL is ignored. LE_UTT_STAGE_REPORT set: one "[le_utt-stage]"
 * line on standard error. */
LE_API void le_utt_destroy(le_utt* utt);
/* This thread's last error of the family ("" if none); owned by the library
 * until the next le_utt_ call on this thread. */
LE_API const char* le_utt_last_error(void);
/* 1 ready, 0 still loading, -1 the driver failed to load (its text becomes
 * the last error) or NULL. Audio pushed before 1 produces no speech. */
LE_API int le_utt_ready(le_utt* utt);
/* Appends n samples (n = 0 only marks the time): 1, or 0 for a NULL engine
 * or pcm or n < 0. */
LE_API int le_utt_push_audio(le_utt* utt, const int16_t* pcm, int32_t n);
/* The current utterance's audio is complete. NULL is ignored. */
LE_API void le_utt_end_utterance(le_utt* utt);
/* Barge-in: drops queued audio and unread frames; the face ramps back to
 * rest from the last frame pulled. NULL is ignored. */
LE_API void le_utt_interrupt(le_utt* utt);
/* Frames waiting in the ring (0 to 8); 0 for NULL. */
LE_API int le_utt_frames_available(le_utt* utt);
/* Copies the oldest waiting frame into rgb (capacity >= width x height x 3)
 * and describes it in info (may be NULL): 1. 0 when none waits (no error),
 * for NULL arguments, or for a buffer too small (the frame stays). */
LE_API int le_utt_pull_frame(le_utt* utt, uint8_t* rgb, size_t capacity, le_utt_frame_info* info);
/* Copies the statistics; nothing when either pointer is NULL. */
LE_API void le_utt_get_stats(le_utt* utt, le_utt_stats* out);
/* Render failures so far in *count (may be NULL) and the latest one's text
 * ("ep=<provider> <stage>: <message>") in buf (len - 1 bytes at most, always
 * terminated). -1 once a failure that costs frames happened (never cleared),
 * else 0; 0 for NULL. A driver that fails during an utterance counts so too
 * (stage "driver"): that utterance ends with the frames made before. */
LE_API int le_utt_render_status(le_utt* utt, char* buf, int32_t len, int64_t* count);
/* The host has played `samples` samples of the pushed stream: frames whose
 * audio has already played are skipped from now on. 0, or -1 for NULL. */
LE_API int le_utt_set_playout_position(le_utt* utt, int64_t samples);
/* Frames skipped as late, the sample position of the last pulled speech
 * frame (-1 when it was not speech) and the smoothed delivery latency in ms
 * (-1 unknown), each output may be NULL. 1 once the host reported a
 * position, else 0; -1 for NULL. */
LE_API int le_utt_playout_stats(le_utt* utt, int64_t* skipped, int64_t* last_sample, double* latency_ms);

/* Teeth: arms the engine's streaming teeth pass from the bundle's tessera
 * members, so every speech, ramp and idle frame passes it, one frame late.
 *   bank         n_donors x band_h x band_w x 3 RGB bytes in donor order
 *   cent         2 x n_donors doubles (column, row); c_canon: 2 doubles
 *   aperture     n_donors doubles
 *   stamp        the 12 geometry fields in order (canvas_w, canvas_h,
 *                window_x0, window_y0, window_w, window_h, pad, band_r0,
 *                band_r1, band_c0, band_c1, shift_margin); the canvas must
 *                be the bundle's crop
 *   head_pt      head_pt_len bytes of the head weights member
 *   head_json    the head config member; manifest_json the bundle manifest
 * The compose-mask geometry is identified from the motion directory's
 * xs_target.bin and the manifest's "unified" block. A new attach replaces
 * the pass (its held frame is dropped) and clears a failed teeth stage.
 * Returns 0, or 1 with the message copied into err (err_len - 1 bytes at
 * most, always terminated; nothing when err is NULL or err_len < 1); a
 * failed attach leaves the engine as it was. */
LE_API int le_utt_tessera_attach(le_utt* utt, const uint8_t* bank, int32_t n_donors, const double* cent,
                                 const double* c_canon, const double* aperture, const int32_t* stamp,
                                 const uint8_t* head_pt, int32_t head_pt_len, const char* head_json,
                                 const char* manifest_json, char* err, int32_t err_len);
/* Frames patched and refused since the last attach, and the stage's status
 * text (the refusal reason or failure; "" while working) in status (len - 1
 * bytes at most, always terminated); each output may be NULL. 1 while a pass
 * works, -1 once it failed (no frame is produced until the next attach), 0
 * without a pass or for NULL. */
LE_API int le_utt_tessera_stats(le_utt* utt, int64_t* patched, int64_t* refused, char* status, int32_t len);
/* The pass's synthesis-weight statistics: the mean over patched frames of
 * their mean weight of the frame's own pixels, the largest such weight and
 * the number of frames. 1 when a pass is attached and has patched a frame,
 * else 0 (outputs untouched); each output may be NULL. */
LE_API int le_utt_tessera_synth_w(le_utt* utt, double* mean_w, double* max_w, int64_t* frames);
/* The compose-mask geometry the attach identified ("v1", "v2" or "v3"; ""
 * without a pass) in buf as in le_utt_tessera_stats: 1 with a pass, 0
 * without; 0 (nothing written) for NULL utt or buf or len < 1. */
LE_API int le_utt_tessera_geometry(le_utt* utt, char* buf, int32_t len);

/* ---- Whole-clip face-coefficient model (le_fca_) -------------------------
 * A whole clip of 16 kHz mono float speech to one row of 63 face deltas per
 * video frame of 640 samples, in one call, with two ONNX models: an audio
 * encoder ("input_values" [1, 128000] -> "audio_emb" [L, 200, 768], L >= 10)
 * and a recurrent decoder ("cond" [1, 5376], "prev" [1, 63], "h" [1, 1, 384]
 * -> "m" [1, 63], "hn" [1, 1, 384]). A handle serves one thread at a time and
 * keeps no state between clips.
 *
 * Last error: never cleared by a call; read it only right after a failure. */
typedef struct le_fca le_fca;

/* Loads both models (NULL paths count as ""); threads < 1 means the
 * library's thread count. NULL on failure. Free with le_fca_destroy. */
LE_API le_fca* le_fca_create(const char* encoder_path, const char* decoder_path, int threads);
/* Writes ceil(n_samples / 640) rows of 63 deltas into out (max_frames x 63
 * floats) and returns that count; 0 when n_samples <= 0. -1 on failure with
 * the last error set (rows written before the failure stay), and -1 WITHOUT a
 * message when the clip has more than max_frames frames. */
LE_API int le_fca_deltas(le_fca* fca, const float* samples, int n_samples, float* out, int max_frames);
LE_API void le_fca_destroy(le_fca* fca);
/* This thread's last error of the family ("" if none). */
LE_API const char* le_fca_last_error(void);

/* ---- Offline clip stream (le_stream_) -------------------------------------
 * Renders a whole clip into pasted frames in one blocking call: the deltas of
 * the clip (le_fca_, decoder "fca_stream.onnx" of the bundle) move the
 * bundle's target keypoints ("xs_target.bin"), a render thread renders the
 * crops (director "model_render.onnx") while the calling thread pastes them
 * onto the driver frames, clip frame i on driver frame i mod NT. A stream
 * runs one clip at a time.
 *
 * Last error: never cleared by a call; read it only right after a failure. */
typedef struct le_stream le_stream;

/* Receives delivered frame `index` (from 0) as width x height RGB bytes,
 * valid only during the call; called on the thread of le_stream_run. */
typedef void (*le_stream_frame_fn)(void* user, int index, const uint8_t* rgb, int width, int height);

/* A stream over the unpacked bundle directory bundle_dir with the audio
 * encoder at encoder_path; threads < 1: the renderer takes at most 2 and the
 * models the library's thread count. The first skip_frames frames of every
 * clip are computed but not delivered (a negative count is refused); the
 * deltas are scaled by delta_scale. NULL on failure. */
LE_API le_stream* le_stream_create(const char* bundle_dir, const char* encoder_path, int threads, int skip_frames,
                                   float delta_scale);
/* Renders the clip and hands each frame to cb (NULL: frames are dropped).
 * Returns the number of frames delivered, 0 when there are none, -1 on
 * failure (after the frames already handed out). */
LE_API int le_stream_run(le_stream* s, const float* samples, int n_samples, le_stream_frame_fn cb, void* user);
/* Canvas width and height; 0 for NULL. */
LE_API int le_stream_width(const le_stream* s);
LE_API int le_stream_height(const le_stream* s);
/* Frees the stream, its model and its context; NULL is ignored. */
LE_API void le_stream_destroy(le_stream* s);
/* This thread's last error of the family ("" if none). */
LE_API const char* le_stream_last_error(void);

/* ---- Motion driver (le_motion_) -----------------------------------------
 * A streaming audio-to-motion driver with the call shape of le_a2x (see
 * le_a2x.h): 16 kHz mono float speech in, one record per video frame of 640
 * samples out (source frame index, its 63 target keypoints, the 63 driven
 * keypoints). Pushing only stores samples; the three networks of the motion
 * directory run inside avail, pull (and finish when LE_MOTION_DUMP names a
 * dump directory), on the calling thread. A handle has no lock: one thread
 * at a time; different handles may run on different threads.
 *
 * Last error: create, push, avail and pull clear it on entry; finish sets it
 * on failure without clearing it first. */
typedef struct le_motion le_motion;

/* A driver over `motion_dir` (meta.json, the float tables, xs_target.bin,
 * hubert_student.onnx, lmdm.onnx, stitch.onnx). threads < 1 means the
 * library's thread count. ep: NULL or "" for the CPU, or "coreml" with an
 * optional ":cpu", ":gpu" or ":ane" suffix. NULL on failure (reason in
 * le_motion_last_error). Starts reset at source frame 0, forward, bouncing,
 * committed mode (eagerness 0). Free with le_motion_destroy. */
LE_API le_motion* le_motion_create(const char* motion_dir, int threads, const char* ep);
/* Frees the driver, its networks and its runtime environment; NULL ignored. */
LE_API void le_motion_destroy(le_motion* m);
/* This thread's last error of the family ("" if none); owned by the library
 * and valid until the next le_motion_ call on this thread. */
LE_API const char* le_motion_last_error(void);
/* Source frames of the avatar; 0 for NULL. */
LE_API int le_motion_nt(const le_motion* m);
/* Starts a new utterance: drops all audio, rows and pending frames. The next
 * record uses source frame `start` clamped to [0, NT - 1], then steps +1
 * (step >= 0) or -1 (step < 0), wrapping modulo NT when wrap != 0, bouncing
 * between the ends when wrap == 0. Keeps the eagerness. */
LE_API void le_motion_reset(le_motion* m, int start, int step, int wrap);
/* Appends n samples (n = 0: nothing) and returns 1; returns 0 with the last
 * error set for a NULL handle or samples, n < 0, or a finished utterance. */
LE_API int le_motion_push(le_motion* m, const float* pcm, int n);
/* 0: frames only from settled motion; > 0: also from provisional motion,
 * recomputed after that many new frames of audio; < 0: the same with a
 * threshold from the measured cost of a provisional pass (1 to 8 frames). */
LE_API void le_motion_set_eager(le_motion* m, int eager);
/* Frames of the utterance, (samples + 639) / 640, once finished; -1 before
 * and for NULL. */
LE_API int le_motion_total(const le_motion* m);
/* Marks the end of the utterance's audio; a second call does nothing. */
LE_API void le_motion_finish(le_motion* m);
/* Frames that can be pulled now (0 or more). */
LE_API int le_motion_avail(le_motion* m);
/* Writes up to `max` records: idx[k] (when idx is not NULL), kp_src[63k ..
 * 63k + 62] and kp_drv[63k .. 63k + 62]; returns how many. Returns 0 with
 * "bad args" for a NULL handle or keypoint buffer or max < 1. A failure
 * inside leaves its text in the last error and returns the frames that were
 * complete. */
LE_API int le_motion_pull(le_motion* m, int* idx, float* kp_src, float* kp_drv, int max);

#ifdef __cplusplus
}
#endif

#endif /* LE_LE_H */
