// The streaming teeth borrow over a fuzzed stamp, head settings, compose-mask
// ("unified" block) text, lip template text (or none), keypoints (NaN and
// infinities included) and crops with values out of range: construction,
// several pushes, the flush, and both write-backs of every result.
//
// Invariants: the only failures are runtime or logic errors whose text
// begins with one of the subsystem's prefixes; a result without a patch has
// a known reason, one with a patch fills the stamp window; a write-back
// changes nothing outside the window (sentinels), leaves window values in
// [0, 1] and makes every RGBA pixel opaque.
//
// Input: 48 bytes of stamp (12 raw int32; canvas_w and canvas_h reduced to
// 0..48; a stamp that fails validation is skipped), n_donors, kshort, cut,
// K, hysteresis, lookahead (int8 each), aperture_tol (raw double), a mode
// byte (bits 0-1 head: 0 plain, 1 NaN last bias, 2 zero last layer; bit 2
// LE_TESS_CPU_ROI=0; bit 3 a lip template; bit 4 raw float keypoints, else
// int8 steps of 1/80; bit 5 raw bank doubles, else offsets around the window
// centre; bits 6-7 pushes - 1), the compose-mask canvas (int8 added to
// canvas_w), the lengths of the two texts (uint16 each) and the texts; then
// the bank doubles (raw: cent 2n, c_canon 2, aperture n; else int8 each, in
// quarter pixels: c_canon 2, then cent 2n from it), the keypoints of every
// push, and bytes that fill the bank and the crops (as int8 / 100 + 0.5;
// with raw keypoints every 37th crop value is NaN, inf or -inf).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_teeth.h"
#include "tessera/stream_borrow.h"

namespace {

using fuzz_teeth::Reader;
using le::tessera::FrameResult;
using le::tessera::GeometryStamp;
using le::tessera::StreamBorrow;

bool known(const char* what) {
  for (const char* prefix : {"teeth: ", "teeth stream: ", "teeth-pi: ", "lip_template.v1.json: "})
    if (std::strncmp(what, prefix, std::strlen(prefix)) == 0) return true;
  return false;
}

// A failure must be one of ours, with its prefix.
void expectKnown() {
  try {
    throw;
  } catch (const std::logic_error& e) {
    if (!known(e.what())) __builtin_trap();
  } catch (const std::runtime_error& e) {
    if (!known(e.what())) __builtin_trap();
  } catch (...) {
    __builtin_trap();
  }
}

void checkWriteBacks(const FrameResult& r, const GeometryStamp& st, int side) {
  if (r.no_patch) {
    if (r.reason != "empty-pi" && r.reason != "shift-out-of-range") __builtin_trap();
    if (!r.patch.empty()) __builtin_trap();
  } else if (r.patch.size() != size_t(st.window_w) * size_t(st.window_h) * 3) {
    __builtin_trap();
  }
  const size_t plane = size_t(side) * size_t(side);
  std::vector<float> crop(3 * plane);
  for (size_t i = 0; i < crop.size(); ++i) crop[i] = float(int(i % 23) - 3) / 16.0f;  // -0.19 .. 1.19
  const std::vector<float> before = crop;
  std::vector<uint8_t> rgba(4 * plane);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t(i * 29);
  const std::vector<uint8_t> rgbaBefore = rgba;
  StreamBorrow::writeWindowDelta(crop.data(), side, r, st);
  StreamBorrow::writeWindowDeltaRgba(rgba.data(), side, r, st);
  for (size_t c = 0; c < 3; ++c)
    for (size_t i = 0; i < plane; ++i) {
      const int y = int(i / size_t(side)), x = int(i % size_t(side));
      const bool inside = !r.no_patch && x >= st.window_x0 && x < st.window_x0 + st.window_w &&
                          y >= st.window_y0 && y < st.window_y0 + st.window_h;
      const size_t at = c * plane + i;
      if (inside) {
        if (!(crop[at] >= 0.0f && crop[at] <= 1.0f)) __builtin_trap();
        if (rgba[i * 4 + c] != r.patch[((size_t(y - st.window_y0)) * size_t(st.window_w) + size_t(x - st.window_x0)) * 3 + c])
          __builtin_trap();
      } else {
        if (std::memcmp(&crop[at], &before[at], sizeof(float)) != 0) __builtin_trap();
        if (rgba[i * 4 + c] != rgbaBefore[i * 4 + c]) __builtin_trap();
      }
    }
  for (size_t i = 0; i < plane; ++i)
    if (rgba[i * 4 + 3] != 255) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  int32_t st[12];
  for (int32_t& v : st) v = in.take<int32_t>();
  for (int i = 0; i < 2; ++i) st[i] = int32_t(uint32_t(st[i]) % 49u);
  const GeometryStamp stamp = le::tessera::stampFromInts(st);
  try {
    stamp.validate();
  } catch (const std::runtime_error&) {
    return 0;
  }
  const int n_donors = in.take<int8_t>();
  const int kshort = in.take<int8_t>(), cut = in.take<int8_t>(), K = in.take<int8_t>();
  const int hysteresis = in.take<int8_t>(), lookahead = in.take<int8_t>();
  const double tol = in.take<double>();
  const uint8_t mode = in.take<uint8_t>();
  const int canvas = stamp.canvas_w + in.take<int8_t>() % 3;
  const size_t unifiedLen = std::min<size_t>(in.take<uint16_t>(), in.n);
  const std::string unified(reinterpret_cast<const char*>(in.p), unifiedLen);
  in.p += unifiedLen;
  in.n -= unifiedLen;
  const size_t lipLen = std::min<size_t>(in.take<uint16_t>(), in.n);
  const std::string lip = mode & 8 ? std::string(reinterpret_cast<const char*>(in.p), lipLen) : std::string();
  in.p += lipLen;
  in.n -= lipLen;

  le::tessera::BankData bank;
  bank.geometry = stamp;
  bank.n_donors = n_donors;
  const size_t donors = n_donors > 0 ? size_t(n_donors) : 0;
  if (donors > 0) {
    int64_t patch = 0;
    if (__builtin_mul_overflow(stamp.bandH(), stamp.bandW(), &patch) || patch > (int64_t{4} << 20) / 3 / n_donors)
      return 0;
    bank.rgb.resize(size_t(patch) * 3 * donors);
  }
  if (mode & 32) {
    bank.cent.resize(2 * donors);
    for (double& v : bank.cent) v = in.take<double>();
    for (double& v : bank.c_canon) v = in.take<double>();
    bank.aperture.resize(donors);
    for (double& v : bank.aperture) v = in.take<double>();
  } else {
    bank.c_canon[0] = stamp.window_x0 + stamp.window_w / 2.0 + in.take<int8_t>() / 4.0;
    bank.c_canon[1] = stamp.window_y0 + stamp.window_h / 2.0 + in.take<int8_t>() / 4.0;
    for (size_t d = 0; d < donors; ++d) {
      bank.cent.push_back(bank.c_canon[0] + in.take<int8_t>() / 16.0);
      bank.cent.push_back(bank.c_canon[1] + in.take<int8_t>() / 16.0);
      bank.aperture.push_back(in.take<uint8_t>() / 255.0);
    }
  }
  const int pushes = ((mode >> 6) & 3) + 1;
  std::vector<std::vector<float>> keypoints(size_t(pushes), std::vector<float>(63));
  for (auto& kp : keypoints)
    for (float& v : kp) v = mode & 16 ? in.take<float>() : in.take<int8_t>() / 80.0f;
  size_t cursor = 0;
  const auto next = [&]() -> uint8_t { return in.n ? in.p[cursor++ % in.n] : 128; };
  for (uint8_t& b : bank.rgb) b = next();

  const int side = stamp.canvas_w;
  const size_t plane = size_t(side) * size_t(side);
  std::vector<std::vector<float>> crops(size_t(pushes), std::vector<float>(3 * plane));
  for (auto& crop : crops)
    for (size_t i = 0; i < crop.size(); ++i) {
      crop[i] = static_cast<int8_t>(next()) / 100.0f + 0.5f;
      if ((mode & 16) && i % 37 == 5) {
        const float special[3] = {std::numeric_limits<float>::quiet_NaN(), INFINITY, -INFINITY};
        crop[i] = special[next() % 3];
      }
    }

  if (mode & 4)
    setenv("LE_TESS_CPU_ROI", "0", 1);
  else
    unsetenv("LE_TESS_CPU_ROI");
  std::unique_ptr<StreamBorrow> borrow;
  try {
    const le::tessera::UnifiedPi pi = le::tessera::UnifiedPi::fromManifestJson(unified, canvas);
    const le::tessera::HeadWeights head = le::tessera::loadHeadPt(fuzz_teeth::head(mode & 3));
    const le::tessera::ServeConfig cfg =
        le::tessera::ServeConfig::fromHeadMemberJson(fuzz_teeth::headConfig(kshort, tol, cut, K, hysteresis, lookahead));
    borrow = std::make_unique<StreamBorrow>(bank, head, cfg, pi, lip);
  } catch (...) {
    expectKnown();
    return 0;
  }

  std::vector<FrameResult> results;
  for (int k = 0; k < pushes; ++k) {
    FrameResult r;
    try {
      if (borrow->push(crops[size_t(k)].data(), keypoints[size_t(k)].data(), &r)) results.push_back(r);
    } catch (...) {
      expectKnown();
    }
  }
  FrameResult last;
  try {
    if (borrow->flush(&last)) results.push_back(last);
  } catch (...) {
    expectKnown();
  }
  if (results.size() > size_t(pushes)) __builtin_trap();
  for (const FrameResult& r : results) checkWriteBacks(r, borrow->pass.stamp, side);
  return 0;
}
