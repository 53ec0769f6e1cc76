// Int8ConvVNNI nodes built from arbitrary bytes (shapes, attributes of any
// length and value, weights, inputs with non-finite values) and run in ONNX
// Runtime sessions: a run either fails with the operator's own refusal,
// exactly when the node is malformed, or gives bit for bit the plain integer
// reference below, on the plain path and on a dot-product path where this
// processor runs one.
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "render/int8_conv.h"
#include "render/int8_conv_testing.h"

namespace {

using le::int8conv::Path;

// Turns the input bytes into one Node, then uses that same Node twice: reference predicts from it
// whether the operator must refuse and what it must output, and model serialises it for ONNX
// Runtime. LLVMFuzzerTestOneInput hands both results to check, first for the scalar path and then
// for at most one dot-product path. A node whose output would be too large is dropped before any
// model is built. Every mismatch ends in fail, whose abort the fuzzer records as a crash.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

// Once the bytes run out every read gives 0 and p stays put, so a short input still decodes to a
// complete node.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  // Repeated table entries act as weights: {1, 1, 2, 0} gives 1 for half of the byte values.
  template <size_t N>
  int64_t pick(const int64_t (&table)[N]) {
    return table[byte() % N];
  }
};

// The has flags are kept apart from the lists because an attribute that is written but empty
// differs from one that is absent. f holds {cout, cin, kh, kw}.
struct Node {
  std::vector<int64_t> x, f;  // shapes
  std::vector<int64_t> strides, pads, dilations;
  bool hasStrides = false, hasPads = false, hasDilations = false, hasGroup = false;
  int64_t group = 1;
  std::vector<int8_t> weights;
  std::vector<float> scale, bias, input;
};

// The first byte chooses which attributes are written and at most one
// defect; sizes, attribute values and data follow.
Node decode(Reader& r) {
  Node d;
  // Only 1 to 10 damage something; 0 and 11 to 23 leave the node as decoded, so 14 of the 24
  // values add no defect.
  const uint8_t flags = r.byte(), defect = r.byte() % 24;
  const int64_t N = r.pick({1, 1, 2, 0});
  const int64_t C = 1 + r.byte() % 12, H = r.byte() % 12, W = r.byte() % 40;
  const int64_t cout = 1 + r.byte() % 36;
  // Without defect 1, cin lies in 1..C, so the filter may use fewer channels than the input has.
  const int64_t cin = defect == 1 ? C + 1 : 1 + r.byte() % C;
  const int64_t kh = defect == 2 ? 0 : r.pick({1, 3, 2, 5}), kw = r.pick({1, 3, 2, 5});
  d.x = defect == 3 ? std::vector<int64_t>{C, H, W} : std::vector<int64_t>{N, C, H, W};
  d.f = {cout, cin, kh, kw};
  // The length is drawn too, from 0 to most, so lists come out both shorter and longer than the
  // operator uses.
  auto ints = [&r](std::vector<int64_t>& out, size_t most, std::vector<int64_t> table) {
    const size_t len = r.byte() % (most + 1);
    for (size_t i = 0; i < len; ++i) out.push_back(table[r.byte() % table.size()]);
  };
  d.hasStrides = flags & 1;
  d.hasPads = flags & 2;
  d.hasDilations = flags & 4;
  d.hasGroup = flags & 8;
  if (d.hasStrides) ints(d.strides, 3, {1, 1, 2, 3});
  if (d.hasPads) ints(d.pads, 5, {0, 0, 1, 2, 3});
  if (d.hasDilations) ints(d.dilations, 3, {1, 1, 2});
  // A defective value lands in the first entries, which are the ones used.
  const int64_t big = INT_MAX;
  switch (defect) {
    case 4: d.hasStrides = true, d.strides = {1, r.pick({0, -1, big + 1})}; break;
    case 5: d.hasDilations = true, d.dilations = {r.pick({0, -1, big + 1}), 1}; break;
    case 6: d.hasPads = true, d.pads = {0, 0, r.pick({-1, big + 1, INT64_MIN}), 0}; break;
    case 7: d.hasGroup = true, d.group = r.pick({2, 0, -1}); break;
    // This one can remain valid, and its sums pass 32 bits. With H = 5, kh = 1 and stride big, the
    // span is 5 + 2 * 2147483647 - 1 = 4294967298, which gives 3 output rows, of which only the
    // middle one touches the input.
    case 8: d.hasPads = d.hasStrides = true, d.pads = {big, 0, big, 0}, d.strides = {r.pick({big, big / 2}), 1}; break;
    default: if (d.hasGroup) d.group = 1;
  }
  const size_t weights = static_cast<size_t>(cout * cin * kh * kw);
  for (size_t i = 0; i < weights; ++i) d.weights.push_back(static_cast<int8_t>(r.byte()));
  const int64_t scales = cout - (defect == 9 ? 1 : 0), biases = cout - (defect == 10 ? 1 : 0);
  // Dividing by powers of two keeps scales and biases exact; the scales run from 1/4096 to 1/16
  // and are never zero.
  for (int64_t i = 0; i < scales; ++i) d.scale.push_back((1 + r.byte()) / 4096.0f);
  for (int64_t i = 0; i < biases; ++i) d.bias.push_back((static_cast<int>(r.byte()) - 128) / 64.0f);
  size_t count = 1;
  for (int64_t v : d.x) count *= static_cast<size_t>(v);
  const float specials[] = {NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 1e30f, -1e30f, 1e-41f};
  const bool special = flags & 0x10;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = r.byte();
    // Ordinary bytes give multiples of 1/8 from -15.5 up, with byte 124 as zero; with the special
    // flag the top eight byte values index the table.
    d.input.push_back(special && b >= 248 ? specials[b - 248] : (static_cast<int>(b) - 124) / 8.0f);
  }
  return d;
}

// ---- reference -------------------------------------------------------------------

struct Expected {
  bool valid = false;
  std::vector<int64_t> shape;
  std::vector<float> y;
};

// A list that is too short is replaced whole, not filled up: strides {2} become {1, 1}, while {2,
// 3, 1} become {2, 3}.
std::vector<int64_t> orDefault(const std::vector<int64_t>& v, size_t used, std::vector<int64_t> def) {
  return v.size() < used ? def : std::vector<int64_t>(v.begin(), v.begin() + used);
}

// The operator's validity rules and, for a valid node of a sensible size,
// its output from exact integer sums; `tooLarge` when valid but not worth
// allocating.
Expected reference(const Node& d, bool& tooLarge) {
  Expected e;
  tooLarge = false;
  const auto st = orDefault(d.strides, 2, {1, 1}), pd = orDefault(d.pads, 4, {0, 0, 0, 0});
  const auto dl = orDefault(d.dilations, 2, {1, 1});
  const auto& f = d.f;
  // The rank has to be settled here, before x[0] to x[3] are read below.
  if (d.group != 1 || d.x.size() != 4 || f[2] < 1 || f[3] < 1) return e;
  // These ranges also protect outSize: no stride is zero, and its 64-bit sums cannot overflow.
  for (int64_t v : st)
    if (v < 1 || v > INT_MAX) return e;
  for (int64_t v : dl)
    if (v < 1 || v > INT_MAX) return e;
  for (int64_t v : pd)
    if (v < 0 || v > INT_MAX) return e;
  const int64_t N = d.x[0], C = d.x[1], H = d.x[2], W = d.x[3], cout = f[0], cin = f[1], kh = f[2], kw = f[3];
  if (C < cin || static_cast<int64_t>(d.scale.size()) < cout || static_cast<int64_t>(d.bias.size()) < cout) return e;
  auto outSize = [](int64_t in, int64_t a, int64_t b, int64_t k, int64_t dil, int64_t s) {
    // For in 5, pads 1 and 1, k 3, dil 1 and s 2 the span is 4 and the size 3. A negative span
    // needs its own case, since -1 / 2 truncates to 0 and would yield size 1.
    const int64_t span = in + a + b - (k - 1) * dil - 1;
    return span < 0 ? int64_t{0} : span / s + 1;
  };
  const int64_t Hout = outSize(H, pd[0], pd[2], kh, dl[0], st[0]), Wout = outSize(W, pd[1], pd[3], kw, dl[1], st[1]);
  if (Hout < 1 || Wout < 1 || Hout > INT_MAX || Wout > INT_MAX) return e;
  e.valid = true;
  e.shape = {N, cout, Hout, Wout};
  if (Hout * Wout > 4096) {
    tooLarge = true;
    return e;
  }

  // Starting both at 0 keeps zero inside the range. Values from -2 to 6.5 give s = 8.5 / 255 and
  // zp = 60, so 0 maps to 60 and 6.5 to 255.
  float lo = 0, hi = 0;
  for (float v : d.input)
    if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  float s = (hi - lo) / 255.0f;
  // An empty or all-zero input has no range, and a zero scale would divide by zero below.
  if (!(s > 0)) s = 1;
  const int zp = static_cast<int>(std::clamp(std::nearbyint(-lo / s), 0.0f, 255.0f));
  auto q = [&](float v) -> int {
    // NaN becomes the zero point and so adds nothing to a sum; it must be caught before the cast
    // to int, which is undefined for NaN.
    if (std::isnan(v)) return zp;
    if (std::isinf(v)) return v > 0 ? 255 : 0;
    return static_cast<int>(std::clamp(std::nearbyint(v / s) + static_cast<float>(zp), 0.0f, 255.0f));
  };
  e.y.resize(static_cast<size_t>(N * cout * Hout * Wout));
  size_t at = 0;
  for (int64_t n = 0; n < N; ++n)
    for (int64_t o = 0; o < cout; ++o)
      for (int64_t oh = 0; oh < Hout; ++oh)
        for (int64_t ow = 0; ow < Wout; ++ow) {
          int64_t sum = 0;
          for (int64_t r = 0; r < kh; ++r)
            for (int64_t u = 0; u < kw; ++u) {
              const int64_t iy = oh * st[0] - pd[0] + r * dl[0], ix = ow * st[1] - pd[1] + u * dl[1];
              // Skipping a padded position equals reading the zero point there, as q - zp would be
              // 0.
              if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
              for (int64_t i = 0; i < cin; ++i)
                sum += d.weights[((o * cin + i) * kh + r) * kw + u] *
                       static_cast<int64_t>(q(d.input[((n * C + i) * H + iy) * W + ix]) - zp);
            }
          // The sum is at most 12 * 5 * 5 * 128 * 255 = 9792000, so both casts are exact. The
          // grouping matters because check compares bits: s * scale is rounded first, then the
          // product, then the sum with the bias.
          const float product = static_cast<float>(static_cast<int32_t>(sum)) * (s * d.scale[o]);
          e.y[at++] = product + d.bias[o];
        }
  return e;
}

// ---- the model -------------------------------------------------------------------

std::vector<uint8_t> model(const Node& d) {
  // The initialisers go by position, so their order must follow the fields of Int8ConvModel.
  // Attributes without their flag keep the empty value.
  le::testing::Int8ConvModel m{{}, d.f, d.weights, d.scale, d.bias, {}, {}, {}, {}};
  if (d.hasStrides) m.strides = d.strides;
  if (d.hasPads) m.pads = d.pads;
  if (d.hasDilations) m.dilations = d.dilations;
  if (d.hasGroup) m.group = d.group;
  return le::testing::int8ConvModelBytes(m);
}

Ort::Env& env() {
  // One environment serves all runs and outlives each session made from it.
  static Ort::Env e(ORT_LOGGING_LEVEL_FATAL, "fuzz_int8_conv");
  return e;
}

void check(const Node& d, const std::vector<uint8_t>& bytes, const Expected& want, Path path) {
  Ort::SessionOptions opts;
  opts.SetIntraOpNumThreads(1);
  opts.AddConfigEntry("session.intra_op.allow_spinning", "0");
  le::registerInt8ConvVNNI(opts);
  // The path is forced only while the session is constructed, so the check relies on the kernel
  // choosing its path then and not in Run.
  le::int8conv::testing::forcePath(path);
  Ort::Session session(env(), bytes.data(), bytes.size(), opts);
  le::int8conv::testing::resetPath();

  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensor wraps the node's own buffer without a copy, so d must outlive x; the const_cast is
  // there only because the API takes a mutable pointer.
  Ort::Value x = Ort::Value::CreateTensor<float>(mem, const_cast<float*>(d.input.data()), d.input.size(),
                                                 d.x.data(), d.x.size());
  const char* in = "X";
  const char* out = "y";
  std::vector<Ort::Value> got;
  try {
    got = session.Run(Ort::RunOptions{nullptr}, &in, &x, 1, &out, 1);
  } catch (const Ort::Exception& e) {
    // The prefix tells the operator's refusal from an error raised elsewhere in the runtime, which
    // would otherwise pass as a correct refusal of a malformed node.
    if (!std::strstr(e.what(), "com.velmora.int8::Int8ConvVNNI: ")) fail(std::string("foreign failure: ") + e.what());
    if (want.valid) fail(std::string("a valid node refused: ") + e.what());
    return;
  }
  if (!want.valid) fail("a malformed node ran");
  const auto info = got[0].GetTensorTypeAndShapeInfo();
  // Comparing shapes first makes sure y has as many elements as the loop below reads.
  if (info.GetShape() != want.shape) fail("output shape");
  const float* y = got[0].GetTensorData<float>();
  for (size_t i = 0; i < want.y.size(); ++i)
    if (std::memcmp(&y[i], &want.y[i], sizeof(float)) != 0)
      fail(std::string("output differs from the reference on the ") + le::int8conv::pathName(path) + " path");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  const Node d = decode(r);
  bool tooLarge = false;
  const Expected want = reference(d, tooLarge);
  if (tooLarge) return 0;
  const std::vector<uint8_t> bytes = model(d);
  check(d, bytes, want, Path::Scalar);
  // The loop stops at the first supported path, so a processor with both runs only AvxVnni here.
  for (Path p : {Path::AvxVnni, Path::Avx512Vnni})
    if (le::int8conv::supported(p)) {
      check(d, bytes, want, p);
      break;
    }
  return 0;
}
