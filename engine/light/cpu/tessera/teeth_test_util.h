// The teeth pass scenes of tests/fixtures/tessera.py (write_teeth) as the
// C++ tests read them: a frame sequence, its compose masks and a donor bank.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bundle/test_support.h"
#include "tessera/json.h"
#include "tessera/tessera_members.h"

namespace le::tessera::testing {

inline std::string teethFixture(const std::string& rel) {
  const char* dir = std::getenv("LE_FIXTURE_DIR");
  if (!dir || !*dir) throw std::runtime_error("LE_FIXTURE_DIR is not set");
  return std::string(dir) + "/tessera/teeth/" + rel;
}

using le::testing::readFile;

inline std::vector<uint8_t> readBytes(const std::string& path) {
  const std::string s = readFile(path);
  return {s.begin(), s.end()};
}

struct TeethScene {
  GeometryStamp stamp;
  int n_donors = 0, n_frames = 0;
  std::vector<double> cent, aperture;
  double c_canon[2] = {0, 0};
  std::vector<uint8_t> bank, synth, pi;  // donor-order patches; n_frames canvases; n_frames masks
  std::vector<int32_t> shifts;           // (dy, dx) per frame
  std::vector<int32_t> donors;           // the donor each frame's mouth was made from
  std::string dir;                       // "" or a sub-scene ("edge/")

  size_t canvasPixels() const { return size_t(stamp.canvas_w) * size_t(stamp.canvas_h); }
  const uint8_t* frame(int i) const { return synth.data() + size_t(i) * canvasPixels() * 3; }
  const uint8_t* mask(int i) const { return pi.data() + size_t(i) * canvasPixels(); }
  size_t patchBytes() const { return size_t(stamp.window_w) * size_t(stamp.window_h) * 3; }

  BankData bankData() const {
    BankData b;
    b.rgb = bank;
    b.cent = cent;
    b.c_canon[0] = c_canon[0];
    b.c_canon[1] = c_canon[1];
    b.aperture = aperture;
    b.geometry = stamp;
    b.n_donors = n_donors;
    return b;
  }
  std::vector<uint8_t> headPt(const std::string& name) const { return readBytes(teethFixture(dir + "head_" + name + ".pt")); }
  std::string headJson() const { return readFile(teethFixture(dir + "head.json")); }
};

inline TeethScene loadTeethScene(const std::string& dir = "") {
  TeethScene s;
  s.dir = dir;
  const json::JVal root = json::parse(readFile(teethFixture(dir + "scene.json")));
  int32_t fields[GeometryStamp::kFields];
  for (int i = 0; i < GeometryStamp::kFields; ++i)
    fields[i] = static_cast<int32_t>(root.find("stamp")->find(stampFieldNames()[i])->num);
  s.stamp = stampFromInts(fields);
  s.n_donors = static_cast<int>(root.find("n_donors")->num);
  s.n_frames = static_cast<int>(root.find("n_frames")->num);
  for (const auto& pair : root.find("cent")->arr)
    for (const auto& v : pair.arr) s.cent.push_back(v.num);
  for (const auto& v : root.find("aperture")->arr) s.aperture.push_back(v.num);
  s.c_canon[0] = root.find("c_canon")->arr[0].num;
  s.c_canon[1] = root.find("c_canon")->arr[1].num;
  for (const auto& pair : root.find("shifts")->arr)
    for (const auto& v : pair.arr) s.shifts.push_back(static_cast<int32_t>(v.num));
  for (const auto& v : root.find("donors")->arr) s.donors.push_back(static_cast<int32_t>(v.num));
  s.bank = readBytes(teethFixture(dir + "bank.rgb"));
  s.synth = readBytes(teethFixture(dir + "synth.rgb"));
  s.pi = readBytes(teethFixture(dir + "pi.u8"));
  if (s.synth.size() != size_t(s.n_frames) * s.canvasPixels() * 3 || s.pi.size() != size_t(s.n_frames) * s.canvasPixels())
    throw std::runtime_error("teeth scene sizes disagree in " + dir);
  return s;
}

// Byte c of donor d at window pixel (i, j) when the donor is placed for the
// shift (dy, dx), written out from the placement rule; -1 where the donor's
// stored patch does not reach.
inline int placedByte(const TeethScene& s, int d, int dy, int dx, int i, int j, int c) {
  const GeometryStamp& st = s.stamp;
  const int pad = st.pad, m = st.shift_margin;
  const int oy = static_cast<int>(std::nearbyint(s.cent[2 * size_t(d) + 1] - s.c_canon[1]));
  const int ox = static_cast<int>(std::nearbyint(s.cent[2 * size_t(d)] - s.c_canon[0]));
  const int cy = std::min(std::max(pad + oy - dy, 0), 2 * pad), cx = std::min(std::max(pad + ox - dx, 0), 2 * pad);
  const int sh = st.band_r1 - st.band_r0 + 2 * m, sw = st.band_c1 - st.band_c0 + 2 * m;
  const int sr = i + cy - pad - (st.band_r0 - m), sc = j + cx - pad - (st.band_c0 - m);
  if (sr < 0 || sr >= sh || sc < 0 || sc >= sw) return -1;
  return s.bank[((size_t(d) * sh + sr) * sw + sc) * 3 + c];
}

// Calls fn(i, j) for the window pixels of the teeth band where frame's
// compose mask is 255 (there a patch is the blend alone); returns how many.
template <class F>
size_t forEachFullBandPixel(const TeethScene& s, int frame, F&& fn) {
  const GeometryStamp& st = s.stamp;
  size_t n = 0;
  for (int i = st.band_r0; i < st.band_r1; ++i)
    for (int j = st.band_c0; j < st.band_c1; ++j) {
      const size_t at = size_t(st.window_y0 + i) * st.canvas_w + size_t(st.window_x0 + j);
      if (s.mask(frame)[at] != 255) continue;
      fn(i, j);
      ++n;
    }
  return n;
}

}  // namespace le::tessera::testing
