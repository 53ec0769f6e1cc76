// The com.velmora operators run in ONNX Runtime sessions, against ONNX
// Runtime's own kernels, the standard subgraphs they replace and the plain
// kernels.
#include "render/custom_ops.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compute/kernel_test_util.h"
#include "render/ort_test_util.h"
#include "render/warp_kernels.h"

namespace {

using le::testing::makeSession;
using le::testing::maxAbsDiff;
using le::testing::randomTensor;
using le::testing::readFixture;
using le::testing::run;
using le::testing::runError;
using le::testing::Tensor;

// Any fixture with com.velmora nodes can load through this one registration, because
// registerGridSampleFast adds the whole domain and not just its namesake. The thread count
// defaults to one; tests ask for three to have the operator's work split.
std::unique_ptr<Ort::Session> customSession(const std::string& name, int threads = 1) {
  return makeSession(readFixture("custom_ops/" + name + ".onnx"), {le::registerGridSampleFast}, threads);
}

// No domain is registered here, so the fixture has to consist of operators that ONNX Runtime
// itself provides. That is what makes these sessions usable as an independent reference.
std::unique_ptr<Ort::Session> plainSession(const std::string& name) {
  return makeSession(readFixture("custom_ops/" + name + ".onnx"));
}

// GoogleTest allows one stderr capture at a time, so calls must not be nested. Expectations may
// run inside fn, but the returned text has to be compared after the call.
std::string captureStderr(const std::function<void()>& fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// Stricter than float equality: 0.0 and -0.0 count as different, while two NaNs of the same
// pattern count as equal. The shape test comes first and keeps the index within both buffers.
bool sameBits(const Tensor& a, const Tensor& b) {
  if (a.shape != b.shape) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<uint32_t>(a.data[i]) != std::bit_cast<uint32_t>(b.data[i])) return false;
  return true;
}

// A grid of random positions a little beyond the image, with the values
// that single out the border handling sprinkled in.
Tensor gridTensor(std::vector<int64_t> shape, uint32_t seed) {
  Tensor g = randomTensor(std::move(shape), -1.6f, 1.6f, seed);
  const float special[] = {-1.5f, 0.0f, 1.0f, -1.0f, 1.25f, -1.25f};
  // The step of 7 is odd and the grid's last axis holds two floats, so the special values land on
  // x and y in turn. Float 0 gets -1.5, float 7 gets 0.0, float 14 gets 1.0, and float 42 starts
  // the list again with -1.5.
  for (size_t i = 0; i < g.size(); i += 7) g.data[i] = special[(i / 7) % 6];
  return g;
}

// Construct one before a test compares stderr, so that neither variable inherited from the shell
// can affect the run. There is no destructor, so both stay unset for the tests that follow.
class EnvGuard {
 public:
  EnvGuard() {
    unsetenv("VELMORA_ENGINE_QUIET");
    unsetenv("VELMORA_DEBUG");
  }
};

// ---- GridSampleFast ---------------------------------------------------------------

TEST(GridSampleFastOp, EqualsOrtGridSampleOnEveryTarget) {
  // The cases cover one and two images, channel counts from 2 to 32, and grids that are smaller,
  // taller or a single point compared with the source.
  const struct {
    std::vector<int64_t> x, grid;
  } cases[] = {
      {{1, 3, 17, 23}, {1, 17, 23, 2}},
      {{2, 5, 16, 16}, {2, 16, 16, 2}},
      {{1, 32, 37, 40}, {1, 37, 40, 2}},
      // The output takes the grid's size, as in ONNX.
      {{2, 3, 9, 13}, {2, 6, 11, 2}},
      {{1, 4, 8, 8}, {1, 40, 3, 2}},
      {{1, 2, 5, 7}, {1, 1, 1, 2}},
  };
  auto ours = customSession("gridsample_fast");
  // The same model on three threads. Its result is later held to the single-threaded one bit for
  // bit, so splitting the work must not change the arithmetic of a pixel.
  auto banded = customSession("gridsample_fast", 3);
  auto ort = plainSession("gridsample_ort");
  uint32_t seed = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "X " << ::testing::PrintToString(k.x) << " grid "
                                    << ::testing::PrintToString(k.grid));
    const Tensor x = randomTensor(k.x, 0.0f, 1.0f, seed++);
    const Tensor g = gridTensor(k.grid, seed++);
    // ONNX Runtime's own result does not depend on the target under test, so it is computed once
    // per case, outside the loop over targets.
    const Tensor want = run(*ort, {{"X", &x}, {"grid", &g}})[0];
    // Batch and channels come from X, height and width from the grid. X [2, 3, 9, 13] with grid
    // [2, 6, 11, 2] gives [2, 3, 6, 11].
    ASSERT_EQ(want.shape, (std::vector<int64_t>{k.x[0], k.x[1], k.grid[1], k.grid[2]}));
    le::testing::forEachTarget([&](int) {
      const Tensor got = run(*ours, {{"X", &x}, {"grid", &g}})[0];
      // Two different implementations may round differently, hence a tolerance here, whereas the
      // next check compares the operator with itself and demands equal bits.
      EXPECT_LE(maxAbsDiff(got, want), 1e-5f);
      EXPECT_TRUE(sameBits(got, run(*banded, {{"X", &x}, {"grid", &g}})[0])) << "bands on three threads";
    });
  }
}

TEST(GridSampleFastOp, RefusesShapesItCannotSample) {
  // Each row breaks one rule: the rank of X, the rank of the grid, the batch in either direction,
  // the last axis, or a source without pixels. The text may be just the start of the message, as
  // in the fourth row.
  const struct {
    std::vector<int64_t> x, grid;
    const char* text;
  } cases[] = {
      {{3, 8, 8}, {1, 8, 8, 2}, "X must be [N, C, H, W]; got [3, 8, 8]"},
      {{1, 3, 8, 8}, {8, 8, 2}, "the grid must be [1, H, W, 2] for the source [1, 3, 8, 8]; got [8, 8, 2]"},
      {{1, 3, 8, 8}, {2, 8, 8, 2}, "the grid must be [1, H, W, 2] for the source [1, 3, 8, 8]; got [2, 8, 8, 2]"},
      {{2, 3, 8, 8}, {1, 8, 8, 2}, "the grid must be [2, H, W, 2]"},
      {{1, 3, 8, 8}, {1, 8, 8, 3}, "the grid must be [1, H, W, 2] for the source [1, 3, 8, 8]; got [1, 8, 8, 3]"},
      {{1, 3, 0, 8}, {1, 2, 2, 2}, "cannot sample the empty image [1, 3, 0, 8]"},
  };
  auto ours = customSession("gridsample_fast");
  for (const auto& k : cases) {
    const Tensor x(k.x, 0.5f), g(k.grid, 0.0f);
    const std::string err = runError(*ours, {{"X", &x}, {"grid", &g}});
    // A substring search, since the runtime may put its own words around the operator's text. The
    // domain and operator name are part of what must be found.
    EXPECT_NE(err.find(std::string("com.velmora::GridSampleFast: ") + k.text), std::string::npos) << err;
  }
  // Empty batches and channels run and give empty outputs.
  const Tensor x({0, 3, 4, 4}), g({0, 4, 4, 2});
  EXPECT_EQ(run(*ours, {{"X", &x}, {"grid", &g}})[0].shape, (std::vector<int64_t>{0, 3, 4, 4}));
  // The source height is 0 here too, but with 0 channels there is no output value to sample, so
  // the empty-image refusal must not fire. The output still takes its 4 x 4 size from the grid.
  const Tensor x2({1, 0, 0, 4}), g2({1, 4, 4, 2});
  EXPECT_EQ(run(*ours, {{"X", &x2}, {"grid", &g2}})[0].shape, (std::vector<int64_t>{1, 0, 4, 4}));
}

// ---- WarpDirector -------------------------------------------------------------------

Tensor plainWarp(const Tensor& src, const Tensor& grid) {
  // The reference for the node: the kernel called directly, image by image, on the calling thread.
  // It checks nothing, so the source must be [N, 3, H, W] and the grid [N, H, W, 2] of the same
  // size.
  Tensor out(src.shape);
  const int H = static_cast<int>(src.shape[2]), W = static_cast<int>(src.shape[3]);
  // Offsets are counted in floats: 3 per pixel for the images and 2 for the grid. For 40 x 33 that
  // is 1320 pixels, so the second image starts at float 3960 and its grid at float 2640.
  const size_t pixels = static_cast<size_t>(W) * H;
  for (int64_t n = 0; n < src.shape[0]; ++n)
    le::warpDirector(src.ptr() + n * 3 * pixels, grid.ptr() + n * 2 * pixels, out.ptr() + n * 3 * pixels, W, H);
  return out;
}

TEST(WarpDirectorOp, EqualsTheStandardSubgraph) {
  // One session serves all the runs of this test, so its kernel carries its scratch planes from
  // one call to the next. A new session per run would not exercise that reuse.
  auto node = customSession("warp_director", 3);
  auto graph = plainSession("warp_subgraph");
  for (uint32_t seed : {1u, 2u, 3u}) {
    const Tensor src = randomTensor({1, 3, 24, 20}, 0.0f, 1.0f, seed);
    const Tensor grid = randomTensor({1, 24, 20, 2}, -1.1f, 1.1f, seed + 10);
    const Tensor want = run(*graph, {{"P_rgb", &src}, {"grid", &grid}})[0];
    const Tensor got = run(*node, {{"P_rgb", &src}, {"grid", &grid}})[0];
    // The standard subgraph reaches the result by other operations, so it is matched within a
    // tolerance. The plain kernel is the same arithmetic, so the node must match it exactly even
    // on three threads.
    EXPECT_LE(maxAbsDiff(got, want), 1e-4f);
    EXPECT_TRUE(sameBits(got, plainWarp(src, grid)));
  }
  // A batch of two warps each image with its own grid; a larger image than
  // the last call resizes the scratch.
  const Tensor src = randomTensor({2, 3, 40, 33}, 0.0f, 1.0f, 7);
  const Tensor grid = randomTensor({2, 40, 33, 2}, -1.2f, 1.2f, 8);
  EXPECT_TRUE(sameBits(run(*node, {{"P_rgb", &src}, {"grid", &grid}})[0], plainWarp(src, grid)));
}

TEST(WarpDirectorOp, RefusesWhatItCannotWarp) {
  // The last row's grid holds the same 128 floats as a valid one and differs just by a trailing
  // axis of 1. It shows that the shape is compared, not the number of elements.
  const struct {
    std::vector<int64_t> src, grid;
    const char* text;
  } cases[] = {
      {{1, 4, 8, 8}, {1, 8, 8, 2},
       "this node warps the director's 3-channel source and the graph handed it C=4. REFUSING rather than writing a "
       "frame nobody asked for."},
      {{3, 8, 8}, {1, 8, 8, 2}, "the source must be [N, C, H, W]; got [3, 8, 8]"},
      {{1, 3, 8, 8}, {1, 8, 7, 2}, "the grid must be [1, 8, 8, 2] for the source [1, 3, 8, 8]; got [1, 8, 7, 2]"},
      {{2, 3, 8, 8}, {1, 8, 8, 2}, "the grid must be [2, 8, 8, 2]"},
      {{1, 3, 8, 8}, {1, 8, 8, 2, 1},
       "the grid must be [1, 8, 8, 2] for the source [1, 3, 8, 8]; got [1, 8, 8, 2, 1]"},
  };
  auto node = customSession("warp_director");
  for (const auto& k : cases) {
    const Tensor s(k.src, 0.5f), g(k.grid, 0.0f);
    const std::string err = runError(*node, {{"P_rgb", &s}, {"grid", &g}});
    EXPECT_NE(err.find(std::string("com.velmora::WarpDirector: ") + k.text), std::string::npos) << err;
  }
}

// ---- WarpDirectorFused ----------------------------------------------------------------

// The grid the operator serves: the upsampled flow plus the base, per image.
Tensor flowGrid(const Tensor& flow, const Tensor& base, int up, bool fma) {
  // The flow is stored as two planes per image, [N, 2, h, w], while the grid interleaves x and y,
  // [N, H, W, 2]. Both sides grow by the whole factor up.
  const int h = static_cast<int>(flow.shape[2]), w = static_cast<int>(flow.shape[3]);
  const int H = h * up, W = w * up;
  le::WarpFlowTables t;
  // The tables depend on the sizes and the scale alone, so one set serves the whole batch.
  le::warpFlowTables(w, h, W, H, static_cast<float>(up), static_cast<float>(up), t);
  Tensor grid({flow.shape[0], H, W, 2});
  // Flow and grid advance with n but the base does not: every image adds the same base. The range
  // 0 to H fills all rows in one call, and fma picks which of the two arithmetic forms is used.
  for (int64_t n = 0; n < flow.shape[0]; ++n)
    le::warpFlowGridRows(flow.ptr() + n * 2 * h * w, base.ptr(), grid.ptr() + n * 2 * H * W, t, 0, H, fma);
  return grid;
}

// Counts floats, not grid points, so a point with both x and y off adds two. The tensors must be
// of equal size, since the loop runs over a and indexes b.
size_t differingFloats(const Tensor& a, const Tensor& b) {
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += std::bit_cast<uint32_t>(a.data[i]) != std::bit_cast<uint32_t>(b.data[i]);
  return n;
}

TEST(WarpDirectorFusedOp, FlowModeWarpsOnTheUpsampledGrid) {
  EnvGuard env;
  auto fused = customSession("warp_fused_flow", 3);
  auto clipped = customSession("warp_fused_clip");
  // These are flow sizes; source and base are twice as large. The middle row has odd sides and two
  // images that share one base of 10 x 18, and the last upsamples a single flow sample to 2 x 2.
  const struct {
    int64_t n, h, w;
  } sizes[] = {{1, 32, 32}, {2, 5, 9}, {1, 1, 1}};
  uint32_t seed = 20;
  for (const auto& s : sizes) {
    // The source reaches beyond 0 and 1 on purpose, so the warped values can leave that range and
    // the clipping model has something to clip.
    const Tensor src = randomTensor({s.n, 3, 2 * s.h, 2 * s.w}, -0.2f, 1.2f, seed++);
    const Tensor flow = randomTensor({s.n, 2, s.h, s.w}, -0.2f, 0.2f, seed++);
    const Tensor base = randomTensor({2 * s.h, 2 * s.w, 2}, -1.0f, 1.0f, seed++);
    const Tensor want = plainWarp(src, flowGrid(flow, base, 2, false));
    const std::string log = captureStderr([&] {
      EXPECT_TRUE(sameBits(run(*fused, {{"P_rgb", &src}, {"flow", &flow}, {"base", &base}})[0], want));
      Tensor clip = want;
      // Comparing with <= and >= fixes the bits at the ends: -0.0 becomes +0.0, which sameBits
      // would otherwise tell apart. A NaN fails both tests and passes through unchanged.
      for (float& v : clip.data) v = v <= 0 ? 0.0f : v >= 1 ? 1.0f : v;
      EXPECT_TRUE(sameBits(run(*clipped, {{"P_rgb", &src}, {"flow", &flow}, {"base", &base}})[0], clip));
    });
    EXPECT_EQ(log, "") << "nothing is logged without a reference grid";
  }
}

TEST(WarpDirectorFusedOp, ShapeTable) {
  // One text covers a wrong flow size, batch, channel count or rank as well as a wrong base, so
  // most refused rows below share it. A wrong source has messages of its own.
  const auto flowMsg =
      "com.velmora::WarpDirectorFused: the flow/base shapes do not upsample to the warp's own size. REFUSING rather "
      "than warping on a grid nobody computed.";
  // The flow of 32 x 32 doubles to 64 x 64, so the base needs 64 * 64 * 2 = 8192 floats; 8191 and
  // 8194 are both refused. In the second row the base fits the 62-wide source, which leaves the
  // flow as the reason for the refusal.
  const struct {
    std::vector<int64_t> src, flow;
    int64_t baseFloats;
    std::string error;  // empty: runs
  } cases[] = {
      {{1, 3, 64, 64}, {1, 2, 32, 32}, 64 * 64 * 2, ""},
      {{1, 3, 64, 62}, {1, 2, 32, 32}, 64 * 62 * 2, flowMsg},
      {{1, 3, 64, 64}, {1, 2, 32, 32}, 64 * 64 * 2 - 1, flowMsg},
      {{1, 3, 64, 64}, {1, 2, 32, 32}, 64 * 64 * 2 + 2, flowMsg},
      {{1, 3, 64, 64}, {2, 2, 32, 32}, 64 * 64 * 2, flowMsg},
      {{1, 3, 64, 64}, {1, 3, 32, 32}, 64 * 64 * 2, flowMsg},
      {{1, 3, 64, 64}, {1, 2, 32, 32, 1}, 64 * 64 * 2, flowMsg},
      {{1, 4, 64, 64}, {1, 2, 32, 32}, 64 * 64 * 2,
       "com.velmora::WarpDirectorFused: C=4, this node warps the 3-channel source. REFUSING."},
      {{3, 64, 64}, {1, 2, 32, 32}, 64 * 64 * 2,
       "com.velmora::WarpDirectorFused: the source must be [N, C, H, W]; got [3, 64, 64]"},
  };
  auto fused = customSession("warp_fused_flow");
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.src) + " " + ::testing::PrintToString(k.flow));
    // The base is passed as a flat list, yet the first row must run: what counts is its number of
    // floats, not its shape.
    const Tensor src(k.src, 0.5f), flow(k.flow, 0.0f), base({k.baseFloats}, 0.0f);
    const std::string err = runError(*fused, {{"P_rgb", &src}, {"flow", &flow}, {"base", &base}});
    // runError returns an empty string when the run succeeds, which is how the accepted row is
    // told from the refused ones.
    if (k.error.empty()) EXPECT_EQ(err, "");
    else EXPECT_NE(err.find(k.error), std::string::npos) << err;
  }
}

TEST(WarpDirectorFusedOp, GridModeTakesInputOneAndIgnoresTheRest) {
  EnvGuard env;
  const Tensor src = randomTensor({1, 3, 12, 10}, 0.0f, 1.0f, 40);
  const Tensor grid = randomTensor({1, 12, 10, 2}, -1.2f, 1.2f, 41);
  // Neither tensor would fit a 12 x 10 warp, so a node that looked at inputs 2 or 3 would fail or
  // give another result. The empty log below also shows that no comparison took place.
  const Tensor junkBase({5}, 9.0f), junkRef({1, 1, 1, 2}, 9.0f);
  // up_h 0 with verify set and four inputs; and a node with no attributes.
  for (const char* model : {"warp_fused_grid", "warp_fused_noattrs"}) {
    auto fused = customSession(model);
    const std::string log = captureStderr([&] {
      const Tensor got = run(*fused, {{"P_rgb", &src}, {"flow", &grid}, {"base", &junkBase}, {"ref", &junkRef}})[0];
      EXPECT_TRUE(sameBits(got, plainWarp(src, grid))) << model;
    });
    EXPECT_EQ(log, "") << model;
    // One column short of the source. In this mode input 1 is judged as a finished grid, so the
    // message names the grid and not the flow and base.
    const Tensor narrow({1, 12, 9, 2}, 0.0f);
    EXPECT_NE(runError(*fused, {{"P_rgb", &src}, {"flow", &narrow}, {"base", &junkBase}, {"ref", &junkRef}})
                  .find("com.velmora::WarpDirectorFused: the grid must be [1, 12, 10, 2] for the source "
                        "[1, 3, 12, 10]; got [1, 12, 9, 2]"),
              std::string::npos);
  }
}

// Rebuilds the log line byte for byte, with totals since the session was created. The suffix
// depends on the served count alone; differences of the other form never add it.
std::string verifyLine(uint64_t frames, uint64_t floats, uint64_t served, uint64_t other) {
  // 512 bytes hold the text, the suffix and four counters of up to 20 digits, so snprintf does not
  // cut the line short.
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "[le] warp fuse VERIFY: %llu frames, %llu grid floats; the served form (plain) differs from ORT's "
                "grid on %llu, the other form (fma) on %llu%s\n",
                static_cast<unsigned long long>(frames), static_cast<unsigned long long>(floats),
                static_cast<unsigned long long>(served), static_cast<unsigned long long>(other),
                served ? " — ★THE FUSED GRID IS NOT ORT'S: do not serve LE_WARP_FUSE=1 here" : "");
  return buf;
}

TEST(WarpDirectorFusedOp, VerifyLinesAfterRunsOneThirtyAndThreeHundred) {
  EnvGuard env;
  const Tensor src = randomTensor({1, 3, 8, 12}, 0.0f, 1.0f, 50);
  const Tensor flow = randomTensor({1, 2, 4, 6}, -0.3f, 0.3f, 51);
  const Tensor base = randomTensor({8, 12, 2}, -1.0f, 1.0f, 52);
  const Tensor served = flowGrid(flow, base, 2, false);
  // Two floats for each pixel of the 8 x 12 output, 192 per run.
  const uint64_t floats = 2 * 8 * 12;

  // Three inputs: no comparison, no line, however many runs.
  auto three = customSession("warp_fused_verify3");
  // 300 runs pass all three points at which the four-input node below writes a line, so silence
  // here means that nothing is compared without a reference.
  EXPECT_EQ(captureStderr([&] {
              for (int i = 0; i < 300; ++i) run(*three, {{"P_rgb", &src}, {"flow", &flow}, {"base", &base}});
            }),
            "");

  // A reference equal to the served grid (no suffix), and one float off (suffix).
  for (int off : {0, 1}) {
    SCOPED_TRACE(off);
    Tensor ref = served;
    // The smallest change a float can take, one representable step towards 2.0. It must be counted
    // as exactly one difference, which a comparison with a tolerance would miss.
    if (off) ref.data[17] = std::nextafter(ref.data[17], 2.0f);
    // Counted against the reference actually passed in, after the nudge, because that float may
    // change the count for the other form too.
    const uint64_t other = differingFloats(flowGrid(flow, base, 2, true), ref);
    // A new session for each reference: the counters live in the kernel, and a reused one would
    // carry the first pass's totals into the second.
    auto four = customSession("warp_fused_verify4");
    const std::vector<std::pair<std::string, const Tensor*>> in = {
        {"P_rgb", &src}, {"flow", &flow}, {"base", &base}, {"ref", &ref}};
    // The gather uses the reference: a nudged float changes the output only there.
    const Tensor want = plainWarp(src, ref);
    std::string log = captureStderr([&] { EXPECT_TRUE(sameBits(run(*four, in)[0], want)); });
    // With off as 0 or 1 the same value is both the expected count of served differences and the
    // switch for the suffix.
    EXPECT_EQ(log, verifyLine(1, floats, off, other));
    log = captureStderr([&] {
      // Runs 2 to 29 are still compared and counted but write nothing.
      for (int i = 2; i < 30; ++i) run(*four, in);
    });
    EXPECT_EQ(log, "");
    // The totals have grown with the silent runs: 30 * 192 = 5760 floats, and 30 differences when
    // one float is off in each run.
    EXPECT_EQ(captureStderr([&] { run(*four, in); }), verifyLine(30, 30 * floats, 30 * off, 30 * other));
    log = captureStderr([&] {
      for (int i = 31; i < 300; ++i) run(*four, in);
    });
    EXPECT_EQ(log, "");
    // Run 300 reports 57600 floats. The counters are not reset by the line at run 30.
    EXPECT_EQ(captureStderr([&] { run(*four, in); }), verifyLine(300, 300 * floats, 300 * off, 300 * other));
  }
}

TEST(WarpDirectorFusedOp, VerifyRefusesAReferenceOfAnotherShape) {
  auto four = customSession("warp_fused_verify4");
  // The flow of 4 x 6 doubles to 8 x 12 and the base holds the matching 192 floats, so the
  // reference, one column narrow, is the one input left to refuse.
  const Tensor src({1, 3, 8, 12}, 0.5f), flow({1, 2, 4, 6}, 0.0f), base({8, 12, 2}, 0.0f), ref({1, 8, 11, 2}, 0.0f);
  const std::string err = runError(*four, {{"P_rgb", &src}, {"flow", &flow}, {"base", &base}, {"ref", &ref}});
  EXPECT_NE(err.find("com.velmora::WarpDirectorFused: the reference grid must be [1, 8, 12, 2] for the source "
                     "[1, 3, 8, 12]; got [1, 8, 11, 2]"),
            std::string::npos)
      << err;
}

// How the served grid compares with the one ONNX Runtime's own Resize,
// Transpose and Add compute from the same flow: the verify line says it.
TEST(WarpDirectorFusedOp, ServedGridAgainstOrtResizeTransposeAdd) {
  EnvGuard env;
  auto ortGrid = plainSession("flow_grid_x2");
  auto four = customSession("warp_fused_verify4");
  // A grid of 128 x 128 gives 32768 floats to compare, many more than the 192 of the previous
  // test, so rounding differences between the two forms have room to show.
  const Tensor flow = randomTensor({1, 2, 64, 64}, -0.25f, 0.25f, 60);
  const Tensor base = randomTensor({128, 128, 2}, -1.0f, 1.0f, 61);
  const Tensor src = randomTensor({1, 3, 128, 128}, 0.0f, 1.0f, 62);
  const Tensor ref = run(*ortGrid, {{"flow", &flow}, {"base", &base}})[0];
  ASSERT_EQ(ref.shape, (std::vector<int64_t>{1, 128, 128, 2}));
  const std::string line = captureStderr([&] {
    run(*four, {{"P_rgb", &src}, {"flow", &flow}, {"base", &base}, {"ref", &ref}});
  });
  // The capture swallowed the line, so it is printed again to keep the measured counts visible in
  // the test output.
  std::printf("%s", line.c_str());
  // Both counts are computed again outside the operator, so the line is checked against
  // independent figures and not just for its wording.
  const uint64_t served = differingFloats(flowGrid(flow, base, 2, false), ref);
  const uint64_t other = differingFloats(flowGrid(flow, base, 2, true), ref);
  EXPECT_EQ(line, verifyLine(1, 2 * 128 * 128, served, other));
  // The served (plain) form is the grid this runtime computes, bit for bit.
  EXPECT_EQ(served, 0u);
  // Guards the check above: if the other form matched as well, this input could not tell the two
  // apart and the zero would say little.
  EXPECT_GT(other, 0u);
}

// ---- SubBcastKHWC ---------------------------------------------------------------------

// A - B with multidirectional broadcasting, by index arithmetic.
Tensor broadcastSub(const Tensor& a, const Tensor& b) {
  // The caller must pass shapes that broadcast; nothing here detects a mismatch. The refused rows
  // of the table below therefore never reach this function.
  const size_t r = std::max(a.shape.size(), b.shape.size());
  auto pad = [&](const std::vector<int64_t>& s) {
    // Shapes align at their last axis, so the shorter one gets ones in front: {4} against {3, 4}
    // becomes {1, 4}.
    std::vector<int64_t> p(r - s.size(), 1);
    p.insert(p.end(), s.begin(), s.end());
    return p;
  };
  const auto A = pad(a.shape), B = pad(b.shape);
  std::vector<int64_t> shape(r);
  // A size of 1 gives way to the other side, even when that is 0, so 1 against 0 yields an empty
  // axis. The loop below then runs zero times and no remainder by 0 is taken.
  for (size_t i = 0; i < r; ++i) shape[i] = A[i] == 1 ? B[i] : A[i];
  Tensor y(shape);
  for (size_t flat = 0; flat < y.size(); ++flat) {
    size_t rest = flat, ia = 0, ib = 0, sa = 1, sb = 1;
    // Peels the output index from the last axis, with a separate stride for each input. For {2, 1,
    // 3} - {1, 4, 1} the output is {2, 4, 3}; float 17 splits into indices 1, 1, 2, giving ia = 2
    // + 0 + 3 = 5 and ib = 1, so y[17] = a[5] - b[1].
    for (size_t i = r; i-- > 0;) {
      const size_t idx = rest % static_cast<size_t>(shape[i]);
      rest /= static_cast<size_t>(shape[i]);
      ia += (A[i] == 1 ? 0 : idx) * sa;
      ib += (B[i] == 1 ? 0 : idx) * sb;
      // Strides grow by the input's own size, not the output's, so a stretched axis leaves the
      // stride unchanged.
      sa *= static_cast<size_t>(A[i]);
      sb *= static_cast<size_t>(B[i]);
    }
    y.data[flat] = a.data[ia] - b.data[ib];
  }
  return y;
}

TEST(SubBcastKHWCOp, ComputeTable) {
  // The accepted rows include an empty result, a scalar, and stretching on both sides at once. The
  // limit of five axes holds for either input, even where the extra axes are all 1.
  const struct {
    std::vector<int64_t> a, b;
    const char* error;
  } cases[] = {
      {{1, 1, 4, 4, 2}, {1, 3, 1, 1, 2}, nullptr},
      {{1, 1, 4, 4, 3}, {1, 2, 1, 1, 3}, nullptr},
      {{1, 1, 4, 4, 2}, {1, 0, 1, 1, 2}, nullptr},
      {{3, 4}, {4}, nullptr},
      {{2, 1, 3}, {1, 4, 1}, nullptr},
      {{}, {2, 3}, nullptr},
      {{2, 3, 1, 5, 1}, {3, 4, 1, 1}, nullptr},
      {{1, 1, 4, 4, 2}, {1, 3, 1, 1, 1}, nullptr},
      {{2, 3}, {4, 3}, "shapes do not broadcast"},
      {{1, 1, 1, 1, 1, 2}, {2}, "rank > 5"},
      {{2}, {1, 1, 1, 1, 1, 1}, "rank > 5"},
  };
  auto sub = customSession("sub_bcast");
  uint32_t seed = 70;
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.a) + " - " + ::testing::PrintToString(k.b));
    const Tensor a = randomTensor(k.a, -1, 1, seed++), b = randomTensor(k.b, -1, 1, seed++);
    if (k.error) {
      EXPECT_NE(runError(*sub, {{"A", &a}, {"B", &b}}).find(std::string("com.velmora::SubBcastKHWC: ") + k.error),
                std::string::npos);
      continue;
    }
    const Tensor want = broadcastSub(a, b);
    // Each output is a single float subtraction with one correctly rounded result, so exact bits
    // can be asked for whatever loop the operator takes.
    EXPECT_TRUE(sameBits(run(*sub, {{"A", &a}, {"B", &b}})[0], want));
  }
}

std::string shapeText(const Ort::ConstTensorTypeAndShapeInfo& info) {
  const auto dims = info.GetShape();
  std::vector<const char*> symbols(dims.size());
  // The names belong to the type info and are copied into the text while it is alive. A scalar has
  // no axes to ask about and prints as "[]".
  if (!dims.empty()) info.GetSymbolicDimensions(symbols.data(), symbols.size());
  std::string t;
  for (size_t i = 0; i < dims.size(); ++i) {
    t += i ? "," : "";
    // A named axis prints its name and others print their size. ONNX Runtime reports an unknown
    // size without a name as -1, so a lost symbol would show up in the text.
    t += symbols[i] && *symbols[i] ? std::string(symbols[i]) : std::to_string(dims[i]);
  }
  return "[" + t + "]";
}

TEST(SubBcastKHWCOp, ShapeInference) {
  auto fixture = customSession("sub_bcast_infer");
  // The type info is a temporary that lives until the end of this full expression, long enough for
  // shapeText to finish reading it.
  EXPECT_EQ(shapeText(fixture->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo()), "[1,K,4,4,2]");

  using D = le::testing::Dim;
  // The int64_t{...} and std::string(...) spellings pick which kind of dimension each entry is. In
  // the fifth row a 1 gives way to the symbol S, just as it would to a size.
  const struct {
    std::vector<D> a, b;
    const char* want;
  } cases[] = {
      {{int64_t{1}, int64_t{1}, int64_t{4}, int64_t{4}, int64_t{2}},
       {int64_t{1}, std::string("K"), int64_t{1}, int64_t{1}, int64_t{2}},
       "[1,K,4,4,2]"},
      {{std::string("N"), int64_t{3}}, {std::string("M"), int64_t{3}}, "[N,3]"},  // two symbols: A's
      {{std::string("N"), int64_t{3}}, {int64_t{5}, int64_t{3}}, "[5,3]"},        // a size beats a symbol
      {{int64_t{5}, int64_t{3}}, {std::string("N"), int64_t{3}}, "[5,3]"},
      {{int64_t{1}, int64_t{3}}, {std::string("S"), int64_t{1}}, "[S,3]"},
      {{int64_t{2}, int64_t{3}}, {int64_t{3}}, "[2,3]"},
      {{int64_t{3}}, {int64_t{4}, int64_t{1}, int64_t{3}}, "[4,1,3]"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.want);
    // Building the session is enough: the output shape is inferred while the model loads, and no
    // input is ever run.
    auto s = makeSession(le::testing::oneNodeModel("SubBcastKHWC", "com.velmora", {{"A", k.a}, {"B", k.b}}),
                         {le::registerGridSampleFast});
    EXPECT_EQ(shapeText(s->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo()), k.want);
  }
}

// ---- registration ------------------------------------------------------------------------

TEST(CustomOpDomain, RegistersFromFourThreadsAtOnce) {
  const std::vector<uint8_t> model = readFixture("custom_ops/gridsample_fast.onnx");
  const Tensor x = randomTensor({1, 2, 9, 11}, 0, 1, 80), g = gridTensor({1, 9, 11, 2}, 81);
  Tensor want({1, 2, 9, 11});
  // The expected result comes from the plain kernel before a thread starts, so all four threads
  // share it read-only.
  le::gridsample_fast(x.ptr(), g.ptr(), want.ptr(), 2, 9, 11);
  // The four registrations (the domain's first use among them) start
  // together. Creating the sessions is serialised: ONNX Runtime 1.29 adds a
  // custom domain to ONNX's process-wide version map with an unguarded
  // check-then-add, so two first sessions of a domain built at once can fail.
  std::latch start(4);
  std::mutex create;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      try {
        // The options are made before the latch, so that what the threads do together after it is
        // the registration itself.
        Ort::SessionOptions opts = le::testing::sessionOptions({}, 1);
        start.arrive_and_wait();
        le::registerGridSampleFast(opts);
        // Held just for the construction of the session. It is released before the runs, so the
        // four sessions compute at the same time; should the constructor throw, the lock's
        // destructor frees the mutex.
        std::unique_lock<std::mutex> lock(create);
        Ort::Session s(le::testing::ortEnv(), model.data(), model.size(), opts);
        lock.unlock();
        // Each thread runs a session of its own, as the kernels' scratch buffers require.
        for (int i = 0; i < 20; ++i)
          if (!sameBits(run(s, {{"X", &x}, {"grid", &g}})[0], want)) errors[t] = "wrong result";
      } catch (const std::exception& e) {
        // An exception that left the thread function would end the process, so it is kept as text.
        // Each thread writes its own slot and the slots are read after the joins, so they need no
        // lock.
        errors[t] = e.what();
      }
    });
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
}

TEST(CustomOpDomain, OneDomainServesTwoSessionOptions) {
  Ort::CustomOpDomain& first = le::customOpDomain();
  Ort::SessionOptions a, b;
  le::registerGridSampleFast(a);
  le::registerWarpDirector(b);
  // Compares the underlying handles: registering with two sets of options must not have replaced
  // the domain.
  EXPECT_EQ(static_cast<OrtCustomOpDomain*>(le::customOpDomain()), static_cast<OrtCustomOpDomain*>(first));
  // The model uses an operator that neither registration function is named after, so it loads with
  // both sets of options just because each adds all four records.
  const std::vector<uint8_t> model = readFixture("custom_ops/sub_bcast.onnx");
  Ort::Session sa(le::testing::ortEnv(), model.data(), model.size(), a);
  Ort::Session sb(le::testing::ortEnv(), model.data(), model.size(), b);
  const Tensor x = randomTensor({2, 3}, -1, 1, 90), y = randomTensor({3}, -1, 1, 91);
  EXPECT_TRUE(sameBits(run(sa, {{"A", &x}, {"B", &y}})[0], run(sb, {{"A", &x}, {"B", &y}})[0]));
}

TEST(CustomOpDomain, RecordsAreOfVersion26WithTheOpenOpsetRange) {
  const le::GSFOp gsf;
  const le::WarpDirectorOp warp;
  const le::WarpDirectorFusedOp fused;
  const le::SubBcastKHWCOp sub;
  // The records are examined through the plain C struct, the view ONNX Runtime itself has of them,
  // so what the C++ base class filled in is tested as well.
  const OrtCustomOp* ops[] = {&gsf, &warp, &fused, &sub};
  const char* names[] = {"GridSampleFast", "WarpDirector", "WarpDirectorFused", "SubBcastKHWC"};
  const size_t inputs[] = {2, 2, 4, 2};
  for (int i = 0; i < 4; ++i) {
    const OrtCustomOp* op = ops[i];
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(op->version, 26u);
    EXPECT_STREQ(op->GetName(op), names[i]);
    EXPECT_STREQ(op->GetExecutionProviderType(op), "CPUExecutionProvider");
    EXPECT_EQ(op->GetStartVersion(op), 1);
    EXPECT_EQ(op->GetEndVersion(op), 2147483647);
    EXPECT_EQ(op->GetInputTypeCount(op), inputs[i]);
    EXPECT_EQ(op->GetOutputTypeCount(op), 1u);
    // The V2 entries stay null because the kernels use the base class's default form, in which
    // creation and compute return no status and report failure by throwing.
    EXPECT_EQ(op->CreateKernelV2, nullptr);
    EXPECT_EQ(op->KernelComputeV2, nullptr);
    EXPECT_EQ(op->GetMayInplace, nullptr);
    EXPECT_EQ(op->GetAliasMap, nullptr);
    // SubBcastKHWC, the last record, is the one whose type declares an inferShape; the others must
    // leave the pointer null.
    EXPECT_EQ(op->InferOutputShapeFn != nullptr, i == 3);
    // Inputs 2 and 3 of WarpDirectorFused may be left out, which is what lets its models run with
    // two, three or four inputs.
    for (size_t k = 0; k < inputs[i]; ++k)
      EXPECT_EQ(op->GetInputCharacteristic(op, k), i == 2 && k >= 2 ? INPUT_OUTPUT_OPTIONAL : INPUT_OUTPUT_REQUIRED);
  }
}

}  // namespace
