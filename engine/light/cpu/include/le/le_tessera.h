/* libquill_core: the tessera (borrowed teeth) members of an avatar bundle.
 *
 * A caller decides whether a bundle is armed (all four members present),
 * loads the members, and puts decoded bank frames into donor order:
 *
 *   le_tessera_carriage* c = le_tessera_carriage_open(dir);
 *   if (le_tessera_carriage_complete(c)) {
 *     le_tessera_members* m = le_tessera_members_open(dir, err, sizeof err);
 *     ... decode the track at le_tessera_members_bank_track_path(m) into
 *         band_w x band_h RGB frames in track order, then
 *     le_tessera_members_reorder(m, track_frames, donor_frames, err, sizeof err);
 *     le_tessera_members_close(m);
 *   }
 *   le_tessera_carriage_close(c);
 *
 * and runs the teeth pass over a whole sequence of frames
 * (le_tessera_run_shift).
 *
 * Error buffers: a failing call copies its message into err (at most
 * err_len - 1 bytes, NUL-filled to err[err_len - 1]) when err is not NULL
 * and err_len > 0; on success err is left untouched.
 *
 * Every string or array a getter returns belongs to its handle and stays
 * valid until the handle is closed (the path of le_tessera_carriage_path only
 * until the next such call on the same handle). Handles carry no locks. */
#ifndef LE_LE_TESSERA_H
#define LE_LE_TESSERA_H

#include <stdint.h>

#include "le/le.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct le_tessera_carriage le_tessera_carriage;
typedef struct le_tessera_members le_tessera_members;

/* Slots: 4; keys "bank_track", "bank_sidecar", "head_weights", "head_config"
 * for indices 0..3 (static strings), NULL for any other index. */
LE_API int le_tessera_slot_count(void);
LE_API const char* le_tessera_slot_key(int index);

/* Carriage: which members a bundle (directory or IMX v2 container) declares
 * and has. Never reports an error: a bundle that cannot be examined comes
 * back with all four slots missing. NULL only for a NULL bundle_dir or when
 * memory runs out. */
LE_API le_tessera_carriage* le_tessera_carriage_open(const char* bundle_dir);
LE_API void le_tessera_carriage_close(le_tessera_carriage* c);
/* 1 when all four members are present (armed), else 0; 0 for NULL. */
LE_API int le_tessera_carriage_complete(const le_tessera_carriage* c);
/* 1 when the manifest declares a "tessera" object, else 0; 0 for NULL. */
LE_API int le_tessera_carriage_declared(const le_tessera_carriage* c);
/* The member path of a slot (even when the file is missing); "" for a NULL
 * handle or key, or a key that names no slot. */
LE_API const char* le_tessera_carriage_path(le_tessera_carriage* c, const char* slot_key);
/* Missing slots (0..4) and the key of the index-th one in slot order; NULL
 * for a NULL handle or an index out of range. */
LE_API int le_tessera_carriage_missing_count(const le_tessera_carriage* c);
LE_API const char* le_tessera_carriage_missing(const le_tessera_carriage* c, int index);

/* Members: all four loaded and checked. NULL with the message in err on
 * failure; a missing member's message begins "missing teeth member(s): ". */
LE_API le_tessera_members* le_tessera_members_open(const char* bundle_dir, char* err, int err_len);
LE_API void le_tessera_members_close(le_tessera_members* m);

/* Getters; a NULL handle gives 0, NULL or "" as stated. */
LE_API int le_tessera_members_n_donors(const le_tessera_members* m);
/* 2 x n_donors doubles, (x column, y row) per donor; NULL for NULL. */
LE_API const double* le_tessera_members_cent(const le_tessera_members* m);
/* The canonical (x, y) pair; NULL for NULL. */
LE_API const double* le_tessera_members_c_canon(const le_tessera_members* m);
/* n_donors doubles; NULL for NULL. */
LE_API const double* le_tessera_members_aperture(const le_tessera_members* m);
/* The 12 geometry fields: canvas_w, canvas_h, window_x0, window_y0, window_w,
 * window_h, pad, band_r0, band_r1, band_c0, band_c1, shift_margin; NULL for
 * NULL. */
LE_API const int32_t* le_tessera_members_stamp(const le_tessera_members* m);
/* The head-weights member's bytes (NULL when empty) and their count. */
LE_API const uint8_t* le_tessera_members_head_pt(const le_tessera_members* m);
LE_API int le_tessera_members_head_pt_len(const le_tessera_members* m);
/* Texts; "" for NULL. */
LE_API const char* le_tessera_members_head_json(const le_tessera_members* m);
LE_API const char* le_tessera_members_manifest_json(const le_tessera_members* m);
LE_API const char* le_tessera_members_bank_track_path(const le_tessera_members* m);
LE_API const char* le_tessera_members_bank_container(const le_tessera_members* m);
LE_API const char* le_tessera_members_bank_codec(const le_tessera_members* m);
LE_API const char* le_tessera_members_bank_pix_fmt(const le_tessera_members* m);
LE_API const char* le_tessera_members_bank_packing(const le_tessera_members* m);
/* Stored patch size and the whole bank's byte count, band_h x n_donors x
 * band_w x 3 (64-bit); 0 for NULL. */
LE_API int le_tessera_members_band_w(const le_tessera_members* m);
LE_API int le_tessera_members_band_h(const le_tessera_members* m);
LE_API int64_t le_tessera_members_band_bytes(const le_tessera_members* m);
/* Copies the bank from track order (src) to donor order (dst), both
 * le_tessera_members_band_bytes long and not overlapping. 0 on success, 1 on
 * failure with the message in err. */
LE_API int le_tessera_members_reorder(const le_tessera_members* m, const uint8_t* src, uint8_t* dst, char* err,
                                      int err_len);

/* Whole-sequence teeth run: builds a teeth pass from the members' arrays,
 * pushes n_frames synthesised frames through it and copies one mouth-window
 * patch per frame out. Nothing persists between calls.
 *
 *   track      n_donors x band_h x band_w x 3 RGB bytes in donor order
 *   cent       2 x n_donors doubles (x column, y row); c_canon: 2 doubles
 *   aperture   n_donors doubles
 *   stamp      the 12 geometry fields (as le_tessera_members_stamp gives them)
 *   head_pt    head_pt_len bytes of the head weights member
 *   head_json  the NUL-terminated head config member
 *   synth      n_frames canvas_w x canvas_h x 3 RGB frames, one after another
 *   pi         n_frames canvas_w x canvas_h compose masks
 *   hints      NULL, or 2 x n_frames ints: frame i's shift (dy, dx) at 2i and
 *              2i + 1; dy = -10000 means no hint for that frame
 *   out_patches   room for n_frames patches of window_w x window_h x 3 bytes
 *   out_no_patch  room for n_frames flags: 1 when frame i got no patch (its
 *                 slot is not written), 0 when slot i holds its patch, the
 *                 new content of the window at (window_x0, window_y0)
 *
 * Returns 0 on success, 1 on failure with the message in err. A failure
 * leaves the results of the frames emitted before it in the outputs. */
LE_API int le_tessera_run_shift(const uint8_t* track, int n_donors, const double* cent, const double* c_canon,
                                const double* aperture, const int32_t* stamp, const uint8_t* head_pt,
                                int head_pt_len, const char* head_json, const uint8_t* synth, const uint8_t* pi,
                                const int32_t* hints, int n_frames, uint8_t* out_patches, int32_t* out_no_patch,
                                char* err, int err_len);
/* le_tessera_run_shift without hints. */
LE_API int le_tessera_run(const uint8_t* track, int n_donors, const double* cent, const double* c_canon,
                          const double* aperture, const int32_t* stamp, const uint8_t* head_pt, int head_pt_len,
                          const char* head_json, const uint8_t* synth, const uint8_t* pi, int n_frames,
                          uint8_t* out_patches, int32_t* out_no_patch, char* err, int err_len);

#ifdef __cplusplus
}
#endif

#endif /* LE_LE_TESSERA_H */
