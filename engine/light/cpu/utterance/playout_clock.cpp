/*
 * Estimates where the host's audio playback stands and turns that into the first frame still worth
 * producing. A hand-out stores its time in a ring slot; the matching delivery empties the slot and
 * feeds the smoothed latency. The due frame is then computed from the anchor, the time since it
 * was set and that latency. One mutex guards this changing state, and the methods take the time as
 * an argument. The C functions at the end supply it from nowMs and give null handles a neutral
 * result.
 */
#include "utterance/playout_clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "le/le.h"
#include "utterance/c_boundary.h"

namespace le {

namespace {
bool skipFromEnv() {
  const char* v = std::getenv("LE_PLAYOUT_SKIP");
  return !(v && std::strcmp(v, "0") == 0);
}
}  // namespace

PlayoutClock::PlayoutClock(int samplesPerFrame, int sampleRate)
    : samplesPerFrame_(samplesPerFrame > 0 ? samplesPerFrame : 640),
      sampleRate_(sampleRate > 0 ? sampleRate : 16000),
      skipEnabled_(skipFromEnv()) {
  // -1 marks an empty slot. Zeros would make slot 0 look as if frame 0 had been handed out.
  std::fill(std::begin(ringFrame_), std::end(ringFrame_), int64_t{-1});
}

namespace {
// Atomic because nowMs may run on other threads while the override is swapped.
std::atomic<double (*)()> nowOverride{nullptr};
}  // namespace

void testing::setNowMs(double (*now)()) { nowOverride.store(now); }

double PlayoutClock::nowMs() {
  if (double (*now)() = nowOverride.load()) return now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<double>(ns.count()) / 1000000.0;
}

// ringPushedMs_ may keep old times, since they are read only when ringFrame_ matches.
void PlayoutClock::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  anchored_ = false;
  anchorSamples_ = 0;
  anchorMs_ = 0;
  latency_ = -1;
  std::fill(std::begin(ringFrame_), std::end(ringFrame_), int64_t{-1});
}

void PlayoutClock::set(int64_t samples, double now) {
  std::lock_guard<std::mutex> lock(mutex_);
  anchored_ = true;
  anchorSamples_ = samples;
  anchorMs_ = now;
}

void PlayoutClock::pushed(int64_t frame, double now) {
  if (frame < 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The mask is a modulo because kRing is a power of two: frame 69 lands in slot 5 and evicts
  // frame 5.
  const int slot = static_cast<int>(frame & (kRing - 1));
  ringFrame_[slot] = frame;
  ringPushedMs_[slot] = now;
}

void PlayoutClock::delivered(int64_t frame, double now) {
  if (frame < 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const int slot = static_cast<int>(frame & (kRing - 1));
  // The slot doesn't match if the frame was never handed out, was already delivered or has been
  // evicted.
  if (ringFrame_[slot] != frame) return;
  const double d = now - ringPushedMs_[slot];
  // Cleared before the sign check, so a delivery with a negative delay also uses up the hand-out.
  ringFrame_[slot] = -1;
  if (d < 0) return;
  if (anchored_) {
    const double e = now - anchorMs_;
    // The limit is one frame past the estimated position. With 640 samples at 16000 Hz, 100 ms
    // after an anchor of 0 it is 1600 + 640 = 2240: frame 3 (1920) counts, frame 4 (2560) is
    // early.
    const double playing = e * sampleRate_ / 1000.0 + static_cast<double>(anchorSamples_) + samplesPerFrame_;
    if (e >= 0 && e <= 1000 && static_cast<double>(frame) * samplesPerFrame_ > playing) {
      if (latency_ > 0) latency_ *= 0.75;  // an early frame says nothing of the delay
      return;
    }
  }
  const double m = std::min(500.0, d);
  // The first measurement is taken whole, later ones weigh a quarter: 200 followed by 100 gives
  // 175.
  latency_ = latency_ < 0 ? m : latency_ * 0.75 + m * 0.25;
}

int64_t PlayoutClock::firstDue(int64_t frame, double now) const {
  if (!skipEnabled_ || frame <= 0) return frame;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!anchored_) return frame;
  const double e = now - anchorMs_;
  if (e < 0 || e > 1000) return frame;
  const double lat = latency_ >= 0 ? latency_ : 0;
  // The latency is added because a frame handed out now arrives that much later. Anchor 32000, 500
  // ms elapsed and latency 100 give 41600 samples, frame 65, so 64 after the margin.
  const double pos = (lat + e) * sampleRate_ / 1000.0 + static_cast<double>(anchorSamples_);
  if (!(pos > 0)) return frame;
  const double c = std::floor(pos / samplesPerFrame_) - 1;  // one frame of margin
  // An anchor near the end of the int64 range puts c past it: saturate.
  if (c >= 9223372036854775808.0) return INT64_MAX;
  // Within the first frame c is -1; the maximum keeps the result from going below the request.
  return std::max(frame, static_cast<int64_t>(c));
}

int64_t PlayoutClock::firstDueReady(int64_t frame, int64_t ready, double now) const {
  return std::min(firstDue(frame, now), std::max(frame, ready));
}

int64_t PlayoutClock::noteSkipped(int64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  // On overflow the builtin stores a wrapped sum, which is replaced before the lock is released.
  if (n > 0 && __builtin_add_overflow(skippedTotal_, n, &skippedTotal_)) skippedTotal_ = INT64_MAX;
  return skippedTotal_;
}

int64_t PlayoutClock::skipped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return skippedTotal_;
}

double PlayoutClock::latencyMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latency_;
}

}  // namespace le

// ---- exported le_playout_ calls -------------------------------------------

namespace {
le::PlayoutClock* clockOf(le_playout* p) { return reinterpret_cast<le::PlayoutClock*>(p); }
}  // namespace

extern "C" {

// The caller owns the handle and ends it with le_playout_destroy.
LE_API le_playout* le_playout_create(int samples_per_frame, int sample_rate) {
  return le::guardedCall("le_playout_create", static_cast<le_playout*>(nullptr), le::recordNothing, [&] {
    return reinterpret_cast<le_playout*>(new le::PlayoutClock(samples_per_frame, sample_rate));
  });
}

LE_API void le_playout_destroy(le_playout* p) { delete clockOf(p); }

LE_API void le_playout_reset(le_playout* p) {
  if (p) clockOf(p)->reset();
}

// The time is read here, before the lock is taken, so waiting for the mutex doesn't shift the
// anchor.
LE_API void le_playout_set(le_playout* p, int64_t samples) {
  if (p) clockOf(p)->set(samples, le::PlayoutClock::nowMs());
}

LE_API void le_playout_pushed(le_playout* p, int64_t frame) {
  if (p) clockOf(p)->pushed(frame, le::PlayoutClock::nowMs());
}

LE_API void le_playout_delivered(le_playout* p, int64_t frame) {
  if (p) clockOf(p)->delivered(frame, le::PlayoutClock::nowMs());
}

LE_API int64_t le_playout_first_due(le_playout* p, int64_t frame) {
  return p ? clockOf(p)->firstDue(frame, le::PlayoutClock::nowMs()) : frame;
}

LE_API int64_t le_playout_first_due_ready(le_playout* p, int64_t frame, int64_t ready) {
  return p ? clockOf(p)->firstDueReady(frame, ready, le::PlayoutClock::nowMs()) : frame;
}

LE_API int64_t le_playout_note_skipped(le_playout* p, int64_t n) { return p ? clockOf(p)->noteSkipped(n) : 0; }

LE_API double le_playout_latency_ms(le_playout* p) { return p ? clockOf(p)->latencyMs() : -1.0; }

}  // extern "C"
