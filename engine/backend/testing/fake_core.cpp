// The scripted core (see fake_core.h).
#include "testing/fake_core.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "core_calls.h"

namespace {

// Guards the script, the trace, the render count and the changing state of the driver and engine
// objects. It is not recursive, so get, note and renderSucceeds take no lock themselves and count
// on the caller holding it.
std::mutex mtx;
std::map<std::string, long long> script;
std::string trace;
// What fake_core_trace hands out points in here, so it stays valid while later events grow trace
// itself.
std::string traceCopy;
int renders = 0;
// One per thread, so a caller reads the error of its own last call and not that of another thread.
thread_local std::string ctxError;
thread_local std::string uttError;

// The fallback applies only to a key that was not set: a width scripted as 0 is 0, not 8.
long long get(const char* key, long long fallback = 0) {
  const auto it = script.find(key);
  return it == script.end() ? fallback : it->second;
}

void note(const std::string& event) { trace += event + "\n"; }

// The callers pass %.9g: nine significant digits tell any two floats apart, so the trace shows
// exact values.
std::string fmt(const char* f, double a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, a);
  return buf;
}

// A render call as scripted: false when this is the failing one.
bool renderSucceeds() {
  // Keypoint and drive renders share this count, and calls refused for bad arguments do not reach
  // it. With render_fail_at 3, the third render fails and the fourth works again.
  ++renders;
  const long long at = get("render_fail_at");
  return at == 0 || renders != at;
}

// Writes R, G, B in the same way for 3 and 4 channels, so a picture converted from RGB to RGBA can
// be compared byte for byte; alpha is opaque.
void paint(uint8_t* out, size_t pixels, int tag, int channels) {
  for (size_t p = 0; p < pixels; ++p) {
    for (int c = 0; c < 3; ++c) out[channels * p + c] = fake_core::pixel(tag, p, c);
    if (channels == 4) out[4 * p + 3] = 255;
  }
}

std::string samplesText(const float* pcm, int n) {
  return n > 0 ? fmt(" first=%.9g", pcm[0]) + fmt(" last=%.9g", pcm[n - 1]) : std::string();
}

}  // namespace

struct le_ctx {
  int width, height, nt, driveFrames;
};

// samples and produced both count from the last reset; the gap between the frames those samples
// allow and produced is what pull can still give.
struct le_a2x {
  int nt;
  long long samples = 0;
  bool finished = false;
  int produced = 0;
  int start = 0;
};

// queue holds the frames not yet pulled. seq counts the frames served and next the speech frames
// queued; an interrupt rewinds neither.
struct le_utt {
  struct Frame {
    int kind;
    int source;
  };
  le_ctx* ctx;
  long long polls = 0;
  std::deque<Frame> queue;
  uint64_t seq = 0;
  int next = 0;
};

extern "C" {

// Clears only the globals. Contexts, drivers and engines that are still alive keep their state.
void fake_core_reset(void) {
  std::lock_guard<std::mutex> lock(mtx);
  script.clear();
  trace.clear();
  renders = 0;
}

void fake_core_set(const char* key, long long value) {
  std::lock_guard<std::mutex> lock(mtx);
  script[key] = value;
}

const char* fake_core_trace(void) {
  std::lock_guard<std::mutex> lock(mtx);
  traceCopy = trace;
  return traceCopy.c_str();
}

// ---- Context ----------------------------------------------------------------------

le_ctx* le_create(const char* bundle_dir, const char* model_key, int threads, const char* ep) {
  std::lock_guard<std::mutex> lock(mtx);
  ctxError.clear();
  note(std::string("le_create(") + (bundle_dir ? bundle_dir : "NULL") + ", " + (model_key ? model_key : "NULL") +
       ", " + std::to_string(threads) + ", \"" + (ep ? ep : "NULL") + "\")");
  // The directory must really exist, though nothing in it is read here. The call is noted before
  // this check, so failed attempts show in the trace too.
  struct stat st {};
  if (!bundle_dir || ::stat(bundle_dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ctxError = "le_create: no bundle directory";
    return nullptr;
  }
  if (get("create_fails")) {
    ctxError = "le_create: scripted failure";
    return nullptr;
  }
  // The sizes are fixed at creation; changing the script later does not alter a live context.
  return new le_ctx{static_cast<int>(get("width", 8)), static_cast<int>(get("height", 6)),
                    static_cast<int>(get("nt", 5)), static_cast<int>(get("drive_frames", 4))};
}

// A null context returns before the lock and leaves no trace line.
void le_destroy(le_ctx* ctx) {
  if (!ctx) return;
  std::lock_guard<std::mutex> lock(mtx);
  note("le_destroy");
  delete ctx;
}

const char* le_last_error(void) { return ctxError.c_str(); }
int le_nt(const le_ctx* ctx) { return ctx ? ctx->nt : 0; }
int le_width(const le_ctx* ctx) { return ctx ? ctx->width : 0; }
int le_height(const le_ctx* ctx) { return ctx ? ctx->height : 0; }
int le_drive_frames(const le_ctx* ctx) { return ctx ? ctx->driveFrames : 0; }

// The member is the file of that name in the bundle directory.
int le_bundle_resolve_member(const char* bundle, const char* member, char* out, size_t out_len) {
  if (!bundle || !member || !out || out_len == 0) return -1;
  const std::string path = std::string(bundle) + "/" + member;
  if (path.size() + 1 > out_len) {
    out[0] = 0;
    return -1;
  }
  // The path is written before the file is looked for, so an answer of 0 (cannot be opened) still
  // gives the caller the full path, while -1 means bad arguments or a buffer too small for the
  // path and its terminator.
  std::memcpy(out, path.c_str(), path.size() + 1);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  std::fclose(f);
  return 1;
}

int le_render_kp_rgba(le_ctx* ctx, int src, const float* kp_source, const float* kp_driving, uint8_t* out,
                      size_t out_len) {
  if (!ctx) return 0;
  std::lock_guard<std::mutex> lock(mtx);
  ctxError.clear();
  // Float 62 is the last of the 63. The driver below fills all 63 alike, so it stands for the
  // whole set: source index 3 traces as render_kp(3, 3, 3.5). A null pointer shows as -1.
  note("render_kp(" + std::to_string(src) + fmt(", %.9g", kp_source ? kp_source[62] : -1.0) +
       fmt(", %.9g)", kp_driving ? kp_driving[62] : -1.0));
  if (src < 0 || src >= ctx->nt || !kp_source || !kp_driving) {
    ctxError = "le_render_kp_crop: bad args";
    return 0;
  }
  if (!renderSucceeds()) {
    ctxError = "le_render_kp_crop: scripted failure";
    return 0;
  }
  const size_t pixels = static_cast<size_t>(ctx->width) * static_cast<size_t>(ctx->height);
  if (!out || out_len < pixels * 4) {
    ctxError = "le_render_*_rgba: out buffer too small";
    return 0;
  }
  paint(out, pixels, fake_core::speechTag(src), 4);
  return 1;
}

int le_render_drive_rgba(le_ctx* ctx, int i, uint8_t* out, size_t out_len) {
  if (!ctx) return 0;
  std::lock_guard<std::mutex> lock(mtx);
  ctxError.clear();
  note("render_drive(" + std::to_string(i) + ")");
  if (i < 0 || i >= ctx->driveFrames) {
    ctxError = "le_render_drive_crop: bad frame index";
    return 0;
  }
  if (!renderSucceeds()) {
    ctxError = "le_render_drive_crop: scripted failure";
    return 0;
  }
  const size_t pixels = static_cast<size_t>(ctx->width) * static_cast<size_t>(ctx->height);
  if (!out || out_len < pixels * 4) {
    ctxError = "le_render_*_rgba: out buffer too small";
    return 0;
  }
  paint(out, pixels, fake_core::driveTag(i), 4);
  return 1;
}

// ---- Driver: one frame per 640 samples; frames of a finished utterance up
// to ceil(samples / 640), less the scripted shortfall. Source index k of the
// utterance is (start + k) mod NT; its keypoints are that index, the driven
// ones a half more.

le_a2x* le_a2x_create(const char* dir, int threads) {
  std::lock_guard<std::mutex> lock(mtx);
  note(std::string("a2x_create(") + (dir ? dir : "NULL") + ", " + std::to_string(threads) + ")");
  if (get("a2x_create_fails")) return nullptr;
  // Taken from the script and not from a context, so nt should be scripted before both are
  // created.
  return new le_a2x{static_cast<int>(get("nt", 5))};
}

void le_a2x_destroy(le_a2x* a2x) {
  if (!a2x) return;
  std::lock_guard<std::mutex> lock(mtx);
  note("a2x_destroy");
  delete a2x;
}

int le_a2x_push(le_a2x* a2x, const float* pcm, int n) {
  std::lock_guard<std::mutex> lock(mtx);
  note("a2x_push(" + std::to_string(n) + samplesText(pcm, n) + ")");
  const int result = static_cast<int>(get("a2x_push_result", 1));
  // Refused audio is traced but not counted, so it yields no frames.
  if (result == 1 && n > 0) a2x->samples += n;
  return result;
}

void le_a2x_finish(le_a2x* a2x) {
  std::lock_guard<std::mutex> lock(mtx);
  note("a2x_finish");
  a2x->finished = true;
}

// Unknown, as -1, until finish. Then a partial frame counts as whole: 641 samples give 2. The
// scripted a2x_short is not subtracted here, so the caller sees a total that pull does not reach.
int le_a2x_total(const le_a2x* a2x) {
  return a2x->finished ? static_cast<int>((a2x->samples + 639) / 640) : -1;
}

// Also reopens a finished driver for the next utterance. dir and wrap are only traced; the source
// index always steps forward from start.
void le_a2x_reset(le_a2x* a2x, int start, int dir, int wrap) {
  std::lock_guard<std::mutex> lock(mtx);
  note("a2x_reset(" + std::to_string(start) + ", " + std::to_string(dir) + ", " + std::to_string(wrap) + ")");
  a2x->samples = 0;
  a2x->finished = false;
  a2x->produced = 0;
  a2x->start = start;
}

int le_a2x_pull(le_a2x* a2x, int* idx, float* src, float* drv, int max) {
  std::lock_guard<std::mutex> lock(mtx);
  // Before finish only whole frames are ready: 1000 samples give 1, and finish raises that to 2.
  // produced carries over between pulls, so each call goes on where the last one stopped.
  const long long ready =
      a2x->finished ? (a2x->samples + 639) / 640 - get("a2x_short") : a2x->samples / 640;
  int n = 0;
  for (; n < max && a2x->produced < ready; ++n, ++a2x->produced) {
    // With start 3 and nt 5 the indices run 3, 4, 0, 1.
    const int si = (a2x->start + a2x->produced) % a2x->nt;
    idx[n] = si;
    for (int j = 0; j < 63; ++j) {
      src[63 * n + j] = static_cast<float>(si);
      drv[63 * n + j] = static_cast<float>(si) + 0.5f;
    }
  }
  return n;
}

// ---- Utterance engine: each push queues one speech frame per 640 samples
// begun, each end one return-to-rest frame; an empty engine serves idle
// frames when scripted to. ------------------------------------------------------

le_utt* le_utt_create(le_ctx* ctx, const le_utt_opts* opts) {
  std::lock_guard<std::mutex> lock(mtx);
  uttError.clear();
  note(std::string("utt_create(") + (opts->motion_dir ? opts->motion_dir : "NULL") + ", " +
       std::to_string(opts->threads) + ", \"" + (opts->ep ? opts->ep : "NULL") + "\", " +
       (opts->steady_model ? opts->steady_model : "NULL") + ", " + std::to_string(opts->eager) +
       fmt(", %.9g, ", opts->end_silence_s) + std::to_string(opts->ramp_frames) + ", " +
       std::to_string(opts->interrupt_ramp_frames) + ")");
  if (get("utt_create_fails")) {
    uttError = "le_utt_create: scripted failure";
    return nullptr;
  }
  le_utt* utt = new le_utt;
  utt->ctx = ctx;
  return utt;
}

void le_utt_destroy(le_utt* utt) {
  if (!utt) return;
  std::lock_guard<std::mutex> lock(mtx);
  note("utt_destroy");
  delete utt;
}

const char* le_utt_last_error(void) { return uttError.c_str(); }

int le_utt_ready(le_utt* utt) {
  if (!utt) return -1;
  std::lock_guard<std::mutex> lock(mtx);
  // With utt_warm_polls at 2, the first two polls answer 0 and the third gives the final answer.
  // Polls are not traced.
  if (utt->polls++ < get("utt_warm_polls")) return 0;
  const int final = static_cast<int>(get("utt_ready_final", 1));
  if (final != 1 && final != 0) uttError = "le_utt_ready: scripted warm-up failure";
  return final;
}

int le_utt_push_audio(le_utt* utt, const int16_t* pcm, int32_t n) {
  std::lock_guard<std::mutex> lock(mtx);
  // Short pushes list every sample, longer ones their first and last.
  std::string event = "utt_push(" + std::to_string(n);
  if (n > 0 && n <= 16) {
    event += ":";
    for (int32_t i = 0; i < n; ++i) event += " " + std::to_string(pcm[i]);
  } else if (n > 16) {
    event += " first=" + std::to_string(pcm[0]) + " last=" + std::to_string(pcm[n - 1]);
  }
  note(event + ")");
  const int result = static_cast<int>(get("utt_push_result", 1));
  // Each push is rounded up by itself: 1000 samples queue 2 frames, and two pushes of 320 queue 2
  // as well, where the driver above would make 1.
  if (result == 1)
    for (int32_t k = 0; k < (n + 639) / 640; ++k) utt->queue.push_back({1, utt->next++ % utt->ctx->nt});
  return result;
}

void le_utt_end_utterance(le_utt* utt) {
  if (!utt) return;
  std::lock_guard<std::mutex> lock(mtx);
  note("utt_end");
  // next is read but not advanced, so speech after the end starts from the source index this frame
  // shows.
  utt->queue.push_back({2, utt->next % utt->ctx->nt});
}

void le_utt_interrupt(le_utt* utt) {
  if (!utt) return;
  std::lock_guard<std::mutex> lock(mtx);
  note("utt_interrupt");
  // Drops queued return-to-rest frames along with the speech.
  utt->queue.clear();
}

int le_utt_pull_frame(le_utt* utt, uint8_t* rgb, size_t capacity, le_utt_frame_info* info) {
  std::lock_guard<std::mutex> lock(mtx);
  if (!utt || !rgb) return 0;
  le_utt::Frame frame{0, 0};
  if (!utt->queue.empty()) {
    // Copied but not yet removed: a buffer too small returns 0 below and the frame is still there
    // for the next pull.
    frame = utt->queue.front();
  } else if (!get("utt_idle")) {
    return 0;
  }
  const size_t pixels = static_cast<size_t>(utt->ctx->width) * static_cast<size_t>(utt->ctx->height);
  if (capacity < pixels * 3) return 0;
  if (!utt->queue.empty()) utt->queue.pop_front();
  // Queued sources lie within 0 to nt - 1; the offset lets a script push the reported index out of
  // that range. The picture's tag moves with it.
  const int source = frame.source + static_cast<int>(get("utt_index_offset"));
  paint(rgb, pixels, fake_core::engineTag(source), 3);
  // Sequence numbers start at 2 to the power 40, so a caller that keeps only 32 bits of one gets a
  // visibly different value.
  if (info) *info = le_utt_frame_info{(1ull << 40) + utt->seq, frame.kind, source, frame.kind == 1 ? 0 : -1};
  ++utt->seq;
  return 1;
}

}  // extern "C"
