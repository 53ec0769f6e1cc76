// The le_ context calls on the generated lumeth2-light bundle
// (tests/fixtures/light_bundle.py), through the C interface.
#include "utterance/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "compute/pool.h"
#include "compute/test_process.h"
#include "le/le.h"
#include "render/renderer_testing.h"
#include "render/thread_hook.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using le::testing::EnvScope;
using le::testing::lightBundle;

// Closes the handle through the C call, so each test that opens a context also exercises
// le_destroy.
struct CtxDeleter {
  void operator()(le_ctx* c) const { le_destroy(c); }
};
using Ctx = std::unique_ptr<le_ctx, CtxDeleter>;

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value;
// callers assert on the handle themselves.
Ctx open(const std::string& bundle = lightBundle(), const char* model = "b1_fp32", int threads = 1,
         const char* ep = nullptr) {
  Ctx c(le_create(bundle.c_str(), model, threads, ep));
  EXPECT_NE(c, nullptr) << le_last_error();
  return c;
}

// Copies the text, so a later call that changes the last error cannot alter what is being
// compared.
std::string lastError() { return le_last_error(); }

// For the fixture's crop of 32 this is 32 x 32 x 3 = 3072 floats.
size_t cropFloats(const le_ctx* c) { return static_cast<size_t>(le_crop(c)) * le_crop(c) * 3; }
size_t frameBytes(const le_ctx* c, size_t channels) {
  return static_cast<size_t>(le_width(c)) * le_height(c) * channels;
}

// Start of the i-th keypoint row: row 3 begins at float 189.
const float* row(const std::vector<float>& rows, int i) { return rows.data() + static_cast<size_t>(i) * 63; }

// Failures and successes alternate, so each success with an empty expected text also shows that
// le_create clears what the failure before it left.
TEST(Context, CreateTexts) {
  struct Case {
    const char* bundle;
    const char* model;
    // A text ending in a space is matched as a prefix; without one the whole last error must be
    // equal.
    std::string error;  // prefix of le_last_error; "" for success
  };
  // Named strings, because the cases keep only their c_str() pointers and these must stay valid
  // through the loop.
  const std::string shortMask = lightBundle("variants/short_mask");
  const std::string missing = lightBundle("variants/none_such");
  const std::vector<Case> cases = {
      {"B", nullptr, "le_create: NULL bundle_dir/model_key"},
      {nullptr, "b1_fp32", "le_create: NULL bundle_dir/model_key"},
      {"B", "b1_fp32", ""},
      {shortMask.c_str(), "b1_fp32", "le_create: mask read failed"},
      {"B", "b1_fp32", ""},
      {missing.c_str(), "b1_fp32", "le_create: "},
  };
  const std::string bundle = lightBundle();
  for (const Case& c : cases) {
    // "B" is swapped for the generated bundle's path; NULL and the variant paths pass through
    // unchanged.
    const char* path = c.bundle && std::strcmp(c.bundle, "B") == 0 ? bundle.c_str() : c.bundle;
    Ctx ctx(le_create(path, c.model, 1, nullptr));
    EXPECT_EQ(ctx == nullptr, !c.error.empty()) << (path ? path : "NULL");
    if (c.error.empty() || c.error.back() != ' ') {
      EXPECT_EQ(lastError(), c.error);
    } else {
      EXPECT_THAT(lastError(), StartsWith(c.error));
      // Something must follow the prefix, so a bare "le_create: " with no reason fails.
      EXPECT_GT(lastError().size(), c.error.size());
    }
  }
  // The director model is not read before the first render.
  Ctx lazy = open(bundle, "none_such");
  // Creation succeeds with a model that does not exist; the render below is what reports it, under
  // its own function name.
  ASSERT_NE(lazy, nullptr);
  std::vector<float> kp(63, 0.0f);
  EXPECT_EQ(le_render_kp_crop(lazy.get(), 0, kp.data(), kp.data()), nullptr);
  EXPECT_THAT(lastError(), StartsWith("le_render_kp_crop: Renderer: LEGACY COMPOSE REFUSED for identity 'light-anna'"));
}

// The numbers are those of the generated bundle. The NULL half checks that getters fall back to 0
// or an empty string and that both close calls accept NULL.
TEST(Context, GettersAndNullHandles) {
  Ctx c = open();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(le_nt(c.get()), 6);
  EXPECT_EQ(le_width(c.get()), 96);
  EXPECT_EQ(le_height(c.get()), 64);
  EXPECT_EQ(le_crop(c.get()), 32);
  EXPECT_EQ(le_drive_frames(c.get()), 4);
  EXPECT_EQ(le_host_kp_rows(), 21);
  EXPECT_EQ(le_nt(nullptr), 0);
  EXPECT_EQ(le_width(nullptr), 0);
  EXPECT_EQ(le_height(nullptr), 0);
  EXPECT_EQ(le_crop(nullptr), 0);
  EXPECT_EQ(le_drive_frames(nullptr), 0);
  EXPECT_EQ(le_prior_row_bytes(nullptr), 0u);
  EXPECT_STREQ(le_prior_backend(nullptr), "");
  le_destroy(nullptr);
  le_prior_close(nullptr);
  // The RGBA calls leave the last error alone for a NULL context.
  Ctx none(le_create(nullptr, nullptr, 0, nullptr));
  // Four bytes are enough because a NULL context returns before the buffer is looked at.
  uint8_t px[4];
  EXPECT_EQ(le_render_kp_rgba(nullptr, 0, nullptr, nullptr, px, 4), 0);
  EXPECT_EQ(le_render_drive_rgba(nullptr, 0, px, 4), 0);
  // Still the text of the failed create above, so neither call cleared nor replaced it.
  EXPECT_EQ(lastError(), "le_create: NULL bundle_dir/model_key");
}

// Opens the same bundle as a directory and as a container, then requires equal sizes, crops and
// driver frames.
TEST(Context, ContainerOpensLikeTheDirectory) {
  Ctx dir = open(lightBundle(), "b3_fp32");
  Ctx imx = open(lightBundle("bundle.imx"), "b3_fp32");
  ASSERT_TRUE(dir && imx);
  for (auto getter : {le_nt, le_width, le_height, le_crop, le_drive_frames}) EXPECT_EQ(getter(dir.get()), getter(imx.get()));
  // There are 4 drive frames and 6 driver frames, so i is also a valid index for le_target_frame
  // below.
  for (int i = 0; i < le_drive_frames(dir.get()); ++i) {
    const float* a = le_render_drive_crop(dir.get(), i);
    ASSERT_NE(a, nullptr) << lastError();
    // Copied before the second context renders, so the comparison does not rest on a buffer owned
    // by the first renderer.
    const std::vector<float> first(a, a + cropFloats(dir.get()));
    const float* b = le_render_drive_crop(imx.get(), i);
    ASSERT_NE(b, nullptr) << lastError();
    // Exact float equality, with no tolerance: both forms must feed the renderer the same data.
    EXPECT_TRUE(std::equal(first.begin(), first.end(), b)) << "drive frame " << i;
    const uint8_t* fa = le_target_frame(dir.get(), i);
    ASSERT_NE(fa, nullptr);
    const std::vector<uint8_t> frame(fa, fa + frameBytes(dir.get(), 3));
    const uint8_t* fb = le_target_frame(imx.get(), i);
    ASSERT_NE(fb, nullptr);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), fb));
  }
}

// Covers the path lookups: the result codes, what is written to the buffer and which of the two
// calls touches the last error.
TEST(Context, ResolveCalls) {
  const std::string bundle = lightBundle();
  char out[4096];
  // Leave a known last error: le_bundle_resolve_member never touches it.
  Ctx none(le_create(nullptr, nullptr, 0, nullptr));
  const std::string before = lastError();
  const std::string manifestPath = bundle + "/manifest.json";
  const std::string broken = le::testing::fixturePath("bundle/containers/truncated_toc.imx");
  struct Case {
    const char* bundle;
    const char* member;
    size_t outLen;
    int result;
    // "-" means that out was not written at all, as when the bundle, the member or the length is
    // refused up front.
    std::string written;  // out's text ("" = out[0] is 0)
  };
  // The first two rows are the size boundary: path length plus one fits, while the bare length has
  // no room for the NUL. The missing member returns 0 yet still writes its path; names that leave
  // the bundle return -1 with an emptied buffer.
  const std::vector<Case> cases = {
      {bundle.c_str(), "manifest.json", manifestPath.size() + 1, 1, manifestPath},
      {bundle.c_str(), "manifest.json", manifestPath.size(), -1, ""},
      {bundle.c_str(), "none_such.bin", sizeof out, 0, bundle + "/none_such.bin"},
      {bundle.c_str(), "model_b1_fp32.onnx", sizeof out, 1, bundle + "/model_b1_fp32.onnx"},
      {bundle.c_str(), "../x", sizeof out, -1, ""},
      {bundle.c_str(), "/etc/passwd", sizeof out, -1, ""},
      {broken.c_str(), "manifest.json", sizeof out, -1, ""},
      {nullptr, "manifest.json", sizeof out, -1, "-"},
      {bundle.c_str(), nullptr, sizeof out, -1, "-"},
      {bundle.c_str(), "manifest.json", 0, -1, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member ? c.member : "NULL");
    // A marker that tells an untouched buffer from one that was set to the empty string.
    std::strcpy(out, "-");
    EXPECT_EQ(le_bundle_resolve_member(c.bundle, c.member, out, c.outLen), c.result);
    EXPECT_EQ(std::string(out), c.written);
    EXPECT_EQ(lastError(), before);
  }
  // Kept out of the table because the loop always passes a real buffer.
  EXPECT_EQ(le_bundle_resolve_member(bundle.c_str(), "manifest.json", nullptr, 10), -1);
  // A container resolves into the directory it is unwrapped to.
  ASSERT_EQ(le_bundle_resolve_member(lightBundle("bundle.imx").c_str(), "P.f16", out, sizeof out), 1);
  // Only the ending is checked, as the directory the container is unwrapped to is not known here.
  EXPECT_THAT(std::string(out), ::testing::EndsWith("/P.f16"));

  // le_bundle_resolve_handle clears the last error and reports its own failures.
  ASSERT_EQ(le_bundle_resolve_handle(bundle.c_str(), out, sizeof out), 1);
  // Saved because out is reused below; its length sets the buffer boundary tried next.
  const std::string dir = out;
  EXPECT_EQ(lastError(), "");
  std::strcpy(out, "-");
  // One byte short: the text would fit, but not its NUL.
  EXPECT_EQ(le_bundle_resolve_handle(bundle.c_str(), out, dir.size()), -1);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(lastError(), "le_bundle_resolve_handle: buffer too small");
  EXPECT_EQ(le_bundle_resolve_handle(bundle.c_str(), out, dir.size() + 1), 1);
  EXPECT_EQ(le_bundle_resolve_handle(broken.c_str(), out, sizeof out), -1);
  EXPECT_EQ(out[0], '\0');
  EXPECT_THAT(lastError(), StartsWith("le_bundle_resolve_handle: "));
  EXPECT_GT(lastError().size(), std::strlen("le_bundle_resolve_handle: "));
  EXPECT_EQ(le_bundle_resolve_handle(nullptr, out, sizeof out), -1);
  // A NULL bundle gives -1 without a text, and the message from the broken container just before
  // is gone.
  EXPECT_EQ(lastError(), "");
  EXPECT_EQ(le_bundle_resolve_handle(bundle.c_str(), out, 0), -1);
}

// Reads prior rows through an le_prior handle and compares them with the identity's own copy, then
// tries each refusal.
TEST(Context, PriorRows) {
  const std::string bundle = lightBundle("variants/prior_hevc");
  // Both values are out of range and get replaced by ahead 2 and history 0, so opening still
  // succeeds.
  le_prior* p = le_prior_open(bundle.c_str(), 0, -5);
  ASSERT_NE(p, nullptr) << lastError();
  const size_t bytes = le_prior_row_bytes(p);
  // 32 x 32 x 3 x 2 = 6144 bytes per row.
  EXPECT_EQ(bytes, 32u * 32 * 3 * 2);
  EXPECT_STRNE(le_prior_backend(p), "");
  std::vector<uint8_t> rowBytes(bytes);
  // The rows are the identity's warp prior, frame by frame, in any order.
  le::testing::Avatar a(bundle);
  // The order holds a jump ahead, a step back and another jump, so the cursor must cope with more
  // than forward reading. With 6 frames, 5 is the last.
  for (int i : {0, 3, 1, 5}) {
    ASSERT_EQ(le_prior_row(p, i, rowBytes.data(), bytes), 1) << lastError();
    EXPECT_EQ(std::memcmp(rowBytes.data(), a.identity.P(i), bytes), 0) << "row " << i;
  }
  // A capacity of 10 is refused before anything is read, and the message names both sizes.
  EXPECT_EQ(le_prior_row(p, 0, rowBytes.data(), 10), 0);
  EXPECT_EQ(lastError(), "le_prior_row: cap 10 < row bytes " + std::to_string(bytes));
  EXPECT_EQ(le_prior_row(p, 0, nullptr, bytes), 0);
  EXPECT_EQ(lastError(), "le_prior_row: NULL prior/out");
  EXPECT_EQ(le_prior_row(nullptr, 0, rowBytes.data(), bytes), 0);
  EXPECT_EQ(lastError(), "le_prior_row: NULL prior/out");
  // Index 6 is one past the end. The call has no range check of its own, so the text after the
  // prefix comes from the cursor.
  EXPECT_EQ(le_prior_row(p, 6, rowBytes.data(), bytes), 0);
  EXPECT_THAT(lastError(), StartsWith("le_prior_row: le_driver: "));
  le_prior_close(p);

  EXPECT_EQ(le_prior_open(nullptr, 2, 2), nullptr);
  EXPECT_EQ(lastError(), "le_prior_open: NULL bundle_dir");
  EXPECT_EQ(le_prior_open(lightBundle().c_str(), 2, 2), nullptr);  // a P.f16 bundle has no prior track
  EXPECT_THAT(lastError(), StartsWith("le_prior_open: this bundle carries neither a raw P.f16 nor P_hevc.mov"));
}

// Starts with the refusals, while no render has happened, then checks the drive render against the
// keypoint render and the two paste calls against each other.
TEST(Context, RenderAndPasteCalls) {
  Ctx c = open();
  ASSERT_NE(c, nullptr);
  le_ctx* ctx = c.get();
  const int nt = le_nt(ctx);
  const std::vector<float> xs = le::testing::driveRows(ctx->manifest, "drive/xs.f32");
  std::vector<uint8_t> frame(frameBytes(ctx, 3));

  // No crop exists yet, so there is nothing to paste even though frame 0 is valid.
  EXPECT_EQ(le_paste_last(ctx, 0), nullptr);
  EXPECT_EQ(lastError(), "le_paste_last: bad args / no prior render");
  // nt is one past the last driver frame, and -1 below is the other edge.
  EXPECT_EQ(le_render_kp_crop(ctx, nt, row(xs, 0), row(xs, 0)), nullptr);
  EXPECT_EQ(lastError(), "le_render_kp_crop: bad args");
  EXPECT_EQ(le_render_kp_crop(ctx, -1, row(xs, 0), row(xs, 0)), nullptr);
  EXPECT_EQ(le_render_kp_crop(ctx, 0, nullptr, row(xs, 0)), nullptr);
  EXPECT_EQ(lastError(), "le_render_kp_crop: bad args");
  EXPECT_EQ(le_render_kp_crop(nullptr, 0, row(xs, 0), row(xs, 0)), nullptr);
  EXPECT_EQ(le_render_drive_crop(ctx, le_drive_frames(ctx)), nullptr);
  EXPECT_EQ(lastError(), "le_render_drive_crop: bad frame index");
  EXPECT_EQ(le_render_drive_crop(nullptr, 0), nullptr);
  EXPECT_EQ(lastError(), "le_render_drive_crop: bad frame index");
  EXPECT_EQ(le_target_frame(ctx, nt), nullptr);
  EXPECT_EQ(lastError(), "le_target_frame: bad args");
  EXPECT_EQ(ctx->renderer, nullptr);  // no render call got as far as the renderer

  // The drive render is the kp render of its rows.
  const float* drive = le_render_drive_crop(ctx, 1);
  ASSERT_NE(drive, nullptr) << lastError();
  EXPECT_EQ(lastError(), "");
  // A copy is needed because the next render writes into the same buffer that drive points to.
  const std::vector<float> driveCrop(drive, drive + cropFloats(ctx));
  const std::vector<float> xd = le::testing::driveRows(ctx->manifest, "drive/xd.f32");
  // Repeats by hand what the drive call does: driver frame si[1] with row 1 of xs as source and
  // row 1 of xd as driving.
  const float* kp = le_render_kp_crop(ctx, ctx->drive.si[1], row(xs, 1), row(xd, 1));
  ASSERT_EQ(kp, drive);  // the renderer's buffer, overwritten
  EXPECT_TRUE(std::equal(driveCrop.begin(), driveCrop.end(), kp));

  // Paste: bad arguments, then the crop onto driver frame src.
  for (size_t len : {frame.size() - 1, size_t{0}}) {
    // The lengths tried are 18431, one byte short of the 96 x 64 x 3 frame, and 0.
    EXPECT_EQ(le_paste_crop(ctx, 0, kp, frame.data(), len), 0);
    EXPECT_EQ(lastError(), "le_paste_crop: bad args / out too small");
  }
  EXPECT_EQ(le_paste_crop(ctx, nt, kp, frame.data(), frame.size()), 0);
  EXPECT_EQ(le_paste_crop(ctx, 0, nullptr, frame.data(), frame.size()), 0);
  for (int src = 0; src < nt; ++src) {
    ASSERT_EQ(le_paste_crop(ctx, src, kp, frame.data(), frame.size()), 1) << lastError();
    const uint8_t* last = le_paste_last(ctx, src);
    ASSERT_NE(last, nullptr) << lastError();
    // le_paste_crop gets the crop passed in and le_paste_last takes the remembered one; both must
    // give the same bytes.
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), last)) << "frame " << src;
    // The crop lands inside the frame: the corner keeps the driver's pixel.
    const uint8_t* target = le_target_frame(ctx, src);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(std::memcmp(target, frame.data(), 3), 0);
    // The whole frame must differ somewhere, otherwise the paste would have drawn nothing.
    EXPECT_NE(std::memcmp(target, frame.data(), frame.size()), 0);
  }
}

// Checks when the RGBA calls fail, which inner call's message they leave, and which driver frame
// they paste onto.
TEST(Context, RgbaCalls) {
  Ctx c = open();
  ASSERT_NE(c, nullptr);
  le_ctx* ctx = c.get();
  const std::vector<float> xs = le::testing::driveRows(ctx->manifest, "drive/xs.f32");
  const std::vector<float> xd = le::testing::driveRows(ctx->manifest, "drive/xd.f32");
  std::vector<uint8_t> rgba(frameBytes(ctx, 4));

  // Too small a buffer costs a render and leaves its crop as the last one.
  const float* previous = le_render_kp_crop(ctx, 0, row(xs, 0), row(xs, 0));
  ASSERT_NE(previous, nullptr);
  // Keeps the crop's values, since the refused call below renders into the same buffer.
  const std::vector<float> closed(previous, previous + cropFloats(ctx));
  EXPECT_EQ(le_render_kp_rgba(ctx, 0, row(xs, 0), row(xd, 3), rgba.data(), rgba.size() - 1), 0);
  EXPECT_EQ(lastError(), "le_render_*_rgba: out buffer too small");
  // The contents have changed although the call returned 0: the render ran before the buffer size
  // was checked.
  EXPECT_FALSE(std::equal(closed.begin(), closed.end(), ctx->last_crop));
  EXPECT_EQ(le_render_drive_rgba(ctx, 0, nullptr, rgba.size()), 0);
  EXPECT_EQ(lastError(), "le_render_*_rgba: out buffer too small");
  // Frame 99 fails in the render step, so the message carries the inner call's name rather than an
  // RGBA one.
  EXPECT_EQ(le_render_kp_rgba(ctx, 99, row(xs, 0), row(xd, 3), rgba.data(), rgba.size()), 0);
  EXPECT_EQ(lastError(), "le_render_kp_crop: bad args");
  EXPECT_EQ(le_render_drive_rgba(ctx, 99, rgba.data(), rgba.size()), 0);
  EXPECT_EQ(lastError(), "le_render_drive_crop: bad frame index");

  // The drive call pastes onto driver frame si[i], not frame i.
  for (int i = 0; i < le_drive_frames(ctx); ++i) {
    SCOPED_TRACE(i);
    const int si = ctx->drive.si[static_cast<size_t>(i)];
    // If si[i] equalled i, the two pastes below would be the same and could not show which index
    // was used.
    ASSERT_NE(si, i);
    ASSERT_EQ(le_render_drive_rgba(ctx, i, rgba.data(), rgba.size()), 1) << lastError();
    EXPECT_EQ(lastError(), "");
    // Rendered again to get the crop as floats, for pasting by hand onto both candidate frames.
    const float* crop = le_render_drive_crop(ctx, i);
    std::vector<uint8_t> onSi(frameBytes(ctx, 3)), onI(frameBytes(ctx, 3));
    ASSERT_EQ(le_paste_crop(ctx, si, crop, onSi.data(), onSi.size()), 1);
    ASSERT_EQ(le_paste_crop(ctx, i, crop, onI.data(), onI.size()), 1);
    bool sameAsSi = true, sameAsI = true, opaque = true;
    for (size_t p = 0; p < onSi.size() / 3; ++p) {
      for (size_t k = 0; k < 3; ++k) {
        // Compares colour k of pixel p across the two layouts: for pixel 2, bytes 8-10 of the RGBA
        // against bytes 6-8 of the RGB.
        sameAsSi &= rgba[4 * p + k] == onSi[3 * p + k];
        sameAsI &= rgba[4 * p + k] == onI[3 * p + k];
      }
      opaque &= rgba[4 * p + 3] == 255;
    }
    EXPECT_TRUE(sameAsSi);
    // One differing byte is enough to show that frame i was not the background.
    EXPECT_FALSE(sameAsI);
    EXPECT_TRUE(opaque);
  }
}

// Pastes on one thread while the other renders on the same context, the way the clip stream uses
// it.
TEST(Context, RenderAndPasteOnTwoThreads) {
  Ctx c = open(lightBundle(), "b1_fp32", 2);
  ASSERT_NE(c, nullptr);
  le_ctx* ctx = c.get();
  const float* first = le_render_drive_crop(ctx, 0);
  ASSERT_NE(first, nullptr);
  // The paster reads this copy, because the renders on the main thread keep overwriting the
  // renderer's buffer.
  const std::vector<float> crop(first, first + cropFloats(ctx));
  std::vector<uint8_t> want(frameBytes(ctx, 3));
  // Pasted before the second thread starts, as the reference for every concurrent paste.
  ASSERT_EQ(le_paste_crop(ctx, 2, crop.data(), want.data(), want.size()), 1);
  // Counted atomically as both threads add to it; it is checked once the paster has joined.
  std::atomic<int> failures{0};
  std::thread paster([&] {
    std::vector<uint8_t> frame(frameBytes(ctx, 3));
    for (int k = 0; k < 20; ++k) {
      if (le_paste_crop(ctx, 2, crop.data(), frame.data(), frame.size()) != 1 || frame != want) ++failures;
    }
  });
  for (int k = 0; k < 20; ++k) {
    if (!le_render_drive_crop(ctx, k % le_drive_frames(ctx))) ++failures;
  }
  paster.join();
  EXPECT_EQ(failures.load(), 0);
}

// Which thread count a context gives its renderer: counted through the
// thread hook (a session of n intra-op threads starts n - 1 workers).
TEST(Context, RendererThreadsFollowTheCallersChoice) {
  // Runs in a child process with the variable set there, so the setting does not reach the other
  // tests.
  le::testing::inChild({{"QUILL_CORE_THREADS", "4"}}, [] {
    const int pool = le::pool::threads();
    struct Case {
      int threads;
      const char* ep;
      int expected;
      // Whether the "[le] director intra-op" line is expected on stderr.
      bool line;
    };
    // Only the row with neither a thread count nor an ep is capped at 2 and prints the line. A
    // count of 3 is used as given, and an ep alone gets the whole pool.
    const std::vector<Case> cases = {
        {0, nullptr, std::min(2, pool), true},
        {3, nullptr, 3, false},
        {1, nullptr, 1, false},
        {0, "coreml:all", pool, false},
    };
    const std::vector<float> kp(63, 0.0f);
    for (const Case& c : cases) {
      std::atomic<int> workers{0};
      const le::OrtThreadHook hook{[](void* user) { ++*static_cast<std::atomic<int>*>(user); }, &workers};
      // Set before the first render, because that is when the renderer and its sessions are built.
      le::setOrtThreadHookForThisThread(&hook);
      Ctx ctx = open(lightBundle(), "b3_fp32", c.threads, c.ep);
      ::testing::internal::CaptureStderr();
      const float* crop = le_render_drive_crop(ctx.get(), 0);
      const std::string log = ::testing::internal::GetCapturedStderr();
      // Removed before the iteration ends, since the hook and its counter are locals of this loop
      // body.
      le::setOrtThreadHookForThisThread(nullptr);
      EXPECT_NE(crop, nullptr) << lastError();
      const std::string line = "[le] director intra-op " + std::to_string(c.expected) + " of pool " +
                               std::to_string(pool) +
                               ": the caller did not choose, the core sized it for the le_utt pipeline\n";
      EXPECT_EQ(log.find(line) != std::string::npos, c.line) << log;
      // Looks for the bare prefix too, so a line with other numbers cannot slip through where none
      // is expected.
      EXPECT_EQ(log.find("[le] director intra-op") != std::string::npos, c.line);
      // The renderer is built once per context.
      ::testing::internal::CaptureStderr();
      EXPECT_NE(le_render_drive_crop(ctx.get(), 1), nullptr);
      EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[le] director"), std::string::npos);
      // Workers call the hook when they start; closing the context joins them,
      // so every worker has called it by then.
      ctx.reset();
      // The calling thread counts as one of the n, so 3 threads mean 2 workers and a single thread
      // means none.
      EXPECT_EQ(workers.load(), c.expected - 1) << "threads " << c.threads;
    }
  });
}

}  // namespace
