// The whole-clip face-coefficient model: the voiced gate and the context
// rows on chosen features, and the le_fca_ calls on the generated models
// (tests/fixtures/fca_models.py, written beside the light bundle). The
// values themselves are compared with a numpy + onnxruntime replay in
// tests/test_whole_clip.py.
#include "utterance/fca.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "render/ort_test_util.h"

namespace {

using ::testing::StartsWith;
using le::testing::fixturePath;
namespace fca = le::fca;

constexpr int kDim = fca::kDim;

// Frames whose 768 features all equal norm / sqrt(768): frame f has norm
// norms[f] (exactly the same float for equal entries).
std::vector<float> flatFrames(const std::vector<float>& norms) {
  std::vector<float> feat(norms.size() * kDim);
  for (size_t f = 0; f < norms.size(); ++f) {
    const float v = norms[f] / std::sqrt(static_cast<float>(kDim));
    // With 768 equal values v the norm is v * sqrt(768), which gives back the requested one up to
    // rounding.
    std::fill(feat.begin() + static_cast<ptrdiff_t>(f * kDim), feat.begin() + static_cast<ptrdiff_t>((f + 1) * kDim), v);
  }
  return feat;
}

TEST(FcaGate, VoicedFramesFollowTheRunningPercentile) {
  // Frames 0-6 count whenever they are not all zero (frame 1 is). Frame 7 is
  // voiced only when its norm exceeds the value at position 1.4 of the eight
  // sorted norms: with norms {0, 1, 2, 3, 4, 5, 6} before it, that value is
  // 1 + 0.4 (x - 1) for x in [1, 2], x itself below 1.
  struct Case {
    float frame7;
    bool voiced7;
  };
  // A norm of 1.0 ties with the 1 already seen and is refused by the strict comparison. For 1.05
  // the threshold is 1 + 0.4 * 0.05 = 1.02, and for 3.0 it is 1 + 0.4 * (2 - 1) = 1.4, so both
  // pass.
  const std::vector<Case> cases = {{0.5f, false}, {1.0f, false}, {1.05f, true}, {3.0f, true}};
  for (const Case& c : cases) {
    // The last two frames check the gate after frame 7: silence stays below the percentile, and 9,
    // the largest norm so far, is above it.
    const std::vector<float> norms = {2, 0, 3, 1, 5, 4, 6, c.frame7, 0.0f, 9.0f};
    const std::vector<bool> voiced = {true, false, true, true, true, true, true, c.voiced7, false, true};
    std::vector<float> feat = flatFrames(norms);
    // Kept because the call overwrites its input and the expected values need the raw features.
    const std::vector<float> in = feat;
    fca::causal_normalise(feat.data(), norms.size());
    double sum = 0;
    int count = 0;
    for (size_t f = 0; f < norms.size(); ++f) {
      const double x = in[f * kDim];
      // The expected mean is replayed in double from the voiced flags alone, with the frame added
      // before its own subtraction, as in the code under test.
      if (voiced[f]) sum += x, ++count;
      const double want = x - sum / std::max(count, 1);
      EXPECT_NEAR(feat[f * kDim], want, 1e-6) << "frame 7 norm " << c.frame7 << ", frame " << f;
      // All features of a frame started equal, so the first and last must still match exactly.
      EXPECT_EQ(feat[f * kDim], feat[f * kDim + kDim - 1]);
    }
  }
}

TEST(FcaContext, RowsClampAtTheClipEnds) {
  struct Case {
    size_t n, f;
    std::vector<int> frames;  // the frame behind each of the 7 slots
  };
  // Slot 0 is the frame before f and slot 1 is f itself. With n 5 and f 0, index -1 becomes 0 and
  // index 5 becomes 4; with n 9 and f 3 the row spans 2 to 8 and nothing is clamped.
  const std::vector<Case> cases = {
      {5, 0, {0, 0, 1, 2, 3, 4, 4}},
      {5, 2, {1, 2, 3, 4, 4, 4, 4}},
      {5, 4, {3, 4, 4, 4, 4, 4, 4}},
      {9, 3, {2, 3, 4, 5, 6, 7, 8}},
      {1, 0, {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<float> feat(c.n * kDim);
    // The whole part names the frame and the thousandths name the feature, up to 0.767, so a wrong
    // frame or a shifted copy shows up.
    for (size_t i = 0; i < feat.size(); ++i) feat[i] = static_cast<float>(i / kDim) + static_cast<float>(i % kDim) * 1e-3f;
    // No feature is negative, so a slot left unwritten fails the comparison.
    std::vector<float> row(fca::kCond, -1.0f);
    fca::context_row(feat.data(), c.n, c.f, row.data());
    for (int slot = 0; slot < fca::kContextFrames; ++slot) {
      const float* got = row.data() + static_cast<size_t>(slot) * kDim;
      const float* want = feat.data() + static_cast<size_t>(c.frames[static_cast<size_t>(slot)]) * kDim;
      EXPECT_TRUE(std::equal(got, got + kDim, want)) << "n " << c.n << " f " << c.f << " slot " << slot;
    }
  }
}

struct FcaDeleter {
  void operator()(le_fca* f) const { le_fca_destroy(f); }
};
using Fca = std::unique_ptr<le_fca, FcaDeleter>;

std::string encoderPath(const char* name = "fca_encoder.onnx") { return fixturePath("light/fca/") + name; }
std::string decoderPath() { return fixturePath("light/bundle/fca_stream.onnx"); }

// Returns an empty pointer when creation fails; the tests check it and then read the last error.
Fca open(const std::string& encoder = encoderPath(), const std::string& decoder = decoderPath()) {
  return Fca(le_fca_create(encoder.c_str(), decoder.c_str(), 1));
}

// Tone bursts with pauses.
std::vector<float> clip(int64_t n) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    // Each block of 9000 samples is either tone or silence, in the pattern on, on, off: 18000
    // samples of tone, then 9000 of zeros.
    const bool on = (i / 9000) % 3 != 2;
    // Wrapping the index at 16000 keeps the sine's argument below 1120, however long the clip.
    pcm[static_cast<size_t>(i)] = on ? 0.4f * std::sin(0.07f * static_cast<float>(i % 16000)) : 0.0f;
  }
  return pcm;
}

// The cases run in order on one thread and share its last error, so a case that sets none expects
// the text left by an earlier one. Reordering them changes the expected texts.
TEST(FcaCalls, CountsAndRefusals) {
  Fca f = open();
  ASSERT_TRUE(f) << le_fca_last_error();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One sample past 200 full frames, which rounds up to 201 frames.
  const std::vector<float> pcm = clip(640 * 200 + 1);
  // One row more than the longest result, so a write past the reported count is seen.
  std::vector<float> out(202 * 63, nan);

  struct Case {
    const char* name;
    le_fca* handle;
    const float* samples;
    int n;
    float* out;
    int max;
    int result;
    std::string error;  // the last error after the call
  };
  const std::string nullHandle = "le_fca_deltas: NULL handle";
  const std::vector<Case> cases = {
      {"NULL handle", nullptr, pcm.data(), 640, out.data(), 1, -1, nullHandle},
      {"no samples", f.get(), pcm.data(), 0, out.data(), 1, 0, nullHandle},
      {"negative count", f.get(), nullptr, -5, nullptr, 0, 0, nullHandle},
      {"NULL samples", f.get(), nullptr, 640, out.data(), 1, -1, "le_fca_deltas: NULL samples/out"},
      {"NULL out", f.get(), pcm.data(), 640, nullptr, 1, -1, "le_fca_deltas: NULL samples/out"},
      // One frame short: -1 before any work, the last error as it was.
      {"one frame short", f.get(), pcm.data(), 640 * 200 + 1, out.data(), 200, -1, "le_fca_deltas: NULL samples/out"},
      {"one sample", f.get(), pcm.data(), 1, out.data(), 1, 1, "le_fca_deltas: NULL samples/out"},
      {"two windows", f.get(), pcm.data(), 640 * 200 + 1, out.data(), 201, 201, "le_fca_deltas: NULL samples/out"},
  };
  for (const Case& c : cases) {
    // Refilled for each case, so values from an earlier success cannot pass for new ones.
    std::fill(out.begin(), out.end(), nan);
    EXPECT_EQ(le_fca_deltas(c.handle, c.samples, c.n, c.out, c.max), c.result) << c.name;
    EXPECT_EQ(std::string(le_fca_last_error()), c.error) << c.name;
    const size_t written = c.result > 0 ? static_cast<size_t>(c.result) * 63 : 0;
    for (size_t i = 0; i < out.size(); ++i) {
      // Checks both sides at once: values inside the returned rows are numbers, and those beyond
      // them are untouched NaN. A refusal must leave the whole buffer as it was.
      ASSERT_EQ(std::isnan(out[i]), i >= written) << c.name << ": value " << i;
    }
  }
}

// Models that load but return too few values must fail on the first run that uses them, with both
// sizes in the message.
TEST(FcaCalls, ModelFaultsAreReportedNotRead) {
  const std::vector<float> pcm = clip(6400);
  std::vector<float> out(10 * 63);
  struct Case {
    std::string encoder, decoder;
    std::string error;
  };
  // Nine layers hold 9 * 200 * 768 = 1382400 values, while the average through layer 9 needs ten
  // layers, 1536000.
  const std::vector<Case> cases = {
      {encoderPath("fca_encoder_9layers.onnx"), decoderPath(),
       "le_fca_deltas: encoder output \"audio_emb\" holds 1382400 values, expected 1536000"},
      {encoderPath(), fixturePath("light/fca/fca_stream_short_hn.onnx"),
       "le_fca_deltas: decoder output \"hn\" holds 200 values, expected 384"},
  };
  for (const Case& c : cases) {
    Fca f = open(c.encoder, c.decoder);
    // Creation succeeds here because output sizes are checked only when a model runs.
    ASSERT_TRUE(f) << le_fca_last_error();
    EXPECT_EQ(le_fca_deltas(f.get(), pcm.data(), static_cast<int>(pcm.size()), out.data(), 10), -1);
    EXPECT_EQ(std::string(le_fca_last_error()), c.error);
  }
  // Covers a decoder path that cannot be opened and an empty one.
  for (const std::string& missing : {fixturePath("light/variants/fca_no_decoder/fca_stream.onnx"), std::string()}) {
    EXPECT_FALSE(open(encoderPath(), missing));
    EXPECT_THAT(le_fca_last_error(), StartsWith("le_fca_create: "));
    // The prefix alone has 15 characters, so this asks for an actual reason after it.
    EXPECT_GT(std::string(le_fca_last_error()).size(), 20u);
  }
  // A NULL path must come back as an ordinary creation error; the thread count of 0 also takes the
  // pool's default.
  EXPECT_FALSE(Fca(le_fca_create(nullptr, decoderPath().c_str(), 0)));
  EXPECT_THAT(le_fca_last_error(), StartsWith("le_fca_create: "));
  // Destroying NULL must do nothing, as delete does.
  le_fca_destroy(nullptr);
}

}  // namespace
