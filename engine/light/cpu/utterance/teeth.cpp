// The utterance engine's teeth road: the attach that arms the streaming teeth
// borrow, the teeth stage (on the producer with inline paste, on the teeth
// thread otherwise) that holds each crop until the pass returns its patch one
// frame later, and the le_utt_tessera_ calls at the bottom.
//
// A pass lives in a shared_ptr: each stage call takes a reference under the
// main lock and runs outside it, so a new attach never frees a pass in use.
// Only the stage thread touches the held frame; it drops a frame held for a
// pass other than the attached one. The pass's statistics are copied into the
// engine under the main lock after every push and flush, where the status
// calls read them.
#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "tessera/error_buffer.h"
#include "tessera/head_members.h"
#include "tessera/stream_borrow.h"
#include "tessera/unified_pi.h"
#include "utterance/c_boundary.h"
#include "utterance/engine.h"

using namespace le::utt;
using le::tessera::FrameResult;
using le::tessera::StreamBorrow;

namespace {

// The message of the exception in flight, "unknown failure" when it has none.
std::string failureText() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return *e.what() ? e.what() : "unknown failure";
  } catch (...) {
    return "unknown failure";
  }
}

const float kZeroKp[kKp] = {};

// Runs one call of the pass on the stage's thread: a failure fails the stage
// (false); after a call the pass's statistics are copied for the status calls.
template <class F>
bool runPass(le_utt& u, const le_utt::TeethRef& ref, F&& call) {
  try {
    call(*ref.pass);
  } catch (...) {
    u.teethFail(ref, failureText());
    return false;
  }
  u.copyTeethStats(ref);
  return true;
}

}  // namespace

// ---- attach ------------------------------------------------------------------------------

void le_utt::attachTeeth(const uint8_t* bank, int32_t nDonors, const double* cent, const double* cCanon,
                         const double* aperture, const int32_t* stampInts, const uint8_t* headPt,
                         int32_t headPtLen, const char* headJson, const char* manifestJson) {
  using namespace le::tessera;
  BankData b;
  b.geometry = stampFromInts(stampInts);
  const GeometryStamp& st = b.geometry;
  st.validate();
  const int crop = ctx->manifest.crop;
  if (st.canvas_w != crop || st.canvas_h != crop)
    throw std::runtime_error("bank canvas " + std::to_string(st.canvas_w) + "x" + std::to_string(st.canvas_h) +
                             " != this bundle's render crop " + std::to_string(crop));
  int64_t bytes = 0;
  if (__builtin_mul_overflow(int64_t{nDonors}, st.bandH(), &bytes) ||
      __builtin_mul_overflow(bytes, st.bandW(), &bytes) || __builtin_mul_overflow(bytes, int64_t{3}, &bytes) ||
      static_cast<uint64_t>(bytes) > std::numeric_limits<size_t>::max() / 2)
    throw std::runtime_error("a bank of " + std::to_string(nDonors) + " donors of " + std::to_string(st.bandH()) +
                             "x" + std::to_string(st.bandW()) + " patches is too large to address — refusing");
  b.n_donors = nDonors;
  b.rgb.assign(bank, bank + bytes);
  b.cent.assign(cent, cent + 2 * static_cast<size_t>(nDonors));
  b.aperture.assign(aperture, aperture + nDonors);
  b.c_canon[0] = cCanon[0];
  b.c_canon[1] = cCanon[1];

  const ServeConfig cfg = ServeConfig::fromHeadMemberJson(headJson);
  const HeadWeights weights = loadHeadPt(std::vector<uint8_t>(headPt, headPt + headPtLen));
  if (xsTarget.empty())
    throw std::runtime_error(
        "xs_target.bin is absent or the wrong length, so this bundle's corpus pi frame cannot be identified — "
        "refusing to arm the borrow against the manifest's compose-field geometry");
  std::string candidate;
  const UnifiedPi pi = UnifiedPi::corpusFromManifestJson(manifestJson, st.canvas_w, xsTarget.data(), nt, b.c_canon[0],
                                                         b.c_canon[1], &candidate, {});
  auto pass = std::make_shared<StreamBorrow>(b, weights, cfg, pi, ctx->manifest.lipTemplateJson);

  std::shared_ptr<StreamBorrow> previous;
  {
    std::lock_guard<std::mutex> lk(mtx);
    // The thread first: if it cannot start, the engine stays as it was.
    if (pipelinedPaste && !teethThread.joinable()) teethThread = std::thread([this] { tessLoop(); });
    previous = std::move(borrow);
    borrow = std::move(pass);
    borrowId += 1;
    borrowGeneration = generation;
    teethPipelined = pipelinedPaste;
    teethGeometry = candidate;
    teethFailed = false;
    teethStatus.clear();
    teethPatched = teethRefused = 0;
    teethSynthFrames = teethSynthPixels = 0;
    teethSynthMeanSum = teethSynthPeak = 0;
  }
  // The producer may wait for a failed stage to clear.
  cv.notify_all();
  teethCv.notify_all();
}

// ---- shared by both roads ----------------------------------------------------------------------

le_utt::TeethRef le_utt::teethRef() {
  std::lock_guard<std::mutex> lk(mtx);
  return {borrow, borrowId, borrowGeneration, teethFailed};
}

bool le_utt::teethBlocked() {
  std::lock_guard<std::mutex> lk(mtx);
  return borrow && teethFailed;
}

void le_utt::stageAdopt(const TeethRef& ref) {
  if (ref.id == stagePassId) return;
  // A new attach: its stream starts fresh.
  held = false;
  stagePassId = ref.id;
  teethGeneration = ref.generation;
}

void le_utt::teethFail(const TeethRef& ref, const std::string& text) {
  std::lock_guard<std::mutex> lk(mtx);
  if (ref.id != borrowId) return;  // a replaced pass: its failure is gone with it
  teethFailed = true;
  teethStatus = text;
}

void le_utt::teethRefuse(const TeethRef& ref, const std::string& reason) {
  std::lock_guard<std::mutex> lk(mtx);
  if (ref.id != borrowId) return;
  teethRefused += 1;
  teethStatus = reason;
  teethFailed = true;
}

void le_utt::copyTeethStats(const TeethRef& ref) {
  const le::tessera::TeethPass& p = ref.pass->pass;
  std::lock_guard<std::mutex> lk(mtx);
  if (ref.id != borrowId) return;
  teethSynthFrames = p.synth_w_frames;
  teethSynthPixels = p.synth_w_pixels;
  teethSynthMeanSum = p.synth_w_mean_sum;
  teethSynthPeak = p.synth_w_peak;
}

void le_utt::holdFrame(std::vector<float>&& crop, int kind, int source, int ordinal_, const float* kp, uint64_t gen,
                       double enqueuedMs, int64_t samplePos, double pushedAt) {
  heldCrop = std::move(crop);
  heldKind = kind;
  heldSource = source;
  heldOrdinal = ordinal_;
  std::memcpy(heldKp, kp ? kp : kZeroKp, sizeof heldKp);
  heldGeneration = gen;
  heldEnqueuedMs = enqueuedMs;
  heldSamplePos = samplePos;
  heldPushedAtMs = pushedAt;
  heldAtMs = le::PlayoutClock::nowMs();
  held = true;
}

le_utt::PasteJob le_utt::takeHeld() {
  held = false;
  PasteJob job;
  job.crop = std::move(heldCrop);
  job.hasCrop = true;
  job.kind = heldKind;
  job.sourceIndex = heldSource;
  job.ordinal = heldOrdinal;
  std::memcpy(job.kp, heldKp, sizeof job.kp);
  job.generation = heldGeneration;
  job.enqueuedMs = heldEnqueuedMs;
  job.samplePos = heldSamplePos;
  return job;
}

void le_utt::notePushedAgain() {
  // The frame reaches the paste later by the time it was held.
  if (heldKind == 1 && heldPushedAtMs > 0 && hostPlayout.load()) {
    const double now = clock.nowMs();
    clock.pushed(heldOrdinal, heldPushedAtMs + (now - heldAtMs));
  }
}

// ---- inline: the producer runs the pass and pastes ----------------------------------------------

bool le_utt::enqueueTeethInline(const TeethRef& ref, const float* crop, int kind, int source, int ordinal_,
                                const float* kp, double* ms, int64_t samplePos) {
  stageAdopt(ref);
  if (!crop) {
    // An idle frame: the held crop goes first.
    if (!tessDrain(ref, ms)) return false;
    return enqueueRaw(nullptr, kind, source, ordinal_, kp, ms, -1);
  }
  FrameResult result;
  bool emitted = false;
  if (!runPass(*this, ref, [&](StreamBorrow& b) { emitted = b.push(crop, kp ? kp : kZeroKp, &result); }))
    return false;
  const bool taken = emitted ? tessEmitHeld(ref, result, ms) : true;
  holdFrame(std::vector<float>(crop, crop + cropFloats), kind, source, ordinal_, kp, generationSeen, 0, samplePos,
            kind == 1 ? pushedAtMs : 0);
  return taken;
}

bool le_utt::patchHeld(const TeethRef& ref, const FrameResult& result) {
  held = false;
  notePushedAgain();
  if (result.no_patch) {
    teethRefuse(ref, result.reason);
    return false;
  }
  try {
    StreamBorrow::writeWindowDelta(heldCrop.data(), ctx->manifest.crop, result, ref.pass->pass.stamp);
  } catch (...) {
    teethFail(ref, failureText());
    return false;
  }
  std::lock_guard<std::mutex> lk(mtx);
  if (ref.id == borrowId) teethPatched += 1;
  return true;
}

bool le_utt::tessEmitHeld(const TeethRef& ref, const FrameResult& result, double* ms) {
  if (!held) return true;
  if (!patchHeld(ref, result)) return false;
  return enqueueRaw(heldCrop.data(), heldKind, heldSource, heldOrdinal, heldKp, ms, heldSamplePos);
}

bool le_utt::tessDrain(const TeethRef& ref, double* ms) {
  if (!ref.pass || !held) return true;
  FrameResult result;
  bool emitted = false;
  if (!runPass(*this, ref, [&](StreamBorrow& b) { emitted = b.flush(&result); })) return false;
  if (!emitted) {
    held = false;
    teethFail(ref, "flush: the pass held no pending frame while a crop was held — refusing to deliver it uncomposed");
    return false;
  }
  return tessEmitHeld(ref, result, ms);
}

void le_utt::teethBargeIn() {
  if (pipelinedPaste) return;  // the teeth thread restarts the stream at the new generation
  const TeethRef ref = teethRef();
  if (!ref.pass) return;
  stageAdopt(ref);
  held = false;
  FrameResult discarded;
  runPass(*this, ref, [&](StreamBorrow& b) { b.flush(&discarded); });
}

// ---- pipelined: the teeth thread runs the pass, the paste thread pastes --------------------------

bool le_utt::enqueueTess(const float* crop, int kind, int source, int ordinal_, const float* kp, double* ms,
                         int64_t samplePos) {
  return queueJob(teethQueue, kTeethQueueMax, teethCv,
                  makeJob(crop, kind, source, ordinal_, kp, samplePos, le::PlayoutClock::nowMs(),
                          kind == 1 ? pushedAtMs : 0),
                  ms);
}

void le_utt::tessLoop() {
  std::unique_lock<std::mutex> lk(mtx);
  for (;;) {
    teethCv.wait(lk, [this] { return !teethQueue.empty() || teethStop || stop; });
    if (teethStop || stop) return;
    PasteJob job = std::move(teethQueue.front());
    teethQueue.pop_front();
    cv.notify_all();  // room in the queue
    if (job.generation != generation) continue;  // stale: dropped
    lk.unlock();
    tessStage(job);
    ++stageBJobs;
    lk.lock();
  }
}

void le_utt::tessStage(PasteJob& job) {
  const TeethRef ref = teethRef();
  if (!ref.pass) return;
  stageAdopt(ref);
  bool failed = ref.failed;
  if (job.generation != teethGeneration) {
    // A barge-in: the pass starts a fresh stream for the new generation.
    held = false;
    FrameResult discarded;
    if (!runPass(*this, ref, [&](StreamBorrow& b) { b.flush(&discarded); })) failed = true;
    teethGeneration = job.generation;
  }
  if (failed) return;
  if (!job.hasCrop) {
    if (tessDrainP(ref)) submitPaste(std::move(job));
    return;
  }
  const double t0 = le::PlayoutClock::nowMs();
  FrameResult result;
  bool emitted = false;
  if (!runPass(*this, ref, [&](StreamBorrow& b) { emitted = b.push(job.crop.data(), job.kp, &result); })) return;
  stageBMs += le::PlayoutClock::nowMs() - t0;
  if (!emitted || tessEmitHeldP(ref, result))
    holdFrame(std::move(job.crop), job.kind, job.sourceIndex, job.ordinal, job.kp, job.generation, job.enqueuedMs,
              job.samplePos, job.pushedAtMs);
}

bool le_utt::tessEmitHeldP(const TeethRef& ref, const FrameResult& result) {
  if (!held) return true;
  const double t0 = le::PlayoutClock::nowMs();
  if (!patchHeld(ref, result)) return false;
  stageBMs += le::PlayoutClock::nowMs() - t0;
  submitPaste(takeHeld());
  return true;
}

bool le_utt::tessDrainP(const TeethRef& ref) {
  if (!held) return true;
  FrameResult result;
  bool emitted = false;
  if (!runPass(*this, ref, [&](StreamBorrow& b) { emitted = b.flush(&result); })) return false;
  if (emitted) return tessEmitHeldP(ref, result);
  // Nothing pending in the pass: the held frame goes on as rendered.
  submitPaste(takeHeld());
  return true;
}

void le_utt::submitPaste(PasteJob job) {
  job.pushedAtMs = 0;
  std::unique_lock<std::mutex> lk(mtx);
  for (;;) {
    if (stop || generation != job.generation) return;  // dropped
    if (pasteQueue.size() < kTeethPasteQueueMax) {
      pasteQueue.push_back(std::move(job));
      lk.unlock();
      pasteCv.notify_one();
      return;
    }
    teethCv.wait_for(lk, kWait);
  }
}

// ---- the le_utt_tessera_ calls ----------------------------------------------------------------

extern "C" {

LE_API int le_utt_tessera_attach(le_utt* utt, const uint8_t* bank, int32_t n_donors, const double* cent,
                                 const double* c_canon, const double* aperture, const int32_t* stamp,
                                 const uint8_t* head_pt, int32_t head_pt_len, const char* head_json,
                                 const char* manifest_json, char* err, int32_t err_len) {
  // A failure without text is "unknown failure"; no memory left, "out of memory".
  const auto record = [err, err_len](const char* fn, const std::string& text) {
    try {
      le::copyErrorText(std::string(fn) + ": " + (text.empty() ? "unknown failure" : text), err, err_len);
    } catch (...) {
      le::copyErrorText("le_utt_tessera_attach: out of memory", err, err_len);
    }
  };
  const auto refuse = [](const std::string& text) -> int { throw std::runtime_error(text); };
  return le::guardedCall("le_utt_tessera_attach", 1, record, [&] {
    if (!utt) return refuse("null session");
    if (!bank || !cent || !c_canon || !aperture || !stamp || !head_pt || !head_json || !manifest_json)
      return refuse("a required member is null — this ABI has no partial-attach state");
    if (n_donors < 1) return refuse("n_donors <= 0");
    if (head_pt_len < 0) return refuse("head_pt_len = " + std::to_string(head_pt_len) + " is negative — refusing");
    try {
      utt->attachTeeth(bank, n_donors, cent, c_canon, aperture, stamp, head_pt, head_pt_len, head_json,
                       manifest_json);
    } catch (const std::bad_alloc&) {
      return refuse("out of memory");
    }
    return 0;
  });
}

LE_API int le_utt_tessera_stats(le_utt* utt, int64_t* patched, int64_t* refused, char* status, int32_t len) {
  if (!utt) return 0;
  std::lock_guard<std::mutex> lk(utt->mtx);
  if (patched) *patched = utt->teethPatched;
  if (refused) *refused = utt->teethRefused;
  le::copyErrorText(utt->teethStatus, status, len);
  if (!utt->borrow) return 0;
  return utt->teethFailed ? -1 : 1;
}

LE_API int le_utt_tessera_synth_w(le_utt* utt, double* mean_w, double* max_w, int64_t* frames) {
  if (!utt) return 0;
  std::lock_guard<std::mutex> lk(utt->mtx);
  const uint64_t n = utt->teethSynthFrames;
  if (!utt->borrow || n == 0) return 0;
  if (mean_w) *mean_w = utt->teethSynthMeanSum / static_cast<double>(n);
  if (max_w) *max_w = utt->teethSynthPeak;
  if (frames) *frames = static_cast<int64_t>(std::min<uint64_t>(n, std::numeric_limits<int64_t>::max()));
  return 1;
}

LE_API int le_utt_tessera_geometry(le_utt* utt, char* buf, int32_t len) {
  if (!utt || !buf || len < 1) return 0;
  std::lock_guard<std::mutex> lk(utt->mtx);
  le::copyErrorText(utt->teethGeometry, buf, len);
  return utt->borrow ? 1 : 0;
}

}  // extern "C"
