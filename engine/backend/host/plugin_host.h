// A host as an outside program would be: it loads a plug-in file with the
// dynamic loader, finds the two entry points by name and calls the tables
// only through the function pointers at their documented offsets. Records
// are byte arrays read and written at documented offsets, so a layout change
// in the plug-in shows here.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace host {

template <class T>
T at(const void* base, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(base) + offset, sizeof v);
  return v;
}

template <class T>
void put(void* base, size_t offset, T v) {
  std::memcpy(static_cast<uint8_t*>(base) + offset, &v, sizeof v);
}

using Session = void*;

// Back-end operations.
using OpenFn = int32_t (*)(const char* path, const char* text, uint64_t text_len, const void* opts, Session* out);
using InfoFn = int32_t (*)(Session, void* out);
using PullFn = int32_t (*)(Session, int32_t drive_index, uint8_t* dst, uint64_t len, void* info);
using DestroyFn = void (*)(Session);
using PushFn = int32_t (*)(Session, const int16_t* samples, uint64_t n);
// Renderer operations.
using LogFn = void (*)(void* user, int32_t level, const char* text);
using RendererOpenFn = int32_t (*)(const void* host, const char* path, const char* text, const char* options,
                                   Session* out);
using RendererPullFn = int32_t (*)(Session, uint8_t* dst, uint64_t len, void* out);
using SessionFn = int32_t (*)(Session);
using UnsupportedFn = int32_t (*)(void* any);

// The back-end table at its offsets.
struct Backend {
  const uint8_t* t;
  uint64_t version() const { return at<uint64_t>(t, 0); }
  const char* name() const { return at<const char*>(t, 8); }
  const void* reserved() const { return at<const void*>(t, 16); }
  OpenFn open() const { return at<OpenFn>(t, 24); }
  InfoFn info() const { return at<InfoFn>(t, 32); }
  PullFn pull() const { return at<PullFn>(t, 40); }
  DestroyFn destroy() const { return at<DestroyFn>(t, 48); }
  PushFn push() const { return at<PushFn>(t, 56); }
  const void* emptySlot(int k) const { return at<const void*>(t, 64 + 8 * static_cast<size_t>(k)); }
};

// The renderer table at its offsets.
struct Renderer {
  const uint8_t* t;
  uint32_t size() const { return at<uint32_t>(t, 0); }
  uint32_t abi() const { return at<uint32_t>(t, 4); }
  const char* name() const { return at<const char*>(t, 8); }
  const char* runtime() const { return at<const char*>(t, 16); }
  RendererOpenFn open() const { return at<RendererOpenFn>(t, 24); }
  InfoFn info() const { return at<InfoFn>(t, 32); }
  PushFn push() const { return at<PushFn>(t, 40); }
  RendererPullFn pull() const { return at<RendererPullFn>(t, 48); }
  SessionFn flush() const { return at<SessionFn>(t, 56); }
  UnsupportedFn unsupported() const { return at<UnsupportedFn>(t, 64); }
  SessionFn interrupt() const { return at<SessionFn>(t, 72); }
  DestroyFn close() const { return at<DestroyFn>(t, 80); }
};

// Options of the back-end open: 48 bytes, prefer_gpu at 4, model_key at 16,
// threads at 32. The bytes the plug-in must not read hold junk.
struct OpenOpts {
  std::array<uint8_t, 48> bytes;
  OpenOpts(int32_t preferGpu, const char* modelKey, int32_t threads) {
    bytes.fill(0x5a);
    put(bytes.data(), 4, preferGpu);
    put(bytes.data(), 16, modelKey);
    put(bytes.data(), 32, threads);
  }
  const void* data() const { return bytes.data(); }
};

// The renderer open's host record: user at 8, log at 16.
struct HostRecord {
  std::array<uint8_t, 24> bytes;
  HostRecord(void* user, LogFn log) {
    bytes.fill(0x5a);
    put(bytes.data(), 8, user);
    put(bytes.data(), 16, log);
  }
  const void* data() const { return bytes.data(); }
};

// Back-end frame record (32 bytes).
struct FrameInfo {
  std::array<uint8_t, 32> bytes;
  FrameInfo() { bytes.fill(0xab); }
  int32_t index() const { return at<int32_t>(bytes.data(), 0); }
  int32_t size() const { return at<int32_t>(bytes.data(), 4); }
  int32_t kind() const { return at<int32_t>(bytes.data(), 8); }
  int32_t valid() const { return at<int32_t>(bytes.data(), 12); }
  bool allZero() const {
    for (uint8_t b : bytes)
      if (b) return false;
    return true;
  }
  bool untouched() const {
    for (uint8_t b : bytes)
      if (b != 0xab) return false;
    return true;
  }
  void* data() { return bytes.data(); }
};

// Renderer frame record (40 bytes).
struct RendererFrame {
  std::array<uint8_t, 40> bytes;
  RendererFrame() { bytes.fill(0xab); }
  uint32_t size() const { return at<uint32_t>(bytes.data(), 0); }
  uint32_t reserved0() const { return at<uint32_t>(bytes.data(), 4); }
  uint64_t index() const { return at<uint64_t>(bytes.data(), 8); }
  uint32_t kind() const { return at<uint32_t>(bytes.data(), 16); }
  uint32_t valid() const { return at<uint32_t>(bytes.data(), 20); }
  uint64_t reserved1() const { return at<uint64_t>(bytes.data(), 24); }
  uint64_t frameBytes() const { return at<uint64_t>(bytes.data(), 32); }
  bool untouched() const {
    for (uint8_t b : bytes)
      if (b != 0xab) return false;
    return true;
  }
  void* data() { return bytes.data(); }
};

// A loaded plug-in. It stays loaded for the rest of the process, as a host's
// would: the core's threads and process-wide state outlive any one session.
class Plugin {
 public:
  explicit Plugin(const std::string& path) : path_(path) {
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen failed: ") + ::dlerror());
  }
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  void* symbol(const char* name) const { return ::dlsym(handle_, name); }

  const uint8_t* backendTable() const {
    auto entry = reinterpret_cast<const void* (*)(void)>(symbol("be_engine_backend_entry"));
    if (!entry) throw std::runtime_error("be_engine_backend_entry not found in " + path_);
    return static_cast<const uint8_t*>(entry());
  }
  const uint8_t* rendererTable(int abi) const {
    auto entry = reinterpret_cast<const void* (*)(int)>(symbol("velmora_renderer_entry"));
    if (!entry) throw std::runtime_error("velmora_renderer_entry not found in " + path_);
    return static_cast<const uint8_t*>(entry(abi));
  }
  Backend backend() const { return Backend{backendTable()}; }
  Renderer renderer() const { return Renderer{rendererTable(1)}; }

 private:
  std::string path_;
  void* handle_ = nullptr;
};

// The entry points and the fields of both tables.
inline void expectTables(const Plugin& p) {
  const uint8_t* backend = p.backendTable();
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(p.backendTable(), backend);
  const Backend be{backend};
  EXPECT_EQ(be.version(), 1u);
  EXPECT_STREQ(be.name(), "lumeth2-light");
  EXPECT_EQ(be.reserved(), nullptr);
  EXPECT_TRUE(be.open() && be.info() && be.pull() && be.destroy() && be.push());
  for (int k = 0; k < 4; ++k) EXPECT_EQ(be.emptySlot(k), nullptr) << k;

  EXPECT_EQ(p.rendererTable(0), nullptr);
  EXPECT_EQ(p.rendererTable(2), nullptr);
  EXPECT_EQ(p.rendererTable(-1), nullptr);
  const uint8_t* renderer = p.rendererTable(1);
  ASSERT_NE(renderer, nullptr);
  EXPECT_EQ(p.rendererTable(1), renderer);
  const Renderer rn{renderer};
  EXPECT_EQ(rn.size(), 88u);
  EXPECT_EQ(rn.abi(), 1u);
  EXPECT_STREQ(rn.name(), "lumeth2-light");
  EXPECT_STREQ(rn.runtime(), "onnxruntime-cpu");
  EXPECT_TRUE(rn.open() && rn.info() && rn.push() && rn.pull() && rn.flush() && rn.unsupported() &&
              rn.interrupt() && rn.close());
  EXPECT_EQ(rn.unsupported()(nullptr), 10);
  int anything = 0;
  EXPECT_EQ(rn.unsupported()(&anything), 10);
}

// Sets or removes an environment variable for the rest of the process.
inline void setEnv(const char* name, const char* value) {
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

// The value of an environment variable, or "<unset>".
inline std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

// Lines of text that contain needle.
inline int countLines(const std::string& text, const std::string& needle) {
  int n = 0;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    if (text.substr(start, end - start).find(needle) != std::string::npos) ++n;
    start = end + 1;
  }
  return n;
}

// An IMX v2 container of the given members, in order.
inline std::string packContainer(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string index;
  size_t headerSize = 8;
  for (const auto& m : members) headerSize += 2 + m.first.size() + 16;
  uint64_t offset = headerSize;
  std::string data;
  auto u16 = [](std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
  };
  auto u64 = [](std::string& s, uint64_t v) {
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  for (const auto& m : members) {
    u16(index, static_cast<uint16_t>(m.first.size()));
    index += m.first;
    u64(index, offset);
    u64(index, m.second.size());
    offset += m.second.size();
    data += m.second;
  }
  std::string out("IMX\0", 4);
  u16(out, 2);
  u16(out, static_cast<uint16_t>(members.size()));
  return out + index + data;
}

// Every variable the plug-in reads or the core's encoder search uses,
// removed, so each case starts from a known environment.
inline void clearPluginEnvironment() {
  for (const char* name :
       {"VELMORA_LUMETH2_THREADS", "VELMORA_L2L_THREADS", "VELMORA_LUMETH2_PRODUCER", "VELMORA_L2L_PRODUCER",
        "VELMORA_LUMETH2_GRIDSAMPLE_FAST", "VELMORA_LUMETH2_GRIDSAMPLE_REWRITE", "LE_GS_FAST", "LE_GS_REWRITE",
        "VELMORA_W2V_ONNX", "W2V_ONNX", "LE_A2X_W2V_WIN_ONNX", "LE_A2X_W2V_HEAD_ONNX"})
    ::unsetenv(name);
}

// A case driving one plug-in through its tables; sessions it opened are
// destroyed at its end.
class HostCase : public ::testing::Test {
 protected:
  explicit HostCase(const Plugin& plugin) : be(plugin.backend()), rn(plugin.renderer()) {
    if (const char* t = std::getenv("TMPDIR")) tmpdir_ = t;
  }
  void TearDown() override {
    for (Session s : sessions_) be.destroy()(s);
    // Cases point TMPDIR at folders of their own, which go with them.
    setEnv("TMPDIR", tmpdir_ ? tmpdir_->c_str() : nullptr);
  }

  // Opens path through the back-end table and keeps the session for
  // teardown; a non-zero status fails the case.
  Session open(const std::string& path, const OpenOpts* opts = nullptr) {
    Session s = nullptr;
    const int32_t status = be.open()(path.c_str(), nullptr, 0, opts ? opts->data() : nullptr, &s);
    EXPECT_EQ(status, 0) << path;
    if (s) sessions_.push_back(s);
    return s;
  }
  // Destroys a session now.
  void close(Session s) {
    sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), s), sessions_.end());
    be.destroy()(s);
  }

  // n samples of a ramp starting at first.
  static std::vector<int16_t> samples(size_t n, int first = 0) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(first + static_cast<int>(i));
    return v;
  }
  int32_t push(Session s, const std::vector<int16_t>& v) { return be.push()(s, v.data(), v.size()); }
  int32_t end(Session s) { return be.push()(s, nullptr, 0); }

  Backend be;
  Renderer rn;

 private:
  std::vector<Session> sessions_;
  std::optional<std::string> tmpdir_;
};

}  // namespace host
