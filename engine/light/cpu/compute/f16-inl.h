// Per-target fp16 narrowing and widening of whole vectors, for the kernels
// that include it inside their HWY_NAMESPACE. Targets with F16C use the
// conversion instructions (round to nearest even); SSSE3 and SSE4 convert in
// integer lanes, because Highway's own fallback there truncates, saturates and
// turns exponent 31 into finite values.
#if defined(LE_COMPUTE_F16_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef LE_COMPUTE_F16_INL_H_
#undef LE_COMPUTE_F16_INL_H_
#else
#define LE_COMPUTE_F16_INL_H_
#endif

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace le::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#undef LE_F16_SOFTWARE
#if HWY_TARGET == HWY_SSSE3 || HWY_TARGET == HWY_SSE4
#define LE_F16_SOFTWARE 1
#else
#define LE_F16_SOFTWARE 0
#endif

// Float lanes to fp16 bits in the matching uint16 lanes.
template <class DF>
HWY_INLINE hn::VFromD<hn::Rebind<uint16_t, DF>> NarrowF16(DF df, hn::VFromD<DF> v) {
  const hn::Rebind<uint16_t, DF> d16;
#if LE_F16_SOFTWARE
  const hn::RebindToUnsigned<DF> du;
  const hn::RebindToSigned<DF> di;
  const auto bits = hn::BitCast(du, v);
  const auto sign = hn::And(hn::ShiftRight<16>(bits), hn::Set(du, 0x8000u));
  const auto ax = hn::And(bits, hn::Set(du, 0x7fffffffu));
  const auto axi = hn::BitCast(di, ax);
  // Normal results: rebias, then round the thirteen dropped bits to even.
  auto r = hn::Sub(ax, hn::Set(du, 0x38000000u));
  r = hn::Add(r, hn::Add(hn::Set(du, 0xfffu), hn::And(hn::ShiftRight<13>(r), hn::Set(du, 1u))));
  const auto normal = hn::ShiftRight<13>(r);
  // Subnormal results: adding 0.5 leaves the value in units of 2^-24,
  // rounded to nearest even by the float addition.
  const auto sub = hn::Sub(hn::BitCast(du, hn::Add(hn::BitCast(df, ax), hn::Set(df, 0.5f))),
                           hn::Set(du, 0x3f000000u));
  auto out = hn::IfThenElse(hn::RebindMask(du, hn::Lt(axi, hn::Set(di, 0x38800000))), sub, normal);
  out = hn::IfThenElse(hn::RebindMask(du, hn::Gt(axi, hn::Set(di, 0x477fffff))), hn::Set(du, 0x7c00u),
                       out);
  out = hn::IfThenElse(hn::RebindMask(du, hn::Gt(axi, hn::Set(di, 0x7f800000))), hn::Set(du, 0x7fffu),
                       out);
  out = hn::Or(out, sign);
  return hn::DemoteTo(d16, hn::BitCast(di, out));
#else
  const hn::Rebind<hwy::float16_t, DF> dh;
  return hn::VFromD<decltype(d16)>{hn::DemoteTo(dh, v).raw};
#endif
}

// fp16 bits in uint16 lanes to float lanes.
template <class DF>
HWY_INLINE hn::VFromD<DF> WidenF16(DF df, hn::VFromD<hn::Rebind<uint16_t, DF>> h) {
#if LE_F16_SOFTWARE
  const hn::RebindToUnsigned<DF> du;
  const auto h32 = hn::PromoteTo(du, h);
  const auto sign = hn::ShiftLeft<16>(hn::And(h32, hn::Set(du, 0x8000u)));
  auto o = hn::ShiftLeft<13>(hn::And(h32, hn::Set(du, 0x7fffu)));
  const auto exp = hn::And(o, hn::Set(du, 0x0f800000u));
  o = hn::Add(o, hn::Set(du, 112u << 23));
  // Exponent 31: a second rebias lands on float exponent 255.
  o = hn::IfThenElse(hn::Eq(exp, hn::Set(du, 0x0f800000u)), hn::Add(o, hn::Set(du, 112u << 23)), o);
  // Exponent 0: (1 + m/1024) 2^-14 minus 2^-14 is exactly m 2^-24.
  const auto sub = hn::BitCast(
      du, hn::Sub(hn::BitCast(df, hn::Add(o, hn::Set(du, 1u << 23))), hn::Set(df, 0x1p-14f)));
  o = hn::IfThenElse(hn::Eq(exp, hn::Zero(du)), sub, o);
  // NaN: quieted like the conversion instruction does (payload kept).
  const hn::RebindToSigned<DF> di;
  const auto nan = hn::RebindMask(du, hn::Gt(hn::BitCast(di, hn::And(h32, hn::Set(du, 0x7fffu))), hn::Set(di, 0x7c00)));
  o = hn::IfThenElse(nan, hn::Or(o, hn::Set(du, 0x00400000u)), o);
  return hn::BitCast(df, hn::Or(o, sign));
#else
  const hn::Rebind<hwy::float16_t, DF> dh;
  return hn::PromoteTo(df, hn::VFromD<decltype(dh)>{h.raw});
#endif
}

template <class DF>
HWY_INLINE hn::VFromD<DF> RoundF16(DF df, hn::VFromD<DF> v) {
  return WidenF16(df, NarrowF16(df, v));
}

}  // namespace HWY_NAMESPACE
}  // namespace le::simd
HWY_AFTER_NAMESPACE();

#endif  // LE_COMPUTE_F16_INL_H_
