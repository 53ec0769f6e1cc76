/*
 * Opens avatar bundles and renders, pastes and reads frames from them behind a C interface. The
 * exported functions hand the work to le::context, where arguments are checked and the body runs
 * inside guarded, so an exception turns into a failure value and a last error kept per thread. A
 * render goes through the lazily built renderer and leaves its crop in last_crop; pasteLast and
 * the RGBA calls composite that crop onto a driver frame pulled from the cursor, so they need a
 * successful render first. An le_prior handle is separate, with a manifest and cursor of its own.
 */
#include "utterance/context.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "bundle/container.h"
#include "bundle/members.h"
#include "bundle/whole_file.h"
#include "compute/pool.h"
#include "le/le.h"
#include "utterance/c_boundary.h"

namespace {

// Kept per thread: le_last_error must be called on the thread whose call failed, and its pointer
// goes stale once a later call on that thread changes the string.
thread_local std::string lastError;

void clearError() { lastError.clear(); }

void setError(const char* fn, const std::string& text) { lastError = std::string(fn) + ": " + text; }

// Hands exceptions to setError, which prefixes the function name. A body that rejects its
// arguments instead writes lastError itself and returns the failure value.
template <class T, class Body>
T guarded(const char* fn, T failed, Body&& body) {
  return le::guardedCall(fn, failed, setError, std::forward<Body>(body));
}

// The paste mask: exactly crop x crop bytes from the front of "mask_512.u8".
std::vector<uint8_t> readMask(const le::Manifest& m) {
  // The size comes from the manifest's crop, not from the 512 in the file name: a crop of 32 reads
  // 1024 bytes.
  const size_t bytes = static_cast<size_t>(m.crop) * static_cast<size_t>(m.crop);
  std::vector<uint8_t> mask(bytes, 0);
  le::RegularFile f(le::resolveMember(m.dir, "mask_512.u8"));
  // A longer file is accepted and only its front is read. The constructor runs under create's
  // guard, so this surfaces as "le_create: mask read failed".
  if (!f.ok() || f.size() < bytes || !f.readExact(mask.data(), bytes)) throw std::runtime_error("mask read failed");
  return mask;
}

// The NULL test comes first because the range test reads the manifest. With NT 6, src may be 0 to
// 5.
bool validSource(const le_ctx* ctx, int src) { return ctx && src >= 0 && src < ctx->manifest.NT; }

// Widened to size_t before multiplying, so the product is not formed in int. A 96 x 64 frame with
// 3 channels takes 18432 bytes.
size_t frameBytes(const le_ctx* ctx, size_t channels) {
  return static_cast<size_t>(ctx->manifest.W) * static_cast<size_t>(ctx->manifest.H) * channels;
}

// Copies text with its NUL into out when it fits; else out[0] = 0.
bool copyOut(const std::string& text, char* out, size_t outLen) {
  // The extra byte is the NUL: ten characters need an outLen of 11. The refusal writes out[0], so
  // callers must reject an outLen of 0 beforehand.
  if (text.size() + 1 > outLen) {
    out[0] = '\0';
    return false;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

// The manifest must stay the first member, since identity and drive are initialised from it. The
// renderer is not built here, so a wrong model_key shows only at the first render.
le_ctx::le_ctx(const std::string& bundle_dir, const std::string& model_key_, int threads_, const std::string& ep_,
               bool threads_given_)
    : manifest(le::loadManifest(bundle_dir, 0)),
      identity(manifest),
      drive(le::loadDrive(manifest)),
      threads(threads_),
      ep(ep_),
      threads_given(threads_given_),
      model_key(model_key_) {
  paste = std::make_unique<le::Paste>(readMask(manifest), manifest.crop, manifest.unsharp);
  cursor = le::DriverCursor::open(manifest, 2, 11);
  // Sized once for RGB, so pasteLast can hand out the same buffer on each call.
  rgb.assign(frameBytes(this, 3), 0);
}

// Members are destroyed in reverse order of declaration, so the cursor and renderer go before the
// identity and manifest they were built from.
le_ctx::~le_ctx() = default;

// Nothing here locks, so renders on one context must not overlap.
le::Renderer& le_ctx::ensureRenderer() {
  if (renderer) return *renderer;
  int n = threads;
  // With a pool of 4, no choice and no ep gives 2 threads; an ep without a thread count gets all
  // 4.
  if (!threads_given && ep.empty()) {
    n = std::min(threads, 2);
    std::fprintf(stderr,
                 "[le] director intra-op %d of pool %d: the caller did not choose, the core sized it for the le_utt "
                 "pipeline\n",
                 n, threads);
  }
  // The member is assigned only after construction succeeds, so a throw leaves it null and a later
  // call retries.
  renderer = std::make_unique<le::Renderer>(manifest, identity, model_key, n, ep);
  return *renderer;
}

namespace le::context {

le_ctx* create(const char* bundleDir, const char* modelKey, int threads, const char* ep) {
  clearError();
  return guarded<le_ctx*>("le_create", nullptr, [&]() -> le_ctx* {
    if (!bundleDir || !modelKey) {
      lastError = "le_create: NULL bundle_dir/model_key";
      return nullptr;
    }
    // Recorded before the next line replaces a count below 1 with the pool size; afterwards the
    // two cases look alike.
    const bool given = threads > 0;
    if (threads < 1) threads = pool::threads();
    return new le_ctx(bundleDir, modelKey, threads, ep ? ep : "", given);
  });
}

// Returns the renderer's own buffer, which the next render overwrites; a caller that needs the
// crop longer must copy it.
const float* renderKpCrop(le_ctx* ctx, int src, const float* kpSource, const float* kpDriving) {
  clearError();
  return guarded<const float*>("le_render_kp_crop", nullptr, [&]() -> const float* {
    if (!validSource(ctx, src) || !kpSource || !kpDriving) {
      lastError = "le_render_kp_crop: bad args";
      return nullptr;
    }
    const int frames[1] = {src};
    const float* crop = ctx->ensureRenderer().render(frames, kpSource, kpDriving, 1);
    // Reached only when the render did not throw, so after a failure last_crop keeps its earlier
    // pointer.
    ctx->last_crop = crop;
    return crop;
  });
}

// Only a bad index is reported under this call's name; later failures carry "le_render_kp_crop".
const float* renderDriveCrop(le_ctx* ctx, int i) {
  clearError();
  if (!ctx || i < 0 || i >= ctx->drive.frames) {
    return guarded<const float*>("le_render_drive_crop", nullptr, [] {
      lastError = "le_render_drive_crop: bad frame index";
      return nullptr;
    });
  }
  // Rows of 63 floats lie end to end, so frame 2 starts at float 126.
  const size_t row = static_cast<size_t>(i) * 63;
  return renderKpCrop(ctx, ctx->drive.si[static_cast<size_t>(i)], ctx->drive.xs.data() + row,
                      ctx->drive.xd.data() + row);
}

// Uses neither the renderer nor last_crop, which lets the clip stream paste here while its other
// thread renders.
int pasteCrop(le_ctx* ctx, int src, const float* crop, uint8_t* out, size_t outLen) {
  clearError();
  return guarded<int>("le_paste_crop", 0, [&] {
    if (!validSource(ctx, src) || !crop || !out || outLen < frameBytes(ctx, 3)) {
      lastError = "le_paste_crop: bad args / out too small";
      return 0;
    }
    // The driver frame must be in out before the composite draws on it; the other order would
    // overwrite the crop.
    ctx->cursor->pullAt(src, out);
    ctx->paste->composite(crop, 255.0f, ctx->identity.M(src), out, ctx->manifest.W, ctx->manifest.H);
    return 1;
  });
}

// The result points into ctx->rgb and lasts until the next paste into it. src need not be the
// frame that was rendered.
const uint8_t* pasteLast(le_ctx* ctx, int src) {
  clearError();
  return guarded<const uint8_t*>("le_paste_last", nullptr, [&]() -> const uint8_t* {
    if (!validSource(ctx, src) || !ctx->last_crop) {
      lastError = "le_paste_last: bad args / no prior render";
      return nullptr;
    }
    ctx->cursor->pullAt(src, ctx->rgb.data());
    ctx->paste->composite(ctx->last_crop, 255.0f, ctx->identity.M(src), ctx->rgb.data(), ctx->manifest.W,
                          ctx->manifest.H);
    return static_cast<const uint8_t*>(ctx->rgb.data());
  });
}

// The pasted frame of src as RGBA, after a render that succeeded.
int pasteRgba(le_ctx* ctx, int src, uint8_t* out, size_t outLen) {
  // Checked after the render, so a short buffer still costs one and replaces last_crop. ctx is not
  // NULL here, because both callers have tested it.
  if (!out || outLen < frameBytes(ctx, 4)) {
    return guarded<int>("le_render_rgba", 0, [] {
      lastError = "le_render_*_rgba: out buffer too small";
      return 0;
    });
  }
  const uint8_t* rgb = pasteLast(ctx, src);
  if (!rgb) return 0;
  const size_t pixels = frameBytes(ctx, 1);
  // Widens three bytes to four: pixel 2 moves from bytes 6-8 to bytes 8-10, and byte 11 becomes
  // the opaque alpha.
  for (size_t p = 0; p < pixels; ++p) {
    out[4 * p] = rgb[3 * p];
    out[4 * p + 1] = rgb[3 * p + 1];
    out[4 * p + 2] = rgb[3 * p + 2];
    out[4 * p + 3] = 255;
  }
  return 1;
}

// A NULL ctx returns before anything clears the last error, so the previous text stays.
int renderKpRgba(le_ctx* ctx, int src, const float* kpSource, const float* kpDriving, uint8_t* out, size_t outLen) {
  if (!ctx) return 0;
  if (!renderKpCrop(ctx, src, kpSource, kpDriving)) return 0;
  return pasteRgba(ctx, src, out, outLen);
}

int renderDriveRgba(le_ctx* ctx, int i, uint8_t* out, size_t outLen) {
  if (!ctx) return 0;
  if (!renderDriveCrop(ctx, i)) return 0;
  // The successful drive render has already proved i in range for si.
  return pasteRgba(ctx, ctx->drive.si[static_cast<size_t>(i)], out, outLen);
}

const uint8_t* targetFrame(le_ctx* ctx, int src) {
  clearError();
  return guarded<const uint8_t*>("le_target_frame", nullptr, [&]() -> const uint8_t* {
    if (!validSource(ctx, src)) {
      lastError = "le_target_frame: bad args";
      return nullptr;
    }
    int got = -1;
    return ctx->cursor->pullAt(src, &got);
  });
}

// Gives 1 when the member opens, 0 when it does not and -1 on failure, leaving the last error
// untouched.
int resolveMemberPath(const char* bundle, const char* member, char* out, size_t outLen) {
  if (!bundle || !member || !out || outLen == 0) return -1;
  // An unwrap failure or an unsafe member name: reported only by the result.
  out[0] = '\0';
  return guardedCall("le_bundle_resolve_member", -1, recordNothing, [&] {
    const std::string path = resolveMember(resolveBundlePath(bundle), member);
    // Copied before the probe, so a missing member still yields its path along with the 0.
    if (!copyOut(path, out, outLen)) return -1;
    return opensForReading(path) ? 1 : 0;
  });
}

int resolveHandle(const char* bundle, char* out, size_t outLen) {
  clearError();
  // These refusals return -1 with an empty last error, since it was just cleared and no text is
  // set.
  if (!bundle || !out || outLen == 0) return -1;
  out[0] = '\0';
  return guarded<int>("le_bundle_resolve_handle", -1, [&] {
    if (!copyOut(resolveBundlePath(bundle), out, outLen)) {
      lastError = "le_bundle_resolve_handle: buffer too small";
      return -1;
    }
    return 1;
  });
}

le_prior* priorOpen(const char* bundleDir, int ahead, int history) {
  clearError();
  return guarded<le_prior*>("le_prior_open", nullptr, [&]() -> le_prior* {
    if (!bundleDir) {
      lastError = "le_prior_open: NULL bundle_dir";
      return nullptr;
    }
    // Out-of-range settings are replaced rather than refused: ahead 0 becomes 2 and history -5
    // becomes 0.
    if (ahead < 1) ahead = 2;
    if (history < 0) history = 0;
    auto prior = std::make_unique<le_prior>();
    // Stored in the handle first because the cursor is opened from it; the unique_ptr frees both
    // if opening throws.
    prior->manifest = loadManifest(resolveBundlePath(bundleDir), 0);
    prior->cursor = DriverCursor::openPrior(prior->manifest, ahead, history);
    prior->backend = prior->cursor->label;
    return prior.release();
  });
}

// Only the buffer size is checked here. A bad index is left to the cursor, whose exception is
// reported under "le_prior_row".
int priorRow(le_prior* prior, int index, uint8_t* out, size_t cap) {
  clearError();
  return guarded<int>("le_prior_row", 0, [&] {
    if (!prior || !out) {
      lastError = "le_prior_row: NULL prior/out";
      return 0;
    }
    if (cap < prior->cursor->frameBytes) {
      lastError =
          "le_prior_row: cap " + std::to_string(cap) + " < row bytes " + std::to_string(prior->cursor->frameBytes);
      return 0;
    }
    prior->cursor->pullAt(index, out);
    return 1;
  });
}

}  // namespace le::context

// ---- exported calls ------------------------------------------------------------

namespace ctx = le::context;

extern "C" {

LE_API le_ctx* le_create(const char* bundle_dir, const char* model_key, int threads, const char* ep) {
  return ctx::create(bundle_dir, model_key, threads, ep);
}
LE_API void le_destroy(le_ctx* c) { delete c; }
LE_API const char* le_last_error(void) { return lastError.c_str(); }
LE_API int le_host_kp_rows(void) { return le::kHostKpRows; }
LE_API int le_nt(const le_ctx* c) { return c ? c->manifest.NT : 0; }
LE_API int le_width(const le_ctx* c) { return c ? c->manifest.W : 0; }
LE_API int le_height(const le_ctx* c) { return c ? c->manifest.H : 0; }
LE_API int le_crop(const le_ctx* c) { return c ? c->manifest.crop : 0; }
LE_API int le_drive_frames(const le_ctx* c) { return c ? c->drive.frames : 0; }

LE_API int le_bundle_resolve_member(const char* bundle, const char* member, char* out, size_t out_len) {
  return ctx::resolveMemberPath(bundle, member, out, out_len);
}
LE_API int le_bundle_resolve_handle(const char* bundle, char* out, size_t out_len) {
  return ctx::resolveHandle(bundle, out, out_len);
}

LE_API le_prior* le_prior_open(const char* bundle_dir, int ahead, int history) {
  return ctx::priorOpen(bundle_dir, ahead, history);
}
LE_API int le_prior_row(le_prior* prior, int index, uint8_t* out, size_t cap) {
  return ctx::priorRow(prior, index, out, cap);
}
LE_API size_t le_prior_row_bytes(const le_prior* prior) { return prior ? prior->cursor->frameBytes : 0; }
// The text belongs to the handle, so it must not be used after le_prior_close.
LE_API const char* le_prior_backend(const le_prior* prior) { return prior ? prior->backend.c_str() : ""; }
LE_API void le_prior_close(le_prior* prior) { delete prior; }

LE_API const float* le_render_kp_crop(le_ctx* c, int src, const float* kp_source, const float* kp_driving) {
  return ctx::renderKpCrop(c, src, kp_source, kp_driving);
}
LE_API const float* le_render_drive_crop(le_ctx* c, int i) { return ctx::renderDriveCrop(c, i); }
LE_API int le_paste_crop(le_ctx* c, int src, const float* crop, uint8_t* out, size_t out_len) {
  return ctx::pasteCrop(c, src, crop, out, out_len);
}
LE_API const uint8_t* le_paste_last(le_ctx* c, int src) { return ctx::pasteLast(c, src); }
LE_API int le_render_kp_rgba(le_ctx* c, int src, const float* kp_source, const float* kp_driving, uint8_t* out,
                             size_t out_len) {
  return ctx::renderKpRgba(c, src, kp_source, kp_driving, out, out_len);
}
LE_API int le_render_drive_rgba(le_ctx* c, int i, uint8_t* out, size_t out_len) {
  return ctx::renderDriveRgba(c, i, out, out_len);
}
LE_API const uint8_t* le_target_frame(le_ctx* c, int src) { return ctx::targetFrame(c, src); }

}  // extern "C"
