// The offline clip stream on the generated light bundle: whole runs through
// the render thread and the paste ring (also under the sanitizers), and a
// driver video that ends part way through a run. Frame contents against the
// context calls are checked through ctypes in tests/test_whole_clip.py.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "le/le.h"
#include "render/ort_test_util.h"

namespace {

using le::testing::fixturePath;

struct StreamDeleter {
  void operator()(le_stream* s) const { le_stream_destroy(s); }
};
using Stream = std::unique_ptr<le_stream, StreamDeleter>;

Stream open(const std::string& bundle, int skip = 0, float scale = 0.5f, int threads = 1) {
  const std::string encoder = fixturePath("light/fca/fca_encoder.onnx");
  Stream s(le_stream_create(fixturePath("light/" + bundle).c_str(), encoder.c_str(), threads, skip, scale));
  EXPECT_TRUE(s) << le_stream_last_error();
  return s;
}

std::vector<float> clip(int frames) {
  std::vector<float> pcm(static_cast<size_t>(640 * frames));
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i % 7000));
  return pcm;
}

// Every frame a run hands out, in order.
struct Recording {
  std::vector<int> indices;
  std::vector<std::vector<uint8_t>> frames;
  static void take(void* user, int index, const uint8_t* rgb, int width, int height) {
    auto* r = static_cast<Recording*>(user);
    r->indices.push_back(index);
    r->frames.emplace_back(rgb, rgb + static_cast<size_t>(width) * height * 3);
  }
};

int run(le_stream* s, const std::vector<float>& pcm, Recording* r) {
  return le_stream_run(s, pcm.data(), static_cast<int>(pcm.size()), r ? &Recording::take : nullptr, r);
}

TEST(ClipStream, RunsRepeatFromTheirOwnState) {
  Stream s = open("bundle", 2, 0.5f, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(le_stream_width(s.get()), 96);
  EXPECT_EQ(le_stream_height(s.get()), 64);
  const std::vector<float> pcm = clip(15);
  Recording first, second;
  ASSERT_EQ(run(s.get(), pcm, &first), 13) << le_stream_last_error();
  EXPECT_EQ(run(s.get(), pcm, nullptr), 13);
  ASSERT_EQ(run(s.get(), pcm, &second), 13);
  EXPECT_EQ(first.indices, second.indices);
  EXPECT_EQ(first.frames, second.frames);
  std::vector<int> want(13);
  for (int k = 0; k < 13; ++k) want[static_cast<size_t>(k)] = k;
  EXPECT_EQ(first.indices, want);
}

TEST(ClipStream, ShortDriverVideoEndsTheRunWithoutHanging) {
  // The driver video ends after 4 of its 6 frames: the paste of frame 4
  // fails while the render thread may be waiting with a full ring. (The
  // cursor keeps its failure, so each attempt opens a stream of its own.)
  const std::vector<float> pcm = clip(16);
  for (int attempt = 0; attempt < 3; ++attempt) {
    Stream s = open("variants/fca_short_driver");
    ASSERT_TRUE(s);
    Recording r;
    EXPECT_EQ(run(s.get(), pcm, &r), -1);
    EXPECT_STREQ(le_stream_last_error(), "le_stream_run: render/paste failed");
    ASSERT_GE(r.indices.size(), 1u);
    ASSERT_LE(r.indices.size(), 4u);
    for (size_t k = 0; k < r.indices.size(); ++k) EXPECT_EQ(r.indices[k], static_cast<int>(k));
  }
}

TEST(ClipStream, RefusedArguments) {
  Stream s = open("bundle");
  ASSERT_TRUE(s);
  const std::vector<float> pcm = clip(4);
  struct Case {
    le_stream* stream;
    const float* samples;
    int n;
    int result;
    const char* error;
  };
  const std::vector<Case> cases = {
      {nullptr, pcm.data(), 640, -1, "le_stream_run: NULL handle"},
      {s.get(), pcm.data(), -1279, -1, "le_stream_run: negative n_samples (-1279)"},
      {s.get(), nullptr, 640, -1, "le_stream_run: NULL samples"},
      {s.get(), nullptr, 0, 0, "le_stream_run: NULL samples"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(le_stream_run(c.stream, c.samples, c.n, nullptr, nullptr), c.result);
    EXPECT_STREQ(le_stream_last_error(), c.error);
  }
  EXPECT_EQ(le_stream_width(nullptr), 0);
  EXPECT_EQ(le_stream_height(nullptr), 0);
  le_stream_destroy(nullptr);
  EXPECT_FALSE(Stream(le_stream_create(fixturePath("light/bundle").c_str(), "", 1, -3, 1.0f)));
  EXPECT_STREQ(le_stream_last_error(), "le_stream_create: skip_frames must be 0 or more (got -3)");
  EXPECT_FALSE(Stream(le_stream_create(nullptr, nullptr, 1, 0, 1.0f)));
  EXPECT_STREQ(le_stream_last_error(), "le_create: le_create: NULL bundle_dir/model_key");
}

}  // namespace
