// The test host over the plug-in built on the scripted core: loading, the
// script and trace of the core, a bundle directory and frame checks.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "bundle/test_support.h"
#include "host/plugin_host.h"
#include "testing/fake_core.h"

namespace host {

// The plug-in over the scripted core, loaded once per process.
inline Plugin& fakePlugin() {
  static Plugin plugin(BE_FAKE_PLUGIN_FILE);
  return plugin;
}

// The scripted core the plug-in loaded (the same object, found by path).
class FakeCore {
 public:
  FakeCore() {
    fakePlugin();
    handle_ = ::dlopen(BE_FAKE_CORE_FILE, RTLD_NOW | RTLD_NOLOAD);
    if (!handle_) throw std::runtime_error("the scripted core is not loaded");
    reset_ = reinterpret_cast<void (*)()>(::dlsym(handle_, "fake_core_reset"));
    set_ = reinterpret_cast<void (*)(const char*, long long)>(::dlsym(handle_, "fake_core_set"));
    trace_ = reinterpret_cast<const char* (*)()>(::dlsym(handle_, "fake_core_trace"));
    reset_();
  }
  void set(const char* key, long long value) { set_(key, value); }
  std::string trace() const { return trace_(); }
  // The trace's lines since the last clearTrace that begin with prefix.
  std::vector<std::string> events(const std::string& prefix = "") const {
    std::vector<std::string> out;
    const std::string t = trace().substr(traceStart_);
    size_t start = 0;
    while (start < t.size()) {
      const size_t end = t.find('\n', start);
      const std::string line = t.substr(start, end - start);
      if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
      start = end + 1;
    }
    return out;
  }
  // Later events() start here; the script stays.
  void clearTrace() { traceStart_ = trace().size(); }

 private:
  void* handle_ = nullptr;
  void (*reset_)() = nullptr;
  void (*set_)(const char*, long long) = nullptr;
  const char* (*trace_)() = nullptr;
  size_t traceStart_ = 0;
};

// Thread count of the hardware rule on this machine.
inline int hardwareRuleThreads() {
  const unsigned h = std::thread::hardware_concurrency();
  if (h == 0) return 2;
  return static_cast<int>(std::min(4u, std::max(2u, h / 2)));
}

// The fake's frame size: 8 x 6 pixels unless scripted otherwise.
constexpr int kFakeWidth = 8;
constexpr int kFakeHeight = 6;
constexpr size_t kFakeFrameBytes = kFakeWidth * kFakeHeight * 3;

// The RGB picture the fake paints with tag, at the default size.
inline std::vector<uint8_t> fakePicture(int tag, size_t pixels = kFakeWidth * kFakeHeight) {
  std::vector<uint8_t> rgb(pixels * 3);
  for (size_t p = 0; p < pixels; ++p)
    for (int c = 0; c < 3; ++c) rgb[3 * p + static_cast<size_t>(c)] = fake_core::pixel(tag, p, c);
  return rgb;
}

// Every variable the plug-in reads, removed, so each case starts from a
// known environment.
inline void clearPluginEnvironment() {
  for (const char* name :
       {"VELMORA_LUMETH2_THREADS", "VELMORA_L2L_THREADS", "VELMORA_LUMETH2_PRODUCER", "VELMORA_L2L_PRODUCER",
        "VELMORA_LUMETH2_GRIDSAMPLE_FAST", "VELMORA_LUMETH2_GRIDSAMPLE_REWRITE", "LE_GS_FAST", "LE_GS_REWRITE"})
    ::unsetenv(name);
}

// A case on the scripted core: a bundle directory holding one model member,
// a clean environment and the two tables.
class FakeCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearPluginEnvironment();
    le::testing::writeFile(bundle.path() + "/manifest.json", "{}");
    le::testing::writeFile(bundle.path() + "/model_b1_int8.onnx", "model");
  }
  void TearDown() override {
    for (Session s : sessions_) be.destroy()(s);
  }

  // Opens the bundle through the back-end table and keeps the session for
  // teardown; fails the case on a non-zero status.
  Session open(const OpenOpts* opts = nullptr, const std::string& path = "") {
    Session s = nullptr;
    const int32_t status = be.open()((path.empty() ? bundle.path() : path).c_str(), nullptr, 0,
                                     opts ? opts->data() : nullptr, &s);
    EXPECT_EQ(status, 0);
    if (s) sessions_.push_back(s);
    return s;
  }
  void forget(Session s) { sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), s), sessions_.end()); }

  // One back-end pull with the automatic drive index into a frame-sized buffer.
  int32_t pull(Session s, FrameInfo& info, std::vector<uint8_t>& rgb, int32_t driveIndex = -1) {
    rgb.assign(kFakeFrameBytes, 0xee);
    return be.pull()(s, driveIndex, rgb.data(), rgb.size(), info.data());
  }

  // n samples of a ramp starting at first.
  static std::vector<int16_t> samples(size_t n, int first = 0) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(first + static_cast<int>(i));
    return v;
  }
  int32_t push(Session s, const std::vector<int16_t>& v) { return be.push()(s, v.data(), v.size()); }

  le::testing::TempDir bundle;
  FakeCore core;
  Backend be = fakePlugin().backend();
  Renderer rn = fakePlugin().renderer();

 private:
  std::vector<Session> sessions_;
};

}  // namespace host
