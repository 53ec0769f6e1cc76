// The streaming a2x driver on the generated models of tests/fixtures/a2x_models.py.
//
// The speech encoder is process-wide and its form is chosen once per
// process, so this process serves the short-window form (the fixture pair
// beside $W2V_ONNX) and every test that needs another choice runs in a fresh
// child process (the test binary re-executed by a death test).
#include "utterance/a2x.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bundle/test_support.h"
#include "compute/f16.h"
#include "compute/pool.h"
#include "compute/test_process.h"
#include "le/le_a2x.h"
#include "utterance/driver_test_support.h"
#include "utterance/speech_nets.h"
#include "utterance/speech_window.h"
#include "utterance/w2v_shared.h"

namespace {

namespace a2x = le::a2x;
using le::testing::countOf;
using le::testing::EnvScope;
using le::testing::inChild;
using le::testing::isChildProcess;

// ---- fixtures and helpers -----------------------------------------------------

std::string fx(const std::string& rel) {
  // An unset or empty LE_FIXTURE_DIR falls back to "fixtures" under the current directory. That
  // fallback is relative, so it stops resolving once a process changes directory.
  const char* dir = std::getenv("LE_FIXTURE_DIR");
  return std::string(dir && *dir ? dir : "fixtures") + "/a2x/" + rel;
}

// Reads the whole file and reinterprets its bytes as floats in the machine's byte order. One to
// three trailing bytes are dropped by the division, and a file that cannot be opened gives an
// empty vector, so callers that depend on a length have to check it.
std::vector<float> readF32(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

// The clip is read on first use and kept for the life of the process. Initialisation of a
// function-local static is thread-safe, so the threaded tests may call this from several threads
// at once.
const std::vector<float>& speech() {
  static const std::vector<float> pcm = readF32(fx("speech.f32"));
  return pcm;
}

constexpr int kStart = 3;  // source index of the reference records' first frame

// This process: the short-window form found beside the full-window file.
class A2xEnvironment : public ::testing::Environment {
 public:
  // Runs before the first test, which matters because the first driver creation fixes the encoder
  // form for the whole process. The unset loop keeps variables inherited from the caller's shell
  // from choosing another form, moving work to another thread or switching the silence prime.
  void SetUp() override {
    if (isChildProcess()) return;  // a child keeps what its parent set
    setenv("W2V_ONNX", fx("w2v/w2v_full.onnx").c_str(), 1);
    for (const char* v : {"LE_A2X_W2V_WIN_ONNX", "LE_A2X_W2V_HEAD_ONNX", "LE_A2X_CUDA", "LE_A2X_W2V_RIGHT",
                          "LE_A2X_SILENCE_PRIME"}) {
      unsetenv(v);
    }
  }
};
// Registration happens during static initialisation, before main starts the tests. GoogleTest
// takes ownership of the object, so nothing here may delete it; the variable exists only to give
// the call a place to run.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new A2xEnvironment);

struct DriverDeleter {
  void operator()(le_a2x* p) const { le_a2x_destroy(p); }
};
using Driver = std::unique_ptr<le_a2x, DriverDeleter>;

// A failed creation is recorded but does not end the calling test, because a function that returns
// a value cannot use ASSERT. Callers therefore repeat ASSERT_TRUE on the result before they
// dereference it.
Driver open(const std::string& dir, int threads = 1) {
  Driver d(le_a2x_create(dir.c_str(), threads));
  EXPECT_TRUE(d) << le_a2x_last_error();
  return d;
}

// Pulled frames as parallel arrays: frame n owns idx[n], wn[n] and the 63 floats from 63 * n in
// both src and drv. append keeps the four in step, so idx.size() is the frame count; 37 frames
// hold 2331 floats in src and as many in drv.
struct Records {
  std::vector<int> idx;
  std::vector<float> src, drv, wn;
  size_t size() const { return idx.size(); }
  void append(const int* i, const float* s, const float* d, const float* w, int n) {
    idx.insert(idx.end(), i, i + n);
    src.insert(src.end(), s, s + 63 * n);
    drv.insert(drv.end(), d, d + 63 * n);
    wn.insert(wn.end(), w, w + n);
  }
};

// Records numpy predicts (tests/fixtures/a2x_models.py reference_records).
Records reference(const std::string& name) {
  // The file is an int32 frame count followed by four whole arrays, one after another and not
  // interleaved per frame: indices, source keypoints, driven keypoints, widths. The read order
  // below has to follow that layout.
  std::ifstream in(fx(name), std::ios::binary);
  int32_t n = 0;
  in.read(reinterpret_cast<char*>(&n), 4);
  Records r;
  r.idx.resize(n);
  r.src.resize(63 * size_t(n));
  r.drv.resize(63 * size_t(n));
  r.wn.resize(n);
  in.read(reinterpret_cast<char*>(r.idx.data()), 4 * n);
  in.read(reinterpret_cast<char*>(r.src.data()), 4 * 63 * n);
  in.read(reinterpret_cast<char*>(r.drv.data()), 4 * 63 * n);
  in.read(reinterpret_cast<char*>(r.wn.data()), 4 * n);
  // One check after the last read covers them all, since a short read sets the stream's fail state
  // and every later read then fails too. If the file does not open, n stays 0 and the arrays are
  // empty.
  EXPECT_TRUE(in) << "short reference file " << fx(name);
  return r;
}

// Pulls everything the driver offers now, `max` records at a time.
int pullSome(le_a2x* d, Records& out, int max) {
  // The buffers hold max frames, the most the pull may write; only the n frames it reports are
  // appended. The count is returned so that callers can stop at 0.
  std::vector<int> i(max);
  std::vector<float> s(63 * size_t(max)), v(63 * size_t(max)), w(max);
  const int n = le_a2x_pull_wn(d, i.data(), s.data(), v.data(), w.data(), max);
  EXPECT_GE(n, 0);
  if (n > 0) out.append(i.data(), s.data(), v.data(), w.data(), n);
  return n;
}

// Stops at the first pull that returns nothing. That means either that no frame is ready or that a
// step failed, so a caller that must tell them apart compares the count with the total or reads
// the last error.
void drain(le_a2x* d, Records& out, int max = 37) {
  while (pullSome(d, out, max) > 0) {
  }
}

// The whole clip pushed at once and finished, pulled until total.
Records atOnce(le_a2x* d, const std::vector<float>& pcm, int start = kStart) {
  // The reset first makes the result independent of what the driver streamed before, so one driver
  // can be reused for several runs. Direction 1 and wrap 1 walk the source frames forward in a
  // loop from start.
  le_a2x_reset(d, start, 1, 1);
  EXPECT_EQ(le_a2x_push(d, pcm.data(), static_cast<int>(pcm.size())), 1);
  le_a2x_finish(d);
  Records r;
  drain(d, r, 50);
  // Catches a stream that stopped early: drain also ends when a step fails, and then fewer records
  // arrive than the finished total of one per started 640 samples.
  EXPECT_EQ(static_cast<int>(r.size()), le_a2x_total(d));
  return r;
}

// Compares driven keypoints and widths by their bytes, so even 0.0 against -0.0 counts as a
// difference. The size check must come first and must be an ASSERT, because memcmp reads got's
// length from both sides.
void expectSame(const Records& got, const Records& want) {
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got.idx, want.idx);
  EXPECT_EQ(got.src, want.src);
  EXPECT_EQ(0, std::memcmp(got.drv.data(), want.drv.data(), got.drv.size() * 4)) << "driven keypoints differ";
  EXPECT_EQ(0, std::memcmp(got.wn.data(), want.wn.data(), got.wn.size() * 4)) << "width values differ";
}

// Driven keypoints within `tol` of the reference; indices and source
// keypoints exact.
void expectNear(const Records& got, const Records& want, float tol, bool widths = false) {
  // The sizes are asserted before the loop below indexes both width arrays. Widths are compared
  // only on request, for the bundle that has a width output.
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got.idx, want.idx);
  EXPECT_EQ(got.src, want.src);
  le::testing::expectKeypointsNear(got.drv, want.drv, tol);
  if (widths) {
    for (size_t i = 0; i < got.wn.size(); ++i) ASSERT_NEAR(got.wn[i], want.wn[i], tol) << "frame " << i;
  }
}

// Numpy and ONNX Runtime round the encoder's float32 sums differently, and a
// value that lands on the other side of a half-precision step moves by one
// step; that is the whole difference.
constexpr float kRefTol = 5e-3f;

}  // namespace

// ---- records ----------------------------------------------------------------

TEST(A2xRecords, ShortFormMatchesNumpy) {
  // Uses the encoder pair that A2xEnvironment points this process at, so no child process is
  // needed. The short_form check comes first so that a wrong form shows up as such and not only as
  // a mismatch of keypoints.
  Driver d = open(fx("driver"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->short_form);
  expectNear(atOnce(d.get(), speech()), reference("records_short.bin"), kRefTol);
}

// Needs a child because this process may already hold the short-window form. The c_str() of the
// temporary string stays valid during the call, since temporaries live until the end of the full
// expression, here the whole inChild statement.
TEST(A2xRecords, FullFormMatchesNumpy) {
  inChild({{"W2V_ONNX", fx("w2v_full_only/w2v_full.onnx").c_str()}}, [] {
    Driver d = open(fx("driver"));
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->short_form);
    expectNear(atOnce(d.get(), speech()), reference("records_full.bin"), kRefTol);
  });
}

// Covers three bundles: one with a width output, one without, whose widths must come out as
// exactly 0, and one whose meta and graph disagree, where the graph decides and a warning is
// printed.
TEST(A2xRecords, WidthOutputAndWarning) {
  {
    Driver d = open(fx("driver_width"));
    ASSERT_TRUE(d);
    EXPECT_EQ(le_a2x_width(d.get()), 1);
    expectNear(atOnce(d.get(), speech()), reference("records_short_width.bin"), kRefTol, true);
  }
  {
    Driver d = open(fx("driver"));
    ASSERT_TRUE(d);
    EXPECT_EQ(le_a2x_width(d.get()), 0);
    const Records r = atOnce(d.get(), speech());
    EXPECT_TRUE(std::all_of(r.wn.begin(), r.wn.end(), [](float w) { return w == 0.0f; }));
  }
  // The meta says width, the graph has one output: the graph is served.
  testing::internal::CaptureStderr();
  Driver d = open(fx("driver_width_meta_only"));
  // The capture is closed before the ASSERT below. An early return with the capture still open
  // would make the next CaptureStderr in this process abort.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(d);
  EXPECT_EQ(le_a2x_width(d.get()), 0);
  EXPECT_THAT(err, ::testing::HasSubstr("[le_a2x] WARNING: a2x_meta width=1 but the encoder declares 1 output(s) — "
                                        "serving the GRAPH (width=0). Repackage this bundle.\n"));
}

// With wrap 1 the walk is taken modulo nt; with wrap 0 it bounces off both ends without repeating
// the end frame. For nt = 4 and start 2, looping gives 2 3 0 1 and ping-pong gives 2 3 2 1 0 1.
// Only the sign of the direction counts: -5 still steps back by one frame. A start of 9 begins at
// 9 mod 4 = 1.
TEST(A2xRecords, SourceIndexWalk) {
  struct Case {
    const char* name;
    int nt, start, dir, wrap;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {"one source frame", 1, 0, 1, 1, {0, 0, 0, 0}},
      {"one source frame, ping-pong", 1, 0, -1, 0, {0, 0, 0}},
      {"loop forward", 4, 2, 1, 1, {2, 3, 0, 1, 2}},
      {"ping-pong forward", 4, 2, 1, 0, {2, 3, 2, 1, 0, 1}},
      {"loop backward", 4, 1, -1, 1, {1, 0, 3, 2}},
      {"ping-pong backward", 4, 1, -5, 0, {1, 0, 1, 2, 3, 2}},
      {"start past the end loops", 4, 9, 1, 1, {1, 2, 3}},
      {"two frames ping-pong", 2, 0, 1, 0, {0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A bare struct with only nt set is enough here, as the walk needs no networks and no audio.
    le_a2x a;
    a.nt = c.nt;
    a2x::reset(a, c.start, c.dir, c.wrap);
    std::vector<int> got;
    for (size_t n = 0; n < c.want.size(); ++n) got.push_back(a2x::source_index_at(a, int64_t(n)));
    EXPECT_EQ(got, c.want);
  }
  // A negative start goes on where the index sequence stood.
  le_a2x a;
  a.nt = 4;
  a2x::reset(a, 0, 1, 1);
  // Five records pulled from start 0 over four looping frames put the next index at 5 mod 4 = 1.
  // That becomes the new start and the pull count goes back to 0, so the picture does not jump
  // when the audio stream restarts.
  a.pulled = 5;
  a2x::reset(a, -1, 1, 1);
  EXPECT_EQ(a.start, 1);
  EXPECT_EQ(a.pulled, 0);

  // Through the C calls on a one-frame avatar.
  Driver d = open(fx("driver_nt1"));
  ASSERT_TRUE(d);
  EXPECT_EQ(le_a2x_nt(d.get()), 1);
  // 16000 samples at 640 per frame make 25 records, and with a single source frame each of them
  // must carry index 0.
  const std::vector<float> pcm(16000, 0.1f);
  const Records r = atOnce(d.get(), pcm, 0);
  EXPECT_EQ(r.idx, std::vector<int>(25, 0));
}

// Until finish, samples are rounded up to frames of 640, down to whole blocks of 8 frames, and
// then reduced by the larger of right context and look-ahead. 32000 samples are 50 frames, 48 in
// whole blocks, so 36 are ready with right = 12 and 18 with a look-ahead of 30. The result is
// clamped at 0. After finish, every started frame is ready: 641 samples give 2.
TEST(A2xStream, ReadyHorizon) {
  struct Case {
    const char* name;
    int lookahead, right;
    bool finished;
    int64_t samples;
    int ready, total;
  };
  const std::vector<Case> cases = {
      {"full window, 12800", 0, 12, false, 12800, 4, -1},
      {"full window, 16000", 0, 12, false, 16000, 12, -1},
      {"full window, 32000", 0, 12, false, 32000, 36, -1},
      {"short window, 12800", 0, 20, false, 12800, 0, -1},
      {"short window, 16000", 0, 20, false, 16000, 4, -1},
      {"short window, 32000", 0, 20, false, 32000, 28, -1},
      {"look-ahead beyond the right context", 30, 12, false, 32000, 18, -1},
      {"4480 samples: no block", 0, 0, false, 4480, 0, -1},
      {"4481 samples: one block", 0, 0, false, 4481, 8, -1},
      {"finished, 16000", 0, 20, true, 16000, 25, 25},
      {"finished, nothing", 0, 20, true, 0, 0, 0},
      {"finished, one sample", 0, 20, true, 1, 1, 1},
      {"finished, 641 samples", 2, 12, true, 641, 2, 2},
      {"finished, an hour", 0, 12, true, int64_t{16000} * 3600, 90000, 90000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    le_a2x a;
    a.lookahead = c.lookahead;
    a.right = c.right;
    a.finished = c.finished;
    // The pushed count is dropped plus what audio still holds, so at most 5000 samples are
    // allocated and the rest is entered as dropped. The hour-long case thus needs 5000 floats and
    // not 57.6 million, and the sum is tested as well.
    a.audio.assign(static_cast<size_t>(std::min<int64_t>(c.samples, 5000)), 0.0f);
    a.dropped = c.samples - static_cast<int64_t>(a.audio.size());
    EXPECT_EQ(a2x::ready_frames(a), c.ready);
    EXPECT_EQ(le_a2x_total(&a), c.total);
  }
}

// Pins the edge cases of the counters: zero and negative lengths are accepted and change nothing,
// the total stays -1 until finish, and a reset takes the stream back to that unfinished state.
TEST(A2xStream, PushAndTotal) {
  Driver d = open(fx("driver"));
  ASSERT_TRUE(d);
  const float x[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  EXPECT_EQ(le_a2x_total(d.get()), -1);
  EXPECT_EQ(le_a2x_push(d.get(), x, 0), 1);
  EXPECT_EQ(le_a2x_push(d.get(), x, -5), 1);
  EXPECT_EQ(a2x::pushed_samples(*d), 0);
  le_a2x_finish(d.get());
  EXPECT_EQ(le_a2x_total(d.get()), 0);
  EXPECT_EQ(le_a2x_push(d.get(), x, 1), 1);  // pushing after finish raises the total
  EXPECT_EQ(le_a2x_total(d.get()), 1);
  le_a2x_reset(d.get(), 0, 1, 1);
  EXPECT_EQ(le_a2x_total(d.get()), -1);
  le_a2x_set_eager(d.get(), 24);
  EXPECT_EQ(d->eager, 24);
}

TEST(A2xStream, OneStepPerAvailAndPullsComputeWhatTheyHandOut) {
  Driver d = open(fx("driver"));
  ASSERT_TRUE(d);
  const std::vector<float>& pcm = speech();
  // 160000 samples are 250 frames, which hold 31 whole blocks or 248 frames. Less the short form's
  // 20 frames of right context, 228 are ready.
  le_a2x_push(d.get(), pcm.data(), 160000);  // 10 s, not finished: 31 whole blocks
  const int ready = a2x::ready_frames(*d);
  EXPECT_EQ(ready, 31 * 8 - 20);
  int last = 0;
  // Nothing is pulled in this loop, so avail returns a growing count of waiting frames. Each call
  // may add at most one step of 8 and has to add something; the bound of 100 calls ends the loop
  // if progress stalls, while 228 frames need 29 calls or more.
  for (int i = 0; i < 100 && last < ready; ++i) {
    const int n = le_a2x_avail(d.get());
    EXPECT_LE(n - last, 8);
    EXPECT_GT(n, last);
    last = n;
  }
  EXPECT_EQ(last, ready);
  EXPECT_EQ(le_a2x_avail(d.get()), ready);

  le_a2x_reset(d.get(), 0, 1, 1);
  le_a2x_push(d.get(), pcm.data(), 160000);
  Records r;
  // A pull computes frames only when none are waiting, and then no more than it was asked for,
  // which is why decoded stops at 20. Once avail has left 8 waiting, a pull of 50 hands out those
  // 8 and computes nothing further.
  EXPECT_EQ(pullSome(d.get(), r, 20), 20);  // nothing waiting: computes up to 20
  EXPECT_EQ(d->decoded, 20);
  EXPECT_EQ(le_a2x_avail(d.get()), 8);  // one more step
  EXPECT_EQ(pullSome(d.get(), r, 50), 8);  // only what was waiting
  EXPECT_EQ(pullSome(d.get(), r, 0), 0);
}

// The same speech in pieces of any size, with avail and pulls of any size in
// between, gives the same records bit for bit (short-window form: every
// encoder window is fixed by the block it serves).
TEST(A2xStream, PushSizeInvariance) {
  // The bundle with a width output is used so that the bitwise comparison covers real width values
  // and not only zeros.
  Driver d = open(fx("driver_width"));
  ASSERT_TRUE(d);
  const std::vector<float>& pcm = speech();
  const Records want = atOnce(d.get(), pcm);
  // A fixed seed keeps the sequence of pieces and pulls the same from run to run, so a failure can
  // be repeated.
  std::mt19937 rng(17);
  // A piece of 0 means a fresh random length from 1 to 9000 samples for each push. The sizes
  // include one sample, one frame of 640 and one block of 5120, with 160 falling inside a frame.
  for (int piece : {1, 160, 640, 5120, 0}) {
    SCOPED_TRACE(piece ? std::to_string(piece) : std::string("random"));
    le_a2x_reset(d.get(), kStart, 1, 1);
    Records got;
    for (size_t at = 0; at < pcm.size();) {
      const size_t n = std::min(pcm.size() - at, size_t(piece ? piece : 1 + rng() % 9000));
      ASSERT_EQ(le_a2x_push(d.get(), pcm.data() + at, static_cast<int>(n)), 1);
      at += n;
      // Three of the drawn values trigger an avail or a pull. Single-sample pushes draw from 400
      // values and not 4, because one action for almost every sample of the clip would make that
      // pass far too slow.
      switch (rng() % (piece == 1 ? 400 : 4)) {
        case 0:
          le_a2x_avail(d.get());
          break;
        case 1:
          pullSome(d.get(), got, 1 + static_cast<int>(rng() % 70));
          break;
        case 2:
          drain(d.get(), got, 1 + static_cast<int>(rng() % 9));
          break;
        default:
          break;
      }
    }
    le_a2x_finish(d.get());
    drain(d.get(), got);
    expectSame(got, want);
  }
}

// The full-window form reruns its window as audio arrives, so windows see
// different padding: pushes of whole blocks with pulls in between agree with
// the whole clip to the reference tolerance (the fixture encoder standardises
// each frame, which makes it blind to the window's scaling).
TEST(A2xStream, FullFormBlockPushes) {
  // Runs in a child, since only a process whose first creation finds no short-window pair uses the
  // full-window form. The result is held to the numpy reference within the tolerance, not bit for
  // bit.
  inChild({{"W2V_ONNX", fx("w2v_full_only/w2v_full.onnx").c_str()}}, [] {
    Driver d = open(fx("driver"));
    ASSERT_TRUE(d);
    const std::vector<float>& pcm = speech();
    const Records want = reference("records_full.bin");
    std::mt19937 rng(5);
    for (int blocks : {1, 2, 0}) {
      SCOPED_TRACE(blocks ? std::to_string(blocks) : std::string("random"));
      le_a2x_reset(d.get(), kStart, 1, 1);
      Records got;
      int last = 0;
      for (size_t at = 0; at < pcm.size();) {
        // Pieces are multiples of 5120 samples, one block of 8 frames, and a blocks value of 0
        // draws 1 to 6 blocks per push. Only the last piece may be shorter.
        const size_t n = std::min(pcm.size() - at, size_t(5120) * (blocks ? blocks : 1 + rng() % 6));
        le_a2x_push(d.get(), pcm.data() + at, static_cast<int>(n));
        at += n;
        const int avail = le_a2x_avail(d.get());
        // The drain after each avail empties the queue, so last is 0 on every pass and this limits
        // what one avail call may leave waiting to 64 frames.
        EXPECT_LE(avail - last, 64);
        drain(d.get(), got, 1 + static_cast<int>(rng() % 40));
        last = 0;
      }
      le_a2x_finish(d.get());
      drain(d.get(), got);
      expectNear(got, want, kRefTol);
      EXPECT_STREQ(le_a2x_last_error(), "");
    }
    // Frames waiting for look-ahead features wait for audio: asking again
    // without new audio runs no network.
    le_a2x_reset(d.get(), 0, 1, 1);
    le_a2x_push(d.get(), pcm.data(), 5120 * 6);
    const int first = le_a2x_avail(d.get());
    EXPECT_EQ(first, 48 - 12 - 2);  // features up to frame 35, two frames of look-ahead
    // Timing is switched on only after the first avail, so run_ns covers just the repeated call.
    // Any encoder run in that call would add to it, and an unchanged value shows that none took
    // place.
    le::speech::testing::set_run_timing(true);
    const int64_t before = le::speech::testing::run_ns();
    EXPECT_EQ(le_a2x_avail(d.get()), first);
    EXPECT_EQ(le::speech::testing::run_ns(), before);
    le::speech::testing::set_run_timing(false);
  });
}

namespace {

// Streams `seconds` of speech in pieces of `piece` samples, pulling what is
// ready after each push, and checks that every buffer stays bounded.
void longStream(le_a2x* d, int seconds, int piece) {
  // Feeds the clip over and over, with a pull after each push as a live caller would do, and
  // tracks the largest buffer seen. The error text is cleared first because it outlives the call
  // that set it, and the check at the end must reflect this stream alone.
  const std::vector<float>& clip = speech();
  a2x::set_last_error("");
  le_a2x_reset(d, 0, 1, 1);
  const int64_t total = int64_t{16000} * seconds;
  Records sink;
  size_t most = 0;
  for (int64_t at = 0; at < total; at += piece) {
    const int n = static_cast<int>(std::min<int64_t>(piece, total - at));
    // The read offset wraps at the clip length less one piece, so at most piece samples from there
    // stay inside the clip. The clip must be longer than one piece, or the modulus would be zero
    // or wrap around.
    le_a2x_push(d, clip.data() + at % (clip.size() - size_t(piece)), n);
    le_a2x_avail(d);
    drain(d, sink, 64);
    // The pulled records are thrown away now and then so that the test itself does not grow with
    // the stream. Completeness is checked through the driver's pulled counter.
    if (sink.size() > 4096) sink = Records();
    // Each buffer is converted to frames before the comparison: 640 samples of audio, kFeatFrame
    // feature values, h encoder values or 63 deltas make one frame.
    most = std::max({most, d->audio.size() / 640, d->feat.size() / a2x::kFeatFrame, d->enc_out.size() / d->h,
                     d->deltas.size() / 63});
  }
  le_a2x_finish(d);
  drain(d, sink, 64);
  EXPECT_EQ(d->pulled, le_a2x_total(d));
  EXPECT_EQ(le_a2x_total(d), seconds * 25);
  // 400 frames are 16 seconds at 25 frames per second, while a ten-minute stream has 15000. A
  // buffer that is never trimmed would go far past the limit.
  EXPECT_LE(most, 400u) << "a buffer grew with the stream";
  EXPECT_STREQ(le_a2x_last_error(), "");
}

}  // namespace

// Pushes of 3200 samples are 5 frames each, fewer than a block, so many pushes complete no block
// and the leftover has to be carried over.
TEST(A2xStream, TenMinutesStayBounded) {
  Driver d = open(fx("driver"));
  ASSERT_TRUE(d);
  longStream(d.get(), 600, 3200);
}

TEST(A2xStream, TenMinutesStayBoundedFullForm) {
  // The same limit applies to the form that reruns an 8-second window. Pushes of 16000 samples are
  // 25 frames, so block boundaries drift against push boundaries here too.
  inChild({{"W2V_ONNX", fx("w2v_full_only/w2v_full.onnx").c_str()}}, [] {
    Driver d = open(fx("driver"));
    ASSERT_TRUE(d);
    longStream(d.get(), 600, 16000);
  });
}

// A reset empties the audio but keeps a small allocation for reuse, while the 16.8 MB one is given
// back entirely. A driver that once took a very long push therefore does not hold that memory
// through later streams.
TEST(A2xStream, ResetKeepsSmallBuffersAndReleasesLargeOnes) {
  Driver d = open(fx("driver"));
  ASSERT_TRUE(d);
  const std::vector<float> small(1000, 0.1f);
  le_a2x_push(d.get(), small.data(), 1000);
  le_a2x_reset(d.get(), 0, 1, 1);
  EXPECT_TRUE(d->audio.empty());
  EXPECT_GE(d->audio.capacity(), 1000u);
  const std::vector<float> big(4200000, 0.1f);  // 16.8 MB
  le_a2x_push(d.get(), big.data(), static_cast<int>(big.size()));
  le_a2x_reset(d.get(), 0, 1, 1);
  EXPECT_EQ(d->audio.capacity(), 0u);
  EXPECT_EQ(d->dropped, 0);
  EXPECT_FALSE(d->finished);
}

// ---- feature windows ----------------------------------------------------------

TEST(A2xWindows, NormaliseMatchesNumpyBitForBit) {
  // The input is 128000 samples, the 8-second window of the full form, and is normalised in place,
  // so x is both argument and result.
  std::vector<float> x = readF32(fx("norm_in.f32"));
  const std::vector<float> want = readF32(fx("norm_out.f32"));
  ASSERT_EQ(x.size(), 128000u);
  le::speech::normalise_window(x.data(), x.size());
  EXPECT_EQ(0, std::memcmp(x.data(), want.data(), x.size() * 4));
  // Silence has no spread, so a plain division by its deviation would turn the samples into NaN.
  // The window has to stay exactly zero.
  std::vector<float> zeros(32000, 0.0f);
  le::speech::normalise_window(zeros.data(), zeros.size());
  EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](float v) { return v == 0.0f; }));
}

namespace {
// Layer 0, channel 0 of a stored feature frame: the fixture encoders put the
// frame's position there (window position / 8, or trunk step / 8).
float marker(const le_a2x& a, int f) { return a.feat[size_t(f - a.feat_base) * a2x::kFeatFrame]; }
}  // namespace

// Checks which trunk step each stored frame was read from, using the position the fixture encoders
// write into the features. An error in the window arithmetic shows up here as a wrong step, and
// not just as slightly different keypoints later on.
TEST(A2xWindows, TrunkPlacement) {
  Driver d = open(fx("driver"));
  ASSERT_TRUE(d);
  const std::vector<float>& pcm = speech();
  // Two pushes of 8 seconds make 400 frames, and the finish below lifts the wait for right
  // context, so the fill to 320 frames is not limited by audio.
  le_a2x_push(d.get(), pcm.data(), 16000 * 8);
  le_a2x_push(d.get(), pcm.data(), 16000 * 8);
  le_a2x_finish(d.get());
  a2x::fill_feat_win(*d, 320);
  struct Case {
    // frame is the stream frame, base the first frame of the 200-frame window its position is
    // counted in, and pos its place there. Windows advance by 100 frames: base 0 serves frames 0
    // to 199, while later ones serve only their second half, so frame 200 is position 100 of base
    // 100.
    int frame, base, pos;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{7, 0, 7}, Case{8, 0, 8}, Case{199, 0, 199}, Case{200, 100, 100},
                        Case{299, 100, 199}, Case{300, 200, 100}}) {
    SCOPED_TRACE(c.frame);
    const int64_t block = c.frame / 8 * 8;
    // The trunk window is 32000 samples long and ends 12 frames after its block of 8. For frame
    // 200, begin is 640 * 220 - 32000 = 108800, so t = (64000 - 108800) / 80 + 100 * 1598 / 199 =
    // -560 + 803.02, about 243.02. The step size is 80 samples, and the 200 positions are spread
    // evenly over steps 0 to 1598.
    const int64_t begin = 640 * (block + 8 + 12) - 32000;
    const double t = double(640 * c.base - begin) / 80.0 + c.pos * 1598.0 / 199.0;
    // The expected value is rounded to half precision before the comparison, because the features
    // carry that precision. Without the rounding, fractional steps would not compare equal.
    EXPECT_EQ(marker(*d, c.frame), le::simd::roundF16Scalar(float(t / 8))) << "t = " << t;
  }
  EXPECT_EQ(marker(*d, 0), 30.0f);  // block 0: its window starts 19200 samples early, t = 240

  // Without finish the first block waits for its whole window (12800
  // samples, block-rounded: from 14721 on).
  for (const auto& [samples, frames] : {std::pair{14720, 0}, std::pair{14721, 8}}) {
    le_a2x_reset(d.get(), 0, 1, 1);
    le_a2x_push(d.get(), pcm.data(), samples);
    a2x::fill_feat_win(*d, 8);
    EXPECT_EQ(d->feat_count, frames) << samples;
  }
}

TEST(A2xWindows, FullWindowPlacement) {
  inChild({{"W2V_ONNX", fx("w2v_full_only/w2v_full.onnx").c_str()}}, [] {
    Driver d = open(fx("driver"));
    ASSERT_TRUE(d);
    const std::vector<float>& pcm = speech();
    // 128000 samples are 200 frames, exactly 25 blocks, and 12 frames of right context are held
    // back, which leaves 188. The window cannot move on yet, so fill_pos stays at 0.
    le_a2x_push(d.get(), pcm.data(), 16000 * 8);
    a2x::fill_feat(*d, 200);  // exactly 8 s: frames up to 187 have their right context
    EXPECT_EQ(d->feat_count, 188);
    EXPECT_EQ(d->fill_pos, 0);
    // Brings the total to 137601 samples, 216 started frames or 27 whole blocks, which less 12
    // covers frame 199. One sample fewer would leave 26 blocks and only 196 frames. With the first
    // window complete, the next one starts 100 frames later.
    le_a2x_push(d.get(), pcm.data() + 128000, 137601 - 128000);
    a2x::fill_feat(*d, 200);
    EXPECT_EQ(d->feat_count, 200);
    EXPECT_EQ(d->fill_pos, 100);
    le_a2x_push(d.get(), pcm.data(), 100000);
    le_a2x_finish(d.get());
    a2x::fill_feat(*d, 310);
    for (const auto& [frame, pos] : {std::pair{0, 0}, std::pair{199, 199}, std::pair{200, 100}, std::pair{299, 199},
                                     std::pair{300, 100}}) {
      // The fixture encoder writes the window position divided by 8. Positions up to 199 in
      // eighths fit half precision exactly, so no rounding is needed, unlike in the trunk test.
      EXPECT_EQ(marker(*d, frame), pos / 8.0f) << frame;
    }

    le_a2x_reset(d.get(), 0, 1, 1);
    le_a2x_push(d.get(), pcm.data(), 16000);
    le_a2x_finish(d.get());
    a2x::fill_feat(*d, 25);  // one second, finished: the whole first window at once
    EXPECT_EQ(d->feat_count, 200);
  });
}

// ---- meta text ----------------------------------------------------------------------

TEST(A2xMeta, KeysAreFoundAsText) {
  struct Case {
    const char* text;
    const char* key;
    int64_t want;
  };
  // The meta is searched as plain text and not parsed as JSON. In the "note" row the search hits
  // the quoted h that is a value, yet the next ':' belongs to the real key, so 2 still comes out.
  // Numbers beyond 64 bits saturate at the limits.
  const std::vector<Case> cases = {
      {R"({"h": 8, "window": 1})", "h", 8},
      {R"({"h": 8, "window": 1})", "window", 1},
      {R"({"h": 8})", "left", -1},                    // missing: the default
      {R"({"hh": 3, "h": 5})", "h", 5},               // the quoted key, not a longer one
      {R"({"h" 9, "x": 4})", "h", 4},                 // the first ':' after the key
      {R"({"h")", "h", -1},                           // no ':' at all
      {R"({"h":   -12,})", "h", -12},
      {R"({"h":"16"})", "h", 0},                      // no digits where strtol looks
      {"{\"h\":\n\t 7}", "h", 7},
      {R"({"h": 99999999999999999999})", "h", INT64_MAX},
      {R"({"h": -99999999999999999999})", "h", INT64_MIN},
      {R"({"note": "h", "h": 2})", "h", 2},
      {R"({"h": 1, "h": 2})", "h", 1},                // the first occurrence
      {"", "h", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(a2x::meta_int(c.text, c.key, -1), c.want) << c.text;
  }
  // Flags take the words true and false or a number, which is returned as it stands. A quoted
  // "true" reads as 0, truex passes because only the beginning is compared, and an absent key
  // gives the default, set to 7 here so that it cannot be mistaken for a parsed value.
  const std::vector<Case> flags = {
      {R"({"width": true})", "width", 1},   {"{\"width\":\tfalse}", "width", 0}, {R"({"width": 2})", "width", 2},
      {R"({"width": "true"})", "width", 0}, {R"({"width": truex})", "width", 1}, {R"({})", "width", 7},
  };
  for (const Case& c : flags) {
    EXPECT_EQ(a2x::meta_flag(c.text, c.key, 7), c.want) << c.text;
  }
  // A view that ends inside a number reads only what it holds.
  const std::string text = R"({"h": 123456})";
  // The first 9 characters end after the digit 3. Reading on to the end of the underlying string
  // would give 123456.
  EXPECT_EQ(a2x::meta_int(std::string_view(text).substr(0, 9), "h", -1), 123);
}

// ---- creation -------------------------------------------------------------------

TEST(A2xCreate, RefusalTexts) {
  const std::string missing = fx("refuse/none_such");
  struct Case {
    const char* dir;  // under the fixture folder; nullptr: a NULL directory
    std::string text;
  };
  const std::string causal = "le_a2x_create: meta lacks causal window/left (not a streaming a2x)";
  const std::string tables = "le_a2x_create: pos/norm/xs_target read failed";
  // Each folder under refuse spoils one thing about a bundle, and the whole text is compared
  // because it has to name the offending file, key or value. Sizes and overflows must be refused
  // at creation, before tensors are dimensioned from them.
  const std::vector<Case> cases = {
      {nullptr, "le_a2x_create: NULL driver directory"},
      {"refuse/none_such", "le_a2x_create: a2x_meta.json missing in " + missing},
      {"refuse/no_meta", "le_a2x_create: a2x_meta.json missing in " + fx("refuse/no_meta")},
      {"refuse/empty_meta", "le_a2x_create: a2x_meta.json missing in " + fx("refuse/empty_meta")},
      {"refuse/no_window", causal},
      {"refuse/no_left", causal},
      {"refuse/negative_left", causal},
      {"refuse/h_zero", "le_a2x_create: a2x_meta.json \"h\" must be 1 or more (got 0)"},
      {"refuse/layers_negative", "le_a2x_create: a2x_meta.json \"layers\" must be 0 or more (got -1)"},
      {"refuse/h_overflow", "le_a2x_create: a2x_meta.json \"h\" out of range (99999999999)"},
      {"refuse/window_overflow", "le_a2x_create: a2x_meta.json \"window\" too large: layers * window overflows"},
      {"refuse/band_overflow",
       "le_a2x_create: a2x_meta.json \"left\" and a2x_meta.json \"window\" too large: an encoder band of 60066 "
       "frames overflows its tensors"},
      {"refuse/norm_501_bytes", tables},  // 125 values and a byte: not the 126 the driver reads
      {"refuse/pos_short", tables},
      {"refuse/xs_short", tables},  // fewer than 63 values: no source frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir ? c.dir : "NULL");
    // The text of an earlier failure would otherwise remain, and a refusal that set no text could
    // pass with the message of the row before.
    a2x::set_last_error("");
    EXPECT_EQ(le_a2x_create(c.dir ? fx(c.dir).c_str() : nullptr, 1), nullptr);
    EXPECT_EQ(le_a2x_last_error(), c.text);
  }
  // The character at index 4 tells the two names apart: 'e' in a2x_enc_stream.onnx and 'd' in
  // a2x_dec.onnx. The rest of the text comes from the runtime, so only the prefix and the file
  // name are checked.
  for (const char* name : {"a2x_enc_stream.onnx", "a2x_dec.onnx"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(le_a2x_create(fx(std::string("refuse/no_") + (name[4] == 'e' ? "enc" : "dec")).c_str(), 1), nullptr);
    EXPECT_THAT(le_a2x_last_error(), ::testing::StartsWith("le_a2x_create: "));
    EXPECT_THAT(le_a2x_last_error(), ::testing::HasSubstr(name));
  }
  {
    EnvScope unset({{"W2V_ONNX", nullptr}});
    EXPECT_EQ(le_a2x_create(fx("driver").c_str(), 1), nullptr);
    EXPECT_STREQ(le_a2x_last_error(), "le_a2x_create: $W2V_ONNX not set");
  }
  // A failure text stays until the next failure on this thread.
  Driver d = open(fx("driver"));
  EXPECT_TRUE(d);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_create: $W2V_ONNX not set");
  std::string elsewhere;
  // A new thread starts with an empty text, which shows that the last error is kept per thread.
  // Callers have to read it on the thread whose call failed.
  std::thread([&] { elsewhere = le_a2x_last_error(); }).join();
  EXPECT_EQ(elsewhere, "");
}

// Every C call must accept a null handle and return its neutral value, which is 0 for counts and
// -1 for the total. The calls without a result simply have to return.
TEST(A2xCreate, NullHandles) {
  int idx[2];
  float src[126], drv[126], wn[2];
  const float pcm[3] = {0, 0, 0};
  a2x::set_last_error("");
  EXPECT_EQ(le_a2x_push(nullptr, pcm, 3), 0);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_push: NULL handle");
  EXPECT_EQ(le_a2x_avail(nullptr), 0);
  EXPECT_EQ(le_a2x_pull(nullptr, idx, src, drv, 2), 0);
  EXPECT_EQ(le_a2x_pull_wn(nullptr, idx, src, drv, wn, 2), 0);
  EXPECT_EQ(le_a2x_total(nullptr), -1);
  EXPECT_EQ(le_a2x_nt(nullptr), 0);
  EXPECT_EQ(le_a2x_width(nullptr), 0);
  le_a2x_finish(nullptr);
  le_a2x_reset(nullptr, 0, 1, 1);
  le_a2x_set_eager(nullptr, 3);
  le_a2x_destroy(nullptr);

  // NULL outputs write nothing; NULL samples are refused.
  Driver d = open(fx("driver"));
  ASSERT_TRUE(d);
  const std::vector<float>& clip = speech();
  // 32000 finished samples make 50 frames available, so the zeros below can only come from the
  // null outputs. The last pull then still gets its 2 frames, as the refused calls consumed
  // nothing.
  le_a2x_push(d.get(), clip.data(), 32000);
  le_a2x_finish(d.get());
  EXPECT_EQ(le_a2x_pull(d.get(), nullptr, src, drv, 2), 0);
  EXPECT_EQ(le_a2x_pull(d.get(), idx, nullptr, drv, 2), 0);
  EXPECT_EQ(le_a2x_pull(d.get(), idx, src, nullptr, 2), 0);
  EXPECT_EQ(le_a2x_pull_wn(d.get(), idx, src, drv, nullptr, 2), 0);
  EXPECT_EQ(d->pulled, 0);
  EXPECT_EQ(le_a2x_push(d.get(), nullptr, 5), 0);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_push: NULL samples");
  EXPECT_EQ(le_a2x_pull(d.get(), idx, src, drv, 2), 2);
}

// Process-wide lines and the encoder form, each case in a fresh process.
TEST(A2xCreate, EncoderFormAndLinesOncePerProcess) {
  const std::string cadence1 =
      "[le_a2x] live cadence: block-320 (one trunk window per 8 frames), push-size invariant, threads=1\n";
  const std::string notDeployed = "[le_a2x] short-window audio frontend NOT DEPLOYED on this plane";
  // Empty strings for trunk and head mean that the variable is unset in the child, and an empty
  // chdirTo leaves its directory alone. The strings in once are prefixes that must occur exactly
  // one time in the child's error output.
  struct Case {
    const char* name;
    std::string w2v, trunk, head, chdirTo;
    bool shortForm;
    std::vector<std::string> once;  // lines printed exactly once
  };
  const std::string loaded = "[le_a2x] short-window w2v frontend loaded (LT=";
  const std::vector<Case> cases = {
      {"no pair: the full window, announced once", fx("w2v_full_only/w2v_full.onnx"), "", "", "", false,
       {cadence1, notDeployed + ": neither LE_A2X_W2V_WIN_ONNX/LE_A2X_W2V_HEAD_ONNX are set nor is the pair "
                                "beside $W2V_ONNX (" + fx("w2v_full_only/w2v_full.onnx") + ") as"}},
      {"pair beside the full-window file", fx("w2v/w2v_full.onnx"), "", "", "", true,
       {cadence1, loaded + "400) trunk=" + fx("w2v/audio_encoder_fp16_window_trunk.onnx") + " ("}},
      {"legacy names beside", fx("w2v_legacy/w2v_full.onnx"), "", "", "", true,
       {loaded + "400) trunk=" + fx("w2v_legacy/w2v_trunk32.onnx") + " ("}},
      {"pair named by the environment, symbolic time axis", fx("w2v_full_only/w2v_full.onnx"),
       fx("w2v_symbolic/audio_encoder_fp16_window_trunk.onnx"), fx("w2v_symbolic/audio_encoder_fp16_window_head.onnx"),
       "", true, {loaded + "from-first-run) trunk=" + fx("w2v_symbolic/audio_encoder_fp16_window_trunk.onnx")}},
      {"one variable alone: the pair beside", fx("w2v/w2v_full.onnx"),
       fx("w2v_symbolic/audio_encoder_fp16_window_trunk.onnx"), "", "", true,
       {loaded + "400) trunk=" + fx("w2v/audio_encoder_fp16_window_trunk.onnx")}},
      {"a bare file name searches the current directory", "w2v_full.onnx", "", "", fx("w2v"), true,
       {loaded + "400) trunk=./audio_encoder_fp16_window_trunk.onnx ("}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto err = inChild(
        {{"W2V_ONNX", c.w2v.c_str()},
         {"LE_A2X_W2V_WIN_ONNX", c.trunk.empty() ? nullptr : c.trunk.c_str()},
         {"LE_A2X_W2V_HEAD_ONNX", c.head.empty() ? nullptr : c.head.c_str()}},
        [&c] {
          if (!c.chdirTo.empty()) {
            // The directory change affects the child alone. The fixture paths used after it must
            // be absolute, so this case needs an absolute LE_FIXTURE_DIR.
            ASSERT_EQ(chdir(c.chdirTo.c_str()), 0);
          }
          // The first creation announces the cadence even when it fails.
          EXPECT_EQ(le_a2x_create(nullptr, 1), nullptr);
          // Two more creations after the refused one, so that each line counted below had three
          // chances to be printed.
          Driver a = open(fx("driver")), b = open(fx("driver_width"));
          ASSERT_TRUE(a && b);
          EXPECT_EQ(a->short_form, c.shortForm);
          // The short form holds back one block of 8 frames more than the 12 the trunk needs on
          // its right, hence 20. The full form waits for the 12 only.
          EXPECT_EQ(a->right, c.shortForm ? 20 : 12);
          EXPECT_EQ(a->trunk_right, 12);
          Records r;
          le_a2x_push(a.get(), speech().data(), 48000);
          le_a2x_finish(a.get());
          drain(a.get(), r);
          EXPECT_EQ(r.size(), 75u);
          if (c.shortForm) {
            EXPECT_EQ(a2x::trunk_lt(), 400);  // from the graph or from the first run
          }
          // The text is still that of the deliberate failure at the start, which shows that
          // nothing after it recorded an error.
          EXPECT_STREQ(le_a2x_last_error(), "le_a2x_create: NULL driver directory");
        });
    if (!err) continue;
    for (const std::string& line : c.once) EXPECT_EQ(countOf(*err, line), 1u) << line << "\nin:\n" << *err;
    EXPECT_EQ(countOf(*err, "[le_a2x] live cadence"), 1u);
    EXPECT_EQ(countOf(*err, notDeployed), c.shortForm ? 0u : 1u);
  }
}

// Two threads create drivers at the same moment in a fresh process, and both must end up with the
// same session pointer. Each thread writes only its own variable, and the joins come before any
// read.
TEST(A2xCreate, DriversShareOneFullWindowSession) {
  const std::string other = fx("w2v_legacy/w2v_full.onnx");
  inChild({{"W2V_ONNX", fx("w2v_full_only/w2v_full.onnx").c_str()}}, [&other] {
    Driver a, b;
    std::thread ta([&] { a.reset(le_a2x_create(fx("driver").c_str(), 1)); });
    std::thread tb([&] { b.reset(le_a2x_create(fx("driver").c_str(), 1)); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a && b);
    // The variable is consulted before a session exists. Once one is loaded the process keeps it,
    // so the third driver gets the same session although another file is now named.
    setenv("W2V_ONNX", other.c_str(), 1);  // names another file
    Driver c = open(fx("driver"));
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->short_form);  // the short-window form was tried once, at the first creation
    EXPECT_NE(a->w2v, nullptr);
    EXPECT_EQ(a->w2v, b->w2v);
    EXPECT_EQ(a->w2v, c->w2v);
  });
}

// Follows the preload through its outcomes in one process: no path at all, a path that fails to
// load, a good path, and a null argument that falls back to $W2V_ONNX. The order matters, because
// after the first success later requests are served from the loaded session.
TEST(A2xCreate, PreloadFullWindow) {
  inChild({{"W2V_ONNX", nullptr}}, [] {
    EXPECT_EQ(le_a2x_w2v8_lazy(), 1);
    EXPECT_EQ(le_a2x_preload_w2v(nullptr), 0);
    EXPECT_STREQ(le_a2x_last_error(), "le_a2x_preload_w2v: no path and $W2V_ONNX unset");
    EXPECT_EQ(le_a2x_preload_w2v(""), 0);
    const std::string bad = fx("none_such.onnx");
    EXPECT_EQ(le_a2x_preload_w2v(bad.c_str()), 0);
    EXPECT_THAT(le_a2x_last_error(), ::testing::StartsWith("le_a2x_preload_w2v: "));
    EXPECT_THAT(le_a2x_last_error(), ::testing::HasSubstr(bad));
    // A failed load is retried by the next request.
    const std::string good = fx("w2v_full_only/w2v_full.onnx");
    EXPECT_EQ(le_a2x_preload_w2v(good.c_str()), 1);
    setenv("W2V_ONNX", good.c_str(), 1);
    EXPECT_EQ(le_a2x_preload_w2v(nullptr), 1);
    Driver d = open(fx("driver"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->w2v, a2x::get_shared_w2v(bad, 1));  // the preloaded session, whatever path is named
  });
  // A missing full-window file fails creation with the runtime's text.
  inChild({{"W2V_ONNX", fx("none_such.onnx").c_str()}}, [] {
    EXPECT_EQ(le_a2x_create(fx("driver").c_str(), 1), nullptr);
    EXPECT_THAT(le_a2x_last_error(), ::testing::StartsWith("le_a2x_create: "));
    EXPECT_THAT(le_a2x_last_error(), ::testing::HasSubstr("none_such.onnx"));
  });
}

// ---- the CUDA request on a CPU-only runtime ---------------------------------------

TEST(A2xCuda, OwnerThreadCarriesEveryRun) {
  // Not exactly "1": jobs run on the calling thread.
  for (const char* v : {"true", "01", ""}) {
    // Only the exact value "1" turns the owner thread on, so near misses such as "true", "01" and
    // the empty string must leave jobs on the caller.
    EnvScope cuda({{"LE_A2X_CUDA", v}});
    std::thread::id ran;
    a2x::le_a2x_on_owner_thread([&] { ran = std::this_thread::get_id(); });
    EXPECT_EQ(ran, std::this_thread::get_id()) << v;
  }
  // In this build's fixture folder: a fixed name under the shared temporary
  // folder would meet the same test of another build tree running at once.
  const std::string path = fx("cuda_records.bin");
  const auto err = inChild({{"LE_A2X_CUDA", "1"}}, [&path] {
    std::thread::id outer, inner;
    // The call returns only once the job is done, which is why the job may capture locals by
    // reference and the checks below need no lock. A job that submits another must run it inline,
    // since waiting for its own thread would never end.
    a2x::le_a2x_on_owner_thread([&] {
      outer = std::this_thread::get_id();
      a2x::le_a2x_on_owner_thread([&] { inner = std::this_thread::get_id(); });  // runs inline
    });
    EXPECT_NE(outer, std::this_thread::get_id());
    EXPECT_EQ(inner, outer);
    // An exception thrown by the job reaches the caller and must not end the owner thread; the
    // next job checks that it still runs on the same one.
    EXPECT_THROW(a2x::le_a2x_on_owner_thread([] { throw std::runtime_error("job failed"); }), std::runtime_error);
    a2x::le_a2x_on_owner_thread([&] { EXPECT_EQ(std::this_thread::get_id(), outer); });  // still serving

    Driver d = open(fx("driver_primed"));
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->short_form);
    const Records r = atOnce(d.get(), speech());
    // The child shares no memory with this process, so its records travel through a file: all
    // driven keypoints first, then all indices.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(r.drv.data()), std::streamsize(r.drv.size() * 4));
    out.write(reinterpret_cast<const char*>(r.idx.data()), std::streamsize(r.idx.size() * 4));
  });
  ASSERT_TRUE(err);
  EXPECT_THAT(*err, ::testing::HasSubstr("[le_a2x] CUDA EP append failed (w2v): "));
  EXPECT_THAT(*err, ::testing::HasSubstr(" -- falling back to CPU\n"));
  EXPECT_THAT(*err, ::testing::Not(::testing::HasSubstr("CUDA EP append failed (enc/dec)")));
  EXPECT_THAT(*err, ::testing::HasSubstr("[le_a2x] silence-primed AR state cached (5 frames)"));

  Driver d = open(fx("driver_primed"));
  ASSERT_TRUE(d);
  const Records here = atOnce(d.get(), speech());
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file is removed before the assertions, so a failing comparison leaves nothing behind.
  std::remove(path.c_str());
  // The size has to match before the two memcmp calls, which read this process's lengths from the
  // child's bytes. Bitwise equality then shows that running on the owner thread does not change
  // the result.
  ASSERT_EQ(bytes.size(), here.drv.size() * 4 + here.idx.size() * 4);
  EXPECT_EQ(0, std::memcmp(bytes.data(), here.drv.data(), here.drv.size() * 4)) << "records differ";
  EXPECT_EQ(0, std::memcmp(bytes.data() + here.drv.size() * 4, here.idx.data(), here.idx.size() * 4));
}

// ---- silence prime ---------------------------------------------------------------------

TEST(A2xPrime, PrimedStateAndItsSwitches) {
  // The prime can come from the bundle or from LE_A2X_SILENCE_PRIME, and the variable wins: "0"
  // turns it off for a bundle that asks for it, and "500" turns it on for one that does not,
  // limited to 200 frames.
  testing::internal::CaptureStderr();
  Driver primed = open(fx("driver_primed"));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(primed);
  EXPECT_THAT(err, ::testing::HasSubstr("[le_a2x] silence-primed AR state cached (5 frames)\n"));
  EXPECT_EQ(primed->primed_state.size(), size_t(primed->h));
  const Records first = atOnce(primed.get(), speech());
  expectNear(first, reference("records_short_primed.bin"), kRefTol);
  expectSame(atOnce(primed.get(), speech()), first);  // every reset restarts from the cache

  Driver plain = open(fx("driver"));
  ASSERT_TRUE(plain);
  const Records unprimed = atOnce(plain.get(), speech());
  {
    EnvScope off({{"LE_A2X_SILENCE_PRIME", "0"}});
    testing::internal::CaptureStderr();
    Driver d = open(fx("driver_primed"));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), ::testing::Not(::testing::HasSubstr("silence-primed")));
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->primed_prev.empty());
    // With the prime off, the primed bundle must match the plain one bit for bit, so the cached
    // state is the only thing that separates their results.
    expectSame(atOnce(d.get(), speech()), unprimed);
  }
  {
    EnvScope many({{"LE_A2X_SILENCE_PRIME", "500"}});
    testing::internal::CaptureStderr();
    Driver d = open(fx("driver"));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr("[le_a2x] silence-primed AR state cached (200 frames)\n"));
    ASSERT_TRUE(d);
  }
}

TEST(A2xPrime, FailedPrimeKeepsTheZeroState) {
  // A failed prime is not a failed creation: the driver opens, keeps no primed state and gives the
  // unprimed records. The prime takes its features from the full-window encoder even in the short
  // form, so a full-window file with half the expected values breaks the prime but not the stream.
  const auto err = inChild(
      {{"W2V_ONNX", fx("w2v_short_emb/w2v_full.onnx").c_str()},
       {"LE_A2X_W2V_WIN_ONNX", fx("w2v/audio_encoder_fp16_window_trunk.onnx").c_str()},
       {"LE_A2X_W2V_HEAD_ONNX", fx("w2v/audio_encoder_fp16_window_head.onnx").c_str()}},
      [] {
        Driver d = open(fx("driver_primed"));
        ASSERT_TRUE(d);
        EXPECT_TRUE(d->primed_prev.empty());
        expectNear(atOnce(d.get(), speech()), reference("records_short.bin"), kRefTol);
      });
  ASSERT_TRUE(err);
  EXPECT_THAT(*err, ::testing::HasSubstr("[le_a2x] silence-prime failed (w2v output \"audio_emb\" holds 921600 "
                                        "values, expected 1843200) -- legacy zero state\n"));
  // An encoder output too short for the prime takes the same road.
  EnvScope prime({{"LE_A2X_SILENCE_PRIME", "5"}});
  testing::internal::CaptureStderr();
  Driver d = open(fx("driver_enc_short"));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("[le_a2x] silence-prime failed (a2x_enc_stream.onnx first output holds 8 values, "
                                   "expected 40) -- legacy zero state\n"));
  EXPECT_TRUE(d);
}

// ---- failures while streaming ----------------------------------------------------------

TEST(A2xFaults, ShortOutputsAndTrunkRangeStopTheStream) {
  const std::string shortTrunk = fx("w2v_short_trunk/audio_encoder_fp16_window_trunk.onnx");
  const std::string head = fx("w2v/audio_encoder_fp16_window_head.onnx");
  struct Case {
    const char* name;
    std::string w2v, trunk, head;
    const char* dir;
    std::string text;
    int most;  // frames that come out at most
  };
  // A 300-step trunk serves the early blocks and then fails. By the formula in TrunkPlacement,
  // frame 7 reads step 296.2 and each block reads about 0.24 further, so frame 135 needs step -784
  // + 1084.07 = 300.07. The cases with short outputs fail on their first run, so they allow no
  // frames at all.
  const std::vector<Case> cases = {
      {"trunk of 300 steps", fx("w2v_full_only/w2v_full.onnx"), shortTrunk, head, "driver",
       "le_a2x extend: w2v_win: trunk pos out of range", 136},
      {"trunk output short", fx("w2v_full_only/w2v_full.onnx"),
       fx("w2v_trunk_narrow/audio_encoder_fp16_window_trunk.onnx"), head, "driver",
       "le_a2x extend: w2v trunk output holds 128000 values, expected 256000", 0},
      {"head output short", fx("w2v_full_only/w2v_full.onnx"), fx("w2v/audio_encoder_fp16_window_trunk.onnx"),
       fx("w2v_head_lies/audio_encoder_fp16_window_head.onnx"), "driver",
       "le_a2x extend: w2v head output \"emb\" holds 36864 values, expected 73728", 0},
      {"full window output short", fx("w2v_short_emb/w2v_full.onnx"), "", "", "driver",
       "le_a2x extend: w2v output \"audio_emb\" holds 921600 values, expected 1843200", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inChild({{"W2V_ONNX", c.w2v.c_str()},
             {"LE_A2X_W2V_WIN_ONNX", c.trunk.empty() ? nullptr : c.trunk.c_str()},
             {"LE_A2X_W2V_HEAD_ONNX", c.head.empty() ? nullptr : c.head.c_str()}},
            [&c] {
              Driver d = open(fx(c.dir));
              ASSERT_TRUE(d);
              Records r;
              le_a2x_push(d.get(), speech().data(), static_cast<int>(speech().size()));
              le_a2x_finish(d.get());
              drain(d.get(), r);
              EXPECT_EQ(le_a2x_last_error(), c.text);
              EXPECT_LE(static_cast<int>(r.size()), c.most);
              // Fewer frames than the total prove that the stream stopped and was not padded out
              // to its full length.
              EXPECT_LT(static_cast<int>(r.size()), le_a2x_total(d.get()));
              // Later calls retry from where the stream stood and fail the same way.
              a2x::set_last_error("");
              drain(d.get(), r, 400);
              EXPECT_EQ(le_a2x_last_error(), c.text);
              EXPECT_LT(static_cast<int>(r.size()), le_a2x_total(d.get()));
            });
  }
  // The driver's own networks, in this process. The first pull of 37 frames
  // runs one encoder band over frames 0 to 38 (two frames of look-ahead).
  for (const auto& [dir, text] :
       {std::pair{"driver_enc_short", "le_a2x extend: a2x_enc_stream.onnx first output holds 8 values, expected 312"},
        std::pair{"driver_dec_short", "le_a2x extend: a2x_dec.onnx output \"m\" holds 40 values, expected 63"}}) {
    SCOPED_TRACE(dir);
    Driver d = open(fx(dir));
    ASSERT_TRUE(d);
    // Band size and text belong together: 37 frames plus 2 of look-ahead are 39, and at 8 values
    // each the expected count is 312. Changing the default pull size of drain changes this
    // message.
    le_a2x_push(d.get(), speech().data(), 32000);
    le_a2x_finish(d.get());
    Records r;
    drain(d.get(), r);
    EXPECT_EQ(r.size(), 0u);
    EXPECT_STREQ(le_a2x_last_error(), text);
  }
}

TEST(A2xFaults, GeluReopenAtBasicLevel) {
  const auto err = inChild({}, [] {
    int calls = 0;
    // The hook replaces session creation and counts its calls. Only the first one throws, with the
    // text that makes the loader retry the same file at a lower optimisation level.
    a2x::testing::set_session_maker([&calls](Ort::Env& env, const std::string& path, const Ort::SessionOptions& o) {
      if (++calls == 1) {
        throw Ort::Exception("Could not find an implementation for Gelu(1) node with name 'g' (float16)", ORT_FAIL);
      }
      return std::make_unique<Ort::Session>(env, path.c_str(), o);
    });
    Driver d = open(fx("driver"));
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->short_form);
    EXPECT_EQ(calls, 3);  // the trunk twice, then the head
    // The hook refers to the local calls, so it has to be removed before that variable goes out of
    // scope.
    a2x::testing::set_session_maker(nullptr);
  });
  if (err) {
    EXPECT_EQ(countOf(*err, "[le_a2x] " + fx("w2v/audio_encoder_fp16_window_trunk.onnx") +
                                ": ORT's level-2 Gelu fusion produced a float16 com.microsoft.Gelu this runtime has no "
                                "CPU kernel for; reopening at ORT_ENABLE_BASIC\n"),
              1u);
    EXPECT_EQ(countOf(*err, "[le_a2x] short-window w2v frontend loaded"), 1u);
  }

  // Any other load error: the short-window form is given up for the process.
  const auto failed = inChild({}, [] {
    // This text mentions Gelu but lacks the wording that triggers the retry, so the load fails for
    // good. Paths without "trunk" still load, which lets the driver open on the full-window form.
    a2x::testing::set_session_maker([](Ort::Env& env, const std::string& path, const Ort::SessionOptions& o) {
      if (path.find("trunk") != std::string::npos) throw Ort::Exception("Gelu kernel missing", ORT_FAIL);
      return std::make_unique<Ort::Session>(env, path.c_str(), o);
    });
    Driver d = open(fx("driver"));
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->short_form);
    EXPECT_FALSE(a2x::short_form_loaded());
  });
  if (failed) {
    EXPECT_THAT(*failed, ::testing::HasSubstr("[le_a2x] short-window w2v load FAILED (Gelu kernel missing) — legacy "
                                              "8s path\n"));
  }

  // The float16 erf-form Gelu trunk on this runtime.
  const auto real =
      inChild({{"LE_A2X_W2V_WIN_ONNX", fx("w2v_gelu/audio_encoder_fp16_window_trunk.onnx").c_str()},
               {"LE_A2X_W2V_HEAD_ONNX", fx("w2v/audio_encoder_fp16_window_head.onnx").c_str()}},
              [] {
                Driver d = open(fx("driver"));
                ASSERT_TRUE(d);
                EXPECT_TRUE(d->short_form);
                Records r;
                le_a2x_push(d.get(), speech().data(), 64000);
                le_a2x_finish(d.get());
                drain(d.get(), r);
                EXPECT_EQ(r.size(), 100u) << le_a2x_last_error();
              });
  if (real) {
    // Either way of loading is accepted, as it depends on the runtime in use. The line only
    // reports which one took place, while the 100 frames, 64000 samples at 640 each, are what is
    // tested.
    std::printf("float16 Gelu trunk: %s\n", real->find("reopening at ORT_ENABLE_BASIC") == std::string::npos
                                                 ? "loads at the full optimisation level"
                                                 : "needed the basic-level reopen");
  }
}

// ---- threads ------------------------------------------------------------------------

namespace {

// Four drivers on four threads, each streaming the clip in its own random
// pieces; returns what each pulled.
std::vector<Records> fourThreads() {
  // The vector gets its full size before any thread starts and is not resized afterwards. Each
  // thread writes only its own element, so no lock is needed.
  std::vector<Records> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &got] {
      Driver d(le_a2x_create(fx("driver").c_str(), 1));
      // A failed creation leaves this thread's records empty, and the size check in the caller
      // then reports it.
      if (!d) return;
      le_a2x_reset(d.get(), kStart, 1, 1);
      // Each thread has its own fixed seed, so the four split the clip differently and overlap in
      // different calls, yet the pieces are the same from run to run.
      std::mt19937 rng(100 + t);
      const std::vector<float>& pcm = speech();
      for (size_t at = 0; at < pcm.size();) {
        const size_t n = std::min(pcm.size() - at, size_t(1 + rng() % 7000));
        le_a2x_push(d.get(), pcm.data() + at, static_cast<int>(n));
        at += n;
        if (rng() % 2) drain(d.get(), got[t], 1 + static_cast<int>(rng() % 30));
      }
      le_a2x_finish(d.get());
      drain(d.get(), got[t]);
    });
  }
  for (auto& th : threads) th.join();
  return got;
}

}  // namespace

TEST(A2xThreads, FourDriversShareTheEncoder) {
  Driver d = open(fx("driver"));
  ASSERT_TRUE(d);
  // The expected records come from one driver running alone beforehand, so the encoder is already
  // loaded and this test is about shared runs and not about loading.
  const Records want = atOnce(d.get(), speech());
  const std::vector<Records> got = fourThreads();
  for (int t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    expectSame(got[t], want);
  }
}

TEST(A2xThreads, FourDriversLoadTogether) {
  // Fresh process: the four creations race for the loads, and the trunk's
  // time length comes from whichever first run wins.
  inChild({{"W2V_ONNX", fx("w2v_full_only/w2v_full.onnx").c_str()},
           {"LE_A2X_W2V_WIN_ONNX", fx("w2v_symbolic/audio_encoder_fp16_window_trunk.onnx").c_str()},
           {"LE_A2X_W2V_HEAD_ONNX", fx("w2v_symbolic/audio_encoder_fp16_window_head.onnx").c_str()}},
          [] {
            // The expected values come from the file and not from a driver, because opening one
            // first would load the encoder and take away the race this test needs.
            const Records want = reference("records_short.bin");
            const std::vector<Records> got = fourThreads();
            EXPECT_EQ(a2x::trunk_lt(), 400);
            for (int t = 0; t < 4; ++t) {
              SCOPED_TRACE(t);
              expectNear(got[t], want, kRefTol);
              // Beyond agreeing with the reference within the tolerance, the four must match each
              // other bit for bit, whichever thread's run supplied the time length.
              expectSame(got[t], got[0]);
            }
          });
}
