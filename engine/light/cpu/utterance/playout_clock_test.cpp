// The playout clock on fixed times: skipping, the latency estimate, the ring
// of hand-outs and the C handle calls.
#include "utterance/playout_clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "le/le.h"

namespace {

using le::PlayoutClock;

// The clock uses only differences of times, and whole milliseconds of this size are exact in a
// double, so the tests can compare with EXPECT_EQ.
constexpr double kT = 100000.0;  // an arbitrary origin, in ms

// steps brings a new clock into a state and check inspects it; some checks also make further calls
// to see how that state reacts.
struct Case {
  const char* name;
  std::function<void(PlayoutClock&)> steps;
  std::function<void(PlayoutClock&)> check;
};

// The variable is removed first because the constructor reads it, and a "0" from the environment
// would make firstDue return its argument throughout.
TEST(PlayoutClock, Cases) {
  unsetenv("LE_PLAYOUT_SKIP");
  const std::vector<Case> cases = {
      {"new clock: latency unknown, nothing skipped", [](PlayoutClock&) {},
       [](PlayoutClock& c) {
         EXPECT_EQ(c.latencyMs(), -1);
         EXPECT_EQ(c.firstDue(10, kT), 10);
         EXPECT_EQ(c.skipped(), 0);
       }},
      {"anchored: first due 61, a later frame unchanged, a stale anchor ignored",
       [](PlayoutClock& c) { c.set(32000, kT); },
       [](PlayoutClock& c) {
         // 500 ms after the anchor: 40000 samples played, floor(40000/640) - 1.
         EXPECT_EQ(c.firstDue(5, kT + 500), 61);
         // Frame 70 is already past the computed 61, and firstDue never moves backwards.
         EXPECT_EQ(c.firstDue(70, kT + 500), 70);
         EXPECT_EQ(c.firstDue(5, kT + 1000), 74);  // 1000 ms is still fresh: 48000 / 640 - 1
         EXPECT_EQ(c.firstDue(5, kT + 1001), 5);
         EXPECT_EQ(c.firstDue(70, kT + 1001), 70);
         EXPECT_EQ(c.firstDue(5, kT - 1), 5);  // a time before the anchor
         // Frames at or below zero are returned before the anchor is looked at.
         EXPECT_EQ(c.firstDue(0, kT + 500), 0);
         EXPECT_EQ(c.firstDue(-4, kT + 500), -4);
       }},
      {"firstDueReady stops at what the driver has ready",
       [](PlayoutClock& c) { c.set(32000, kT); },
       [](PlayoutClock& c) {
         // min(61, max(5, 20)) is 20.
         EXPECT_EQ(c.firstDueReady(5, 20, kT + 500), 20);
         // A ready count behind the request doesn't pull the result back: min(61, max(5, 3)) is 5.
         EXPECT_EQ(c.firstDueReady(5, 3, kT + 500), 5);
         EXPECT_EQ(c.firstDueReady(5, 100, kT + 500), 61);
       }},
      {"known latency moves the first due frame",
       [](PlayoutClock& c) {
         c.pushed(1, kT - 1000);
         c.delivered(1, kT - 800);  // unanchored: 200 ms
         c.set(0, kT);
       },
       [](PlayoutClock& c) {
         EXPECT_EQ(c.latencyMs(), 200);
         // (200 + 300) ms of audio = 8000 samples = frame 12.5 -> 11.
         EXPECT_EQ(c.firstDue(1, kT + 300), 11);
       }},
      {"latency 500 (capped) then 400",
       [](PlayoutClock& c) {
         c.pushed(3, kT);
         c.delivered(3, kT + 800);
       },
       [](PlayoutClock& c) {
         EXPECT_EQ(c.latencyMs(), 500);
         c.pushed(4, kT + 1000);
         c.delivered(4, kT + 1100);
         // 375 + 25 = 400, all exact in binary.
         EXPECT_EQ(c.latencyMs(), 500 * 0.75 + 100 * 0.25);
       }},
      {"early frame decays a known latency",
       [](PlayoutClock& c) {
         c.pushed(1, kT);
         c.delivered(1, kT + 40);  // latency 40
         // Set only after the first delivery, so there is a latency to decay. At kT + 200 the
         // limit is 1600 + 640 = 2240 samples, far below the start of frame 50.
         c.set(0, kT + 100);
         c.pushed(50, kT + 100);
         c.delivered(50, kT + 200);  // 1600 samples played, frame 50 starts at 32000
       },
       [](PlayoutClock& c) { EXPECT_EQ(c.latencyMs(), 40 * 0.75); }},
      {"early frame leaves an unknown latency unknown",
       [](PlayoutClock& c) {
         // The unknown value -1 must not be scaled: without the check for a positive latency it
         // would become -0.75.
         c.set(0, kT);
         c.pushed(50, kT);
         c.delivered(50, kT + 100);
       },
       [](PlayoutClock& c) { EXPECT_EQ(c.latencyMs(), -1); }},
      {"a frame one frame ahead is not early; a stale anchor makes none early",
       [](PlayoutClock& c) {
         // Frame 2 starts exactly on the limit, and the comparison is strict, so it still counts
         // as a measurement.
         c.set(0, kT);
         c.pushed(2, kT);
         c.delivered(2, kT + 40);  // 2*640 = 1280 <= 640 + 640: counts, 40
         // Frame 90 starts at 57600, well past the 24800 this anchor would allow, so only the
         // anchor's age lets the delay count.
         c.pushed(90, kT + 1500);
         c.delivered(90, kT + 1510);  // anchor 1510 ms old: counts, 10
       },
       [](PlayoutClock& c) { EXPECT_EQ(c.latencyMs(), 40 * 0.75 + 10 * 0.25); }},
      {"double delivery counts once; a delivery before its hand-out is ignored",
       [](PlayoutClock& c) {
         c.pushed(7, kT);
         c.delivered(7, kT + 100);
         // The first delivery emptied the slot. Counted again, a delay of 300 would move the
         // latency to 150.
         c.delivered(7, kT + 300);
         c.pushed(8, kT + 500);
         c.delivered(8, kT + 400);
       },
       [](PlayoutClock& c) {
         EXPECT_EQ(c.latencyMs(), 100);
         c.delivered(8, kT + 600);  // the slot was cleared by the negative delay
         EXPECT_EQ(c.latencyMs(), 100);
       }},
      {"slot reuse: frame k + 64 replaces frame k",
       [](PlayoutClock& c) {
         c.pushed(5, kT);
         // 69 & 63 is 5, the slot that frame 5 occupies.
         c.pushed(69, kT + 10);
         // The slot now holds 69, so this returns without clearing it, and the later delivery of
         // 69 can still be measured.
         c.delivered(5, kT + 100);
       },
       [](PlayoutClock& c) {
         EXPECT_EQ(c.latencyMs(), -1);
         c.delivered(69, kT + 110);
         EXPECT_EQ(c.latencyMs(), 100);
       }},
      {"negative frames are ignored; undelivered frames change nothing",
       [](PlayoutClock& c) {
         // Empty slots hold -1, so without the sign check in delivered, frame -1 would match an
         // empty slot.
         c.pushed(-1, kT);
         c.delivered(-1, kT + 100);
         c.delivered(12, kT + 100);
       },
       [](PlayoutClock& c) { EXPECT_EQ(c.latencyMs(), -1); }},
      {"reset forgets anchor, latency and ring but keeps the skipped total",
       [](PlayoutClock& c) {
         c.set(32000, kT);
         c.pushed(1, kT);
         c.delivered(1, kT + 10);
         // Left undelivered on purpose: the check delivers it after the reset to see that the ring
         // was emptied.
         c.pushed(2, kT);
         EXPECT_EQ(c.noteSkipped(4), 4);
         EXPECT_EQ(c.noteSkipped(4), 8);
         EXPECT_EQ(c.noteSkipped(-3), 8);
         EXPECT_EQ(c.noteSkipped(0), 8);
         c.reset();
       },
       [](PlayoutClock& c) {
         EXPECT_EQ(c.latencyMs(), -1);
         // It would be 61 if the anchor had survived.
         EXPECT_EQ(c.firstDue(5, kT + 500), 5);
         c.delivered(2, kT + 20);
         EXPECT_EQ(c.latencyMs(), -1);
         EXPECT_EQ(c.skipped(), 8);
       }},
  };
  // Each case runs on its own clock, so no state carries over, and the trace puts the case name in
  // a failure message.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PlayoutClock c(640, 16000);
    k.steps(c);
    k.check(c);
  }
}

TEST(PlayoutClock, DefaultsAndSkipSwitch) {
  struct Env {
    const char* value;
    bool skip;
  };
  // A null value stands for an unset variable. "00" and the empty string are included because only
  // an exact match with "0" turns skipping off.
  for (const Env& e : {Env{nullptr, true}, Env{"0", false}, Env{"00", true}, Env{"1", true}, Env{"", true}}) {
    SCOPED_TRACE(e.value ? e.value : "(unset)");
    // This has to come before the constructor, which reads the variable once. The last argument of
    // setenv replaces the value left by the previous round.
    e.value ? setenv("LE_PLAYOUT_SKIP", e.value, 1) : unsetenv("LE_PLAYOUT_SKIP");
    PlayoutClock c(0, -5);
    EXPECT_EQ(c.samplesPerFrame(), 640);
    EXPECT_EQ(c.sampleRate(), 16000);
    EXPECT_EQ(c.skipEnabled(), e.skip);
    c.set(32000, kT);
    EXPECT_EQ(c.firstDue(5, kT + 500), e.skip ? 61 : 5);
    // With skipping off firstDue returns 5, and the smaller of 5 and the ready frame 20 is 5.
    EXPECT_EQ(c.firstDueReady(5, 20, kT + 500), e.skip ? 20 : 5);
  }
  // The last round leaves the variable set to an empty string; it is removed for this clock and
  // for later tests.
  unsetenv("LE_PLAYOUT_SKIP");
  PlayoutClock c(320, 8000);  // other rates are taken as given
  c.set(8000, kT);
  // 12000 / 320 is 37.5; integer division drops the fraction as floor does, so the expected frame
  // is 36.
  EXPECT_EQ(c.firstDue(1, kT + 500), 12000 / 320 - 1);  // 4000 + 8000 samples
}

// Positions and counts at the ends of the int64 range saturate (the asan
// build's undefined-behaviour checks fail the casts and sums they replace).
TEST(PlayoutClock, ExtremeCallerValuesSaturate) {
  unsetenv("LE_PLAYOUT_SKIP");
  // With one sample per frame, frame numbers equal sample positions, so the division doesn't bring
  // the result back into range.
  PlayoutClock c(1, 16000);
  // INT64_MAX becomes 2^63 as a double, and neighbouring doubles there are too far apart for the
  // margin of 1 to register.
  c.set(INT64_MAX, kT);
  // floor(pos / 1) - 1 is 2^63 here, past the int64 range.
  EXPECT_EQ(c.firstDue(1, kT), INT64_MAX);
  EXPECT_EQ(c.firstDue(1, kT + 1000), INT64_MAX);
  EXPECT_EQ(c.firstDueReady(1, INT64_MAX, kT + 500), INT64_MAX);
  EXPECT_EQ(c.firstDueReady(1, 7, kT + 500), 7);
  c.pushed(INT64_MAX, kT);
  // Frame and limit both round to 2^63, so the frame isn't early and its 10 ms count.
  c.delivered(INT64_MAX, kT + 10);
  EXPECT_EQ(c.latencyMs(), 10);
  // The position is now hugely negative, so firstDue returns the request unchanged.
  c.set(INT64_MIN, kT);
  EXPECT_EQ(c.firstDue(1, kT + 1000), 1);
  c.delivered(INT64_MAX, kT + 20);  // counted once already
  EXPECT_EQ(c.latencyMs(), 10);
  // The first call reaches the maximum without overflowing; the second overflows and stays there.
  EXPECT_EQ(c.noteSkipped(INT64_MAX), INT64_MAX);
  EXPECT_EQ(c.noteSkipped(INT64_MAX), INT64_MAX);
  EXPECT_EQ(c.skipped(), INT64_MAX);

  // The same through the handle, as a host makes the calls.
  le_playout* p = le_playout_create(1, 16000);
  ASSERT_NE(p, nullptr);
  le_playout_set(p, INT64_MAX);
  const int64_t due = le_playout_first_due(p, 1);
  EXPECT_TRUE(due == INT64_MAX || due == 1) << due;  // 1 once the anchor is older than a second
  EXPECT_EQ(le_playout_note_skipped(p, INT64_MAX), INT64_MAX);
  EXPECT_EQ(le_playout_note_skipped(p, 1), INT64_MAX);
  le_playout_destroy(p);
}

// These calls read the real steady clock, so results that depend on elapsed time are checked
// against bounds.
TEST(PlayoutClock, HandleCalls) {
  unsetenv("LE_PLAYOUT_SKIP");
  le_playout* p = le_playout_create(0, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(le_playout_latency_ms(p), -1);
  EXPECT_EQ(le_playout_first_due(p, 10), 10);
  le_playout_set(p, 16000 * 60);  // a minute of audio has played just now
  // 960000 / 640 - 1 = 1499. Time passing since the anchor can only raise this while the anchor is
  // fresh.
  EXPECT_GE(le_playout_first_due(p, 10), 16000 * 60 / 640 - 1);
  EXPECT_EQ(le_playout_first_due_ready(p, 10, 30), 30);
  // Frame 3 starts at sample 1920, long since played, so its delivery is measured and not treated
  // as early.
  le_playout_pushed(p, 3);
  le_playout_delivered(p, 3);
  const double lat = le_playout_latency_ms(p);
  EXPECT_GE(lat, 0);
  EXPECT_LT(lat, 500);
  EXPECT_EQ(le_playout_note_skipped(p, 2), 2);
  EXPECT_EQ(le_playout_note_skipped(p, -3), 2);
  le_playout_reset(p);
  EXPECT_EQ(le_playout_latency_ms(p), -1);
  EXPECT_EQ(le_playout_first_due(p, 10), 10);
  le_playout_destroy(p);

  // NULL handles: ignored, or the neutral answer.
  le_playout_destroy(nullptr);
  le_playout_reset(nullptr);
  le_playout_set(nullptr, 5);
  le_playout_pushed(nullptr, 1);
  le_playout_delivered(nullptr, 1);
  EXPECT_EQ(le_playout_first_due(nullptr, 7), 7);
  // The ready frame is ignored too: a null handle returns the requested frame, so nothing is
  // skipped.
  EXPECT_EQ(le_playout_first_due_ready(nullptr, 7, 20), 7);
  EXPECT_EQ(le_playout_note_skipped(nullptr, 4), 0);
  EXPECT_EQ(le_playout_latency_ms(nullptr), -1);
}

}  // namespace
