// The cadrel-2 kernel library's C entry points over arbitrary float bit
// patterns (NaN, infinities, subnormals), lengths, factors and stretch
// geometries: no out-of-bounds access; the stretch refuses an overlap
// longer than its hop, accepts exactly the output length of its formula and
// refuses every other, refuses bad factors, and gives samples in [-1, 1]; the RGB conversion equals its scalar form
// byte for byte and leaves the planes scaled and clipped.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "c2/c2_kernels.h"

namespace {

#define CHECK(cond)   \
  do {                \
    if (!(cond)) std::abort(); \
  } while (0)

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  template <class T>
  T raw() {
    uint8_t b[sizeof(T)] = {};
    for (auto& x : b) x = byte();
    T v;
    std::memcpy(&v, b, sizeof(T));
    return v;
  }
  size_t left() const { return size_ - std::min(pos_, size_); }
  template <class T>
  std::vector<T> rest() {
    std::vector<T> v(left() / sizeof(T));
    for (auto& x : v) x = raw<T>();
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Outputs above this length are not asked for (the fuzzer stays fast).
constexpr double kMaxOut = 1 << 18;

template <class T>
void stretch(Reader& in, int (*fn)(const T*, int64_t, double, int64_t, int64_t, int64_t, float*, int64_t)) {
  int64_t segment = 1312, overlap = 192, search = 235;
  if (const uint8_t g = in.byte(); g & 1) {
    segment = 2 + g % 61;
    overlap = 1 + in.byte() % (segment - 1);
    search = 1 + in.byte() % 64;
  }
  static const double kFactors[] = {1.25, 0.5, 1.0, 2.0, 0.3, 7.0, 2241.0, 2241.0000001, 0.0, -1.0, NAN, INFINITY,
                                    1e-300, 1e300};
  const uint8_t f = in.byte();
  const double factor = f < 128 ? kFactors[f % std::size(kFactors)] : in.raw<double>();
  const std::vector<T> x = in.rest<T>();
  const int64_t n = static_cast<int64_t>(x.size());
  const int64_t hop = segment - overlap;
  if (overlap > hop) {
    float out[4] = {2.0f, 2.0f, 2.0f, 2.0f};
    for (int64_t m : {0, 1, 4}) CHECK(fn(x.data(), n, factor, segment, overlap, search, out, m) == C2_ERR_ARGUMENT);
    CHECK(out[0] == 2.0f && out[3] == 2.0f);
    return;
  }
  const double most = static_cast<double>(2 * hop + 1);
  const bool factorOk = factor >= 1.0 / most && factor <= most;
  const double want = factorOk ? std::floor(static_cast<double>(n) / factor + 0.5) : 0.0;
  if (!factorOk) {
    std::vector<float> out(4, 2.0f);
    for (int64_t m : {0, 1, 4}) CHECK(fn(x.data(), n, factor, segment, overlap, search, out.data(), m) == C2_ERR_FACTOR);
    CHECK(std::all_of(out.begin(), out.end(), [](float v) { return v == 2.0f; }));
    return;
  }
  if (want > kMaxOut) return;
  const int64_t nOut = static_cast<int64_t>(want);
  std::vector<float> out(static_cast<size_t>(nOut) + 1, 2.0f);
  CHECK(fn(x.data(), n, factor, segment, overlap, search, out.data(), nOut + 1) == C2_ERR_LENGTH);
  if (nOut > 0) CHECK(fn(x.data(), n, factor, segment, overlap, search, out.data(), nOut - 1) == C2_ERR_LENGTH);
  CHECK(out[0] == 2.0f);
  CHECK(fn(x.data(), n, factor, segment, overlap, search, out.data(), nOut) == C2_OK);
  for (int64_t i = 0; i < nOut; ++i) CHECK(out[i] >= -1.0f && out[i] <= 1.0f);
  CHECK(out[nOut] == 2.0f);
}

void rgb(Reader& in) {
  const bool withLut = in.byte() & 1;
  std::vector<uint8_t> lut(768);
  for (size_t i = 0; i < lut.size(); ++i) lut[i] = static_cast<uint8_t>(i * 131 + in.byte());
  std::vector<float> planes = in.rest<float>();
  const size_t pixels = planes.size() / 3;
  planes.resize(3 * pixels);
  std::vector<float> want = planes;
  std::vector<uint8_t> wantRgb(3 * pixels);
  for (size_t c = 0; c < 3; ++c)
    for (size_t i = 0; i < pixels; ++i) {
      float s = want[c * pixels + i] * 255.0f;
      if (std::isnan(s)) s = 0.0f;
      s = std::min(std::max(s, 0.0f), 255.0f);
      want[c * pixels + i] = s;
      const uint8_t b = static_cast<uint8_t>(s);
      wantRgb[3 * i + c] = withLut ? lut[256 * c + b] : b;
    }
  std::vector<uint8_t> planar(3 * pixels), out(3 * pixels);
  CHECK(c2_planes_to_rgb888(planes.data(), static_cast<int64_t>(pixels), withLut ? lut.data() : nullptr,
                            planar.data(), out.data()) == C2_OK);
  CHECK(out == wantRgb);
  // Equal as numbers (a negative zero may come back as +0).
  for (size_t i = 0; i < planes.size(); ++i) CHECK(planes[i] == want[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  switch (in.byte() % 3) {
    case 0: stretch<float>(in, c2_wsola_f32); break;
    case 1: stretch<double>(in, c2_wsola_f64); break;
    default: rgb(in); break;
  }
  return 0;
}
