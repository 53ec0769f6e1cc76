// RGBA to RGB24 copy, one copy per processor target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "rgb_copy.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <immintrin.h>

#include <algorithm>

#include "rgb_copy.h"

HWY_BEFORE_NAMESPACE();
namespace be {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Within each 16-byte block: the R, G, B bytes of its 4 pixels packed into
// the first 12 bytes (the last 4 are left zero).
alignas(16) constexpr uint8_t kPackBlock[16] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 0x80, 0x80, 0x80, 0x80};

// Any number of pixels, one vector at a time.
void PackRange(const uint8_t* HWY_RESTRICT rgba, uint8_t* HWY_RESTRICT rgb, size_t pixels) {
  size_t x = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<uint8_t> d8;
  const hn::Repartition<uint32_t, decltype(d8)> d32;
  const size_t n = hn::Lanes(d8);
  const size_t perVector = n / 4;
  // Then the 12-byte runs of the blocks moved together: output word j comes
  // from word 4 (j / 3) + j % 3; the words after them are overwritten by the
  // next store.
  const size_t words = hn::Lanes(d32);
  HWY_ALIGN int32_t order[hn::MaxLanes(d32)];
  for (size_t j = 0; j < words; ++j) order[j] = j < 3 * words / 4 ? static_cast<int32_t>(4 * (j / 3) + j % 3) : 3;
  const auto pack = hn::LoadDup128(d8, kPackBlock);
  const auto lanes = hn::SetTableIndices(d32, order);
  // A store writes n bytes where 3 n / 4 are due: stop while it would run
  // past the end and finish the last pixels one by one.
  auto one = [&](size_t at) HWY_ATTR {
    const auto packed = hn::TableLookupBytesOr0(hn::LoadU(d8, rgba + 4 * at), pack);
    hn::StoreU(hn::BitCast(d8, hn::TableLookupLanes(hn::BitCast(d32, packed), lanes)), d8, rgb + 3 * at);
  };
  for (; 3 * (pixels - x) >= n + 3 * 3 * perVector; x += 4 * perVector) {
    one(x);
    one(x + perVector);
    one(x + 2 * perVector);
    one(x + 3 * perVector);
  }
  for (; 3 * (pixels - x) >= n; x += perVector) one(x);
#endif
  for (; x < pixels; ++x) {
    rgb[3 * x] = rgba[4 * x];
    rgb[3 * x + 1] = rgba[4 * x + 1];
    rgb[3 * x + 2] = rgba[4 * x + 2];
  }
}

#if HWY_TARGET == HWY_AVX3_DL
// With byte permutes over two registers, 64 pixels take four loads, three
// permutes and three stores: output register k holds RGB bytes 64k..64k+63,
// which all come from input registers k and k + 1.
struct PackTables {
  alignas(64) uint8_t t[3][64];
};
constexpr PackTables MakePackTables() {
  PackTables p{};
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 64; ++j) {
      const int g = 64 * k + j;
      p.t[k][j] = static_cast<uint8_t>(4 * (g / 3 - 16 * k) + g % 3);
    }
  return p;
}
alignas(64) constexpr PackTables kPackTables = MakePackTables();

void RgbaToRgb(const uint8_t* HWY_RESTRICT rgba, uint8_t* HWY_RESTRICT rgb, size_t pixels) {
  // First the pixels up to where the output is 64-byte aligned (3 is
  // invertible modulo 64: 3 x 43 = 129), so no store splits a cache line.
  const size_t head = std::min<size_t>(pixels, ((0 - reinterpret_cast<uintptr_t>(rgb)) * 43u) & 63u);
  PackRange(rgba, rgb, head);
  const __m512i t0 = _mm512_load_si512(kPackTables.t[0]);
  const __m512i t1 = _mm512_load_si512(kPackTables.t[1]);
  const __m512i t2 = _mm512_load_si512(kPackTables.t[2]);
  size_t x = head;
  for (; pixels - x >= 64; x += 64) {
    const uint8_t* in = rgba + 4 * x;
    uint8_t* out = rgb + 3 * x;
    const __m512i v0 = _mm512_loadu_si512(in);
    const __m512i v1 = _mm512_loadu_si512(in + 64);
    const __m512i v2 = _mm512_loadu_si512(in + 128);
    const __m512i v3 = _mm512_loadu_si512(in + 192);
    _mm512_store_si512(out, _mm512_permutex2var_epi8(v0, t0, v1));
    _mm512_store_si512(out + 64, _mm512_permutex2var_epi8(v1, t1, v2));
    _mm512_store_si512(out + 128, _mm512_permutex2var_epi8(v2, t2, v3));
  }
  PackRange(rgba + 4 * x, rgb + 3 * x, pixels - x);
}
#else
void RgbaToRgb(const uint8_t* HWY_RESTRICT rgba, uint8_t* HWY_RESTRICT rgb, size_t pixels) {
  PackRange(rgba, rgb, pixels);
}
#endif

}  // namespace HWY_NAMESPACE
}  // namespace be
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace be {
HWY_EXPORT(RgbaToRgb);
}  // namespace be

void be_rgba_to_rgb(const uint8_t* rgba, uint8_t* rgb, size_t pixels) {
  HWY_DYNAMIC_DISPATCH(be::RgbaToRgb)(rgba, rgb, pixels);
}

namespace be::testing {
void forEachRgbCopyTarget(void (*fn)(const char* target, void* user), void* user) {
  for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    fn(hwy::TargetName(target), user);
  }
  hwy::SetSupportedTargetsForTest(0);
}
}  // namespace be::testing
#endif  // HWY_ONCE
