// The test host over the plug-in on the real core, with reference frames
// made by calling the core directly (its own public headers): what a
// session's frames must equal.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bundle/test_support.h"
#include "host/plugin_host.h"
#include "le/le.h"
#include "le/le_a2x.h"

namespace host {

// The plug-in over the real core, loaded once per process.
inline Plugin& realPlugin() {
  static Plugin plugin(BE_PLUGIN_FILE);
  return plugin;
}

// A generated fixture: LE_FIXTURE_DIR/rel.
inline std::string fixturePath(const std::string& rel) {
  const char* dir = std::getenv("LE_FIXTURE_DIR");
  if (!dir || !*dir) throw std::runtime_error("LE_FIXTURE_DIR is not set");
  return std::string(dir) + "/" + rel;
}

// The default generated bundle (96 x 64, 6 source frames, 4 drive frames,
// directors b1_fp32, b3_fp32, b24_fp32 and b1_int8, the a2x driver members)
// and its speech encoder.
inline std::string lightBundle() { return fixturePath("light/bundle"); }
inline std::string lightContainer() { return fixturePath("light/bundle.imx"); }
inline std::string speechEncoder() { return fixturePath("light/w2v/w2v_full.onnx"); }

constexpr int kThreads = 2;  // sessions and references render with the same count

inline std::vector<uint8_t> rgbOf(const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> rgb(rgba.size() / 4 * 3);
  for (size_t p = 0; p < rgba.size() / 4; ++p)
    for (size_t c = 0; c < 3; ++c) rgb[3 * p + c] = rgba[4 * p + c];
  return rgb;
}

// A context of the core opened directly, rendering reference frames.
class Reference {
 public:
  Reference(const std::string& dir, const std::string& key, int threads = kThreads) {
    ctx_ = le_create(dir.c_str(), key.c_str(), threads, "");
    if (!ctx_) throw std::runtime_error(std::string("reference: ") + le_last_error());
  }
  ~Reference() { le_destroy(ctx_); }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  size_t frameBytes() const {
    return static_cast<size_t>(le_width(ctx_)) * static_cast<size_t>(le_height(ctx_)) * 3;
  }
  std::vector<uint8_t> idle(int i) {
    std::vector<uint8_t> rgba(frameBytes() / 3 * 4);
    if (le_render_drive_rgba(ctx_, i, rgba.data(), rgba.size()) != 1)
      throw std::runtime_error(std::string("reference idle: ") + le_last_error());
    return rgbOf(rgba);
  }
  std::vector<uint8_t> moved(int si, const float* source, const float* driven) {
    std::vector<uint8_t> rgba(frameBytes() / 3 * 4);
    if (le_render_kp_rgba(ctx_, si, source, driven, rgba.data(), rgba.size()) != 1)
      throw std::runtime_error(std::string("reference speech: ") + le_last_error());
    return rgbOf(rgba);
  }

 private:
  le_ctx* ctx_ = nullptr;
};

struct Frame {
  int index;
  std::vector<uint8_t> rgb;
};

// The core's own driver over dir, as the plug-in's direct path drives it.
class ReferenceDriver {
 public:
  explicit ReferenceDriver(const std::string& dir) {
    a2x_ = le_a2x_create(dir.c_str(), kThreads);
    if (!a2x_) throw std::runtime_error(std::string("reference driver: ") + le_a2x_last_error());
    le_a2x_reset(a2x_, 0, 1, 1);
  }
  ~ReferenceDriver() { le_a2x_destroy(a2x_); }
  ReferenceDriver(const ReferenceDriver&) = delete;
  ReferenceDriver& operator=(const ReferenceDriver&) = delete;

  void reset() { le_a2x_reset(a2x_, 0, 1, 1); }
  void push(const std::vector<int16_t>& pcm) {
    std::vector<float> f(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) f[i] = static_cast<float>(pcm[i]) / 32768.0f;
    le_a2x_push(a2x_, f.data(), static_cast<int>(f.size()));
  }
  void finish() { le_a2x_finish(a2x_); }
  int total() const { return le_a2x_total(a2x_); }
  // Frames until the driver has none, one pull at a time, rendered by ref.
  std::vector<Frame> frames(Reference& ref) {
    std::vector<Frame> out;
    int index = 0;
    float source[64], driven[64];
    while (le_a2x_pull(a2x_, &index, source, driven, 1) == 1) out.push_back({index, ref.moved(index, source, driven)});
    return out;
  }

 private:
  le_a2x* a2x_ = nullptr;
};

// Speech-like test audio: a few voiced tones whose loudness comes and goes.
inline std::vector<int16_t> speech(size_t n, double seed = 0) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * (3.0 + seed) * t);
    const double voice = std::sin(2 * M_PI * (180 + 20 * seed) * t) + 0.5 * std::sin(2 * M_PI * 410 * t) +
                         0.25 * std::sin(2 * M_PI * 1230 * t);
    v[i] = static_cast<int16_t>(std::lround(9000 * envelope * voice));
  }
  return v;
}

// Every file under dir, with its name relative to dir, as a container.
inline std::string packDirectory(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      members.emplace_back(std::filesystem::relative(e.path(), dir).string(), le::testing::readFile(e.path()));
  std::sort(members.begin(), members.end());
  return packContainer(members);
}

// A case on the real core: a clean environment in which the speech encoder
// is found through VELMORA_W2V_ONNX (its short-window pair lies beside it).
class CoreHostTest : public HostCase {
 protected:
  CoreHostTest() : HostCase(realPlugin()) {}
  void SetUp() override {
    clearPluginEnvironment();
    setEnv("VELMORA_W2V_ONNX", speechEncoder().c_str());
  }

  // Opens with the reference thread count.
  Session openWithThreads(const std::string& path) {
    const OpenOpts opts(0, nullptr, kThreads);
    return open(path, &opts);
  }

  // One back-end pull into a buffer of exactly one frame.
  struct Pulled {
    int32_t status;
    bool frame;
    int32_t index, kind;
    std::vector<uint8_t> rgb;
  };
  Pulled pullFrame(Session s, size_t frameBytes, int32_t driveIndex = -1) {
    Pulled p{0, false, -1, -1, std::vector<uint8_t>(frameBytes, 0xee)};
    FrameInfo info;
    p.status = be.pull()(s, driveIndex, p.rgb.data(), p.rgb.size(), info.data());
    if (p.status != 0) return p;
    if (info.allZero()) {
      EXPECT_EQ(p.rgb, std::vector<uint8_t>(frameBytes, 0xee)) << "no frame, yet bytes were written";
      return p;
    }
    EXPECT_EQ(info.size(), static_cast<int32_t>(frameBytes));
    EXPECT_EQ(info.valid(), 1);
    p.frame = true;
    p.index = info.index();
    p.kind = info.kind();
    return p;
  }
  // Speech frames until a pull brings none.
  std::vector<Frame> speechFrames(Session s, size_t frameBytes) {
    std::vector<Frame> out;
    for (Pulled p = pullFrame(s, frameBytes); p.status == 0 && p.frame && p.kind == 1; p = pullFrame(s, frameBytes))
      out.push_back({p.index, std::move(p.rgb)});
    return out;
  }
};

inline void expectSameFrames(const std::vector<Frame>& got, const std::vector<Frame>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].index, want[k].index) << "frame " << k;
    EXPECT_TRUE(got[k].rgb == want[k].rgb) << "frame " << k << " differs from the core's own render";
  }
}

}  // namespace host
