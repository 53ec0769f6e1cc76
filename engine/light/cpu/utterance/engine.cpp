// The utterance engine's object: options, construction, warm-up, the
// render-failure record, destruction with the stage report, and the le_utt_
// calls at the bottom.
#include "utterance/engine.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "bundle/members.h"
#include "bundle/whole_file.h"
#include "le/le_a2x.h"
#include "utterance/a2x.h"
#include "utterance/c_boundary.h"
#include "utterance/motion_driver.h"

namespace le::utt {

namespace {

// ---- the two drivers behind one call shape --------------------------------------

le_a2x* a2x(void* d) { return static_cast<le_a2x*>(d); }
le_motion* motion(void* d) { return static_cast<le_motion*>(d); }

// The lambdas capture nothing, so each converts to the plain function pointer its table field
// holds. le_a2x_create takes no execution provider, so the third argument of create is dropped
// here, while the motion table passes it on.
const DriverCalls kA2x = {
    "le_a2x",
    [](const char* dir, int threads, const char*) -> void* { return le_a2x_create(dir, threads); },
    [](void* d) { le_a2x_destroy(a2x(d)); },
    [] { return le_a2x_last_error(); },
    [](void* d, int start, int direction, int wrap) { le_a2x_reset(a2x(d), start, direction, wrap); },
    [](void* d, int eager) { le_a2x_set_eager(a2x(d), eager); },
    [](void* d, const float* pcm, int n) { return le_a2x_push(a2x(d), pcm, n); },
    [](void* d) { le_a2x_finish(a2x(d)); },
    [](void* d) { return le_a2x_avail(a2x(d)); },
    [](void* d, int* idx, float* src, float* drv, int max) { return le_a2x_pull(a2x(d), idx, src, drv, max); },
    [](void* d) { return le_a2x_total(a2x(d)); },
    [] { le::a2x::set_last_error(""); },
};

const DriverCalls kMotion = {
    "le_motion",
    [](const char* dir, int threads, const char* ep) -> void* { return le_motion_create(dir, threads, ep); },
    [](void* d) { le_motion_destroy(motion(d)); },
    [] { return le_motion_last_error(); },
    [](void* d, int start, int direction, int wrap) { le_motion_reset(motion(d), start, direction, wrap); },
    [](void* d, int eager) { le_motion_set_eager(motion(d), eager); },
    [](void* d, const float* pcm, int n) { return le_motion_push(motion(d), pcm, n); },
    [](void* d) { le_motion_finish(motion(d)); },
    [](void* d) { return le_motion_avail(motion(d)); },
    [](void* d, int* idx, float* src, float* drv, int max) { return le_motion_pull(motion(d), idx, src, drv, max); },
    [](void* d) { return le_motion_total(motion(d)); },
    [] { le::motion::set_last_error(""); },
};

// The constructor reads this pointer once and stores the result in `calls`, so changing it leaves
// existing engines on their table. The table is not copied and must outlive the engines that use
// it.
std::atomic<const DriverCalls*> callsOverride{nullptr};
std::atomic<int> threadStartsBeforeFailure{0};

// std::thread, or the failure of a thread start the tests asked for.
template <class F>
std::thread startThread(F&& body) {
  // Counts down to the failing start. With n = 2 the first call gets 2 back from fetch_sub and
  // starts its thread, the second gets 1 and throws, and later calls find 0 and start normally.
  // The load in front keeps an idle counter from being decremented.
  if (threadStartsBeforeFailure.load() > 0 && threadStartsBeforeFailure.fetch_sub(1) == 1)
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread start");
  return std::thread(std::forward<F>(body));
}

// A switch's value as strtol reads it (leading blanks and a sign allowed, 0
// without digits), clamped to the int range.
long long switchValue(const char* text) {
  // strtoll stops at the first character that is no digit, so "12x" gives 12 and "abc" gives 0.
  // Callers therefore treat unreadable text like a zero.
  const long long v = std::strtoll(text, nullptr, 10);
  return std::clamp<long long>(v, INT_MIN, INT_MAX);
}

const char* envOrNull(const char* name) { return std::getenv(name); }

// The motion directory's rest keypoints: kept only when they hold exactly
// nt rows of 63 floats (a file of another size is not read).
std::vector<float> readXsTarget(const std::string& dir, int nt) {
  std::vector<float> rows;
  if (nt <= 0) return rows;
  const size_t values = static_cast<size_t>(nt) * kKp;
  try {
    RegularFile f(resolveMember(dir, "xs_target.bin"));
    // The size is compared before anything is allocated: nt = 2 needs 2 x 63 = 126 floats, that is
    // 504 bytes. Together with the clear after a short read, this makes the result either complete
    // or empty.
    if (!f.ok() || f.size() != values * sizeof(float)) return rows;
    rows.resize(values);
    if (!f.readExact(rows.data(), values * sizeof(float))) rows.clear();
  } catch (const std::exception&) {
    rows.clear();  // not a regular file: no rest rows
  }
  return rows;
}

}  // namespace

const DriverCalls& driverCalls(int kind) { return kind == 1 ? kA2x : kMotion; }

void testing::setDriverCalls(const DriverCalls* calls) { callsOverride.store(calls); }

void testing::failThreadStart(int n) { threadStartsBeforeFailure.store(n > 0 ? n : 0); }

le_utt* create(le_ctx* ctx, const le_utt_opts& opts) {
  // Must come before the constructor, whose warm-up thread renders through ctx->renderer. The
  // caller owns the returned engine.
  ctx->ensureRenderer();
  return new le_utt(ctx, opts);
}

}  // namespace le::utt

using namespace le::utt;

// Every option is settled before the first thread starts, because the threads read these fields
// without a lock. A new setting belongs above the thread starts.
le_utt::le_utt(le_ctx* ctx_, const le_utt_opts& opts) : ctx(ctx_) {
  motionDir = opts.motion_dir ? opts.motion_dir : "";
  if (motionDir.empty()) throw std::runtime_error("opts.motion_dir required");
  const le::Manifest& m = ctx->manifest;
  nt = m.NT;
  width = m.W;
  height = m.H;
  // Each factor is widened before multiplying, so the product is not computed in int.
  cropFloats = static_cast<size_t>(m.crop) * static_cast<size_t>(m.crop) * 3;

  threads = opts.threads >= 1 ? opts.threads : ctx->threads;
  ep = opts.ep ? opts.ep : "";
  // The presence of this one file in the motion directory selects the a2x driver; otherwise the
  // motion driver is used.
  driverKind = le::opensForReading(le::resolveMember(motionDir, "a2x_enc_stream.onnx")) ? 1 : 0;
  const DriverCalls* override = callsOverride.load();
  // An override swaps the call table alone; driverKind and the paste default below still follow
  // the directory.
  calls = override ? override : &driverCalls(driverKind);
  pipelinedPaste = driverKind == 1;
  // Any set value counts, even an empty one, which reads as 0 and makes the producer paste inline.
  if (const char* v = envOrNull("LE_UTT_PIPELINE_PASTE")) pipelinedPaste = switchValue(v) != 0;
  steadyModel = opts.steady_model && *opts.steady_model ? opts.steady_model : "b24_fp32";
  // The environment wins over the option, even when set to an empty string. The name "-" makes
  // warm() skip the chunk renderer.
  if (const char* v = envOrNull("LE_STEADY_MODEL")) steadyModel = v;
  if (opts.onset_fixed) {
    // The caller's fixed start replaces the switch: a render that must not
    // depend on timing is not at the mercy of the process environment.
    if (opts.onset_source < 0)
      throw std::runtime_error("opts.onset_source must be 0 or more, not " + std::to_string(opts.onset_source));
    // Wraps into the source range: with nt = 100, a start of 250 becomes 50. The environment
    // switch below wraps alike but ignores a negative value, leaving onsetSource at -1.
    if (nt > 0) onsetSource = opts.onset_source % nt;
  } else if (const char* v = envOrNull("LE_UTT_ONSET_SI"); v && *v) {
    const long long s = switchValue(v);
    if (s >= 0 && nt > 0) onsetSource = static_cast<int32_t>(s % nt);
  }
  eager = opts.eager >= 1 ? opts.eager : -1;
  const char* hybridEnv = envOrNull("LE_UTT_HYBRID");
  // An option of -2 asks for hybrid mode outright. The environment counts just when the option
  // gives no eagerness of 1 or more, and only the exact text "0" or an empty value declines it.
  hybrid = opts.eager == -2 || (opts.eager < 1 && hybridEnv && *hybridEnv && std::strcmp(hybridEnv, "0") != 0);
  // Zero means the default, so a zero-initialised options struct gets 600 ms; 0.8 gives 800 ms,
  // and a negative value is stored as -1.
  if (opts.end_silence_s == 0)
    endSilenceMs = 600.0;
  else if (opts.end_silence_s > 0)
    endSilenceMs = opts.end_silence_s * 1000.0;
  else
    endSilenceMs = -1.0;
  rampFrames = opts.ramp_frames >= 1 ? opts.ramp_frames : 6;
  interruptRampFrames = opts.interrupt_ramp_frames >= 1 ? opts.interrupt_ramp_frames : 4;
  // Same value that warm() passes to setEager, so the producer's record starts out matching the
  // driver. Keep the two expressions in step.
  lastEager = hybrid ? 3 : eager;

  xsTarget = readXsTarget(motionDir, nt);

  // Reserving a whole frame up front lets a slot be filled to that size without reallocating.
  for (OutputSlot& s : slots) s.rgb.reserve(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);

  try {
    // If a later start throws, the earlier threads are already running on this object. They must
    // be joined before the members go, since destroying a joinable std::thread terminates the
    // process.
    runThread = startThread([this] { run(); });
    warmThread = startThread([this] { warm(); });
    dispatchThread = startThread([this] { dispatchLoop(); });
    if (pipelinedPaste) pasteThread = startThread([this] { pasteLoop(); });
  } catch (...) {
    // No destructor runs after a throwing constructor: the driver that
    // warm-up may already have published goes here.
    release();
    throw;
  }
}

le_utt::~le_utt() {
  // Joining comes first, so the report can read the stage counters without a lock.
  release();
  if (std::getenv("LE_UTT_STAGE_REPORT")) writeStageReport();
}

void le_utt::release() {
  // The threads must be gone before the driver is destroyed, as they may still be calling it.
  // Clearing the pointer afterwards makes a repeated release do nothing.
  shutdown();
  if (driver) calls->destroy(driver);
  driver = nullptr;
}

void le_utt::shutdown() {
  {
    // The flag is set under the mutex so that a thread between testing it and going to sleep
    // cannot miss the notification.
    std::lock_guard<std::mutex> lk(mtx);
    stop = true;
  }
  cv.notify_all();
  {
    std::lock_guard<std::mutex> lk(mtx);
    teethStop = true;
    pasteStop = true;
  }
  teethCv.notify_all();
  pasteCv.notify_all();
  // joinable() skips threads that were never started, such as the paste thread with inline pasting
  // or those after a failed start. Warm-up does not look at `stop`, so this join lasts until its
  // loading and first renders are over.
  for (std::thread* t : {&teethThread, &pasteThread, &runThread, &warmThread})
    if (t->joinable()) t->join();
  {
    // The dispatch thread is stopped last because the producer, joined above, may still be waiting
    // for a job's result from it.
    std::lock_guard<std::mutex> lk(mailboxMtx);
    mb.stop = true;
  }
  mailboxCv.notify_all();
  if (dispatchThread.joinable()) dispatchThread.join();
}

void le_utt::warm() {
  void* made = nullptr;
  try {
    // Creation runs without the lock, so pushes and status calls are not held up while the models
    // load.
    made = calls->create(motionDir.c_str(), threads, ep.c_str());
    if (!made) {
      // The driver's last error is thread-local, so it has to be read here, on the thread that
      // called create.
      const char* why = calls->lastError();
      std::lock_guard<std::mutex> lk(mtx);
      warmFailed = true;
      warmError = why && *why ? why : std::string(calls->family) + "_create: unknown failure";
      return;
    }
    calls->setEager(made, hybrid ? 3 : eager);

    std::unique_ptr<le::Renderer> chunk;
    if (steadyModel != "-") {
      try {
        chunk = std::make_unique<le::Renderer>(ctx->manifest, ctx->identity, steadyModel, ctx->threads, ctx->ep);
      } catch (const std::exception&) {
        chunk.reset();  // no chunk renderer: every frame renders alone
      }
    }
    // Renders the first row of the context's drive once on each renderer and discards the result,
    // before the driver is published. A failure here is recorded as not fatal and warm-up goes on.
    if (ctx->drive.frames >= 1) {
      const int src[1] = {ctx->drive.si[0]};
      const float* row = ctx->drive.xs.data();
      for (le::Renderer* r : {ctx->renderer.get(), chunk.get()}) {
        if (!r) continue;
        try {
          r->render(src, row, row, 1);
        } catch (const std::exception& e) {
          noteRenderFail("warm-up", e.what(), false);
        }
      }
    }
    {
      // Both pointers are installed under one lock, so a thread that sees the driver also sees the
      // final state of the chunk renderer.
      std::lock_guard<std::mutex> lk(mtx);
      steady = std::move(chunk);
      driver = made;
    }
    cv.notify_all();
  } catch (const std::exception& e) {
    // Allocation failures and the like: the engine stays without a driver.
    std::lock_guard<std::mutex> lk(mtx);
    // Once published, the driver belongs to the engine and release() destroys it; before that,
    // this handler must free it.
    if (!driver) {
      if (made) calls->destroy(made);
      warmFailed = true;
      warmError = std::string("warm-up: ") + e.what();
    }
  }
}

void le_utt::noteRenderFail(const char* stage, const char* message, bool fatal) {
  const char* provider = ctx->renderer ? ctx->renderer->ep() : "unknown";
  std::string text = std::string("ep=") + provider + " " + stage + ": " +
                     (message && *message ? message : "unknown failure");
  std::lock_guard<std::mutex> lk(mtx);
  // The count grows with each failure while the text keeps just the latest. A later failure that
  // is not fatal does not reset the fatal mark.
  ++renderFailCount;
  renderFailText = std::move(text);
  if (fatal) renderFailFatal = true;
}

void le_utt::writeStageReport() {
  // Averages over zero samples print as 0. As an example, 50 ms in stage A over 10 frames with 20
  // ms of waiting prints 5.000 in total, 3.000 work and 2.000 wait.
  const auto mean = [](double total, int64_t n) { return n > 0 ? total / static_cast<double>(n) : 0.0; };
  const long long b = stageBJobs, c = stageCJobs, d = deliveredSpeech;
  if (stageCJobs == 0) {
    std::fprintf(stderr,
                 "[le_utt-stage] MEASURED NOTHING — the stage report was asked for and the paste-job counter never "
                 "advanced (pipe=%d jobsB=%lld jobsC=0, %lld speech frames delivered). stageA/stageB/stageC and "
                 "the deliver latency are NOT reported rather than reported as zero: on this path the paste does "
                 "not run through the counted queue.\n",
                 teethPipelined ? 1 : 0, b, d);
    return;
  }
  std::fprintf(stderr,
               "[le_utt-stage] pipe=%d jobsB=%lld jobsC=%lld stageA_ms=%.3f stageA_work_ms=%.3f stageA_wait_ms=%.3f "
               "stageB_ms=%.3f stageC_ms=%.3f deliver_lat_ms=%.3f over %lld speech frames\n",
               teethPipelined ? 1 : 0, b, c, mean(stageAMs, stageAFrames), mean(stageAMs - stageAWaitMs, stageAFrames),
               mean(stageAWaitMs, stageAFrames), mean(stageBMs, stageBJobs), mean(stageCMs, stageCJobs),
               mean(deliverLatencyMs, deliveredSpeech), d);
}

// ---- the le_utt_ calls -------------------------------------------------------------

namespace {

// One text per thread: a caller must ask for the error on the thread whose call failed.
thread_local std::string lastError;

void setError(const char* fn, const std::string& text) { lastError = std::string(fn) + ": " + text; }

template <class T, class Body>
T guarded(const char* fn, T failed, Body&& body) {
  return le::guardedCall(fn, failed, setError, std::forward<Body>(body));
}

// Copies text into buf (len - 1 bytes at most, always terminated).
void copyText(const std::string& text, char* buf, int32_t len) {
  if (!buf || len <= 0) return;
  // With len = 4, "abcdef" is cut to "abc" plus the terminator; with len = 1 only the terminator
  // is written.
  const size_t n = std::min(text.size(), static_cast<size_t>(len) - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
}

}  // namespace

extern "C" {

LE_API le_utt* le_utt_create(le_ctx* ctx, const le_utt_opts* opts) {
  // Drops the text of an earlier failure, so a successful create leaves none behind.
  lastError.clear();
  return guarded<le_utt*>("le_utt_create", nullptr, [&]() -> le_utt* {
    if (!ctx || !opts) {
      lastError = "le_utt_create: NULL ctx/opts";
      return nullptr;
    }
    return le::utt::create(ctx, *opts);
  });
}

LE_API le_utt* le_utt_open(le_ctx* ctx, const char* motion_dir) {
  // Zeroed options select the defaults: 600 ms of end silence, no fixed onset, ramps of 6 and 4
  // frames. A NULL motion_dir is rejected by the constructor.
  le_utt_opts opts{};
  opts.motion_dir = motion_dir;
  return le_utt_create(ctx, &opts);
}

// Blocks until the engine's threads have been joined; NULL is allowed.
LE_API void le_utt_destroy(le_utt* utt) { delete utt; }

// The pointer refers to the thread's own string and holds only until that string changes, so copy
// the text to keep it.
LE_API const char* le_utt_last_error(void) { return lastError.c_str(); }

LE_API int le_utt_ready(le_utt* utt) {
  if (!utt) return -1;
  return guarded<int>("le_utt_ready", -1, [&] {
    std::lock_guard<std::mutex> lk(utt->mtx);
    // Returns 1 once the driver is published, 0 while warm-up runs and -1 after it failed. The
    // failure text is copied because it was recorded on the warm-up thread, not the caller's.
    if (utt->driver) return 1;
    if (utt->warmFailed) {
      lastError = utt->warmError;
      return -1;
    }
    return 0;
  });
}

LE_API int le_utt_push_audio(le_utt* utt, const int16_t* pcm, int32_t n) {
  return guarded<int>("le_utt_push_audio", 0, [&] {
    if (!utt || !pcm || n < 0) {
      lastError = "le_utt_push_audio: bad args";
      return 0;
    }
    {
      std::lock_guard<std::mutex> lk(utt->mtx);
      const size_t at = utt->audio.size();
      utt->audio.resize(at + static_cast<size_t>(n));
      float* dst = utt->audio.data() + at;
      // The factor is 1/32768, which maps the 16-bit range to [-1, 1): -32768 becomes -1.0 and
      // 16384 becomes 0.5.
      for (int32_t i = 0; i < n; ++i) dst[i] = static_cast<float>(pcm[i]) * 3.0517578e-05f;
      utt->samplesPushed += n;
      const double now = le::PlayoutClock::nowMs();
      // A push of zero samples also gets here, so it too renews the time of the last push and can
      // count as the first one.
      utt->lastPushMs = now;
      if (!utt->firstPushSeen) {
        utt->firstPushSeen = true;
        utt->firstPushMs = now;
      }
    }
    utt->cv.notify_all();
    utt->pasteCv.notify_all();
    return 1;
  });
}

LE_API void le_utt_end_utterance(le_utt* utt) {
  if (!utt) return;
  {
    std::lock_guard<std::mutex> lk(utt->mtx);
    utt->endRequested = true;
  }
  utt->cv.notify_all();
}

LE_API void le_utt_interrupt(le_utt* utt) {
  if (!utt) return;
  {
    std::lock_guard<std::mutex> lk(utt->mtx);
    utt->audio.clear();
    utt->endRequested = false;
    // Skipping the read position to the write position discards the finished frames still in the
    // ring. Work already taken out of the queue is recognised as stale by the generation raised
    // below.
    utt->readCount = utt->writeCount;
    utt->pasteQueue.clear();
    ++utt->generation;
    utt->samplesPushed = 0;
  }
  {
    // Taken after the main mutex was released, not inside it. The old report and base go together
    // with the clock, so a position from before the interruption is not applied to new audio;
    // hostPlayout stays set.
    std::lock_guard<std::mutex> lk(utt->playoutMtx);
    utt->reportValid = false;
    utt->sampleBase = 0;
    utt->clock.reset();
  }
  utt->cv.notify_all();
}

LE_API int le_utt_frames_available(le_utt* utt) {
  if (!utt) return 0;
  std::lock_guard<std::mutex> lk(utt->mtx);
  // Both counters run on instead of wrapping at the ring size: 12 written and 9 read leaves 3
  // frames.
  return static_cast<int>(utt->writeCount - utt->readCount);
}

LE_API int le_utt_pull_frame(le_utt* utt, uint8_t* rgb, size_t capacity, le_utt_frame_info* info) {
  return guarded<int>("le_utt_pull_frame", 0, [&] {
    if (!utt || !rgb) {
      lastError = "le_utt_pull_frame: bad args";
      return 0;
    }
    return utt->pull(rgb, capacity, info);
  });
}

LE_API void le_utt_get_stats(le_utt* utt, le_utt_stats* out) {
  if (!utt || !out) return;
  // One lock covers all the counters, so they describe the same moment; `state` is an atomic the
  // producer sets.
  std::lock_guard<std::mutex> lk(utt->mtx);
  out->frames_out = utt->framesOut;
  out->speech_frames_out = utt->speechFramesOut;
  out->utterances = utt->utterances;
  out->first_frame_ms = utt->firstFrameMs;
  out->frame_ms_avg = utt->frameMsAvg;
  out->state = utt->state.load();
}

LE_API int le_utt_render_status(le_utt* utt, char* buf, int32_t len, int64_t* count) {
  if (!utt) return 0;
  std::lock_guard<std::mutex> lk(utt->mtx);
  if (count) *count = utt->renderFailCount;
  copyText(utt->renderFailText, buf, len);
  // The result can be 0 with a count above zero, for example after a failed warm-up render.
  return utt->renderFailFatal ? -1 : 0;
}

LE_API int le_utt_set_playout_position(le_utt* utt, int64_t samples) {
  if (!utt) return -1;
  {
    std::lock_guard<std::mutex> lk(utt->playoutMtx);
    utt->reportedSamples = samples;
    utt->reportedAtMs = le::PlayoutClock::nowMs();
    utt->reportValid = true;
    // The clock gets the position relative to the current base: 48000 reported with a base of
    // 16000 sets 32000.
    utt->clock.set(le::utt::sinceBase(samples, utt->sampleBase), utt->reportedAtMs);
  }
  utt->hostPlayout.store(true);
  return 0;
}

LE_API int le_utt_playout_stats(le_utt* utt, int64_t* skipped, int64_t* last_sample, double* latency_ms) {
  if (!utt) return -1;
  // The clock guards itself with its own mutex, so only the last pulled position needs the main
  // one. Each output pointer may be NULL.
  if (skipped) *skipped = utt->clock.skipped();
  if (latency_ms) *latency_ms = utt->clock.latencyMs();
  if (last_sample) {
    std::lock_guard<std::mutex> lk(utt->mtx);
    *last_sample = utt->lastPulledSamplePos;
  }
  return utt->hostPlayout.load() ? 1 : 0;
}

}  // extern "C"
