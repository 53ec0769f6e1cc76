// Helpers shared by the tessera tests.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace le::tessera::testing {

// 21 keypoint rows of (x, y, z), zero but for the mouth rows 17..20: a
// diamond around (cx, cy) with half-width hw and half-height hh.
inline std::vector<float> lipKeypoints(float cx, float cy, float hw, float hh) {
  std::vector<float> kp(63, 0.0f);
  const float rows[4][2] = {{cx - hw, cy}, {cx + hw, cy}, {cx, cy - hh}, {cx, cy + hh}};
  for (int i = 0; i < 4; ++i) {
    kp[(17 + i) * 3] = rows[i][0];
    kp[(17 + i) * 3 + 1] = rows[i][1];
  }
  return kp;
}

// The message of the std::runtime_error that f throws, or "" when it returns.
template <class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace le::tessera::testing

namespace le::tessera::testing {

// A ZIP archive as a checkpoint writer makes it: local headers with their
// data, the central directory, the end record. method 0 is "stored" (the
// data is written as given whatever the method says).
struct ZipMember {
  std::string name;
  std::string data;
  uint16_t method = 0;
};

inline std::vector<uint8_t> storedZip(const std::vector<ZipMember>& members) {
  std::vector<uint8_t> out, central;
  auto put16 = [](std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
  };
  auto put32 = [&](std::vector<uint8_t>& v, uint32_t x) {
    put16(v, x & 0xffff);
    put16(v, x >> 16);
  };
  for (const ZipMember& m : members) {
    const uint32_t local = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20), put16(out, 0), put16(out, m.method), put32(out, 0), put32(out, 0);
    put32(out, static_cast<uint32_t>(m.data.size())), put32(out, static_cast<uint32_t>(m.data.size()));
    put16(out, static_cast<uint32_t>(m.name.size())), put16(out, 0);
    out.insert(out.end(), m.name.begin(), m.name.end());
    out.insert(out.end(), m.data.begin(), m.data.end());

    put32(central, 0x02014b50);
    put16(central, 20), put16(central, 20), put16(central, 0), put16(central, m.method);
    put32(central, 0), put32(central, 0);
    put32(central, static_cast<uint32_t>(m.data.size())), put32(central, static_cast<uint32_t>(m.data.size()));
    put16(central, static_cast<uint32_t>(m.name.size())), put16(central, 0), put16(central, 0);
    put16(central, 0), put16(central, 0), put32(central, 0), put32(central, local);
    central.insert(central.end(), m.name.begin(), m.name.end());
  }
  const uint32_t cd = static_cast<uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0), put16(out, static_cast<uint32_t>(members.size())),
      put16(out, static_cast<uint32_t>(members.size()));
  put32(out, static_cast<uint32_t>(central.size())), put32(out, cd), put16(out, 0);
  return out;
}

}  // namespace le::tessera::testing
