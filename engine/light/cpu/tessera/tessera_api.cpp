// The le_tessera_ C entry points: thin forwarders over the members code.
// No exception leaves them; failures go to the caller's error buffer.
#include <climits>
#include <memory>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "compute/refuse.h"
#include "le/le_tessera.h"
#include "tessera/error_buffer.h"
#include "tessera/head_members.h"
#include "tessera/teeth_pass.h"
#include "tessera/tessera_members.h"
#include "utterance/c_boundary.h"

// Exposes bundle contents and the teeth pass to C callers. Two kinds of handle, carriage and
// members, are filled once when opened; their accessors then lend pointers that end with the close
// call at the latest. The run entry points keep no handle: le_tessera_run forwards to
// le_tessera_run_shift, which calls runSequence to check the arguments, copy the bank, push the
// frames in order and store each result in the caller's arrays. Failures come back as a null or a
// status, with text where the function takes an error buffer.
struct le_tessera_carriage {
  le::TesseraCarriage carriage;
  std::string pathBuffer;  // what the last le_tessera_carriage_path returned
};

// The stamp is also kept as plain ints, so that its accessor can return an array that lives as
// long as the handle.
struct le_tessera_members {
  le::TesseraAttachInputs in;
  int32_t stamp[le::tessera::GeometryStamp::kFields] = {};
};

namespace {

using le::refuse;

// Returned by string accessors for a null handle, so a caller can read the result without a null
// check. It is static and must not be freed.
const char kEmpty[] = "";

// A carriage that reports the bundle refused: default names, all four slots
// missing.
le::TesseraCarriage refusedCarriage() {
  le::TesseraCarriage c;
  for (int i = 0; i < le::tesseraSlotCount(); ++i) c.missing.emplace_back(le::tesseraSlotKeys()[i]);
  return c;
}

// data() of an empty vector may be non-null, so emptiness is turned into NULL explicitly.
template <class T>
const T* dataOrNull(const std::vector<T>& v) {
  return v.empty() ? nullptr : v.data();
}

// The name becomes part of the caller's message, as in "teeth: track is NULL".
void requireArgument(const void* p, const char* name) {
  if (!p) refuse(std::string("teeth: ") + name + " is NULL");
}

// a * b * c * d in 64 bits; false when it overflows.
bool product(int64_t a, int64_t b, int64_t c, int64_t d, int64_t* out) {
  // Multiplies from left to right and stops at the first overflow, so *out is meaningful only when
  // the result is true. An early overflow fails even if a later factor is 0.
  return !__builtin_mul_overflow(a, b, out) && !__builtin_mul_overflow(*out, c, out) &&
         !__builtin_mul_overflow(*out, d, out);
}

// The whole-sequence run; throws on every failure. Returns the number of
// frames emitted, each stored at its own position.
int runSequence(const uint8_t* track, int n_donors, const double* cent, const double* c_canon,
                const double* aperture, const int32_t* stamp, const uint8_t* head_pt, int head_pt_len,
                const char* head_json, const uint8_t* synth, const uint8_t* pi, const int32_t* hints, int n_frames,
                uint8_t* out_patches, int32_t* out_no_patch) {
  using le::tessera::GeometryStamp;
  // Arguments first: nothing is built for a call that cannot run.
  requireArgument(stamp, "stamp");
  // Checked before the bank pointers, so a caller with no donors and a NULL track is told about
  // the count.
  if (n_donors < 1) refuse("teeth: n_donors = " + std::to_string(n_donors) + "; the bank needs at least one donor");
  requireArgument(track, "track");
  requireArgument(cent, "cent");
  requireArgument(c_canon, "c_canon");
  requireArgument(aperture, "aperture");
  if (head_pt_len < 0) refuse("teeth: head_pt_len = " + std::to_string(head_pt_len) + " is negative");
  // A NULL head with length 0 passes here and is refused later, when the empty bytes turn out not
  // to be a zip.
  if (head_pt_len > 0) requireArgument(head_pt, "head_pt");
  requireArgument(head_json, "head_json");
  // With no frames to process these pointers may be NULL. hints is not checked at all, since NULL
  // there means no hints.
  if (n_frames > 0) {
    requireArgument(synth, "synth");
    requireArgument(pi, "pi");
    requireArgument(out_patches, "out_patches");
    requireArgument(out_no_patch, "out_no_patch");
  }

  const GeometryStamp st = le::tessera::stampFromInts(stamp);
  // Has to come before the sizes below, which are computed from these fields.
  st.validate();
  int64_t bankBytes = 0, frameBytes = 0, allFrames = 0;
  // track arrives without a length, so the caller must provide this many bytes, in donor order.
  // The copy below reads exactly that range.
  if (!product(n_donors, st.bandH(), st.bandW(), 3, &bankBytes))
    refuse("teeth: a bank of " + std::to_string(n_donors) + " donors of " + std::to_string(st.bandW()) + "x" +
           std::to_string(st.bandH()) + " patches is too large to address — refusing");
  // Bounds the offsets used in the frame loop. A negative count is taken as 0 here and is refused
  // at the end by the count check in le_tessera_run_shift.
  if (!product(st.canvas_w, st.canvas_h, 3, 1, &frameBytes) ||
      !product(frameBytes, n_frames > 0 ? n_frames : 0, 1, 1, &allFrames))
    refuse("teeth: " + std::to_string(n_frames) + " frames of " + std::to_string(st.canvas_w) + "x" +
           std::to_string(st.canvas_h) + " are too large to address — refusing");
  const size_t canvasPixels = static_cast<size_t>(frameBytes) / 3;
  const size_t patchBytes = static_cast<size_t>(st.window_w) * static_cast<size_t>(st.window_h) * 3;

  le::tessera::BankData bank;
  bank.rgb.assign(track, track + bankBytes);
  bank.cent.assign(cent, cent + 2 * static_cast<size_t>(n_donors));
  bank.c_canon[0] = c_canon[0];
  bank.c_canon[1] = c_canon[1];
  bank.aperture.assign(aperture, aperture + n_donors);
  bank.geometry = st;
  bank.n_donors = n_donors;

  // Read before the weights, so when both are bad the config's message is the one reported.
  const le::tessera::ServeConfig cfg = le::tessera::ServeConfig::fromHeadMemberJson(head_json);
  const le::tessera::HeadWeights head =
      le::tessera::loadHeadPt(std::vector<uint8_t>(head_pt, head_pt + head_pt_len));
  // bank, head and cfg are declared earlier in this scope and so outlive the pass.
  le::tessera::TeethPass pass(bank, head, cfg);

  le::tessera::FrameResult result;
  result.synth_w_mean = -1.0f;
  result.synth_w_max = -1.0f;
  int emitted = 0;
  // The slot is the number of frames emitted so far, not the loop index, because a result can come
  // out after a later frame was pushed. With lookahead 1 and a single frame, slot 0 is filled only
  // by the flush.
  auto store = [&] {
    const size_t q = static_cast<size_t>(emitted);
    // The patch bytes of such a frame are left as the caller had them, so the flag must be read
    // before the patch.
    if (result.no_patch) {
      out_no_patch[q] = 1;
    } else {
      std::memcpy(out_patches + q * patchBytes, result.patch.data(), patchBytes);
      out_no_patch[q] = 0;
    }
    // Advances for both outcomes; otherwise a frame without a patch would pull all later ones one
    // slot forward.
    ++emitted;
  };
  for (int i = 0; i < n_frames; ++i) {
    // Widened before multiplying, so the byte offsets are not computed in int.
    const size_t at = static_cast<size_t>(i);
    // Only the first value of a pair is tested. Any other value, however far out of range, is
    // passed on for the pass to judge.
    const int32_t* hint = hints && hints[2 * at] != -10000 ? hints + 2 * at : nullptr;
    if (pass.push(i, synth + at * canvasPixels * 3, pi + at * canvasPixels, hint, &result)) store();
  }
  // Asked once, so it adds at most one frame. If the pass still held more, the caller's count
  // check would report the shortfall.
  if (pass.flush(&result)) store();
  return emitted;
}

}  // namespace

extern "C" {

int le_tessera_slot_count(void) { return le::tesseraSlotCount(); }

// Out-of-range indexes give NULL, so a caller may loop until it sees one.
const char* le_tessera_slot_key(int index) {
  return index >= 0 && index < le::tesseraSlotCount() ? le::tesseraSlotKeys()[index] : nullptr;
}

// A bundle that cannot be read still yields a handle, with its slots listed as missing. NULL is
// left for a null argument or a lack of memory.
le_tessera_carriage* le_tessera_carriage_open(const char* bundle_dir) {
  if (!bundle_dir) return nullptr;
  // The handle's slots hold strings: building it can run out of memory too.
  return le::guardedCall("le_tessera_carriage_open", static_cast<le_tessera_carriage*>(nullptr), le::recordNothing,
                         [&] {
                           auto h = std::make_unique<le_tessera_carriage>();
                           try {
                             h->carriage = le::tesseraCarriage(bundle_dir);
                           } catch (const std::bad_alloc&) {
                             // Has to precede the catch-all, or a lack of memory would be reported
                             // as a refused bundle.
                             throw;
                           } catch (...) {
                             h->carriage = refusedCarriage();
                           }
                           // Ownership passes to the caller only here; until then an exception
                           // frees the handle.
                           return h.release();
                         });
}

void le_tessera_carriage_close(le_tessera_carriage* c) { delete c; }

int le_tessera_carriage_complete(const le_tessera_carriage* c) { return c && c->carriage.complete ? 1 : 0; }

int le_tessera_carriage_declared(const le_tessera_carriage* c) { return c && c->carriage.declared ? 1 : 0; }

// The result points into the handle and lasts until the next path call on it or its close. Since
// the call writes that shared buffer, two threads must not make it on one handle at once.
const char* le_tessera_carriage_path(le_tessera_carriage* c, const char* slot_key) {
  if (!c || !slot_key) return kEmpty;
  // Emptied first, so a failed lookup returns "" and not the path from an earlier call.
  c->pathBuffer.clear();
  le::guardedCall("le_tessera_carriage_path", 0, le::recordNothing, [&] {
    c->pathBuffer = c->carriage.path(slot_key);
    return 0;
  });
  return c->pathBuffer.c_str();
}

int le_tessera_carriage_missing_count(const le_tessera_carriage* c) {
  return c ? static_cast<int>(c->carriage.missing.size()) : 0;
}

// These strings belong to the handle and, unlike the path result, are not replaced by the next
// call.
const char* le_tessera_carriage_missing(const le_tessera_carriage* c, int index) {
  if (!c || index < 0 || static_cast<size_t>(index) >= c->carriage.missing.size()) return nullptr;
  return c->carriage.missing[static_cast<size_t>(index)].c_str();
}

le_tessera_members* le_tessera_members_open(const char* bundle_dir, char* err, int err_len) {
  static const char fn[] = "le_tessera_members_open";
  if (!bundle_dir) {
    le::copyErrorText("le_tessera_members_open: null bundle_dir", err, err_len);
    return nullptr;
  }
  // This allocation is outside the guarded body, so it must report failure by null and not by
  // throwing through the C boundary.
  auto* h = new (std::nothrow) le_tessera_members;
  if (!h) {
    le::copyErrorText("le_tessera_members_open: out of memory", err, err_len);
    return nullptr;
  }
  const bool ok = le::reportFailures(fn, err, err_len, [&] {
    h->in = le::loadTesseraMembers(bundle_dir);
    // The byte count travels as an int.
    if (h->in.head_pt.size() > static_cast<size_t>(INT_MAX))
      throw std::runtime_error("le_tessera_members_open: the head weights member is over 2 GiB — refusing");
    le::tessera::stampToInts(h->in.geometry, h->stamp);
  });
  if (!ok) {
    // A handle that failed partway is freed here, so callers never see one that is half loaded.
    delete h;
    return nullptr;
  }
  return h;
}

// Ends the life of every pointer the members accessors returned for this handle. Closing NULL does
// nothing.
void le_tessera_members_close(le_tessera_members* m) { delete m; }

int le_tessera_members_n_donors(const le_tessera_members* m) { return m ? m->in.n_donors : 0; }

const double* le_tessera_members_cent(const le_tessera_members* m) { return m ? dataOrNull(m->in.cent) : nullptr; }

const double* le_tessera_members_c_canon(const le_tessera_members* m) { return m ? m->in.c_canon : nullptr; }

const double* le_tessera_members_aperture(const le_tessera_members* m) {
  return m ? dataOrNull(m->in.aperture) : nullptr;
}

const int32_t* le_tessera_members_stamp(const le_tessera_members* m) { return m ? m->stamp : nullptr; }

const uint8_t* le_tessera_members_head_pt(const le_tessera_members* m) {
  return m ? dataOrNull(m->in.head_pt) : nullptr;
}

// The cast cannot cut the value, because open refuses weights larger than INT_MAX.
int le_tessera_members_head_pt_len(const le_tessera_members* m) {
  return m ? static_cast<int>(m->in.head_pt.size()) : 0;
}

// A null handle and an empty member both read as "", so the text alone cannot tell them apart.
const char* le_tessera_members_head_json(const le_tessera_members* m) { return m ? m->in.head_json.c_str() : kEmpty; }

const char* le_tessera_members_manifest_json(const le_tessera_members* m) {
  return m ? m->in.manifest_json.c_str() : kEmpty;
}

const char* le_tessera_members_bank_track_path(const le_tessera_members* m) {
  return m ? m->in.bank_track_path.c_str() : kEmpty;
}

const char* le_tessera_members_bank_container(const le_tessera_members* m) {
  return m ? m->in.bank_container.c_str() : kEmpty;
}

const char* le_tessera_members_bank_codec(const le_tessera_members* m) { return m ? m->in.bank_codec.c_str() : kEmpty; }

const char* le_tessera_members_bank_pix_fmt(const le_tessera_members* m) {
  return m ? m->in.bank_pix_fmt.c_str() : kEmpty;
}

const char* le_tessera_members_bank_packing(const le_tessera_members* m) {
  return m ? m->in.bank_packing.c_str() : kEmpty;
}

int le_tessera_members_band_w(const le_tessera_members* m) { return m ? m->in.band_w : 0; }

int le_tessera_members_band_h(const le_tessera_members* m) { return m ? m->in.band_h : 0; }

int64_t le_tessera_members_band_bytes(const le_tessera_members* m) {
  if (!m) return 0;
  // The first factor is widened, so the whole product runs in 64 bits. For example, 1000 donors of
  // 1000x1000 take 3,000,000,000 bytes, more than a 32-bit int holds.
  return int64_t{m->in.band_h} * m->in.n_donors * int64_t{m->in.band_w} * 3;
}

// src and dst come without lengths, so their sizes cannot be checked here. Returns 0 on success
// and 1 on failure.
int le_tessera_members_reorder(const le_tessera_members* m, const uint8_t* src, uint8_t* dst, char* err,
                               int err_len) {
  if (!m || !src || !dst) {
    le::copyErrorText("le_tessera_members_reorder: null argument", err, err_len);
    return 1;
  }
  return le::reportFailures("le_tessera_members_reorder", err, err_len,
                            [&] { le::reorderTrackToDonor(m->in, src, dst); })
             ? 0
             : 1;
}

int le_tessera_run_shift(const uint8_t* track, int n_donors, const double* cent, const double* c_canon,
                         const double* aperture, const int32_t* stamp, const uint8_t* head_pt, int head_pt_len,
                         const char* head_json, const uint8_t* synth, const uint8_t* pi, const int32_t* hints,
                         int n_frames, uint8_t* out_patches, int32_t* out_no_patch, char* err, int err_len) {
  const bool ok = le::reportFailures("teeth", err, err_len, [&] {
    int emitted = 0;
    // Only a lack of memory is reworded, to give it the same "teeth:" prefix as the refusals;
    // other exceptions go to reportFailures unchanged.
    try {
      emitted = runSequence(track, n_donors, cent, c_canon, aperture, stamp, head_pt, head_pt_len, head_json, synth,
                            pi, hints, n_frames, out_patches, out_no_patch);
    } catch (const std::bad_alloc&) {
      throw std::runtime_error("teeth: out of memory");
    }
    // Ensures that success means one stored result per frame. When the call returns 1, earlier
    // slots may already have been written, so the outputs should not be used.
    if (emitted != n_frames)
      refuse("teeth: emitted " + std::to_string(emitted) + " of " + std::to_string(n_frames) + " frames");
  });
  return ok ? 0 : 1;
}

int le_tessera_run(const uint8_t* track, int n_donors, const double* cent, const double* c_canon,
                   const double* aperture, const int32_t* stamp, const uint8_t* head_pt, int head_pt_len,
                   const char* head_json, const uint8_t* synth, const uint8_t* pi, int n_frames,
                   uint8_t* out_patches, int32_t* out_no_patch, char* err, int err_len) {
  // The nullptr stands for hints: no frame gets one.
  return le_tessera_run_shift(track, n_donors, cent, c_canon, aperture, stamp, head_pt, head_pt_len, head_json,
                              synth, pi, nullptr, n_frames, out_patches, out_no_patch, err, err_len);
}

}  // extern "C"
