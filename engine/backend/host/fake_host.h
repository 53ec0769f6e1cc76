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

// A case on the scripted core: a bundle directory holding one model member,
// a clean environment and the two tables.
class FakeCoreTest : public HostCase {
 protected:
  FakeCoreTest() : HostCase(fakePlugin()) {}
  void SetUp() override {
    clearPluginEnvironment();
    le::testing::writeFile(bundle.path() + "/manifest.json", "{}");
    le::testing::writeFile(bundle.path() + "/model_b1_int8.onnx", "model");
  }

  // The bundle directory (or path) opened through the back-end table.
  Session open(const OpenOpts* opts = nullptr, const std::string& path = "") {
    return HostCase::open(path.empty() ? bundle.path() : path, opts);
  }

  // One back-end pull with the automatic drive index into a frame-sized buffer.
  int32_t pull(Session s, FrameInfo& info, std::vector<uint8_t>& rgb, int32_t driveIndex = -1) {
    rgb.assign(kFakeFrameBytes, 0xee);
    return be.pull()(s, driveIndex, rgb.data(), rgb.size(), info.data());
  }

  le::testing::TempDir bundle;
  FakeCore core;
};

}  // namespace host
