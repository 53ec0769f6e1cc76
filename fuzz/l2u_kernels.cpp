// The unified renderer kernels' C entry points over arbitrary float bit
// patterns (NaN, infinities, signed zeros, subnormals), frame sizes, regions
// and boxes: every result equals the whole-array scalar reference (a NaN
// equal to any NaN), the composite's box holds exactly the rows and columns
// of the inside pixels, the blend changes nothing outside its box, a box
// outside the frame is refused with nothing written, and no buffer is read
// or written past its end (the replay runs under the sanitizers).
//
// Input: a mode byte (0 positions, 1 correction, 2 composite, 3 quantise),
// then per mode a few size bytes and, for the composite, a region byte
// (even: a region of the table, odd: six raw coefficient floats follow) and a
// grid byte (even: the canvas grid nudged by the data, odd: raw floats);
// every array is then filled from the remaining bytes as floats, cycled.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../engine/l2u/reference.h"
#include "l2u/l2u_kernels.h"

namespace {

#define CHECK(cond)            \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

  float number() {
    uint32_t bits = 0;
    for (int shift = 0; shift < 32; shift += 8) bits |= static_cast<uint32_t>(next()) << shift;
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }

  // count floats from what is left of the input, cycled (zeros when nothing is).
  std::vector<float> numbers(size_t count) {
    const size_t floats = (size_ - std::min(at_, size_)) / 4;
    std::vector<float> v(count, 0.0f);
    for (size_t i = 0; i < count && floats; ++i)
      std::memcpy(&v[i], data_ + at_ + 4 * (i % floats), sizeof(float));
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A count from a low byte and the bits of hi of the next one.
size_t count(Input& in, unsigned hi) {
  const size_t low = in.next();
  return low | static_cast<size_t>(in.next() & hi) << 8;
}

bool same(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool sameAll(const std::vector<float>& a, const float* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!same(a[i], b[i])) return false;
  return true;
}

void positions(Input& in) {
  const size_t n = count(in, 15);
  const auto grid = in.numbers(2 * n);
  std::vector<float> xs(n), ys(n), wx(n), wy(n);
  CHECK(l2u_warp_positions(grid.data(), static_cast<int64_t>(n), xs.data(), ys.data()) == L2U_OK);
  l2u::reference::warpPositions(grid.data(), n, wx.data(), wy.data());
  CHECK(sameAll(xs, wx.data(), n) && sameAll(ys, wy.data(), n));
}

void correction(Input& in) {
  const size_t n = count(in, 7);
  const auto v = in.numbers(14 * n);
  const float* xs = v.data();
  const float* ys = xs + n;
  const float* s0 = ys + n;
  std::vector<float> out(3 * n), want(3 * n);
  CHECK(l2u_warp_correct(xs, ys, s0, s0 + 4 * n, s0 + 8 * n, static_cast<int64_t>(n), out.data()) == L2U_OK);
  l2u::reference::warpCorrect(xs, ys, s0, s0 + 4 * n, s0 + 8 * n, n, want.data());
  CHECK(sameAll(out, want.data(), 3 * n));
}

// Regions (y0, y1, x0, x1) and crop sizes: the renderer's, ones over the
// canvas edges, the whole canvas, a tiny one.
constexpr double kRegions[][6] = {{300, 396, 224, 288, 96, 64}, {200, 224, 208, 304, 24, 96},
                                  {-30, 40, 470, 530, 12, 9},   {0, 512, 0, 512, 512, 512},
                                  {256, 320, 256, 320, 64, 64}, {100, 100.5, 7, 7.25, 3, 2}};

void composite(Input& in) {
  const size_t rows = 1 + in.next() % 48;
  const size_t cols = 1 + in.next() % 80;
  float k[6];
  if (const uint8_t r = in.next(); r & 1) {
    for (float& c : k) c = in.number();
  } else {
    const double* g = kRegions[(r >> 1) % std::size(kRegions)];
    k[0] = static_cast<float>(512.0 / (g[3] - g[2]));
    k[1] = static_cast<float>((512.0 - 2 * g[2]) / (g[3] - g[2]));
    k[2] = static_cast<float>(g[5]);
    k[3] = static_cast<float>(512.0 / (g[1] - g[0]));
    k[4] = static_cast<float>((512.0 - 2 * g[0]) / (g[1] - g[0]));
    k[5] = static_cast<float>(g[4]);
  }
  const bool raw = in.next() & 1;
  std::vector<float> grid = in.numbers(2 * rows * cols + 3 * rows * cols + rows * cols);
  const float* o0 = grid.data() + 2 * rows * cols;  // a face, then blend weights and colours
  if (!raw)
    for (size_t r = 0; r < rows; ++r)
      for (size_t c = 0; c < cols; ++c) {
        // The canvas grid, nudged by up to a few pixels (NaN and infinities kept).
        float* g = &grid[2 * (r * cols + c)];
        auto nudge = [](float v) { return std::isfinite(v) ? std::fmod(v, 0.02f) : v; };
        g[0] = (2.0f * c + 1.0f) / cols - 1.0f + nudge(g[0]);
        g[1] = (2.0f * r + 1.0f) / rows - 1.0f + nudge(g[1]);
      }
  const size_t n = rows * cols;
  std::vector<float> X(n), Y(n);
  int64_t box[4];
  CHECK(l2u_composite_index(grid.data(), static_cast<int64_t>(rows), static_cast<int64_t>(cols), k[0], k[1], k[2],
                            k[3], k[4], k[5], box, X.data(), Y.data()) == L2U_OK);
  const auto want = l2u::reference::compositeIndex(grid.data(), rows, cols, k[0], k[1], k[2], k[3], k[4], k[5]);
  for (int i = 0; i < 4; ++i) CHECK(box[i] == want.box[i]);
  CHECK(want.X.size() <= n && sameAll(want.X, X.data(), want.X.size()) && sameAll(want.Y, Y.data(), want.Y.size()));

  // The blend over that box, or over one the input names when it is empty.
  int64_t b[4] = {box[0], box[1], box[2], box[3]};
  if (b[1] == 0)
    for (int64_t& v : b) v = static_cast<int8_t>(in.next()) % 90;
  const bool valid = b[0] >= 0 && b[0] <= b[1] && b[1] <= static_cast<int64_t>(rows) && b[2] >= 0 && b[2] <= b[3] &&
                     b[3] <= static_cast<int64_t>(cols);
  std::vector<float> o(o0, o0 + 3 * n), m(o0 + 3 * n, o0 + 4 * n), wv(o0, o0 + 3 * n);
  std::vector<float> ref = o;
  const int status = l2u_composite_blend(o.data(), static_cast<int64_t>(rows), static_cast<int64_t>(cols), b,
                                         m.data(), wv.data());
  CHECK(status == (valid ? L2U_OK : L2U_ERR_ARGUMENT));
  if (valid && b[1] > b[0] && b[3] > b[2]) {
    // The box's weights and colours are the first of m and wv, row by row.
    l2u::reference::compositeBlend(ref.data(), rows, cols, b, m.data(), wv.data());
  }
  CHECK(sameAll(ref, o.data(), 3 * n));
}

void quantise(Input& in) {
  const size_t frames = in.next() % 3;
  const size_t pixels = count(in, 7);
  const auto o = in.numbers(3 * frames * pixels);
  std::vector<uint8_t> out(3 * frames * pixels), want(3 * frames * pixels);
  CHECK(l2u_quantize(o.data(), static_cast<int64_t>(frames), static_cast<int64_t>(pixels), out.data()) == L2U_OK);
  l2u::reference::quantize(o.data(), frames, pixels, want.data());
  CHECK(out == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  switch (in.next() % 4) {
    case 0: positions(in); break;
    case 1: correction(in); break;
    case 2: composite(in); break;
    default: quantise(in); break;
  }
  return 0;
}
