#include "bundle/cursor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bundle/test_support.h"

namespace {

using namespace std::chrono_literals;

// What a scripted source does, and what the test sees of it.
struct Script {
  int frames = 10;
  int endAt = -1;           // read of this frame returns false
  int failAt = -1;          // read of this frame throws std::runtime_error
  bool failForeign = false; // ... throws an int instead
  bool failSeek = false;    // every seek throws
  int blockAt = -1;         // first read of this frame waits for release()
  const char* failPrefix = "";  // leads every failure text, as "le_driver: " does a real source's
};

struct Probe {
  explicit Probe(int frames) : reads(static_cast<size_t>(frames)) {}
  std::vector<std::atomic<int>> reads;  // decodes per frame
  std::atomic<int> total{0}, rewinds{0}, seeks{0};

  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;

  void waitEntered() {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return entered; })) << "the blocked read never started";
  }
  void release() {
    {
      std::lock_guard<std::mutex> lk(mu);
      released = true;
    }
    cv.notify_all();
  }
  // Waits until `total` reaches n (the decoder runs on its own).
  void waitTotal(int n) {
    for (auto end = std::chrono::steady_clock::now() + 30s; total.load() < n;) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the decoder stalled at " << total.load();
      std::this_thread::sleep_for(1ms);
    }
  }
};

constexpr int kW = 4, kH = 2;

// Every byte of frame i is i (mod 256); decodes are counted.
class ScriptedSource : public le::driver::Source {
 public:
  ScriptedSource(Script s, std::shared_ptr<Probe> p) : script(s), probe(std::move(p)) {}
  int frames() const override { return script.frames; }
  int width() const override { return kW; }
  int height() const override { return kH; }
  bool read(uint8_t* dst) override {
    if (next >= script.frames || next == script.endAt) return false;
    if (next == script.failAt) {
      if (script.failForeign) throw 42;
      throw std::runtime_error(script.failPrefix + ("frame " + std::to_string(next) + " is corrupt"));
    }
    if (next == script.blockAt) {
      std::unique_lock<std::mutex> lk(probe->mu);
      probe->entered = true;
      probe->cv.notify_all();
      probe->cv.wait(lk, [&] { return probe->released; });
      script.blockAt = -1;
    }
    for (size_t k = 0; k < frameBytes(); ++k) dst[k] = static_cast<uint8_t>(next);
    ++probe->reads[static_cast<size_t>(next)];
    ++probe->total;
    // A figure that moves with every read, like a decoder's packet estimate.
    resident = 1000 + static_cast<size_t>(next);
    ++next;
    return true;
  }
  void rewind() override {
    ++probe->rewinds;
    next = 0;
  }
  void seek(int i) override {
    if (script.failSeek) throw std::runtime_error(std::string(script.failPrefix) + "cannot seek");
    ++probe->seeks;
    next = i;
  }
  std::string describe() const override { return "scripted"; }
  size_t residentBytes() const override { return resident; }

 private:
  Script script;
  std::shared_ptr<Probe> probe;
  int next = 0;
  size_t resident = 1000;
};

struct Rig {
  Rig(Script s, int lookAhead, int history) : probe(std::make_shared<Probe>(s.frames)) {
    cursor = le::DriverCursor::over(std::make_unique<ScriptedSource>(s, probe), lookAhead, history);
  }
  // pullAt(si) into a buffer, checking that the bytes are frame si's.
  void expectFrame(int si) {
    std::vector<uint8_t> buf(cursor->frameBytes, 0xAA);
    ASSERT_EQ(cursor->pullAt(si, buf.data()), si);
    for (uint8_t b : buf) ASSERT_EQ(b, static_cast<uint8_t>(si)) << "frame " << si;
  }
  int pull() {
    std::vector<uint8_t> buf(cursor->frameBytes, 0xAA);
    const int got = cursor->pull(buf.data());
    for (uint8_t b : buf) EXPECT_EQ(b, static_cast<uint8_t>(got)) << "frame " << got;
    return got;
  }
  int reads(int i) const { return probe->reads[static_cast<size_t>(i)].load(); }
  std::shared_ptr<Probe> probe;
  std::unique_ptr<le::DriverCursor> cursor;
};

using le::testing::errorOf;

TEST(DriverCursor, PublicFieldsFromTheSource) {
  Rig rig({.frames = 7}, 2, 11);
  EXPECT_EQ(rig.cursor->frames, 7);
  EXPECT_EQ(rig.cursor->width, kW);
  EXPECT_EQ(rig.cursor->height, kH);
  EXPECT_EQ(rig.cursor->frameBytes, size_t{kW * kH * 3});
  EXPECT_EQ(rig.cursor->label, "scripted");
  EXPECT_EQ(rig.cursor->position(), 0);
}

TEST(DriverCursor, LoopsWithoutRepositioning) {
  Rig rig({.frames = 5}, 2, 3);
  for (int n = 0; n < 17; ++n) {
    ASSERT_EQ(rig.pull(), n % 5);
    EXPECT_EQ(rig.cursor->position(), (n + 1) % 5);
  }
  EXPECT_EQ(rig.cursor->seeks(), 0u);
  EXPECT_EQ(rig.probe->seeks.load(), 0);
  // Frame 0 was needed three times after the first pass; the decoder is at
  // most two frames ahead of frame 1, so no fourth rewind yet.
  EXPECT_EQ(rig.probe->rewinds.load(), 3);
  EXPECT_EQ(rig.reads(4), 3);
}

TEST(DriverCursor, RereadsInsideHistoryDecodeNothing) {
  Rig rig({.frames = 30}, 2, 4);
  for (int i = 0; i < 10; ++i) rig.expectFrame(i);
  // The last frame taken and the four before it, newest first.
  for (int i = 9; i >= 5; --i) {
    rig.expectFrame(i);
    EXPECT_EQ(rig.reads(i), 1) << "frame " << i;
  }
  EXPECT_EQ(rig.cursor->seeks(), 0u);
  EXPECT_EQ(rig.cursor->position(), 6);
  // Forward again over frames already decoded.
  for (int i = 6; i < 12; ++i) rig.expectFrame(i);
  EXPECT_EQ(rig.cursor->seeks(), 0u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(rig.reads(i), 1) << "frame " << i;
}

TEST(DriverCursor, SkipsForwardOverDecodedFramesAndToTheNextDecode) {
  Rig rig({.frames = 30}, 3, 2);
  for (int i = 0; i < 5; ++i) rig.expectFrame(i);
  rig.probe->waitTotal(8);  // 5, 6 and 7 are decoded ahead
  rig.expectFrame(7);       // skips 5 and 6 in the ring
  rig.probe->waitTotal(11); // 8, 9 and 10 fill the look-ahead
  rig.expectFrame(11);      // the decoder's next frame: skipped to, not sought
  EXPECT_EQ(rig.cursor->seeks(), 0u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(rig.reads(i), 1) << "frame " << i;
  rig.expectFrame(12);
  EXPECT_EQ(rig.cursor->seeks(), 0u);
}

TEST(DriverCursor, RepositionsJustPastHistory) {
  Rig rig({.frames = 30}, 2, 4);
  for (int i = 0; i < 10; ++i) rig.expectFrame(i);
  rig.expectFrame(4);  // five back from frame 9
  EXPECT_EQ(rig.cursor->seeks(), 1u);
  EXPECT_EQ(rig.reads(4), 2);
  EXPECT_EQ(rig.probe->seeks.load(), 1);
  for (int i = 5; i < 8; ++i) EXPECT_EQ(rig.pull(), i);
  EXPECT_EQ(rig.cursor->seeks(), 1u);
  // A jump far ahead repositions too.
  rig.expectFrame(25);
  EXPECT_EQ(rig.cursor->seeks(), 2u);
  EXPECT_EQ(rig.pull(), 26);
}

TEST(DriverCursor, FrameHandedOutForWritingIsDecodedAnew) {
  Rig rig({.frames = 12}, 2, 11);
  for (int i = 0; i < 4; ++i) rig.expectFrame(i);
  int idx = -1;
  uint8_t* p = rig.cursor->pullMutAt(3, &idx);
  ASSERT_EQ(idx, 3);
  EXPECT_EQ(p[0], 3);
  EXPECT_EQ(rig.cursor->seeks(), 0u);  // it was still in the ring
  for (size_t k = 0; k < rig.cursor->frameBytes; ++k) p[k] = 0xEE;
  rig.expectFrame(3);
  EXPECT_EQ(rig.reads(3), 2);
  EXPECT_EQ(rig.cursor->seeks(), 1u);
  // Frames older than the one written are no longer served from the ring.
  rig.expectFrame(2);
  EXPECT_EQ(rig.reads(2), 2);
  // pullMut takes the frame at the position like pull.
  uint8_t* q = rig.cursor->pullMut(&idx);
  EXPECT_EQ(idx, 3);
  EXPECT_EQ(q[0], 3);
  EXPECT_EQ(rig.pull(), 4);
}

TEST(DriverCursor, OutOfRangeLeavesTheCursorServing) {
  Rig rig({.frames = 20}, 2, 11);
  rig.expectFrame(0);
  rig.expectFrame(1);
  std::vector<uint8_t> buf(rig.cursor->frameBytes);
  int idx = 0;
  EXPECT_EQ(errorOf([&] { rig.cursor->pullAt(20, buf.data()); }), "le_driver: seek(20) outside [0,20)");
  EXPECT_EQ(errorOf([&] { rig.cursor->pullAt(-1, &idx); }), "le_driver: seek(-1) outside [0,20)");
  EXPECT_EQ(errorOf([&] { rig.cursor->seek(20); }), "le_driver: seek(20) outside [0,20)");
  EXPECT_EQ(errorOf([&] { rig.cursor->pull(static_cast<uint8_t*>(nullptr)); }),
            "le_driver: pull into a null buffer");
  EXPECT_EQ(rig.cursor->position(), 2);
  for (int i = 2; i < 6; ++i) EXPECT_EQ(rig.pull(), i);
  EXPECT_EQ(rig.cursor->seeks(), 0u);
}

TEST(DriverCursor, SeekPositionsWithoutWaiting) {
  Rig rig({.frames = 20}, 2, 2);
  rig.cursor->seek(13);
  EXPECT_EQ(rig.cursor->position(), 13);
  EXPECT_EQ(rig.pull(), 13);
  EXPECT_EQ(rig.pull(), 14);
  rig.cursor->seek(15);  // already next: no reposition
  EXPECT_EQ(rig.cursor->seeks(), 1u);
  const uint8_t* p = nullptr;
  int idx = -1;
  p = rig.cursor->pull(&idx);
  EXPECT_EQ(idx, 15);
  EXPECT_EQ(p[0], 15);
}

TEST(DriverCursor, LookAheadAndHistoryAreClamped) {
  Rig rig({.frames = 10}, 0, -5);
  // One frame ahead and none behind the last taken: a ring of two.
  rig.probe->waitTotal(1);
  EXPECT_EQ(rig.cursor->residentBytes(), 2 * rig.cursor->frameBytes + 1000);
  for (int i = 0; i < 3; ++i) rig.expectFrame(i);
  rig.expectFrame(2);
  EXPECT_EQ(rig.cursor->seeks(), 0u);
  rig.expectFrame(1);
  EXPECT_EQ(rig.cursor->seeks(), 1u);
  EXPECT_EQ(rig.reads(1), 2);
}

TEST(DriverCursor, RefusesASourceWithoutFrames) {
  auto probe = std::make_shared<Probe>(1);
  EXPECT_EQ(errorOf([&] {
              le::DriverCursor c(std::make_unique<ScriptedSource>(Script{.frames = 0}, probe), 2, 11);
            }),
            "le_driver: scripted has 0 frames, a cursor needs at least one");
  EXPECT_EQ(errorOf([] { le::DriverCursor c(nullptr, 2, 11); }), "le_driver: a cursor needs a frame source");
}

// Polls with a seek to the current position, which changes nothing until the
// decoder has stored a failure.
void waitForFailure(le::DriverCursor& c) {
  for (auto end = std::chrono::steady_clock::now() + 30s;;) {
    if (!errorOf([&] { c.seek(c.position()); }).empty()) return;
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "no failure was stored";
    std::this_thread::sleep_for(1ms);
  }
}

TEST(DriverCursor, DecoderFailureIsStickyOnEveryThread) {
  const std::string shortText =
      "le_driver: scripted ended after 5 frames, the manifest says NT=10 — a short driver is a session "
      "that stops part way through the loop, refusing";
  struct Case {
    const char* name;
    Script script;
    std::string text;
  } cases[] = {
      {"short source", {.frames = 10, .endAt = 5}, shortText},
      {"read throws", {.frames = 10, .failAt = 5}, "le_driver: frame 5 is corrupt"},
      {"read throws a non-standard exception", {.frames = 10, .failAt = 5, .failForeign = true},
       "le_driver: unknown exception"},
      // The cursor's prefix is not added to a text that already has it.
      {"read throws a prefixed text", {.frames = 10, .failAt = 5, .failPrefix = "le_driver: "},
       "le_driver: frame 5 is corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.script, 2, 11);
    for (int i = 0; i < 4; ++i) rig.expectFrame(i);
    // Frame 4 waits in the ring when the failure is stored; it is not served.
    waitForFailure(*rig.cursor);
    EXPECT_EQ(rig.reads(4), 1);
    std::vector<std::string> seen(9);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        std::vector<uint8_t> buf(rig.cursor->frameBytes);
        int idx = 0;
        seen[t * 3 + 0] = errorOf([&] { rig.cursor->pull(buf.data()); });
        seen[t * 3 + 1] = errorOf([&] { rig.cursor->pullAt(3, &idx); });
        seen[t * 3 + 2] = errorOf([&] { rig.cursor->seek(0); });
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, c.text);
  }
}

TEST(DriverCursor, FailureReachesAPullThatIsWaiting) {
  Rig rig({.frames = 10, .failAt = 3}, 1, 0);
  for (int i = 0; i < 3; ++i) rig.expectFrame(i);
  EXPECT_EQ(errorOf([&] { rig.pull(); }), "le_driver: frame 3 is corrupt");
  EXPECT_EQ(errorOf([&] { rig.expectFrame(2); }), "le_driver: frame 3 is corrupt");
}

TEST(DriverCursor, SeekFailureIsStored) {
  for (const char* prefix : {"", "le_driver: "}) {
    SCOPED_TRACE(prefix);
    Rig rig({.frames = 30, .failSeek = true, .failPrefix = prefix}, 2, 2);
    rig.expectFrame(0);
    EXPECT_EQ(errorOf([&] { rig.expectFrame(20); }), "le_driver: seek failed: cannot seek");
    EXPECT_EQ(errorOf([&] { rig.pull(); }), "le_driver: seek failed: cannot seek");
  }
}

TEST(DriverCursor, FrameInFlightDuringARepositionIsDropped) {
  Rig rig({.frames = 10, .blockAt = 3}, 1, 0);
  for (int i = 0; i < 3; ++i) rig.expectFrame(i);
  rig.probe->waitEntered();  // the decoder is inside the read of frame 3
  rig.cursor->seek(7);
  EXPECT_EQ(rig.cursor->seeks(), 1u);
  rig.probe->release();
  // Frame 3 finishes decoding under the old generation and is never served:
  // the next pull is frame 7 with no second reposition.
  EXPECT_EQ(rig.pull(), 7);
  EXPECT_EQ(rig.pull(), 8);
  EXPECT_EQ(rig.cursor->seeks(), 1u);
  EXPECT_EQ(rig.reads(3), 1);
  EXPECT_EQ(rig.reads(7), 1);
  // Frame 3 asked for afterwards is decoded again.
  rig.expectFrame(3);
  EXPECT_EQ(rig.reads(3), 2);
}

TEST(DriverCursor, DestructorReturnsWhileTheDecoderWaitsForRoom) {
  Rig rig({.frames = 50}, 2, 11);
  rig.expectFrame(0);
  rig.probe->waitTotal(3);  // 1 and 2 fill the look-ahead
  auto done = std::async(std::launch::async, [&] { rig.cursor.reset(); });
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the destructor hangs";
  EXPECT_EQ(rig.probe->total.load(), 3);
}

TEST(DriverCursor, DestructorStopsAfterTheReadInProgress) {
  Rig rig({.frames = 50, .blockAt = 2}, 4, 0);
  rig.expectFrame(0);
  rig.probe->waitEntered();
  auto done = std::async(std::launch::async, [&] { rig.cursor.reset(); });
  rig.probe->release();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the destructor hangs";
  EXPECT_LE(rig.probe->total.load(), 5);  // never past the look-ahead
}

// Three consumers share one cursor as the engine's producer, paste and teeth
// threads do, each walking its own frame numbers with jumps; a fourth reads
// the statistics.
TEST(DriverCursor, ThreeThreadsPulling) {
  Rig rig({.frames = 37}, 2, 11);
  std::atomic<bool> running{true};
  std::atomic<int> bad{0};
  std::vector<std::thread> pullers;
  for (int t = 0; t < 3; ++t) {
    pullers.emplace_back([&, t] {
      std::vector<uint8_t> buf(rig.cursor->frameBytes);
      int si = t * 12;
      for (int n = 0; n < 400; ++n) try {
        int got;
        if (n % 3 == 0) {
          got = rig.cursor->pull(buf.data());
        } else {
          got = rig.cursor->pullAt(si, buf.data());
          if (got != si) ++bad;
        }
        for (uint8_t b : buf)
          if (b != static_cast<uint8_t>(got)) {
            ++bad;
            break;
          }
        si = n % 50 == 49 ? (si + 17) % 37 : (si + 1) % 37;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "thread " << t << ": " << e.what();
        return;
      }
    });
  }
  std::thread stats([&] {
    size_t least = rig.cursor->residentBytes();
    while (running) {
      least = std::min(least, rig.cursor->residentBytes());
      (void)rig.cursor->position();
      (void)rig.cursor->seeks();
      std::this_thread::yield();
    }
    EXPECT_GE(least, 14 * rig.cursor->frameBytes + 1000);
  });
  for (auto& t : pullers) t.join();
  running = false;
  stats.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(rig.cursor->seeks(), 0u);
}

}  // namespace
