// The offline clip stream: a whole clip to pasted frames in one blocking
// call. All deltas are computed first (le_fca_); then a render thread renders
// the crops into a ring of four while the calling thread pastes them onto the
// driver frames and hands each frame to the caller's callback.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bundle/members.h"
#include "bundle/whole_file.h"
#include "le/le.h"
#include "utterance/c_boundary.h"

struct le_stream {
  le_stream() = default;
  ~le_stream() {
    le_fca_destroy(fca);
    le_destroy(ctx);
  }
  le_stream(const le_stream&) = delete;
  le_stream& operator=(const le_stream&) = delete;

  le_ctx* ctx = nullptr;   // owned
  le_fca* fca = nullptr;   // owned
  std::vector<float> xs_target;  // nt x 63
  int32_t nt = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t crop = 0;
  int32_t skip_frames = 0;
  float delta_scale = 1.0f;
};

namespace {

constexpr int kKp = 63;
constexpr int kSlots = 4;

thread_local std::string lastError;

void setError(std::string text) { lastError = std::move(text); }

// A failure whose text is already the family's whole last error.
struct Refused {
  std::string text;
};

// NT x 63 float32 from the front of "xs_target.bin"; false when the member
// does not open or holds fewer values.
bool readTargets(const std::string& dir, int nt, std::vector<float>& out) {
  const size_t bytes = static_cast<size_t>(nt) * kKp * sizeof(float);
  le::RegularFile f(le::resolveMember(dir, "xs_target.bin"));
  if (!f.ok() || f.size() < bytes) return false;
  out.resize(static_cast<size_t>(nt) * kKp);
  return f.readExact(out.data(), bytes);
}

std::unique_ptr<le_stream> create(const char* bundleDir, const char* encoderPath, int threads, int skipFrames,
                                  float deltaScale) {
  // A negative skip would leave the first frames of a run without keypoints.
  if (skipFrames < 0) {
    throw Refused{"le_stream_create: skip_frames must be 0 or more (got " + std::to_string(skipFrames) + ")"};
  }
  auto s = std::make_unique<le_stream>();
  s->skip_frames = skipFrames;
  s->delta_scale = deltaScale;
  s->ctx = le_create(bundleDir, "render", threads, "");
  if (!s->ctx) throw Refused{std::string("le_create: ") + le_last_error()};
  s->nt = le_nt(s->ctx);
  s->width = le_width(s->ctx);
  s->height = le_height(s->ctx);
  s->crop = le_crop(s->ctx);
  // The decoder is the directory's own file, not resolved as a member: a
  // container path finds none.
  const std::string dir = bundleDir;
  s->fca = le_fca_create(encoderPath, (dir + "/fca_stream.onnx").c_str(), threads);
  if (!s->fca) throw Refused{std::string("le_fca_create: ") + le_fca_last_error()};
  if (!readTargets(dir, s->nt, s->xs_target)) throw Refused{"le_stream_create: cannot read xs_target.bin (NT*63 f32)"};
  return s;
}

// The crops of one run between the render thread and the calling thread.
struct Ring {
  explicit Ring(size_t cropFloats) {
    for (auto& slot : slots) slot.resize(cropFloats);
  }
  std::vector<float> slots[kSlots];
  int produced = 0, consumed = 0;
  bool done = false, failed = false;
  std::mutex mutex;
  std::condition_variable data;   // a crop is ready, or the render thread ended
  std::condition_variable space;  // a crop was taken

  void fail() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      failed = true;
    }
    data.notify_all();
    space.notify_all();
  }
};

struct Frames {
  std::vector<int> src;       // driver frame of each delivered frame
  std::vector<float> kpSrc;   // count x 63
  std::vector<float> kpDrv;   // count x 63
};

// Delivered frame k = clip frame skip + k, on driver frame (skip + k) mod NT.
Frames framesOf(const le_stream& s, const std::vector<float>& deltas, int count) {
  Frames f;
  f.src.resize(static_cast<size_t>(count));
  f.kpSrc.resize(static_cast<size_t>(count) * kKp);
  f.kpDrv.resize(static_cast<size_t>(count) * kKp);
  for (int k = 0; k < count; ++k) {
    const int64_t i = int64_t{k} + s.skip_frames;
    const int n = s.nt < 2 ? 0 : static_cast<int>(i % s.nt);
    f.src[static_cast<size_t>(k)] = n;
    const float* rest = s.xs_target.data() + static_cast<size_t>(n) * kKp;
    const float* d = deltas.data() + static_cast<size_t>(i) * kKp;
    float* ks = f.kpSrc.data() + static_cast<size_t>(k) * kKp;
    float* kd = f.kpDrv.data() + static_cast<size_t>(k) * kKp;
    for (int c = 0; c < kKp; ++c) {
      ks[c] = rest[c];
      kd[c] = rest[c] + s.delta_scale * d[c];
    }
  }
  return f;
}

void renderLoop(le_ctx* ctx, const Frames& f, int count, Ring& ring) {
  for (int k = 0; k < count; ++k) {
    const size_t row = static_cast<size_t>(k) * kKp;
    const float* crop = le_render_kp_crop(ctx, f.src[static_cast<size_t>(k)], f.kpSrc.data() + row, f.kpDrv.data() + row);
    if (!crop) {
      ring.fail();
      break;
    }
    std::unique_lock<std::mutex> lock(ring.mutex);
    ring.space.wait(lock, [&] { return ring.produced - ring.consumed < kSlots || ring.failed; });
    if (ring.failed) break;
    std::vector<float>& slot = ring.slots[ring.produced % kSlots];
    std::copy(crop, crop + slot.size(), slot.begin());
    ++ring.produced;
    ring.data.notify_one();
  }
  {
    std::lock_guard<std::mutex> lock(ring.mutex);
    ring.done = true;
  }
  ring.data.notify_all();
}

// Joins the render thread however the calling thread leaves, flagging a
// failure first when it leaves early so the render thread stops waiting.
class Joiner {
 public:
  Joiner(std::thread& t, Ring& ring) : thread_(t), ring_(ring) {}
  ~Joiner() {
    if (!thread_.joinable()) return;
    if (!finished_) ring_.fail();
    thread_.join();
  }
  void finished() { finished_ = true; }
  Joiner(const Joiner&) = delete;
  Joiner& operator=(const Joiner&) = delete;

 private:
  std::thread& thread_;
  Ring& ring_;
  bool finished_ = false;
};

int run(le_stream& s, const float* samples, int nSamples, le_stream_frame_fn cb, void* user) {
  if (nSamples < 0) throw Refused{"le_stream_run: negative n_samples (" + std::to_string(nSamples) + ")"};
  if (nSamples > 0 && !samples) throw Refused{"le_stream_run: NULL samples"};
  const int m = static_cast<int>((int64_t{nSamples} + 639) / 640);
  std::vector<float> deltas(static_cast<size_t>(m) * kKp);
  if (le_fca_deltas(s.fca, samples, nSamples, deltas.data(), m) != m) {
    throw Refused{std::string("le_fca_deltas: ") + le_fca_last_error()};
  }
  const int count = m - s.skip_frames;
  if (count < 1) return 0;

  const Frames f = framesOf(s, deltas, count);
  Ring ring(static_cast<size_t>(s.crop) * static_cast<size_t>(s.crop) * 3);
  std::vector<uint8_t> frame(static_cast<size_t>(s.width) * static_cast<size_t>(s.height) * 3);
  int delivered = 0;
  {
    std::thread renderer(renderLoop, s.ctx, std::cref(f), count, std::ref(ring));
    Joiner joiner(renderer, ring);
    for (int k = 0; k < count; ++k) {
      std::unique_lock<std::mutex> lock(ring.mutex);
      ring.data.wait(lock, [&] { return ring.consumed < ring.produced || ring.done || ring.failed; });
      if (ring.failed || ring.consumed >= ring.produced) break;
      const float* slot = ring.slots[ring.consumed % kSlots].data();
      lock.unlock();
      if (!le_paste_crop(s.ctx, f.src[static_cast<size_t>(k)], slot, frame.data(), frame.size())) {
        ring.fail();
        break;
      }
      lock.lock();
      ++ring.consumed;
      lock.unlock();
      ring.space.notify_one();
      if (cb) cb(user, k, frame.data(), s.width, s.height);
      ++delivered;
    }
    joiner.finished();
  }
  if (delivered < count) throw Refused{"le_stream_run: render/paste failed"};
  return count;
}

// Runs body behind the C boundary's guard; a failure becomes the family's
// last error (a Refused text as it is, else "<fn>: <text>") and the result
// `failed`.
template <class T, class Body>
T guarded(const char* fn, T failed, Body&& body) {
  return le::guardedCall(
      fn, failed, [](const char* f, const std::string& text) { setError(std::string(f) + ": " + text); },
      [&]() -> T {
        try {
          return body();
        } catch (const Refused& r) {
          setError(r.text);
          return failed;
        }
      });
}

}  // namespace

// ---- exported le_stream_ calls ------------------------------------------------

extern "C" {

LE_API le_stream* le_stream_create(const char* bundle_dir, const char* encoder_path, int threads, int skip_frames,
                                   float delta_scale) {
  return guarded<le_stream*>("le_stream_create", nullptr, [&] {
    return create(bundle_dir, encoder_path, threads, skip_frames, delta_scale).release();
  });
}

LE_API int le_stream_run(le_stream* s, const float* samples, int n_samples, le_stream_frame_fn cb, void* user) {
  return guarded<int>("le_stream_run", -1, [&] {
    if (!s) throw Refused{"le_stream_run: NULL handle"};
    return run(*s, samples, n_samples, cb, user);
  });
}

LE_API int le_stream_width(const le_stream* s) { return s ? s->width : 0; }

LE_API int le_stream_height(const le_stream* s) { return s ? s->height : 0; }

LE_API void le_stream_destroy(le_stream* s) { delete s; }

LE_API const char* le_stream_last_error(void) { return lastError.c_str(); }

}  // extern "C"
