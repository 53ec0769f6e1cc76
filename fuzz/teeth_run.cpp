// le_tessera_run_shift over raw geometry, bank arrays, head settings, hints
// and small frames. The result is 0, or 1 with a "teeth: " message; the
// output slot of a frame without a patch keeps its sentinel bytes, and no
// flag other than 0 and 1 is written.
//
// Input: 48 bytes of stamp (12 raw int32; the harness caps canvas_w and
// canvas_h at 64 and sizes the frames by them), n_donors (int8), n_frames
// (int8, kept to -3..4), kshort, cut, K, hysteresis, lookahead (int8 each),
// aperture_tol (raw double), a mode byte (bits 0-1 head: 0 plain, 1 NaN last
// bias, 2 zero last layer; bit 2 hints given; bits 3-4 pi: 0 raw bytes, 1 an
// ellipse on the window, 2 zero; bit 5 band-mode exact scores), then raw
// doubles cent (2 n), c_canon (2), aperture (n), raw int32 hints (2 per
// frame) when given, and the bytes that fill the bank, frames and raw masks
// (repeated as needed). A stamp whose bank would exceed 4 MiB is skipped.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "le/le_tessera.h"
#include "tessera/tessera_members.h"
#include "fuzz_teeth.h"

using fuzz_teeth::Reader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  int32_t st[12];
  for (int32_t& v : st) v = in.take<int32_t>();
  for (int i = 0; i < 2; ++i)
    if (st[i] > 64) st[i] = st[i] % 65;
  const int n_donors = in.take<int8_t>();
  int n_frames = in.take<int8_t>() % 8;
  if (n_frames > 4) n_frames = 4;
  if (n_frames < -3) n_frames = -3;
  const int kshort = in.take<int8_t>(), cut = in.take<int8_t>(), K = in.take<int8_t>();
  const int hysteresis = in.take<int8_t>(), lookahead = in.take<int8_t>();
  const double tol = in.take<double>();
  const uint8_t mode = in.take<uint8_t>();

  const le::tessera::GeometryStamp stamp = le::tessera::stampFromInts(st);
  int64_t bankBytes = 1;
  bool valid = true;
  try {
    stamp.validate();
  } catch (const std::runtime_error&) {
    valid = false;
  }
  if (valid && n_donors > 0) {
    int64_t patch = 0;
    if (__builtin_mul_overflow(stamp.bandH(), stamp.bandW(), &patch) || patch > (int64_t{4} << 20) / 3 / n_donors)
      return 0;
    bankBytes = n_donors * patch * 3;
  }

  const size_t donors = n_donors > 0 ? static_cast<size_t>(n_donors) : 0;
  std::vector<double> cent(2 * donors + 1), canon(2), aperture(donors + 1);
  for (size_t i = 0; i < 2 * donors; ++i) cent[i] = in.take<double>();
  for (double& v : canon) v = in.take<double>();
  for (size_t i = 0; i < donors; ++i) aperture[i] = in.take<double>();
  const size_t frames = n_frames > 0 ? static_cast<size_t>(n_frames) : 0;
  std::vector<int32_t> hints(2 * frames + 2);
  const bool hinted = mode & 4;
  if (hinted)
    for (size_t i = 0; i < 2 * frames; ++i) hints[i] = in.take<int32_t>();

  // Pixels: the rest of the input, repeated.
  auto fill = [&](std::vector<uint8_t>& v, size_t skew) {
    for (size_t i = 0; i < v.size(); ++i) v[i] = in.n ? in.p[(i + skew) % in.n] : 128;
  };
  const size_t W = st[0] > 0 ? static_cast<size_t>(st[0]) : 0, H = st[1] > 0 ? static_cast<size_t>(st[1]) : 0;
  std::vector<uint8_t> track(static_cast<size_t>(bankBytes)), synth(frames * W * H * 3 + 1), pi(frames * W * H + 1);
  fill(track, 0);
  fill(synth, 7);
  const int piMode = (mode >> 3) & 3;
  if (piMode == 0) fill(pi, 13);
  if (piMode == 1 && valid) {
    const double cy = stamp.window_y0 + stamp.window_h / 2.0, cx = stamp.window_x0 + stamp.window_w / 2.0;
    const double ay = stamp.window_h / 3.0 + 1, ax = stamp.window_w / 3.0 + 1;
    for (size_t f = 0; f < frames; ++f)
      for (size_t r = 0; r < H; ++r)
        for (size_t c = 0; c < W; ++c) {
          const double e = std::pow((r - cy + f) / ay, 2) + std::pow((c - cx) / ax, 2);
          pi[(f * H + r) * W + c] = e <= 1 ? 255 : e <= 1.5 ? 100 : 0;
        }
  }

  const std::string json = fuzz_teeth::headConfig(kshort, tol, cut, K, hysteresis, lookahead);
  const std::vector<uint8_t>& pt = fuzz_teeth::head(mode & 3);
  const size_t patchBytes = static_cast<size_t>(std::clamp(stamp.window_w, 0, 64)) *
                            static_cast<size_t>(std::clamp(stamp.window_h, 0, 64)) * 3;
  constexpr uint8_t kSentinel = 0xA5;
  std::vector<uint8_t> patches(frames * patchBytes + 1, kSentinel);
  std::vector<int32_t> noPatch(frames + 1, 7);
  char err[512];
  std::memset(err, 'x', sizeof err);

  if (mode & 32)
    setenv("LE_TESS_EXACT_LIST", "0", 1);
  else
    unsetenv("LE_TESS_EXACT_LIST");
  const int rc = le_tessera_run_shift(track.data(), n_donors, cent.data(), canon.data(), aperture.data(), st,
                                      pt.data(), static_cast<int>(pt.size()), json.c_str(), synth.data(), pi.data(),
                                      hinted ? hints.data() : nullptr, n_frames, patches.data(), noPatch.data(), err,
                                      sizeof err);
  if (rc != 0 && rc != 1) __builtin_trap();
  if (rc == 1 && std::strncmp(err, "teeth: ", 7) != 0) __builtin_trap();
  for (size_t f = 0; f < frames; ++f) {
    const int32_t flag = noPatch[f];
    if (flag != 0 && flag != 1 && flag != 7) __builtin_trap();
    if (rc == 0 && flag == 7) __builtin_trap();
    if (flag == 0) continue;
    for (size_t k = 0; k < patchBytes; ++k)
      if (patches[f * patchBytes + k] != kSentinel) __builtin_trap();
  }
  return 0;
}
