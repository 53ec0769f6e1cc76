/*
 * Decides whether an ONNX model is the m4b director graph by walking its protobuf bytes and
 * comparing initializer names and dims, without creating a session. graphSupported reads the file
 * and turns failures into false; graphBytesSupported collects the initializers, checks them
 * against a fixed table and then looks for the tensors whose names may differ. The back-end itself
 * is absent, so create throws whatever it is given.
 */
#include "render/conv_backend.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bundle/whole_file.h"

namespace le {

namespace {

struct Init {
  std::string name;
  std::vector<int64_t> dims;
};

struct Required {
  const char* name;
  std::vector<int64_t> dims;
};

// Each entry must be present under exactly this name, with the dims in this order.
const std::vector<Required>& requiredInitializers() {
  static const std::vector<Required> table = {
      {"s.e0.conv.weight", {96, 96, 3, 3}},      {"s.e0.conv.bias", {96}},
      {"s.e1.conv.weight", {144, 96, 3, 3}},     {"s.e1.conv.bias", {144}},
      {"s.e2.conv.weight", {192, 144, 3, 3}},    {"s.e2.conv.bias", {192}},
      {"s.d1.conv.weight", {144, 336, 3, 3}},    {"s.d1.conv.bias", {144}},
      {"s.d0.conv.weight", {96, 240, 3, 3}},     {"s.d0.conv.bias", {96}},
      {"s.ref.conv.weight", {48, 96, 3, 3}},     {"s.ref.conv.bias", {48}},
      {"s.mask.weight", {22, 48, 3, 3}},         {"s.mask.bias", {22}},
      {"s.occ.weight", {1, 48, 3, 3}},           {"s.occ.bias", {1}},
      {"s.corr.0.conv.weight", {24, 7, 3, 3}},   {"s.corr.0.conv.bias", {24}},
      {"s.corr.1.conv.weight", {24, 24, 3, 3}},  {"s.corr.1.conv.bias", {24}},
      {"s.corr.2.weight", {12, 24, 3, 3}},       {"s.corr.2.bias", {12}},
      {"s.tile.0.conv.weight", {32, 7, 3, 3}},   {"s.tile.0.conv.bias", {32}},
      {"s.tile.1.conv.weight", {32, 32, 3, 3}},  {"s.tile.1.conv.bias", {32}},
      {"s.tile.2.conv.weight", {32, 32, 3, 3}},  {"s.tile.2.conv.bias", {32}},
      {"s.tile.3.weight", {3, 32, 3, 3}},        {"s.tile.3.bias", {3}},
      {"s.grid64", {64, 64, 2}},                 {"s.feather", {1, 1, 256, 208}},
      {"s.wmlp.0.weight", {128, 255}},           {"s.wmlp.0.bias", {128}},
      {"s.wmlp.2.weight", {64, 128}},            {"s.wmlp.2.bias", {64}},
  };
  return table;
}

// The first of several equal names wins. The result points into inits, so the vector must not
// change while it is in use.
const Init* firstNamed(const std::vector<Init>& inits, const std::string& name) {
  for (const auto& i : inits)
    if (i.name == name) return &i;
  return nullptr;
}

// The initializer of that name when it has those dims, else the only one with those dims.
const Init* byNameOrShape(const std::vector<Init>& inits, const std::string& name, const std::vector<int64_t>& dims) {
  const Init* named = firstNamed(inits, name);
  if (named && named->dims == dims) return named;
  const Init* only = nullptr;
  for (const auto& i : inits) {
    if (i.dims != dims) continue;
    // Two tensors of the same shape leave the choice open, so neither is taken.
    if (only) return nullptr;
    only = &i;
  }
  return only;
}

// The decimal digits as a number plus one, written without leading zeros; exact
// for counters of any length.
std::string incrementDecimal(const std::string& digits) {
  // Digits that are all zero strip down to an empty string, which the carry step below turns into
  // 1.
  std::string s = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
  // Trailing nines become zeros and the digit before them goes up: 199 gives 200, and 009,
  // stripped to 9, gives 10.
  int i = static_cast<int>(s.size()) - 1;
  while (i >= 0 && s[static_cast<size_t>(i)] == '9') s[static_cast<size_t>(i--)] = '0';
  if (i < 0) s.insert(s.begin(), '1');
  else ++s[static_cast<size_t>(i)];
  return s;
}

}  // namespace

bool ConvBackend::available() { return false; }

std::unique_ptr<ConvBackend> ConvBackend::create(const std::string&, int) {
  throw std::runtime_error("le_conv: built without NEON fp16 support");
}

bool ConvBackend::graphBytesSupported(ByteView model) {
  std::vector<Init> inits;
  WireReader mr(model);
  WireField mf;
  while (nextField(mr, mf)) {
    // In ONNX, field 7 of the model is the graph and field 5 of the graph an initializer; the 2 is
    // the length-delimited wire type.
    if (!mf.is(7, 2)) continue;
    WireReader gr(mf.payload());
    WireField gf;
    while (nextField(gr, gf)) {
      if (!gf.is(5, 2)) continue;
      Init init;
      WireReader tr(gf.payload());
      WireField tf;
      while (nextField(tr, tf)) {
        // Writers may store dims as one varint per field or packed into a single field, so both
        // forms are read.
        if (tf.is(1, 0)) init.dims.push_back(static_cast<int64_t>(tf.varint));
        else if (tf.is(1, 2)) appendPackedVarints(tf.payload(), init.dims);
        else if (tf.is(8, 2)) init.name.assign(reinterpret_cast<const char*>(tf.data), tf.size);
      }
      if (!init.name.empty()) inits.push_back(std::move(init));
    }
  }

  for (const auto& req : requiredInitializers()) {
    const Init* i = firstNamed(inits, req.name);
    if (!i || i->dims != req.dims) return false;
  }

  const Init* pre = byNameOrShape(inits, "onnx::Conv_313", {96, 85, 1, 1});
  if (!pre) return false;
  const std::string& name = pre->name;
  // Splits the name into prefix and trailing counter: onnx::Conv_313 gives onnx::Conv_ and 313. A
  // name without trailing digits, or made only of digits, is refused.
  const size_t p = name.find_last_not_of("0123456789");
  if (p == std::string::npos || p + 1 == name.size()) return false;
  const std::string next = incrementDecimal(name.substr(p + 1));
  // The bias is recognised by its name alone, the same prefix with the next counter, here
  // onnx::Conv_314, and must then have 96 elements.
  const Init* bias = firstNamed(inits, name.substr(0, p + 1) + next);
  if (!bias || bias->dims != std::vector<int64_t>{96}) return false;

  if (!byNameOrShape(inits, "onnx::Sub_316", {1, 1, 32, 32, 2})) return false;
  if (!byNameOrShape(inits, "onnx::MatMul_338", {64, 196608})) return false;
  return true;
}

bool ConvBackend::graphSupported(const std::string& modelPath) {
  try {
    std::string bytes;
    if (!readWholeFileIfOpens(modelPath, bytes) || bytes.empty()) return false;
    return graphBytesSupported(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  } catch (...) {
    return false;
  }
}

}  // namespace le
