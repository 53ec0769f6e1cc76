// Playout clock: which frames a producer may skip because their audio has
// already played at the host. It keeps the host's last reported playout
// position (the anchor), when each of the last 64 frames was handed out, and
// a smoothed hand-out-to-delivery delay.
#pragma once

#include <cstdint>
#include <mutex>

namespace le {

class PlayoutClock {
 public:
  // samplesPerFrame <= 0 means 640, sampleRate <= 0 means 16000. Reads
  // LE_PLAYOUT_SKIP once: exactly "0" turns skipping off.
  PlayoutClock(int samplesPerFrame, int sampleRate);

  // Steady-clock time in milliseconds.
  static double nowMs();

  // Forgets the anchor, the latency and the ring; the skipped total stays.
  void reset();
  // The host reports that `samples` have played at time `now`.
  void set(int64_t samples, double now);
  // Frame `frame` was handed out at `now` (negative frames are ignored).
  void pushed(int64_t frame, double now);
  // Frame `frame` reached the host at `now`: updates the latency estimate
  // once per hand-out (negative frames are ignored).
  void delivered(int64_t frame, double now);
  // The first frame number at or after `frame` whose audio has not played.
  int64_t firstDue(int64_t frame, double now) const;
  // firstDue, but never past max(frame, ready).
  int64_t firstDueReady(int64_t frame, int64_t ready, double now) const;
  // Adds n (> 0) to the skipped total and returns the total.
  int64_t noteSkipped(int64_t n);
  int64_t skipped() const;
  // Smoothed delay in ms, -1 while unknown.
  double latencyMs() const;

  int samplesPerFrame() const { return samplesPerFrame_; }
  int sampleRate() const { return sampleRate_; }
  bool skipEnabled() const { return skipEnabled_; }

 private:
  static constexpr int kRing = 64;

  mutable std::mutex mutex_;
  const int32_t samplesPerFrame_;
  const int32_t sampleRate_;
  const bool skipEnabled_;
  bool anchored_ = false;
  int64_t anchorSamples_ = 0;
  double anchorMs_ = 0;
  double latency_ = -1;
  int64_t ringFrame_[kRing];
  double ringPushedMs_[kRing] = {};
  int64_t skippedTotal_ = 0;
};

namespace testing {
// Replaces the steady clock behind PlayoutClock::nowMs, in the whole process,
// by `now` (nullptr restores it): tests run the utterance engine's timing on
// a virtual clock.
void setNowMs(double (*now)());
}  // namespace testing

}  // namespace le
