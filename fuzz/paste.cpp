// le::Paste over arbitrary settings, transforms (NaN, infinities and huge or
// tiny entries included), frame sizes, masks and crop values: construction
// either succeeds or refuses with a "paste: " error, and a composite never
// touches memory outside the frame; an all-zero mask or a non-finite
// transform leaves the frame unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "compute/paste.h"

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  float f32() {
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(byte()) << (8 * i);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
  }
  // The rest of the input, cycled to fill n values.
  template <class T>
  std::vector<T> fill(size_t n, T (*make)(uint8_t)) {
    std::vector<T> out(n);
    const size_t rest = pos_ < size_ ? size_ - pos_ : 0;
    for (size_t i = 0; i < n; ++i) out[i] = make(rest ? data_[pos_ + i % rest] : 0);
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

uint8_t asByte(uint8_t b) { return b; }
uint8_t asMask(uint8_t b) { return b < 64 ? 0 : b > 192 ? 255 : b; }
float asUnit(uint8_t b) { return b / 200.0f - 0.1f; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const int side = in.byte() % 41 - 1;  // -1 .. 39
  const int ksize = static_cast<int8_t>(in.byte()) % 32;
  const float amount = in.byte() & 1 ? in.f32() : 1.3f;
  const float sigma = in.byte() & 1 ? in.f32() : 2.0f;
  float M[6];
  for (float& m : M) m = in.f32();
  const int W = in.byte() % 72, H = in.byte() % 72;
  const uint8_t mode = in.byte() % 4;
  const bool zeroMask = in.byte() % 5 == 0;
  const float gain = in.byte() & 1 ? 255.0f : 1.0f;

  const size_t area = side > 0 ? static_cast<size_t>(side) * side : 0;
  std::vector<uint8_t> mask = in.fill<uint8_t>(area, zeroMask ? [](uint8_t) -> uint8_t { return 0; } : asMask);
  const std::vector<float> planes = in.fill<float>(3 * area, asUnit);
  const std::string fast = std::to_string(mode);
  setenv("LE_PASTE_FAST", fast.c_str(), 1);

  le::Paste* paste = nullptr;
  try {
    paste = new le::Paste(std::move(mask), side, le::Unsharp{amount, sigma, ksize});
  } catch (const std::runtime_error& e) {
    if (std::strncmp(e.what(), "paste: ", 7) != 0) __builtin_trap();
    return 0;
  }
  // The frame exactly as large as W x H x 3, so the sanitizer sees any
  // access past it.
  std::vector<uint8_t> frame = in.fill<uint8_t>(static_cast<size_t>(W) * H * 3, asByte);
  const std::vector<uint8_t> before = frame;
  paste->composite(planes.data(), gain, M, frame.data(), W, H);
  bool finite = true;
  for (float m : M) finite = finite && std::isfinite(m);
  if ((zeroMask || !finite) && frame != before) __builtin_trap();
  delete paste;
  return 0;
}
