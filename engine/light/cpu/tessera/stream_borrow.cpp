/*
 * Turns float or RGBA crops into interleaved 8-bit RGB in synth, lets the keypoints fill the mask
 * in pi and give a shift, and hands these to the teeth pass under a running frame number. The
 * constructor settles the canvas side, the buffer sizes and the read rectangle, and the push path
 * relies on them. Both push and pushRgba end in pushSynth, and flush drains the frame still held.
 * The two write-backs use no session state: they share one set of checks and one byte table, and
 * change the caller's frame in place.
 */
#include "tessera/stream_borrow.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "compute/f16.h"
#include "compute/pool.h"
#include "compute/refuse.h"

namespace le::tessera {

namespace {

// k * c for every byte k, c the float nearest to 1/255 (bits 0x3B808081): a
// multiplication, which differs from k / 255 in the last bit for some k.
const float* byteSteps() {
  // Built on the first call and kept until the program ends, so a caller may hold the pointer; a
  // local static is initialised once even when threads race to it.
  static const auto table = [] {
    const uint32_t bits = 0x3B808081u;
    float c;
    std::memcpy(&c, &bits, sizeof c);
    std::vector<float> t(256);
    for (int k = 0; k < 256; ++k) t[static_cast<size_t>(k)] = static_cast<float>(k) * c;
    return t;
  }();
  return table.data();
}

// The checks both write-backs make before they write: the patch fills the
// stamp window, and the window lies inside the side x side frame.
void checkWriteBack(int side, const FrameResult& r, const GeometryStamp& st) {
  // A window side of zero or less gives 0, which the next test refuses even when the patch is
  // empty too. A 32x16 window needs 32 * 16 * 3 = 1536 bytes.
  const uint64_t need =
      st.window_w > 0 && st.window_h > 0 ? uint64_t(uint32_t(st.window_w)) * uint64_t(uint32_t(st.window_h)) * 3 : 0;
  if (r.patch.size() != need || need == 0)
    refuse("teeth stream: window " + std::to_string(r.patch.size()) + " bytes does not match the stamp window " +
           std::to_string(st.window_h) + "x" + std::to_string(st.window_w) + " — refusing to write back");
  // Widened to 64 bits so that corner plus size cannot overflow: 2147483639 + 32 must compare as
  // larger than side, not wrap to a negative number.
  const int64_t x0 = st.window_x0, y0 = st.window_y0;
  if (side < 1 || x0 < 0 || y0 < 0 || x0 + st.window_w > side || y0 + st.window_h > side)
    refuse("teeth stream: stamp window " + std::to_string(st.window_w) + "x" + std::to_string(st.window_h) + " at (" +
           std::to_string(st.window_x0) + "," + std::to_string(st.window_y0) + ") does not lie inside the " +
           std::to_string(side) + "x" + std::to_string(side) + " frame — refusing to write back");
}

}  // namespace

StreamBorrow::StreamBorrow(const BankData& bank, const HeadWeights& head, const ServeConfig& cfg,
                           const UnifiedPi& unifiedPi, const std::string& lipTemplateJson)
    : pass(bank, head, cfg), unified_pi(unifiedPi) {
  // The pass is already built at this point, so what it refuses itself is thrown before the canvas
  // checks below.
  const GeometryStamp& st = pass.stamp;
  if (st.canvas_w != st.canvas_h)
    refuse("teeth stream: non-square compose canvas " + std::to_string(st.canvas_w) + "x" +
           std::to_string(st.canvas_h) + " — quill_core renders a square crop");
  if (st.canvas_w != unified_pi.canvas)
    refuse("teeth stream: manifest pi canvas " + std::to_string(unified_pi.canvas) + " != bank compose canvas " +
           std::to_string(st.canvas_w) + " — refusing to compose a mouth on a canvas the stamp does not name");
  c_canon[0] = bank.c_canon[0];
  c_canon[1] = bank.c_canon[1];
  side = st.canvas_w;
  if (!lipTemplateJson.empty())
    contour = std::make_unique<LipContour>(LipContour::fromTemplateJson(lipTemplateJson, side));
  logDeliveryMask(contour.get());
  const size_t pixels = static_cast<size_t>(side) * static_cast<size_t>(side);
  // With the read rectangle on, push leaves the pixels outside it at this 0.
  synth.assign(pixels * 3, 0);
  pi.assign(pixels, 0);
  // Read once per borrow, and just the first character counts: "0" turns the rectangle off, while
  // an unset or empty variable keeps it on.
  const char* roi = std::getenv("LE_TESS_CPU_ROI");
  if (!roi || roi[0] != '0') {
    int r0, r1, c0, c1;
    pass.cpuReadRect(&r0, &r1, &c0, &c1);
    roi_r0 = r0;
    roi_r1 = r1;
    roi_c0 = c0;
    roi_c1 = c1;
  }
}

StreamBorrow::~StreamBorrow() = default;

bool StreamBorrow::push(const float* frame, const float* keypoints, FrameResult* out) {
  const size_t plane = static_cast<size_t>(side) * static_cast<size_t>(side);
  if (roi_r0 < roi_r1 && roi_c0 < roi_c1) {
    const size_t n = static_cast<size_t>(roi_c1 - roi_c0);
    for (int r = roi_r0; r < roi_r1; ++r) {
      // Offset inside one plane; synth is interleaved, hence three times that plus the channel.
      // For side 64, row 36, column 16: 36 * 64 + 16 = 2320, so synth byte 6960 + c.
      const size_t at = static_cast<size_t>(r) * static_cast<size_t>(side) + static_cast<size_t>(roi_c0);
      for (size_t c = 0; c < 3; ++c) simd::quantU8Strided3(frame + c * plane + at, synth.data() + at * 3 + c, n);
    }
  } else {
    for (size_t c = 0; c < 3; ++c)
      pool::parallelRange(plane, 4096, [&](size_t lo, size_t hi) {
        simd::quantU8Strided3(frame + c * plane + lo, synth.data() + lo * 3 + c, hi - lo);
      });
  }
  return pushSynth(keypoints, out);
}

bool StreamBorrow::pushRgba(const uint8_t* rgba, const float* keypoints, FrameResult* out) {
  const size_t pixels = static_cast<size_t>(side) * static_cast<size_t>(side);
  // The bytes are copied as they are over the whole canvas, whatever the read rectangle says.
  for (size_t i = 0; i < pixels; ++i) {
    synth[i * 3] = rgba[i * 4];
    synth[i * 3 + 1] = rgba[i * 4 + 1];
    synth[i * 3 + 2] = rgba[i * 4 + 2];
  }
  return pushSynth(keypoints, out);
}

bool StreamBorrow::pushSynth(const float* keypoints, FrameResult* out) {
  int dy = 0, dx = 0;
  const bool shifted =
      contour ? contour->deliveredU8AndShift(keypoints, unified_pi, c_canon[0], c_canon[1], pi.data(), dy, dx)
              : unified_pi.piU8AndShift(keypoints, c_canon[0], c_canon[1], pi.data(), dy, dx);
  // Row first, then column. When no shift was found the pass gets null instead, since dy and dx
  // then mean nothing.
  const int32_t hint[2] = {dy, dx};
  const bool emitted = pass.push(frame_counter, synth.data(), pi.data(), shifted ? hint : nullptr, out);
  ++frame_counter;
  return emitted;
}

bool StreamBorrow::flush(FrameResult* out) { return pass.flush(out); }

bool StreamBorrow::hostSplit(double*) const { return false; }

void StreamBorrow::writeWindowDelta(float* frame, int side, const FrameResult& r, const GeometryStamp& st) {
  if (r.no_patch) return;
  checkWriteBack(side, r, st);
  const float* L = byteSteps();
  const size_t plane = static_cast<size_t>(side) * static_cast<size_t>(side);
  const size_t ww = static_cast<size_t>(st.window_w);
  // One row of quantised bytes with a stride of 3, like the patch, so j * 3 indexes both; the
  // bytes between are unused.
  std::vector<uint8_t> q(ww * 3);
  for (size_t c = 0; c < 3; ++c)
    for (size_t i = 0; i < static_cast<size_t>(st.window_h); ++i) {
      float* p = frame + c * plane + (static_cast<size_t>(st.window_y0) + i) * static_cast<size_t>(side) +
                 static_cast<size_t>(st.window_x0);
      simd::quantU8Strided3(p, q.data(), ww);
      const uint8_t* patch = r.patch.data() + i * ww * 3 + c;
      for (size_t j = 0; j < ww; ++j) {
        // The levels are subtracted first: equal bytes give exactly 0 and p[j] keeps its value to
        // the last bit. The other order could round it away.
        const float x = (L[patch[j * 3]] - L[q[j * 3]]) + p[j];
        // NaN fails x > 0 and so becomes 0, like a negative value.
        p[j] = x > 0.0f ? std::min(x, 1.0f) : 0.0f;
      }
    }
}

void StreamBorrow::writeWindowDeltaRgba(uint8_t* rgba, int side, const FrameResult& r, const GeometryStamp& st) {
  // Checked before the alpha loop, so a refusal leaves the alpha bytes unchanged as well.
  if (!r.no_patch) checkWriteBack(side, r, st);
  const size_t pixels = side > 0 ? static_cast<size_t>(side) * static_cast<size_t>(side) : 0;
  for (size_t i = 0; i < pixels; ++i) rgba[i * 4 + 3] = 255;
  if (r.no_patch) return;
  const float* L = byteSteps();
  const size_t ww = static_cast<size_t>(st.window_w);
  for (size_t i = 0; i < static_cast<size_t>(st.window_h); ++i) {
    uint8_t* row = rgba + ((static_cast<size_t>(st.window_y0) + i) * static_cast<size_t>(side) +
                           static_cast<size_t>(st.window_x0)) * 4;
    for (size_t j = 0; j < ww; ++j)
      for (size_t c = 0; c < 3; ++c) {
        const float f = static_cast<float>(row[j * 4 + c] / 255.0);
        const float g = L[simd::quantU8Scalar(f)];
        const float x = (L[r.patch[(i * ww + j) * 3 + c]] - g) + f;
        uint8_t b = 0;
        if (x > 0.0f) {
          const double y = static_cast<double>(std::min(x, 1.0f)) * 255.0;
          // y lies within float rounding of the patch byte, so rounding to nearest recovers it;
          // truncation could turn 199.99999 into 199.
          b = y >= 255.0 ? 255 : static_cast<uint8_t>(std::nearbyint(y));
        }
        row[j * 4 + c] = b;
      }
  }
}

}  // namespace le::tessera
