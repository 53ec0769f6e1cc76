/*
 * Checks the paste, which sharpens a float crop and blends it over an 8-bit frame through a mask,
 * against slow scalar versions written out here. Most tests build a Paste with makePaste, so that
 * settings in the caller's environment can't change the filter, then feed it generated planes and
 * compare frames byte for byte. The references therefore repeat the float operations in a fixed
 * order, not just the same formula. The row kernel is also run directly for the available targets,
 * with weight tables borrowed from a Paste. Per-process behaviour is tested in death-test children
 * that hand results back through a temp file and the exit code.
 */
#include "compute/paste.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "compute/kernel_test_util.h"
#include "compute/paste_row.h"
#include "compute/pool.h"

namespace {

using le::Paste;
using le::Unsharp;

// Sets (or unsets, with nullptr) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before the variable changes, because setenv and
    // unsetenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Restores a variable that was set to an empty string as empty, and one that was absent as
  // absent; the optional keeps these two cases apart.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Not copied: the name must outlive the object, since the destructor uses it again.
  const char* name_;
  // Empty when the variable didn't exist on entry.
  std::optional<std::string> old_;
};

// Builds a paste with neither fast mode nor kernel override from the
// environment (unless `fast` asks for one).
Paste makePaste(int side, Unsharp u, std::vector<uint8_t> mask, const char* fast = nullptr) {
  // Both variables hold their values while the Paste in the return statement is constructed, and
  // are put back afterwards, also when the constructor throws. The refusal tests rely on that.
  ScopedEnv f("LE_PASTE_FAST", fast);
  ScopedEnv k("LE_PASTE_KSIZE", nullptr);
  return Paste(std::move(mask), side, u);
}

// Unsharp settings under which the planes pass through unchanged.
Unsharp passThrough() { return Unsharp{0.0f, 2.0f, 1}; }

// The cast comes first so that the product is computed in size_t instead of int.
std::vector<uint8_t> flatMask(int side, uint8_t v) { return std::vector<uint8_t>(size_t(side) * side, v); }

// Planes with a distinct, non-integer value at every pixel, in [0, 250).
std::vector<float> rampPlanes(int side) {
  // 37 and 250 share no factor, so 250 successive elements all differ before the sequence repeats:
  // 0.75, 37.75, 74.75 and so on. The fraction 0.75 tells truncation from rounding, as 37.75 must
  // become 37 and not 38. Staying below 250 keeps the values clear of the upper clamp.
  std::vector<float> p(3 * size_t(side) * side);
  for (size_t i = 0; i < p.size(); ++i) p[i] = float((i * 37) % 250) + 0.75f;
  return p;
}

std::vector<float> randomPlanes(int side, uint32_t seed, float lo = 0.0f, float hi = 1.0f) {
  // A fixed seed gives a death-test child the same planes as its parent, which the comparison
  // across pool sizes needs.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> p(3 * size_t(side) * side);
  for (auto& v : p) v = u(rng);
  return p;
}

// Background frame with a different byte everywhere.
std::vector<uint8_t> background(int W, int H) {
  std::vector<uint8_t> f(size_t(W) * H * 3);
  // Neighbouring bytes differ by 7 modulo 251, so a write to the wrong pixel or channel shows up;
  // the pattern repeats after 251 bytes.
  for (size_t i = 0; i < f.size(); ++i) f[i] = uint8_t((i * 7 + 3) % 251);
  return f;
}

// A mask that feathers from 0 at the crop edge to 255 over `ramp` pixels.
std::vector<uint8_t> featherMask(int side, int ramp) {
  std::vector<uint8_t> m(size_t(side) * side);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      // Distance in pixels to the nearest crop edge, 0 on the edge itself. With ramp 24, d = 1
      // gives 10, d = 12 gives 127 (integer division) and d = 24 or more gives 255.
      const int d = std::min(std::min(x, y), std::min(side - 1 - x, side - 1 - y));
      m[size_t(y) * side + x] = uint8_t(std::min(255, d * 255 / ramp));
    }
  return m;
}

// Scale s, rotation deg, then translation (tx, ty).
std::vector<float> similarity(float s, float deg, float tx, float ty) {
  const float r = deg * 3.14159265f / 180.0f;
  // Row-major 2x3 matrix from crop to frame coordinates: X = M[0]·x + M[1]·y + M[2], Y = M[3]·x +
  // M[4]·y + M[5].
  return {s * std::cos(r), -s * std::sin(r), tx, s * std::sin(r), s * std::cos(r), ty};
}

// The background frame after one composite.
std::vector<uint8_t> pasted(Paste& p, const std::vector<float>& planes, float gain, const float* M, int W, int H) {
  // Starts from a fresh background on each call, so results of separate calls can be compared with
  // each other and with background(W, H).
  auto frame = background(W, H);
  p.composite(planes.data(), gain, M, frame.data(), W, H);
  return frame;
}

// Clamps before converting, so 254.9 gives 254 and 300 gives 255. The argument must not be NaN: it
// would fail both comparisons and reach the int conversion, which is undefined for it.
uint8_t truncByte(float v) { return v <= 0 ? 0 : v >= 255 ? 255 : uint8_t(int(v)); }

// ---------------------------------------------------------------- tables

TEST(PasteTables, MatchTheirDefinitions) {
  // The tables are flat arrays indexed phase · taps + tap, with 32 phases per pixel, so row 16 is
  // the halfway position.
  Paste p = makePaste(64, Unsharp{1.3f, 2.0f, 13}, flatMask(64, 255));
  const auto& L = p.lanczos();
  const double half[8] = {-0.01263, 0.05976, -0.16601, 0.61888, 0.61888, -0.16601, 0.05976, -0.01263};
  for (int j = 0; j < 8; ++j) {
    EXPECT_NEAR(L[16 * 8 + j], half[j], 5e-6) << j;
    // Tap 3 is the sampled pixel itself, because the 8-tap window starts three pixels before it.
    // An exact 1 and exact zeros here are what let an unscaled paste copy values unchanged.
    EXPECT_EQ(L[j], j == 3 ? 1.0f : 0.0f) << "phase 0 is the unit tap";
  }
  for (int ph = 0; ph < 32; ++ph) {
    double sum = 0;
    for (int j = 0; j < 8; ++j) sum += L[ph * 8 + j];
    EXPECT_NEAR(sum, 1.0, 1e-6) << ph;
    // Mirror symmetry: phase p and 32 - p are each other's reverse.
    if (ph > 0) {
      // Phase 0 is left out because its partner would be row 32, past the table's end. For
      // example, phase 8 tap 2 must equal phase 24 tap 5.
      for (int j = 0; j < 8; ++j) EXPECT_NEAR(L[ph * 8 + j], L[(32 - ph) * 8 + (7 - j)], 1e-7);
    }
  }
  const auto& C = p.bicubic();
  // These weights are multiples of 1/32 (-3/32 and 19/32), exact in float, so equality is safe to
  // ask for; the four add up to 1.
  EXPECT_EQ(C[16 * 4 + 0], -0.09375f);
  EXPECT_EQ(C[16 * 4 + 1], 0.59375f);
  EXPECT_EQ(C[16 * 4 + 2], 0.59375f);
  EXPECT_EQ(C[16 * 4 + 3], -0.09375f);
  EXPECT_EQ(C[0], 0.0f);
  EXPECT_EQ(C[1], 1.0f);
  EXPECT_EQ(C[2], 0.0f);
  EXPECT_EQ(C[3], 0.0f);
  const auto& B = p.bilinear();
  EXPECT_EQ(B[0], 1.0f);
  EXPECT_EQ(B[1], 0.0f);
  // Phase 8 is 8/32 = 0.25 of the way to the next pixel, so the weights are 0.75 for the near
  // pixel and 0.25 for the next one.
  EXPECT_EQ(B[2 * 8], 0.75f);
  EXPECT_EQ(B[2 * 8 + 1], 0.25f);
  const auto& G = p.gaussian();
  ASSERT_EQ(G.size(), 13u);
  // Tap 6 is the centre of 13, and the two ends must match each other.
  EXPECT_NEAR(G[6], 0.199676, 5e-7);
  EXPECT_NEAR(G[0], 0.002218, 5e-7);
  EXPECT_NEAR(G[12], 0.002218, 5e-7);
}

// ---------------------------------------------------------------- construction

TEST(PasteConstruction, RefusesBadSettingsWithTheirTexts) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Rows also pin which check wins. Side -2 with 4 mask bytes has a matching square, yet must be
  // refused as a mask size; ksize 0 is reported as even, while -3 is odd and so gets the text
  // about being positive. Side 6 fails for ksize 13 because 13 / 2 = 6 and the side must be
  // greater.
  struct Case {
    int side;
    size_t maskBytes;
    Unsharp u;
    const char* error;
  } cases[] = {
      {16, 16 * 16 - 1, Unsharp{}, "paste: mask size"},
      {16, 16 * 16 + 1, Unsharp{}, "paste: mask size"},
      {16, 256, Unsharp{1.3f, 2.0f, 12}, "paste: ksize must be odd"},
      {16, 256, Unsharp{1.3f, 2.0f, 0}, "paste: ksize must be odd"},
      {16, 256, Unsharp{1.3f, 2.0f, -3}, "paste: ksize must be positive"},
      {6, 36, Unsharp{1.3f, 2.0f, 13}, "paste: side 6 must exceed ksize/2 for ksize 13"},
      {0, 0, Unsharp{1.3f, 2.0f, 1}, "paste: side 0 must exceed ksize/2 for ksize 1"},
      {-2, 4, Unsharp{1.3f, 2.0f, 1}, "paste: mask size"},
      {16, 256, Unsharp{1.3f, 0.0f, 13}, "paste: unsharp amount must be finite and sigma non-zero"},
      {16, 256, Unsharp{1.3f, nan, 13}, "paste: unsharp amount must be finite and sigma non-zero"},
      {16, 256, Unsharp{nan, 2.0f, 13}, "paste: unsharp amount must be finite and sigma non-zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      makePaste(c.side, c.u, std::vector<uint8_t>(c.maskBytes, 255));
      // Reached only when the constructor didn't throw.
      ADD_FAILURE() << "constructed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // The smallest sides the mirror padding allows, and an infinite sigma (a box blur).
  EXPECT_NO_THROW(makePaste(7, Unsharp{1.3f, 2.0f, 13}, flatMask(7, 255)));
  // ksize / 2 is 0 here, so one pixel is enough.
  EXPECT_NO_THROW(makePaste(1, Unsharp{1.3f, 2.0f, 1}, flatMask(1, 255)));
  EXPECT_NO_THROW(makePaste(16, Unsharp{1.3f, std::numeric_limits<float>::infinity(), 5}, flatMask(16, 255)));
}

TEST(PasteConstruction, EnvironmentChoosesFilterAndKernel) {
  // Only the texts 1 and 2 select a fast filter; other numbers, an empty value and non-numbers
  // fall back to mode 0.
  struct Fast {
    const char* text;
    int mode;
  } fast[] = {{"0", 0}, {"1", 1}, {"2", 2}, {"3", 0}, {"-1", 0}, {"", 0}, {"x", 0}};
  for (const auto& f : fast) {
    SCOPED_TRACE(f.text);
    EXPECT_EQ(makePaste(32, Unsharp{}, flatMask(32, 255), f.text).fastMode(), f.mode);
  }
  // With the default argument the variable is unset, which must act like mode 0.
  EXPECT_EQ(makePaste(32, Unsharp{}, flatMask(32, 255)).fastMode(), 0);
  struct Ks {
    // The override is taken for 3, 9 and 13. Even values, 1, 15 and unreadable text leave the 13
    // given to the constructor.
    const char* text;
    int ksize;
  } ks[] = {{"9", 9}, {"3", 3}, {"13", 13}, {"15", 13}, {"2", 13}, {"8", 13}, {"1", 13}, {"abc", 13}, {"", 13}};
  for (const auto& k : ks) {
    SCOPED_TRACE(k.text);
    ScopedEnv env("LE_PASTE_KSIZE", k.text);
    // Constructed directly, because makePaste would unset LE_PASTE_KSIZE before the constructor
    // could read it.
    Paste p(flatMask(32, 255), 32, Unsharp{1.3f, 2.0f, 13});
    EXPECT_EQ(p.ksize(), k.ksize);
    EXPECT_EQ(p.gaussian().size(), size_t(k.ksize));
  }
}

// ---------------------------------------------------------------- unsharp

// Straightforward unsharp mask: mirror padding, horizontal then vertical
// Gaussian, each summed in tap order.
std::vector<float> referenceUnsharp(std::vector<float> plane, int side, const std::vector<float>& k,
                                    float amount) {
  // h is the padding on each side, so a padded row has side + 2h entries; for side 7 and 13 taps
  // that is 19. The side must exceed h, or a single reflection would still land outside the plane.
  const int ks = int(k.size()), h = ks / 2, P = side + ks - 1;
  // Mirrors around the edge pixel without repeating it: -1 maps to 1 and side maps to side - 2.
  // With side 7 the farthest index, 12, maps to 0.
  auto refl = [&](int i) { return i < 0 ? -i : i >= side ? 2 * (side - 1) - i : i; };
  // The horizontal result keeps all P rows, because the vertical pass reads ks of them for each
  // output row.
  std::vector<float> pad(size_t(P) * P), hor(size_t(P) * side);
  for (int r = 0; r < P; ++r)
    for (int c = 0; c < P; ++c) pad[size_t(r) * P + c] = plane[size_t(refl(r - h)) * side + refl(c - h)];
  for (int r = 0; r < P; ++r)
    for (int x = 0; x < side; ++x) {
      float acc = 0;
      // Summed from the first tap to the last, starting at 0. Float addition isn't associative,
      // and the caller compares for exact equality, so another order could fail the test.
      for (int t = 0; t < ks; ++t) acc += k[t] * pad[size_t(r) * P + x + t];
      hor[size_t(r) * side + x] = acc;
    }
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      float acc = 0;
      for (int t = 0; t < ks; ++t) acc += k[t] * hor[size_t(y + t) * side + x];
      // Writing in place is fine here: the blur in `hor` is complete, so no later pixel reads the
      // plane's neighbours again.
      float& v = plane[size_t(y) * side + x];
      // Keep this form. Writing v + amount · (v - acc) is the same in algebra but rounds
      // differently, which the exact comparison would notice.
      const float o = v * (amount + 1.0f) - acc * amount;
      v = o < 0 ? 0 : o > 255 ? 255 : o;
    }
  return plane;
}

// Side 7 with 13 taps is the smallest side the padding allows, so the mirrored index runs over the
// whole plane there.
TEST(PasteUnsharp, MatchesAStraightforwardUnsharpMask) {
  struct Case {
    int side, ksize;
    float amount, sigma;
  } cases[] = {{37, 13, 1.3f, 2.0f}, {7, 13, 1.3f, 2.0f}, {130, 5, 0.7f, 1.1f}, {9, 3, 2.5f, 0.5f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    Paste p = makePaste(c.side, Unsharp{c.amount, c.sigma, c.ksize}, flatMask(c.side, 255));
    // Values past both clamps.
    std::vector<float> plane = randomPlanes(c.side, c.side, -20.0f, 280.0f);
    // randomPlanes makes three planes; only the first is kept, as unsharpPlane works on one.
    plane.resize(size_t(c.side) * c.side);
    // Must run before unsharpPlane, which overwrites its input; the reference works on a copy.
    const auto want = referenceUnsharp(plane, c.side, p.gaussian(), c.amount);
    p.unsharpPlane(plane.data());
    for (size_t i = 0; i < plane.size(); ++i) ASSERT_EQ(plane[i], want[i]) << i;
  }
}

// With one tap the blur equals the input, so the formula reduces to 2.3·v - 1.3·v. That is v only
// up to float rounding, hence the tolerance. passThrough avoids even this by using amount 0, which
// leaves in-range values exact.
TEST(PasteUnsharp, SingleTapKernelOnlyRoundsAndClamps) {
  Paste p = makePaste(12, Unsharp{1.3f, 2.0f, 1}, flatMask(12, 255));
  std::vector<float> plane = randomPlanes(12, 5, -10.0f, 300.0f);
  plane.resize(144);
  auto before = plane;
  p.unsharpPlane(plane.data());
  for (size_t i = 0; i < plane.size(); ++i)
    EXPECT_NEAR(plane[i], std::clamp(before[i], 0.0f, 255.0f), 1e-4f) << i;
}

// ---------------------------------------------------------------- placement

constexpr int kW = 40, kH = 30;

TEST(PasteComposite, IdentityScaleCopiesTheCropExactlyInEveryFilter) {
  const int side = 16, tx = 10, ty = 7;
  const auto planes = rampPlanes(side);
  // Crop pixel (x, y) lands on frame pixel (x + 10, y + 7), so samples fall on phase 0 in both
  // directions and each filter reduces to its unit tap.
  const float M[6] = {1, 0, float(tx), 0, 1, float(ty)};
  for (const char* fast : {"0", "1", "2"}) {
    SCOPED_TRACE(fast);
    Paste p = makePaste(side, passThrough(), flatMask(side, 255), fast);
    const auto bg = background(kW, kH);
    const auto frame = pasted(p, planes, 1.0f, M, kW, kH);
    for (int Y = 0; Y < kH; ++Y)
      for (int X = 0; X < kW; ++X)
        for (int c = 0; c < 3; ++c) {
          const size_t at = (size_t(Y) * kW + X) * 3 + c;
          const int x = X - tx, y = Y - ty;
          // The column just left of the crop is also located (ix = -1, phase 0), but its mask taps
          // inside the crop have weight 0, so the level is 0 and the frame stays.
          const bool inCrop = x >= 0 && x < side && y >= 0 && y < side;
          // Planes are stored one channel after another, while the frame interleaves its channels,
          // hence the two different indices.
          const uint8_t want = inCrop ? truncByte(planes[size_t(c) * side * side + size_t(y) * side + x]) : bg[at];
          ASSERT_EQ(frame[at], want) << X << "," << Y << " c" << c;
        }
  }
  // An all-zero mask keeps the whole frame.
  Paste p = makePaste(side, Unsharp{}, flatMask(side, 0));
  // Here the unsharp step is active, so the test shows that mask level 0 alone is enough to
  // preserve the frame.
  const auto bg = background(kW, kH);
  const auto frame = pasted(p, planes, 1.0f, M, kW, kH);
  EXPECT_EQ(frame, bg);
}

TEST(PasteComposite, UnsharpedCropIsPastedRoundedDown) {
  const int side = 16;
  Paste p = makePaste(side, Unsharp{1.3f, 2.0f, 5}, flatMask(side, 255));
  const auto planes = randomPlanes(side, 9);
  const float M[6] = {1, 0, 3, 0, 1, 2};
  const auto frame = pasted(p, planes, 255.0f, M, kW, kH);
  for (int c = 0; c < 3; ++c) {
    std::vector<float> want(planes.begin() + c * side * side, planes.begin() + (c + 1) * side * side);
    // The gain is applied before sharpening. The order matters because the unsharp step clamps to
    // 0..255, a range that only fits the scaled values.
    for (auto& v : want) v *= 255.0f;
    want = referenceUnsharp(want, side, p.gaussian(), 1.3f);
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x)
        ASSERT_EQ(frame[(size_t(y + 2) * kW + x + 3) * 3 + c], truncByte(want[size_t(y) * side + x]));
  }
}

TEST(PasteComposite, ScaledAndShiftedPlacement) {
  const int side = 16, W = 160, H = 100;
  const auto planes = rampPlanes(side);
  // The inverse is x = (X - 100) / 2 and y = (Y - 50) / 2, so one frame pixel is half a crop
  // pixel, or 512 in units of 1/1024.
  const float M[6] = {2, 0, 100, 0, 2, 50};
  const float c0 = planes[0], c1 = planes[1], c2 = planes[2];
  for (const char* fast : {"0", "1", "2"}) {
    SCOPED_TRACE(fast);
    Paste p = makePaste(side, passThrough(), flatMask(side, 255), fast);
    const auto bg = background(W, H);
    const auto frame = pasted(p, planes, 1.0f, M, W, H);
    // Bounding box: crop corners -4 and side + 3 map to 92 and 138 (and 42, 88).
    const int x0 = 92, x1 = 138;
    // At least, not exactly: the vector may hold more entries than this composite's columns.
    ASSERT_GE(p.columnsU().size(), size_t(x1 - x0 + 1));
    for (int X = x0; X <= x1; ++X) {
      // Column terms hold only the part that depends on X; the translation belongs to the row
      // term. At X = 101 that is 51712, and the row term -51200 + 16 brings U to 528.
      EXPECT_EQ(p.columnsU()[X - x0], 512 * X);
      EXPECT_EQ(p.columnsV()[X - x0], 0);
    }
    // (100, 50) samples crop (0, 0) at phase 0.
    EXPECT_EQ(frame[(50 * W + 100) * 3], truncByte(c0));
    // (101, 50): U = 528, halfway between crop columns 0 and 1 on crop row 0
    // (V phase 0); columns left of the crop count 0.
    float want;
    if (fast[0] == '0') {
      const float* w = &p.lanczos()[16 * 8];
      // The window for crop column 0 covers columns -3 to 4, so three taps fall outside and count
      // as 0.
      const float taps[8] = {0, 0, 0, c0, c1, c2, planes[3], planes[4]};
      float h = 0;
      for (int j = 0; j < 8; ++j) h += w[j] * taps[j];
      want = 0.0f + h * 1.0f;
    } else if (fast[0] == '1') {
      // The 4-tap window covers columns -1 to 2, so its first tap is dropped. With 0.75, 37.75 and
      // 74.75 the sum is about 15.85, giving byte 15; the bilinear case gives 19.25, so 19. The
      // filters can thus be told apart.
      want = ((0.59375f * c0) + 0.59375f * c1) + -0.09375f * c2;
    } else {
      want = 0.5f * c0 + 0.5f * c1;
    }
    EXPECT_EQ(frame[(50 * W + 101) * 3], truncByte(want));
    // Nothing outside the bounding box changes.
    for (int Y = 0; Y < H; ++Y)
      for (int X = 0; X < W; ++X)
        if (X < x0 || X > x1 || Y < 42 || Y > 88) {
          // Compares all three channels, so a stray write beside the box can't hide in one of
          // them.
          for (int c = 0; c < 3; ++c) ASSERT_EQ(frame[(size_t(Y) * W + X) * 3 + c], bg[(size_t(Y) * W + X) * 3 + c]);
        }
  }
}

TEST(PasteComposite, CropPartlyOutsideTouchesOnlyTheOverlap) {
  const int side = 16;
  Paste p = makePaste(side, passThrough(), flatMask(side, 255));
  const auto planes = rampPlanes(side);
  const auto bg = background(kW, kH);
  // Crop pixel (5, 3) lands on the frame's corner (0, 0), leaving 11 columns and 13 rows of
  // overlap.
  const float M[6] = {1, 0, -5, 0, 1, -3};
  const auto frame = pasted(p, planes, 1.0f, M, kW, kH);
  for (int Y = 0; Y < kH; ++Y)
    for (int X = 0; X < kW; ++X) {
      const size_t at = (size_t(Y) * kW + X) * 3;
      if (X < side - 5 && Y < side - 3)
        ASSERT_EQ(frame[at], truncByte(planes[size_t(Y + 3) * side + X + 5]));
      else
        ASSERT_EQ(frame[at], bg[at]);
    }
}

TEST(PasteComposite, SamplesJustLeftOfTheCropBlendWithHalfTheMask) {
  const int side = 16;
  Paste p = makePaste(side, passThrough(), flatMask(side, 255));
  const auto planes = rampPlanes(side);
  const auto bg = background(kW, kH);
  // Crop column 0 sits at X = 10.5: X = 10 samples u = -0.5 (ix = -1, phase
  // 16), so the mask taps are 0 and 255 and alpha = 128/255; X = 9 (u = -1.5)
  // is skipped.
  const float M[6] = {1, 0, 10.5f, 0, 1, 7};
  const auto frame = pasted(p, planes, 1.0f, M, kW, kH);
  const int Y = 12, iy = Y - 7;
  EXPECT_EQ(frame[(size_t(Y) * kW + 9) * 3], bg[(size_t(Y) * kW + 9) * 3]);
  const float* w = &p.lanczos()[16 * 8];
  float h = 0;
  // The window starts at ix - 3 = -4, so taps 0 to 3 lie left of the crop and tap 4 reads column
  // 0.
  for (int j = 4; j < 8; ++j) h += w[j] * planes[size_t(iy) * side + (j - 4)];
  const float s = 0.0f + h * 1.0f;
  // The mask value is (16·255 + 16·0) / 32 = 127.5, a tie that goes to the even level 128.
  const float alpha = 128.0f / 255.0f;
  const uint8_t out = bg[(size_t(Y) * kW + 10) * 3];
  // The row phase is 0, so the vertical step leaves the sample unchanged and only the horizontal
  // half step matters.
  EXPECT_EQ(frame[(size_t(Y) * kW + 10) * 3], truncByte(out * (1 - alpha) + alpha * s));
}

TEST(PasteComposite, PhaseIsTheNearestThirtySecond) {
  // Crop column 0 at X = 10.51: X = 11 samples u = 0.49, whose nearest phase
  // is 16 (15.68/32), not the lower 15. A steep ramp tells the two apart.
  const int side = 16;
  Paste p = makePaste(side, passThrough(), flatMask(side, 255));
  std::vector<float> planes(3 * side * side, 0.0f);
  // Rises by 40 per column up to 220, so a phase step of 1/32 moves the sample by about a whole
  // byte level.
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < 6; ++x) planes[size_t(y) * side + x] = 20.0f + 40.0f * x;
  const float M[6] = {1, 0, 10.51f, 0, 1, 7};
  const auto frame = pasted(p, planes, 1.0f, M, kW, kH);
  // Computes the sample for a chosen phase at crop column 0, row 5. Taps 0 to 2 are outside the
  // crop, so the sum starts at tap 3.
  auto sample = [&](int phase) {
    const float* w = &p.lanczos()[phase * 8];
    float h = 0;
    for (int j = 3; j < 8; ++j) h += w[j] * planes[size_t(5) * side + (j - 3)];
    return truncByte(0.0f + h * 1.0f);
  };
  // Guards the next check: if both phases truncated to the same byte, it would pass for either.
  ASSERT_NE(sample(15), sample(16));
  // The position 0.49 is about 502 in units of 1/1024. Shifting that right by 5 would give 15;
  // adding half a phase step first gives 518, and so 16.
  EXPECT_EQ(frame[(size_t(12) * kW + 11) * 3], sample(16));
}

TEST(PasteComposite, DegenerateOrOutsideTransformsLeaveTheFrame) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::vector<float>> transforms = {
      {1, 2, 5, 2, 4, 5},              // det = 0
      {0, 0, 5, 0, 0, 5},              // det = 0
      {1, 0, 100, 0, 1, 0},            // right of the frame
      {1, 0, -30, 0, 1, 0},            // left of the frame
      {1, 0, 0, 0, 1, 1e30f},          // far below: no int conversion of the box
      {1, 0, -1e30f, 0, 1, 0},         // far left
      {1, 0, 3e9f, 0, 1, 3e9f},        // beyond int range
      {nan, 0, 5, 0, 1, 5},            // non-finite entries
      {1, 0, 5, 0, 1, inf},
      {1, 0, 5, -inf, 1, 5},
      {1e-20f, 0, 5, 0, 1e-20f, 5},    // inverse far outside the fixed point
      {1, 1e30f, 0, 0, 1, 0},          // row terms far outside the fixed point
      {1e-7f, 1e-7f, 20, -1e-7f, 1e-7f, 15},
  };
  Paste p = makePaste(16, Unsharp{}, flatMask(16, 255));
  const auto planes = randomPlanes(16, 3);
  for (const auto& M : transforms) {
    SCOPED_TRACE(::testing::PrintToString(M));
    const auto bg = background(kW, kH);
    // The active unsharp settings don't matter here, since no frame pixel may be blended.
    const auto frame = pasted(p, planes, 255.0f, M.data(), kW, kH);
    EXPECT_EQ(frame, bg);
  }
  // Zero-sized frames.
  const float M[6] = {1, 0, 0, 0, 1, 0};
  // One byte stands in for the frame, so the calls must return without touching pixel data. The
  // negative width checks that sizes are compared as signed numbers and not turned into a huge
  // count.
  uint8_t dummy = 7;
  p.composite(planes.data(), 255.0f, M, &dummy, 0, 0);
  p.composite(planes.data(), 255.0f, M, &dummy, -5, 10);
  EXPECT_EQ(dummy, 7);
}

TEST(PasteComposite, HugeScaleSamplesTheCornerPixel) {
  // Scaled up beyond any frame, crop pixel (0, 0) covers everything.
  const int side = 16;
  Paste p = makePaste(side, passThrough(), flatMask(side, 255));
  const auto planes = rampPlanes(side);
  // The inverse scale is 1e-30, so every column and row term rounds to 0 and only the offset of 16
  // is left: crop pixel 0, phase 0.
  const float M[6] = {1e30f, 0, 0, 0, 1e30f, 0};
  const auto frame = pasted(p, planes, 1.0f, M, kW, kH);
  for (size_t i = 0; i < frame.size(); i += 3) ASSERT_EQ(frame[i], truncByte(planes[0])) << i;
}

TEST(PasteComposite, NonFiniteCropValuesGiveBlackNotUndefined) {
  const int side = 16;
  Paste p = makePaste(side, passThrough(), flatMask(side, 255));
  auto planes = rampPlanes(side);
  // Channel 0 at crop column 5, row 5. passThrough uses a single tap, so sharpening can't spread
  // the NaN to its neighbours.
  planes[5 * side + 5] = std::numeric_limits<float>::quiet_NaN();
  const float M[6] = {1, 0, 3, 0, 1, 2};
  const auto frame = pasted(p, planes, 1.0f, M, kW, kH);
  // The NaN reaches every sample whose 8x8 window holds it, even at weight 0.
  EXPECT_EQ(frame[(size_t(2 + 5) * kW + 3 + 5) * 3], 0);
  // The window of sample column x covers x - 3 to x + 4. Column 8 still reaches back to column 5,
  // and 0 · NaN is NaN; column 9 starts at 6 and is clear.
  EXPECT_EQ(frame[(size_t(2 + 5) * kW + 3 + 8) * 3], 0);
  EXPECT_EQ(frame[(size_t(2 + 5) * kW + 3 + 9) * 3], truncByte(planes[5 * side + 9]));
  // Another channel of the same pixel keeps its value, as a NaN must stay within its own channel.
  EXPECT_EQ(frame[(size_t(2 + 5) * kW + 3 + 5) * 3 + 1], truncByte(planes[side * side + 5 * side + 5]));
}

TEST(PasteComposite, RefusedCallsLeaveTheFrameUnchanged) {
  // One above the largest accepted side. The planes and mask have the full size, so the side is
  // the only thing to refuse.
  const int side = 1025;
  Paste p = makePaste(side, Unsharp{}, flatMask(side, 255));
  std::vector<float> planes(3 * size_t(side) * side, 0.5f);
  auto frame = background(kW, kH);
  const auto bg = frame;
  const float M[6] = {1, 0, 0, 0, 1, 0};
  try {
    p.composite(planes.data(), 255.0f, M, frame.data(), kW, kH);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "paste: side > 1024");
  }
  // The throw has to come before the first write, or the caller would be left with a half-blended
  // frame.
  EXPECT_EQ(frame, bg);
  // The tail without a composite's column maps is refused.
  Paste fresh = makePaste(16, Unsharp{}, flatMask(16, 255));
  // No composite has run on this object, so the column maps that the tail reads don't exist yet.
  try {
    fresh.compositeTail(frame.data(), kW, 0, 5, 0, 5, 0, 1, 0, 0);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "paste: compositeTail needs the column maps of a composite over its columns");
  }
  EXPECT_EQ(frame, bg);
  EXPECT_FALSE(p.compositeGpuRgba(planes.data(), 255.0f, M, frame.data(), kW, kH, nullptr, 0, true));
}

// ---------------------------------------------------------------- processes

std::string readFile(const std::string& path) {
  // Binary mode keeps the bytes as written. A file that can't be opened gives an empty string,
  // which then fails the caller's comparison.
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A file path shared with the death-test child, which runs this test's body
// again in a fresh process and so inherits the parent's choice.
std::string tempPath(const char* name) {
  const std::string var = std::string("LE_PASTE_TEST_") + name;
  if (const char* inherited = std::getenv(var.c_str())) return inherited;
  // The process id keeps parallel runs of the test apart, but it also differs in the child, so the
  // finished path is what gets passed on through the environment.
  const std::string path = ::testing::TempDir() + "paste_test_" + std::to_string(getpid()) + "_" + name;
  setenv(var.c_str(), path.c_str(), 1);
  return path;
}

// Runs in a fresh process: the log line is due once per process.
[[noreturn]] void logLinesChild(const std::string& path) {
  // Flushes before the descriptor is swapped, so text already buffered doesn't end up in the file
  // that is compared.
  std::fflush(stderr);
  const int saved = dup(2);
  FILE* f = std::fopen(path.c_str(), "w");
  // Redirects the descriptor itself, so output is caught however it is written to stderr.
  dup2(fileno(f), 2);
  {
    Paste a = makePaste(16, Unsharp{1.3f, 2.0f, 5}, flatMask(16, 255));
    Paste b = makePaste(16, Unsharp{1.3f, 2.0f, 3}, flatMask(16, 255));
    const auto planes = randomPlanes(16, 1);
    auto frame = background(kW, kH);
    // The first matrix has determinant 1·4 - 2·2 = 0, and the second places the crop at column 500
    // of a 40-pixel frame. Neither paints anything, so neither may use up the single log line.
    const float zeroDet[6] = {1, 2, 0, 2, 4, 0}, outside[6] = {1, 0, 500, 0, 1, 0}, ok[6] = {1, 0, 3, 0, 1, 2};
    a.composite(planes.data(), 255.0f, zeroDet, frame.data(), kW, kH);
    a.composite(planes.data(), 255.0f, outside, frame.data(), kW, kH);
    a.composite(planes.data(), 255.0f, ok, frame.data(), kW, kH);
    a.composite(planes.data(), 255.0f, ok, frame.data(), kW, kH);
    // Another object, kernel size and frame size: a log line kept per object or per size would add
    // a second line here.
    b.composite(planes.data(), 255.0f, ok, frame.data(), 20, 19);
  }
  // Must come before stderr is restored, or buffered log text would miss the file.
  std::fflush(stderr);
  dup2(saved, 2);
  std::fclose(f);
  std::exit(0);
}

TEST(PasteProcess, OneLogLinePerProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = tempPath("log");
  EXPECT_EXIT(logLinesChild(path), ::testing::ExitedWithCode(0), "");
  // The expected line has ksize 5 and a 40x30 frame, so it comes from the first paste that really
  // drew, not from the later smaller one. The thread count is the parent's, which matches because
  // the child inherits the same environment.
  const std::string want = "[le-paste] executor=cpu (side=16, ksize=5, threads=" +
                           std::to_string(le::pool::threads()) + ") \u2014 40x30 frame\n";
  EXPECT_EQ(readFile(path), want);
  std::remove(path.c_str());
}

struct Scene {
  // The size 160 is repeated in the plane and mask initialisers below; change all three together.
  int side = 160, W = 420, H = 300;
  std::vector<float> planes = randomPlanes(160, 77);
  std::vector<uint8_t> mask = featherMask(160, 24);
  std::vector<float> M = similarity(1.15f, 17.0f, 150.0f, 20.0f);
};

std::vector<uint8_t> renderScene(const char* fast) {
  Scene s;
  Paste p = makePaste(s.side, Unsharp{}, s.mask, fast);
  return pasted(p, s.planes, 255.0f, s.M.data(), s.W, s.H);
}

// Appends the three filters' frames in a fixed order that the parent repeats. The exit code
// carries the pool size back, so the parent can tell that the requested thread count took effect.
[[noreturn]] void renderSceneChild(const std::string& path) {
  std::string all;
  for (const char* fast : {"0", "1", "2"}) {
    const auto frame = renderScene(fast);
    all.append(frame.begin(), frame.end());
  }
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the process exits.
  std::ofstream(path, std::ios::binary) << all;
  std::exit(le::pool::threads());
}

TEST(PasteProcess, SameBytesForAnyPoolSize) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // hardware_concurrency may return 0 when it doesn't know; the limit is then 1.
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::string> outputs;
  for (int n : {1, 3}) {
    const std::string path = tempPath(("threads" + std::to_string(n)).c_str());
    {
      // Must stay set while the child starts, since the child reads its thread count from the
      // inherited environment. It is restored before the parent renders its own frames.
      ScopedEnv env("QUILL_CORE_THREADS", std::to_string(n).c_str());
      // The pool is expected to be capped at the hardware threads: on a machine with two, asking
      // for 3 must give exit code 2.
      EXPECT_EXIT(renderSceneChild(path), ::testing::ExitedWithCode(std::min<int>(n, hw)), "");
    }
    outputs.push_back(readFile(path));
    std::remove(path.c_str());
  }
  std::string here;
  for (const char* fast : {"0", "1", "2"}) {
    const auto frame = renderScene(fast);
    here.append(frame.begin(), frame.end());
    // The paste changed a real part of the frame.
    const auto bg = background(420, 300);
    size_t changed = 0;
    // Without this count, a paste that drew nothing would agree for all pool sizes and pass.
    for (size_t i = 0; i < frame.size(); ++i) changed += frame[i] != bg[i];
    EXPECT_GT(changed, frame.size() / 8) << fast;
  }
  ASSERT_EQ(here.size(), size_t(3) * 420 * 300 * 3);
  // Compares inside EXPECT_TRUE so that a failure doesn't print over a megabyte of pixel bytes
  // from each side.
  EXPECT_TRUE(outputs[0] == here) << "1 thread differs from " << le::pool::threads();
  EXPECT_TRUE(outputs[1] == here) << "3 threads differ from " << le::pool::threads();
}

// A composite called from inside a pool chunk runs its parallel range inline:
// one call sharpens every band and blends every row block, to the same bytes.
TEST(PasteProcess, CompositeInsideAPoolChunkGivesTheSameBytes) {
  const auto alone = renderScene("0");
  std::vector<uint8_t> nested;
  // Only the chunk that starts at 0 renders, so `nested` has one writer. It is read after the
  // call, which relies on parallelRange returning once its chunks are done.
  le::pool::parallelRange(2, 1, [&](size_t lo, size_t) {
    if (lo == 0) nested = renderScene("0");
  });
  EXPECT_TRUE(nested == alone);
}

// ---------------------------------------------------------------- row kernel

// The row kernel written out channel by channel, with bounds checks.
void referenceRow(const float* crop4, int side, const uint8_t* mask, const float* lanczos,
                  const float* bilinear, const int* colU, const int* colV, int rowU, int rowV, int x0,
                  int x1, uint8_t* outRow) {
  for (int X = x0; X <= x1; ++X) {
    // The column arrays are indexed from x0, whereas outRow is indexed from pixel 0 of the frame
    // row.
    const int U = rowU + colU[X - x0], V = rowV + colV[X - x0];
    // The right shift rounds down for negative positions too: U = -496 gives pixel -1 and phase
    // 16, not pixel 0.
    const int ix = U >> 10, iy = V >> 10;
    if (!(U >= -1024 && V >= -1024 && ix < side && iy < side)) continue;
    const int px = (U >> 5) & 31, py = (V >> 5) & 31;
    const float wx0 = bilinear[2 * px], wx1 = bilinear[2 * px + 1];
    const float wy0 = bilinear[2 * py], wy1 = bilinear[2 * py + 1];
    auto m = [&](int r, int c) -> float {
      return r >= 0 && r < side && c >= 0 && c < side ? mask[size_t(r) * side + c] : 0.0f;
    };
    const float top = (wx1 * m(iy, ix + 1) + wx0 * m(iy, ix)) * wy0;
    const float value = (wx1 * m(iy + 1, ix + 1) + wx0 * m(iy + 1, ix)) * wy1 + top;
    // nearbyint in the default rounding mode sends ties to the even value, like maskLevel's
    // integer form: 127.5 becomes 128.
    const float alpha = std::nearbyint(value) / 255.0f;
    // Skipping matters beyond speed: a NaN sample times alpha 0 is still NaN and would turn an
    // untouched frame pixel black.
    if (alpha <= 0) continue;
    for (int c = 0; c < 3; ++c) {
      float s = 0;
      for (int r = 0; r < 8; ++r) {
        const int row = iy - 3 + r;
        float h = 0;
        for (int j = 0; j < 8; ++j) {
          const int col = ix - 3 + j;
          const float v = row >= 0 && row < side && col >= 0 && col < side ? crop4[(size_t(row) * side + col) * 4 + c] : 0.0f;
          h += lanczos[px * 8 + j] * v;
        }
        // Rows are filtered first and then combined, both in ascending tap order; swapping the two
        // passes could change the last bits of the sum.
        s += h * lanczos[py * 8 + r];
      }
      uint8_t& out = outRow[size_t(X) * 3 + c];
      const float v = out * (1 - alpha) + alpha * s;
      // NaN is tested first because converting it to int is undefined.
      out = std::isnan(v) || v < 0 ? 0 : v > 255 ? 255 : uint8_t(int(v));
    }
  }
}

TEST(PasteRowKernel, EveryTargetMatchesTheScalarForm) {
  const int side = 24, W = 64;
  // Used only as a source for the weight tables; this object composites nothing.
  Paste tables = makePaste(side, Unsharp{}, flatMask(side, 255));
  std::mt19937 rng(2024);
  std::uniform_real_distribution<float> val(-30.0f, 290.0f);
  std::uniform_int_distribution<int> byte(0, 255);
  le::testing::Guarded<float> crop4(size_t(side) * side * 4);
  // Values reach past both clamps, and every fourth float is 0, as the row kernel expects of its
  // crop.
  for (size_t i = 0; i < crop4.size(); ++i) crop4[i] = i % 4 == 3 ? 0.0f : val(rng);
  crop4[(size_t(20) * side + 3) * 4 + 1] = std::numeric_limits<float>::quiet_NaN();
  std::vector<uint8_t> maskv(size_t(side) * side);
  for (auto& b : maskv) {
    const int r = byte(rng);
    // About a sixth of the mask becomes 0 and a fifth 255, so skipped, partly blended and fully
    // opaque pixels alternate within a row.
    b = r < 40 ? 0 : r > 200 ? 255 : uint8_t(r);
  }
  le::testing::Guarded<uint8_t> mask(maskv);
  le::testing::Guarded<int> colU(W), colV(W);
  std::vector<uint8_t> bg(size_t(W) * 3);
  for (auto& b : bg) b = uint8_t(byte(rng));

  // Rotated and scaled sample grids that cross every crop edge.
  struct Grid {
    // Crop pixels moved per frame column (du, dv) and the start position of step 0 (u0, v0).
    double du, dv, u0, v0;
  } grids[] = {{0.45, 0.03, -6.0, 0.0}, {0.41, -0.2, -3.3, 22.0}, {-0.39, 0.11, 25.0, 11.5},
               {1.0, 0.0, -2.0, 3.0},   {0.0, 0.4, 11.25, -4.0},  {0.7, 0.7, -1.01, -1.01}};
  for (const auto& g : grids) {
    for (int k = 0; k < W; ++k) {
      colU[k] = int(std::lround(k * g.du * 1024));
      colV[k] = int(std::lround(k * g.dv * 1024));
    }
    for (int step = 0; step < 40; ++step) {
      // The 16 is half of a phase step, which is 32 units, so the later shift by 5 picks the
      // nearest phase.
      const int rowU = int(std::lround((g.u0 + step * 0.13) * 1024)) + 16;
      const int rowV = int(std::lround((g.v0 + step * 0.61) * 1024)) + 16;
      // Varies both ends and thus the run length: step 0 covers 0 to 63, step 4 covers 4 to 62.
      const int x0 = step % 5, x1 = W - 1 - step % 3;
      std::vector<uint8_t> want = bg;
      referenceRow(crop4.data(), side, mask.data(), tables.lanczos().data(), tables.bilinear().data(),
                   colU.data(), colV.data(), rowU, rowV, x0, x1, want.data());
      le::testing::forEachTarget([&](int) {
        le::testing::Guarded<uint8_t> out(bg);
        le::simd::pasteLanczos8Row(crop4.data(), side, mask.data(), tables.lanczos().data(),
                                   tables.bilinear().data(), colU.data(), colV.data(), rowU, rowV, x0, x1,
                                   out.data());
        // Compares the complete row, so writes before x0 or after x1 fail as well.
        ASSERT_EQ(out.vec(), want) << "grid " << g.du << " step " << step;
      });
    }
  }
  // An empty range writes nothing.
  le::testing::forEachTarget([&](int) {
    le::testing::Guarded<uint8_t> out(bg);
    // Position 5000 is crop pixel 4 and lies inside the crop, so only the empty range 10 to 9 can
    // keep the row unchanged.
    le::simd::pasteLanczos8Row(crop4.data(), side, mask.data(), tables.lanczos().data(), tables.bilinear().data(),
                               colU.data(), colV.data(), 5000, 5000, 10, 9, out.data());
    EXPECT_EQ(out.vec(), bg);
  });
}

}  // namespace

// ---------------------------------------------------------------- whole frame

// The composite written out from its definition, channel by channel from the
// planes (which pass through the unsharp step unchanged here).
std::vector<uint8_t> referenceComposite(const Paste& p, const std::vector<float>& planes, const uint8_t* mask,
                                        const float* M, int W, int H, int mode) {
  const int side = p.side();
  auto frame = background(W, H);
  // The inverse is worked out in double, while the box below uses the float entries of M directly.
  const double a = M[0], b = M[1], c = M[2], d = M[3], e = M[4], f = M[5];
  const double det = e * a - b * d, inv = 1 / det;
  float minX = 1e30f, maxX = -1e30f, minY = 1e30f, maxY = -1e30f;
  // The box takes in the corners at -4 and side + 3, a margin around the crop, so the pixel test
  // inside the loop decides what is really sampled.
  for (float x : {-4.0f, side + 3.0f})
    for (float y : {-4.0f, side + 3.0f}) {
      const float X = M[0] * x + M[1] * y + M[2], Y = M[3] * x + M[4] * y + M[5];
      minX = std::min(minX, X), maxX = std::max(maxX, X), minY = std::min(minY, Y), maxY = std::max(maxY, Y);
    }
  const int x0 = std::max(0, int(std::floor(minX))), x1 = std::min(W - 1, int(std::ceil(maxX)));
  const int y0 = std::max(0, int(std::floor(minY))), y1 = std::min(H - 1, int(std::ceil(maxY)));
  // `back` is how many window pixels lie before the sampled one: 3 for 8 taps, 1 for 4 and 0 for
  // 2.
  const int taps = mode == 0 ? 8 : mode == 1 ? 4 : 2, back = taps / 2 - 1;
  const float* table = mode == 0 ? p.lanczos().data() : mode == 1 ? p.bicubic().data() : p.bilinear().data();
  for (int Y = y0; Y <= y1; ++Y) {
    // Row and column terms are rounded to 1/1024 separately and then added. Rounding their sum
    // once could differ by a unit and so pick another phase.
    const int rowU = int(std::nearbyint((Y * (-b * inv) + -(c * (e * inv) + f * (-b * inv))) * 1024)) + 16;
    const int rowV = int(std::nearbyint((Y * (a * inv) + -(c * (-d * inv) + f * (a * inv))) * 1024)) + 16;
    for (int X = x0; X <= x1; ++X) {
      const int U = rowU + int(std::nearbyint(X * (inv * e) * 1024));
      const int V = rowV + int(std::nearbyint(X * (-d * inv) * 1024));
      const int ix = U >> 10, iy = V >> 10;
      if (!(U >= -1024 && V >= -1024 && ix < side && iy < side)) continue;
      const int px = (U >> 5) & 31, py = (V >> 5) & 31;
      const float* bl = p.bilinear().data();
      const float wx0 = bl[2 * px], wx1 = bl[2 * px + 1], wy0 = bl[2 * py], wy1 = bl[2 * py + 1];
      auto in = [&](int r, int col) { return r >= 0 && r < side && col >= 0 && col < side; };
      auto m = [&](int r, int col) -> float { return in(r, col) ? mask[size_t(r) * side + col] : 0.0f; };
      const float top = (wx1 * m(iy, ix + 1) + wx0 * m(iy, ix)) * wy0;
      const float alpha = std::nearbyint((wx1 * m(iy + 1, ix + 1) + wx0 * m(iy + 1, ix)) * wy1 + top) / 255.0f;
      if (alpha <= 0) continue;
      for (int ch = 0; ch < 3; ++ch) {
        // Reads the planar layout directly, with 0 outside the crop, so the frame's edge pixels
        // fade towards black samples under the mask.
        auto px_ = [&](int r, int col) { return in(r, col) ? planes[(size_t(ch) * side + r) * side + col] : 0.0f; };
        float s = 0;
        if (mode == 2) {
          // The bilinear case combines each row before weighting the two rows, and needs no loop
          // order beyond this expression.
          s = (wx0 * px_(iy, ix) + wx1 * px_(iy, ix + 1)) * wy0 + (wx0 * px_(iy + 1, ix) + wx1 * px_(iy + 1, ix + 1)) * wy1;
        } else {
          for (int r = 0; r < taps; ++r) {
            float h = 0;
            for (int j = 0; j < taps; ++j) h += table[px * taps + j] * px_(iy - back + r, ix - back + j);
            s += h * table[py * taps + r];
          }
        }
        uint8_t& out = frame[(size_t(Y) * W + X) * 3 + ch];
        out = truncByte(out * (1 - alpha) + alpha * s);
      }
    }
  }
  return frame;
}

TEST(PasteComposite, WholeFrameMatchesTheDefinitionInEveryFilter) {
  const int side = 24, W = 61, H = 47;
  const auto planes = randomPlanes(side, 11, 0.0f, 255.0f);
  std::vector<uint8_t> mask = featherMask(side, 7);
  // A hole and a nearly transparent pixel amid higher levels, so the mask isn't a smooth ramp and
  // neighbouring samples get very different alphas.
  mask[5 * side + 9] = 0;
  mask[6 * side + 9] = 17;
  const std::vector<std::vector<float>> transforms = {
      similarity(1.3f, 13.0f, 20.0f, 3.0f), similarity(0.7f, -31.0f, -4.5f, 20.25f),
      similarity(2.2f, 95.0f, 58.0f, 8.0f), {1.1f, 0.3f, 10.0f, -0.2f, 0.9f, 12.0f}};
  for (int mode = 0; mode < 3; ++mode)
    for (const auto& M : transforms) {
      SCOPED_TRACE(::testing::PrintToString(M) + " mode " + std::to_string(mode));
      Paste p = makePaste(side, passThrough(), mask, std::to_string(mode).c_str());
      const auto want = referenceComposite(p, planes, mask.data(), M.data(), W, H, mode);
      const auto got = pasted(p, planes, 1.0f, M.data(), W, H);
      // Makes sure that something was drawn, as two untouched frames would also match byte for
      // byte.
      EXPECT_NE(got, background(W, H));
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "byte " << i;
    }
}
