// Shared by the teeth fuzz targets: a reader of fixed-size values, number
// text for JSON, and blend-head checkpoints (the candidate branch, 3,489
// values, as a stored ZIP holding a pickle state dict).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tessera/tessera_test_util.h"

namespace fuzz_teeth {

// Reads fixed-size values from the input, zeros once it is used up.
struct Reader {
  const uint8_t* p;
  size_t n;
  template <class T>
  T take() {
    T v{};
    const size_t k = n < sizeof(T) ? n : sizeof(T);
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
};

inline std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// A head config text with these settings.
inline std::string headConfig(int kshort, double tol, int cut, int K, int hysteresis, int lookahead) {
  return "{\"retrieval\": {\"kshort\": " + std::to_string(kshort) + ", \"aperture_tol\": " + number(tol) +
         ", \"cut\": " + std::to_string(cut) + ", \"K\": " + std::to_string(K) +
         "}, \"temporal\": {\"hysteresis\": " + std::to_string(hysteresis) +
         ", \"lookahead\": " + std::to_string(lookahead) + "}}";
}

// A checkpoint of the blend head (the candidate branch, 3,489 values) as a
// stored ZIP holding a pickle state dict, with `lastBias` as the last layer's
// bias and its weights scaled by `lastScale`.
inline std::vector<uint8_t> headCheckpoint(float lastBias, float lastScale) {
  struct Tensor {
    const char* name;
    std::vector<int> shape;
  };
  const Tensor tensors[] = {{"cand.0.weight", {16, 7, 3, 3}}, {"cand.0.bias", {16}}, {"cand.2.weight", {16, 16, 3, 3}},
                            {"cand.2.bias", {16}},            {"cand.4.weight", {1, 16, 3, 3}}, {"cand.4.bias", {1}}};
  std::string prog = "\x80\x02}(";
  auto text = [&](const std::string& s) {
    const uint32_t n = static_cast<uint32_t>(s.size());
    prog += 'X';
    prog.append(reinterpret_cast<const char*>(&n), 4);
    prog += s;
  };
  auto integer = [&](int32_t v) {
    prog += 'J';
    prog.append(reinterpret_cast<const char*>(&v), 4);
  };
  std::vector<le::tessera::testing::ZipMember> members;
  uint32_t seed = 12345;
  for (size_t t = 0; t < 6; ++t) {
    const Tensor& ts = tensors[t];
    int numel = 1;
    for (int d : ts.shape) numel *= d;
    std::string data;
    for (int i = 0; i < numel; ++i) {
      seed = seed * 1664525u + 1013904223u;
      float v = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.4f;
      if (t == 4) v *= lastScale;
      if (t == 5) v = lastBias;
      data.append(reinterpret_cast<const char*>(&v), 4);
    }
    const std::string key = std::to_string(t);
    members.push_back({"archive/data/" + key, data, 0});
    text(ts.name);
    prog += "ctorch._utils\n_rebuild_tensor_v2\n((";
    text("storage");
    prog += "ctorch\nFloatStorage\n";
    text(key);
    text("cpu");
    integer(numel);
    prog += "tQ";  // TUPLE, BINPERSID
    integer(0);
    prog += '(';
    for (int d : ts.shape) integer(d);
    prog += "t(";
    for (size_t i = 0; i < ts.shape.size(); ++i) integer(1);
    prog += "t\x89" "ccollections\nOrderedDict\n)Rt";  // NEWFALSE, OrderedDict(), TUPLE
    prog += 'R';
  }
  prog += "u.";  // SETITEMS, STOP
  members.insert(members.begin(), {"archive/data.pkl", prog, 0});
  return le::tessera::testing::storedZip(members);
}

// 0 plain, 1 a NaN last bias, 2 a zero last layer (every candidate alike).
inline const std::vector<uint8_t>& head(int which) {
  static const std::vector<uint8_t> heads[3] = {headCheckpoint(0.1f, 1.0f), headCheckpoint(NAN, 1.0f),
                                                headCheckpoint(0.0f, 0.0f)};
  return heads[which % 3];
}

}  // namespace fuzz_teeth
