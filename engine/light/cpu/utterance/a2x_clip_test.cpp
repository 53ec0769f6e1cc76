// Whole-clip a2x deltas on the generated driver models
// (tests/fixtures/a2x_models.py): counts, refusals, width values, and a
// stream that goes on unchanged around a whole-clip call. The deltas are
// compared with a numpy + onnxruntime band replay in tests/test_whole_clip.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "compute/test_process.h"
#include "le/le_a2x.h"

namespace {

using le::testing::EnvScope;
using le::testing::inChild;

std::string fx(const std::string& rel) {
  const char* dir = std::getenv("LE_FIXTURE_DIR");
  return std::string(dir && *dir ? dir : "fixtures") + "/a2x/" + rel;
}

struct DriverDeleter {
  void operator()(le_a2x* p) const { le_a2x_destroy(p); }
};
using Driver = std::unique_ptr<le_a2x, DriverDeleter>;

// A driver over the fixture directory `name`, with $W2V_ONNX the fixture
// encoder unless `w2v` names another.
Driver open(const std::string& name, const std::string& w2v = fx("w2v/w2v_full.onnx")) {
  EnvScope env({{"W2V_ONNX", w2v.c_str()}});
  Driver d(le_a2x_create(fx(name).c_str(), 1));
  EXPECT_TRUE(d) << le_a2x_last_error();
  return d;
}

std::vector<float> speech() {
  std::ifstream in(fx("speech.f32"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

const float kNan = std::numeric_limits<float>::quiet_NaN();

size_t written(const std::vector<float>& v) {
  size_t n = 0;
  while (n < v.size() && !std::isnan(v[n])) ++n;
  return n;
}

TEST(A2xClip, CountsAndRefusals) {
  Driver d = open("driver");
  ASSERT_TRUE(d);
  const std::vector<float> pcm = speech();
  std::vector<float> out;
  struct Case {
    const char* name;
    le_a2x* driver;
    const float* pcm;
    int n;
    int max;
    int result;
    std::string error;  // the last error after the call
  };
  const std::string nullHandle = "le_a2x_deltas: NULL handle";
  const std::vector<Case> cases = {
      {"NULL handle", nullptr, pcm.data(), 640, 1, -1, nullHandle},
      {"one sample", d.get(), pcm.data(), 1, 1, 1, nullHandle},
      {"one frame", d.get(), pcm.data(), 640, 1, 1, nullHandle},
      {"a sample more", d.get(), pcm.data(), 641, 2, 2, nullHandle},
      {"no samples", d.get(), pcm.data(), 0, 0, 0, nullHandle},
      // One frame short: nothing written, no message.
      {"one frame short", d.get(), pcm.data(), 641, 1, -2, nullHandle},
      {"NULL samples", d.get(), nullptr, 641, 2, -1, "le_a2x_deltas: NULL samples/deltas"},
  };
  for (const Case& c : cases) {
    out.assign(4 * 63, kNan);
    EXPECT_EQ(le_a2x_deltas(c.driver, c.pcm, c.n, out.data(), c.max), c.result) << c.name;
    EXPECT_EQ(std::string(le_a2x_last_error()), c.error) << c.name;
    EXPECT_EQ(written(out), c.result > 0 ? static_cast<size_t>(c.result) * 63 : 0u) << c.name;
  }
  std::vector<float> wn(4, kNan);
  EXPECT_EQ(le_a2x_deltas_wn(d.get(), pcm.data(), 640, out.data(), wn.data(), 1), -3);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_deltas_wn: encoder declares no wn output");
  EXPECT_EQ(le_a2x_deltas_wn(nullptr, pcm.data(), 640, out.data(), wn.data(), 1), -1);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_deltas_wn: NULL handle");
  EXPECT_EQ(written(wn), 0u);
}

TEST(A2xClip, WidthValuesFillExactlyTheReturnedCount) {
  Driver d = open("driver_width");
  ASSERT_TRUE(d);
  const std::vector<float> pcm = speech();
  const int t = static_cast<int>((pcm.size() + 639) / 640);
  std::vector<float> out(static_cast<size_t>(t) * 63), wn(static_cast<size_t>(t) + 5, kNan);
  ASSERT_EQ(le_a2x_deltas_wn(d.get(), pcm.data(), static_cast<int>(pcm.size()), out.data(), wn.data(), t), t)
      << le_a2x_last_error();
  EXPECT_EQ(written(wn), static_cast<size_t>(t));
  for (int i = 0; i < t; ++i) EXPECT_TRUE(wn[static_cast<size_t>(i)] > 0 && wn[static_cast<size_t>(i)] < 1) << i;
  // A shorter clip afterwards writes its own count.
  std::fill(wn.begin(), wn.end(), kNan);
  ASSERT_EQ(le_a2x_deltas_wn(d.get(), pcm.data(), 640 * 30, out.data(), wn.data(), t), 30);
  EXPECT_EQ(written(wn), 30u);
}

TEST(A2xClip, SpeechEncoderFaultsAreReported) {
  // Fresh processes: the full-window encoder is loaded once per process.
  struct Case {
    const char* w2v;
    std::string error;  // the start of the last error
  };
  const std::vector<Case> cases = {
      // The full-window file is missing (the short-window pair streams).
      {"w2v_symbolic/w2v_full.onnx", "le_a2x_deltas: "},
      // Its output holds 100 frames, not 200.
      {"w2v_short_emb/w2v_full.onnx", "le_a2x_deltas: w2v output \"audio_emb\" holds 921600 values, expected 1843200"},
  };
  for (const Case& c : cases) {
    inChild({{"W2V_ONNX", fx(c.w2v).c_str()}}, [&] {
      Driver d = open("driver", fx(c.w2v));
      ASSERT_TRUE(d);
      const std::vector<float> pcm = speech();
      std::vector<float> out(30 * 63, kNan);
      EXPECT_EQ(le_a2x_deltas(d.get(), pcm.data(), 640 * 30, out.data(), 30), -1);
      const std::string error = le_a2x_last_error();
      EXPECT_EQ(error.substr(0, c.error.size()), c.error);
      EXPECT_GT(error.size(), std::string("le_a2x_deltas: ").size());
      EXPECT_EQ(written(out), 0u);
    });
  }
}

// Every record a driver hands out for one utterance pushed in two halves,
// with `between` called after some frames of the first half were pulled.
std::vector<float> stream(le_a2x* d, const std::vector<float>& pcm, const std::function<void()>& between) {
  std::vector<float> drv;
  int idx[64];
  float src[64 * 63], got[64 * 63];
  const auto pull = [&] {
    for (int k; (k = le_a2x_pull(d, idx, src, got, 64)) > 0;) drv.insert(drv.end(), got, got + 63 * k);
  };
  const int half = static_cast<int>(pcm.size() / 2);
  le_a2x_reset(d, 0, 1, 1);
  le_a2x_push(d, pcm.data(), half);
  pull();
  between();
  le_a2x_push(d, pcm.data() + half, static_cast<int>(pcm.size()) - half);
  le_a2x_finish(d);
  pull();
  EXPECT_EQ(drv.size(), static_cast<size_t>(le_a2x_total(d)) * 63);
  return drv;
}

TEST(A2xClip, StreamGoesOnUnchangedAroundAWholeClipCall) {
  for (const char* name : {"driver", "driver_primed"}) {
    Driver plain = open(name), probed = open(name);
    ASSERT_TRUE(plain && probed);
    const std::vector<float> pcm = speech();
    const int t = static_cast<int>((pcm.size() + 639) / 640);
    std::vector<float> first(static_cast<size_t>(t) * 63), second(first.size());
    const std::vector<float> want = stream(plain.get(), pcm, [] {});
    const std::vector<float> got = stream(probed.get(), pcm, [&] {
      ASSERT_EQ(le_a2x_deltas(probed.get(), pcm.data(), static_cast<int>(pcm.size()), first.data(), t), t);
      ASSERT_EQ(le_a2x_deltas(probed.get(), pcm.data(), static_cast<int>(pcm.size()), second.data(), t), t);
    });
    ASSERT_EQ(got.size(), want.size()) << name;
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), want.size() * sizeof(float))) << name;
    EXPECT_EQ(first, second) << name;
  }
}

}  // namespace
