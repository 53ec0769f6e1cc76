"""libquill_core through ctypes: the library loader and a one-to-one mirror
of the calls of include/le/le.h, include/le/le_a2x.h and include/le/le_tessera.h.

The library is looked for in the package's ``_native`` folder (where an
install puts it), then in ``$LE_BUILD_DIR/engine/light/cpu`` (a build tree).
It is loaded at the first call of `lib()`, never at import. Each binding
carries its C declaration above it and sets ``argtypes`` and ``restype``;
callers pass plain integers, bytes and ctypes buffers.

The utterance engine's calls (``le_utt_``) are bound by `with_utterance()`,
on first use, so that a library built without them still serves the
other families.
"""

import ctypes
import threading

from velmora import _libpath

LIB_NAME = "libquill_core.so"
_BUILD_SUBDIR = "engine/light/cpu"
_NATIVE_DIR = _libpath.NATIVE_DIR

_lib = None
_lib_lock = threading.Lock()


def library_paths():
    """Where the library is looked for, in order; the build-tree entry is
    None when LE_BUILD_DIR is not set or empty."""
    return _libpath.candidates(_NATIVE_DIR, _BUILD_SUBDIR, LIB_NAME)


class _Handle(ctypes.c_void_p):
    """An opaque handle; a NULL result is false (its ``value`` is None)."""


# Opaque handle types, one per family.
le_playout_p = type("le_playout_p", (_Handle,), {})
le_motion_p = type("le_motion_p", (_Handle,), {})
le_a2x_p = type("le_a2x_p", (_Handle,), {})
le_ctx_p = type("le_ctx_p", (_Handle,), {})
le_prior_p = type("le_prior_p", (_Handle,), {})
le_utt_p = type("le_utt_p", (_Handle,), {})
le_tessera_carriage_p = type("le_tessera_carriage_p", (_Handle,), {})
le_tessera_members_p = type("le_tessera_members_p", (_Handle,), {})
le_fca_p = type("le_fca_p", (_Handle,), {})
le_stream_p = type("le_stream_p", (_Handle,), {})

_c_int, _i32, _i64, _f64, _void = ctypes.c_int, ctypes.c_int32, ctypes.c_int64, ctypes.c_double, None
_str = ctypes.c_char_p
_ptr, _size = ctypes.c_void_p, ctypes.c_size_t
_f32p, _intp = ctypes.POINTER(ctypes.c_float), ctypes.POINTER(ctypes.c_int)
_i64p, _f64p = ctypes.POINTER(ctypes.c_int64), ctypes.POINTER(ctypes.c_double)

# typedef void (*le_stream_frame_fn)(void* user, int index, const uint8_t* rgb, int width, int height);
# Keep a reference to a wrapped callback for as long as le_stream_run may call it;
# le_stream_frame_fn() with no argument is the NULL callback.
le_stream_frame_fn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_uint8),
                                      ctypes.c_int, ctypes.c_int)


class le_utt_opts(ctypes.Structure):
    """Options of le_utt_create; 0 or NULL selects each default. With
    onset_fixed set, every utterance starts at source frame onset_source."""

    _fields_ = [("motion_dir", _str), ("threads", _i32), ("ep", _str), ("steady_model", _str),
                ("eager", _i32), ("end_silence_s", _f64), ("ramp_frames", _i32),
                ("interrupt_ramp_frames", _i32), ("onset_fixed", _i32), ("onset_source", _i32)]


class le_utt_frame_info(ctypes.Structure):
    """What le_utt_pull_frame says of a frame: kind 0 idle, 1 speech, 2 ramp."""

    _fields_ = [("seq", ctypes.c_uint64), ("kind", _i32), ("source_index", _i32), ("ordinal", _i32)]


class le_utt_stats(ctypes.Structure):
    _fields_ = [("frames_out", ctypes.c_uint64), ("speech_frames_out", ctypes.c_uint64),
                ("utterances", ctypes.c_uint64), ("first_frame_ms", _f64), ("frame_ms_avg", _f64),
                ("state", _i32)]


def _binder(lib):
    def fn(name, restype, *argtypes):
        f = getattr(lib, name)
        f.argtypes = list(argtypes)
        f.restype = restype
    return fn


def _bind(lib):
    fn = _binder(lib)

    # ---- Context (le_) ----

    # le_ctx* le_create(const char* bundle_dir, const char* model_key, int threads, const char* ep);
    fn("le_create", le_ctx_p, _str, _str, _c_int, _str)
    # void le_destroy(le_ctx* ctx);
    fn("le_destroy", _void, le_ctx_p)
    # const char* le_last_error(void);
    fn("le_last_error", _str)
    # int le_host_kp_rows(void);
    fn("le_host_kp_rows", _c_int)
    # int le_nt(const le_ctx* ctx); and likewise le_width, le_height, le_crop, le_drive_frames
    for getter in ("le_nt", "le_width", "le_height", "le_crop", "le_drive_frames"):
        fn(getter, _c_int, le_ctx_p)
    # int le_bundle_resolve_member(const char* bundle, const char* member, char* out, size_t out_len);
    fn("le_bundle_resolve_member", _c_int, _str, _str, _ptr, _size)
    # int le_bundle_resolve_handle(const char* bundle, char* out, size_t out_len);
    fn("le_bundle_resolve_handle", _c_int, _str, _ptr, _size)
    # le_prior* le_prior_open(const char* bundle_dir, int ahead, int history);
    fn("le_prior_open", le_prior_p, _str, _c_int, _c_int)
    # int le_prior_row(le_prior* prior, int index, uint8_t* out, size_t cap);
    fn("le_prior_row", _c_int, le_prior_p, _c_int, _ptr, _size)
    # size_t le_prior_row_bytes(const le_prior* prior);
    fn("le_prior_row_bytes", _size, le_prior_p)
    # const char* le_prior_backend(const le_prior* prior);
    fn("le_prior_backend", _str, le_prior_p)
    # void le_prior_close(le_prior* prior);
    fn("le_prior_close", _void, le_prior_p)
    # const float* le_render_kp_crop(le_ctx* ctx, int src, const float* kp_source, const float* kp_driving);
    fn("le_render_kp_crop", _f32p, le_ctx_p, _c_int, _f32p, _f32p)
    # const float* le_render_drive_crop(le_ctx* ctx, int i);
    fn("le_render_drive_crop", _f32p, le_ctx_p, _c_int)
    # int le_paste_crop(le_ctx* ctx, int src, const float* crop, uint8_t* out, size_t out_len);
    fn("le_paste_crop", _c_int, le_ctx_p, _c_int, _f32p, _ptr, _size)
    # const uint8_t* le_paste_last(le_ctx* ctx, int src);
    fn("le_paste_last", _ptr, le_ctx_p, _c_int)
    # int le_render_kp_rgba(le_ctx* ctx, int src, const float* kp_source, const float* kp_driving,
    #                       uint8_t* out, size_t out_len);
    fn("le_render_kp_rgba", _c_int, le_ctx_p, _c_int, _f32p, _f32p, _ptr, _size)
    # int le_render_drive_rgba(le_ctx* ctx, int i, uint8_t* out, size_t out_len);
    fn("le_render_drive_rgba", _c_int, le_ctx_p, _c_int, _ptr, _size)
    # const uint8_t* le_target_frame(le_ctx* ctx, int src);
    fn("le_target_frame", _ptr, le_ctx_p, _c_int)

    # ---- Playout clock (le_playout_) ----

    # le_playout* le_playout_create(int samples_per_frame, int sample_rate);
    fn("le_playout_create", le_playout_p, _c_int, _c_int)
    # void le_playout_destroy(le_playout* p);
    fn("le_playout_destroy", _void, le_playout_p)
    # void le_playout_reset(le_playout* p);
    fn("le_playout_reset", _void, le_playout_p)
    # void le_playout_set(le_playout* p, int64_t samples);
    fn("le_playout_set", _void, le_playout_p, _i64)
    # void le_playout_pushed(le_playout* p, int64_t frame);
    fn("le_playout_pushed", _void, le_playout_p, _i64)
    # void le_playout_delivered(le_playout* p, int64_t frame);
    fn("le_playout_delivered", _void, le_playout_p, _i64)
    # int64_t le_playout_first_due(le_playout* p, int64_t frame);
    fn("le_playout_first_due", _i64, le_playout_p, _i64)
    # int64_t le_playout_first_due_ready(le_playout* p, int64_t frame, int64_t ready);
    fn("le_playout_first_due_ready", _i64, le_playout_p, _i64, _i64)
    # int64_t le_playout_note_skipped(le_playout* p, int64_t n);
    fn("le_playout_note_skipped", _i64, le_playout_p, _i64)
    # double le_playout_latency_ms(le_playout* p);
    fn("le_playout_latency_ms", _f64, le_playout_p)

    # ---- Motion driver (le_motion_) ----

    # le_motion* le_motion_create(const char* motion_dir, int threads, const char* ep);
    fn("le_motion_create", le_motion_p, _str, _c_int, _str)
    # void le_motion_destroy(le_motion* m);
    fn("le_motion_destroy", _void, le_motion_p)
    # const char* le_motion_last_error(void);
    fn("le_motion_last_error", _str)
    # int le_motion_nt(const le_motion* m);
    fn("le_motion_nt", _c_int, le_motion_p)
    # void le_motion_reset(le_motion* m, int start, int step, int wrap);
    fn("le_motion_reset", _void, le_motion_p, _c_int, _c_int, _c_int)
    # int le_motion_push(le_motion* m, const float* pcm, int n);
    fn("le_motion_push", _c_int, le_motion_p, _f32p, _c_int)
    # void le_motion_set_eager(le_motion* m, int eager);
    fn("le_motion_set_eager", _void, le_motion_p, _c_int)
    # int le_motion_total(const le_motion* m);
    fn("le_motion_total", _c_int, le_motion_p)
    # void le_motion_finish(le_motion* m);
    fn("le_motion_finish", _void, le_motion_p)
    # int le_motion_avail(le_motion* m);
    fn("le_motion_avail", _c_int, le_motion_p)
    # int le_motion_pull(le_motion* m, int* idx, float* kp_src, float* kp_drv, int max);
    fn("le_motion_pull", _c_int, le_motion_p, _intp, _f32p, _f32p, _c_int)

    # ---- Streaming audio-to-motion driver (le_a2x_, le/le_a2x.h) ----

    # le_a2x* le_a2x_create(const char* dir, int threads);
    fn("le_a2x_create", le_a2x_p, _str, _c_int)
    # void le_a2x_destroy(le_a2x* a2x);
    fn("le_a2x_destroy", _void, le_a2x_p)
    # const char* le_a2x_last_error(void);
    fn("le_a2x_last_error", _str)
    # int le_a2x_nt(const le_a2x* a2x);
    fn("le_a2x_nt", _c_int, le_a2x_p)
    # int le_a2x_width(const le_a2x* a2x);
    fn("le_a2x_width", _c_int, le_a2x_p)
    # void le_a2x_set_eager(le_a2x* a2x, int eager);
    fn("le_a2x_set_eager", _void, le_a2x_p, _c_int)
    # int le_a2x_push(le_a2x* a2x, const float* pcm, int n);
    fn("le_a2x_push", _c_int, le_a2x_p, _f32p, _c_int)
    # void le_a2x_finish(le_a2x* a2x);
    fn("le_a2x_finish", _void, le_a2x_p)
    # int le_a2x_total(const le_a2x* a2x);
    fn("le_a2x_total", _c_int, le_a2x_p)
    # int le_a2x_avail(le_a2x* a2x);
    fn("le_a2x_avail", _c_int, le_a2x_p)
    # int le_a2x_pull(le_a2x* a2x, int* idx, float* src, float* drv, int max);
    fn("le_a2x_pull", _c_int, le_a2x_p, _intp, _f32p, _f32p, _c_int)
    # int le_a2x_pull_wn(le_a2x* a2x, int* idx, float* src, float* drv, float* widths, int max);
    fn("le_a2x_pull_wn", _c_int, le_a2x_p, _intp, _f32p, _f32p, _f32p, _c_int)
    # void le_a2x_reset(le_a2x* a2x, int start, int dir, int wrap);
    fn("le_a2x_reset", _void, le_a2x_p, _c_int, _c_int, _c_int)
    # int le_a2x_preload_w2v(const char* path);
    fn("le_a2x_preload_w2v", _c_int, _str)
    # int le_a2x_w2v8_lazy(void);
    fn("le_a2x_w2v8_lazy", _c_int)
    # int le_a2x_deltas(le_a2x* a2x, const float* pcm, int n, float* deltas, int max_frames);
    fn("le_a2x_deltas", _c_int, le_a2x_p, _f32p, _c_int, _f32p, _c_int)
    # int le_a2x_deltas_wn(le_a2x* a2x, const float* pcm, int n, float* deltas, float* wn, int max_frames);
    fn("le_a2x_deltas_wn", _c_int, le_a2x_p, _f32p, _c_int, _f32p, _f32p, _c_int)

    # ---- Tessera members and the whole-sequence teeth run (le/le_tessera.h) ----

    carriage, members = le_tessera_carriage_p, le_tessera_members_p
    u8p, i32p, f64p = ctypes.POINTER(ctypes.c_uint8), ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(ctypes.c_double)
    buf = ctypes.c_char_p  # a writable error buffer (ctypes.create_string_buffer)
    # int le_tessera_slot_count(void);
    fn("le_tessera_slot_count", _c_int)
    # const char* le_tessera_slot_key(int index);
    fn("le_tessera_slot_key", _str, _c_int)
    # le_tessera_carriage* le_tessera_carriage_open(const char* bundle_dir);
    fn("le_tessera_carriage_open", carriage, _str)
    # void le_tessera_carriage_close(le_tessera_carriage* c);
    fn("le_tessera_carriage_close", _void, carriage)
    # int le_tessera_carriage_complete(const le_tessera_carriage* c);
    fn("le_tessera_carriage_complete", _c_int, carriage)
    # int le_tessera_carriage_declared(const le_tessera_carriage* c);
    fn("le_tessera_carriage_declared", _c_int, carriage)
    # const char* le_tessera_carriage_path(le_tessera_carriage* c, const char* slot_key);
    fn("le_tessera_carriage_path", _str, carriage, _str)
    # int le_tessera_carriage_missing_count(const le_tessera_carriage* c);
    fn("le_tessera_carriage_missing_count", _c_int, carriage)
    # const char* le_tessera_carriage_missing(const le_tessera_carriage* c, int index);
    fn("le_tessera_carriage_missing", _str, carriage, _c_int)
    # le_tessera_members* le_tessera_members_open(const char* bundle_dir, char* err, int err_len);
    fn("le_tessera_members_open", members, _str, buf, _c_int)
    # void le_tessera_members_close(le_tessera_members* m);
    fn("le_tessera_members_close", _void, members)
    # int le_tessera_members_n_donors(const le_tessera_members* m);
    fn("le_tessera_members_n_donors", _c_int, members)
    # const double* le_tessera_members_cent(const le_tessera_members* m);
    fn("le_tessera_members_cent", f64p, members)
    # const double* le_tessera_members_c_canon(const le_tessera_members* m);
    fn("le_tessera_members_c_canon", f64p, members)
    # const double* le_tessera_members_aperture(const le_tessera_members* m);
    fn("le_tessera_members_aperture", f64p, members)
    # const int32_t* le_tessera_members_stamp(const le_tessera_members* m);
    fn("le_tessera_members_stamp", i32p, members)
    # const uint8_t* le_tessera_members_head_pt(const le_tessera_members* m);
    fn("le_tessera_members_head_pt", u8p, members)
    # int le_tessera_members_head_pt_len(const le_tessera_members* m);
    fn("le_tessera_members_head_pt_len", _c_int, members)
    # const char* le_tessera_members_head_json(const le_tessera_members* m);
    fn("le_tessera_members_head_json", _str, members)
    # const char* le_tessera_members_manifest_json(const le_tessera_members* m);
    fn("le_tessera_members_manifest_json", _str, members)
    # const char* le_tessera_members_bank_track_path(const le_tessera_members* m);
    fn("le_tessera_members_bank_track_path", _str, members)
    # const char* le_tessera_members_bank_container(const le_tessera_members* m);
    fn("le_tessera_members_bank_container", _str, members)
    # const char* le_tessera_members_bank_codec(const le_tessera_members* m);
    fn("le_tessera_members_bank_codec", _str, members)
    # const char* le_tessera_members_bank_pix_fmt(const le_tessera_members* m);
    fn("le_tessera_members_bank_pix_fmt", _str, members)
    # const char* le_tessera_members_bank_packing(const le_tessera_members* m);
    fn("le_tessera_members_bank_packing", _str, members)
    # int le_tessera_members_band_w(const le_tessera_members* m);
    fn("le_tessera_members_band_w", _c_int, members)
    # int le_tessera_members_band_h(const le_tessera_members* m);
    fn("le_tessera_members_band_h", _c_int, members)
    # int64_t le_tessera_members_band_bytes(const le_tessera_members* m);
    fn("le_tessera_members_band_bytes", _i64, members)
    # int le_tessera_members_reorder(const le_tessera_members* m, const uint8_t* src, uint8_t* dst, char* err,
    #                                int err_len);
    fn("le_tessera_members_reorder", _c_int, members, u8p, u8p, buf, _c_int)
    # int le_tessera_run_shift(const uint8_t* track, int n_donors, const double* cent, const double* c_canon,
    #                          const double* aperture, const int32_t* stamp, const uint8_t* head_pt,
    #                          int head_pt_len, const char* head_json, const uint8_t* synth, const uint8_t* pi,
    #                          const int32_t* hints, int n_frames, uint8_t* out_patches, int32_t* out_no_patch,
    #                          char* err, int err_len);
    fn("le_tessera_run_shift", _c_int, u8p, _c_int, f64p, f64p, f64p, i32p, u8p, _c_int, _str, u8p, u8p, i32p,
       _c_int, u8p, i32p, buf, _c_int)
    # int le_tessera_run(const uint8_t* track, int n_donors, const double* cent, const double* c_canon,
    #                    const double* aperture, const int32_t* stamp, const uint8_t* head_pt, int head_pt_len,
    #                    const char* head_json, const uint8_t* synth, const uint8_t* pi, int n_frames,
    #                    uint8_t* out_patches, int32_t* out_no_patch, char* err, int err_len);
    fn("le_tessera_run", _c_int, u8p, _c_int, f64p, f64p, f64p, i32p, u8p, _c_int, _str, u8p, u8p, _c_int, u8p,
       i32p, buf, _c_int)

    # ---- Whole-clip face-coefficient model (le_fca_) ----

    # le_fca* le_fca_create(const char* encoder_path, const char* decoder_path, int threads);
    fn("le_fca_create", le_fca_p, _str, _str, _c_int)
    # int le_fca_deltas(le_fca* fca, const float* samples, int n_samples, float* out, int max_frames);
    fn("le_fca_deltas", _c_int, le_fca_p, _f32p, _c_int, _f32p, _c_int)
    # void le_fca_destroy(le_fca* fca);
    fn("le_fca_destroy", _void, le_fca_p)
    # const char* le_fca_last_error(void);
    fn("le_fca_last_error", _str)

    # ---- Offline clip stream (le_stream_) ----

    # le_stream* le_stream_create(const char* bundle_dir, const char* encoder_path, int threads, int skip_frames,
    #                             float delta_scale);
    fn("le_stream_create", le_stream_p, _str, _str, _c_int, _c_int, ctypes.c_float)
    # int le_stream_run(le_stream* s, const float* samples, int n_samples, le_stream_frame_fn cb, void* user);
    fn("le_stream_run", _c_int, le_stream_p, _f32p, _c_int, le_stream_frame_fn, _ptr)
    # int le_stream_width(const le_stream* s); and le_stream_height
    for getter in ("le_stream_width", "le_stream_height"):
        fn(getter, _c_int, le_stream_p)
    # void le_stream_destroy(le_stream* s);
    fn("le_stream_destroy", _void, le_stream_p)
    # const char* le_stream_last_error(void);
    fn("le_stream_last_error", _str)
    return lib


def _bind_utterance(lib):
    fn = _binder(lib)

    # ---- Utterance engine (le_utt_) ----

    # le_utt* le_utt_create(le_ctx* ctx, const le_utt_opts* opts);
    fn("le_utt_create", le_utt_p, le_ctx_p, ctypes.POINTER(le_utt_opts))
    # le_utt* le_utt_open(le_ctx* ctx, const char* motion_dir);
    fn("le_utt_open", le_utt_p, le_ctx_p, _str)
    # void le_utt_destroy(le_utt* utt);
    fn("le_utt_destroy", _void, le_utt_p)
    # const char* le_utt_last_error(void);
    fn("le_utt_last_error", _str)
    # int le_utt_ready(le_utt* utt);
    fn("le_utt_ready", _c_int, le_utt_p)
    # int le_utt_push_audio(le_utt* utt, const int16_t* pcm, int32_t n);
    fn("le_utt_push_audio", _c_int, le_utt_p, _ptr, _i32)
    # void le_utt_end_utterance(le_utt* utt);
    fn("le_utt_end_utterance", _void, le_utt_p)
    # void le_utt_interrupt(le_utt* utt);
    fn("le_utt_interrupt", _void, le_utt_p)
    # int le_utt_frames_available(le_utt* utt);
    fn("le_utt_frames_available", _c_int, le_utt_p)
    # int le_utt_pull_frame(le_utt* utt, uint8_t* rgb, size_t capacity, le_utt_frame_info* info);
    fn("le_utt_pull_frame", _c_int, le_utt_p, _ptr, _size, ctypes.POINTER(le_utt_frame_info))
    # void le_utt_get_stats(le_utt* utt, le_utt_stats* out);
    fn("le_utt_get_stats", _void, le_utt_p, ctypes.POINTER(le_utt_stats))
    # int le_utt_render_status(le_utt* utt, char* buf, int32_t len, int64_t* count);
    fn("le_utt_render_status", _c_int, le_utt_p, _ptr, _i32, _i64p)
    # int le_utt_set_playout_position(le_utt* utt, int64_t samples);
    fn("le_utt_set_playout_position", _c_int, le_utt_p, _i64)
    # int le_utt_playout_stats(le_utt* utt, int64_t* skipped, int64_t* last_sample, double* latency_ms);
    fn("le_utt_playout_stats", _c_int, le_utt_p, _i64p, _i64p, _f64p)

    # int le_utt_tessera_attach(le_utt* utt, const uint8_t* bank, int32_t n_donors, const double* cent,
    #                           const double* c_canon, const double* aperture, const int32_t* stamp,
    #                           const uint8_t* head_pt, int32_t head_pt_len, const char* head_json,
    #                           const char* manifest_json, char* err, int32_t err_len);
    fn("le_utt_tessera_attach", _c_int, le_utt_p, _ptr, _i32, _f64p, _f64p, _f64p, ctypes.POINTER(ctypes.c_int32),
       _ptr, _i32, _str, _str, _ptr, _i32)
    # int le_utt_tessera_stats(le_utt* utt, int64_t* patched, int64_t* refused, char* status, int32_t len);
    fn("le_utt_tessera_stats", _c_int, le_utt_p, _i64p, _i64p, _ptr, _i32)
    # int le_utt_tessera_synth_w(le_utt* utt, double* mean_w, double* max_w, int64_t* frames);
    fn("le_utt_tessera_synth_w", _c_int, le_utt_p, _f64p, _f64p, _i64p)
    # int le_utt_tessera_geometry(le_utt* utt, char* buf, int32_t len);
    fn("le_utt_tessera_geometry", _c_int, le_utt_p, _ptr, _i32)
    return lib


def lib():
    """The loaded, bound library. Raises OSError naming every path tried
    when the library is in none of them, or the loader's error (with the
    path) for a file that will not load or lacks a declared call."""
    global _lib
    if _lib is not None:
        return _lib
    with _lib_lock:
        if _lib is None:
            found = _libpath.locate(_NATIVE_DIR, _BUILD_SUBDIR, LIB_NAME, "libquill_core")
            try:
                _lib = _bind(ctypes.CDLL(str(found)))
            except AttributeError as e:
                raise OSError(f"{found} is not a libquill_core this package can use: {e}") from None
    return _lib


_utterance_bound = False


def with_utterance():
    """`lib()` with the utterance-engine calls bound as well.
    Raises OSError as `lib()` does, or naming the first missing call when
    the library was built without the utterance engine."""
    global _utterance_bound
    found = lib()
    if not _utterance_bound:
        with _lib_lock:
            if not _utterance_bound:
                try:
                    _bind_utterance(found)
                except AttributeError as e:
                    raise OSError(f"{found._name} has no utterance engine: {e}") from None
                _utterance_bound = True
    return found
