// The teeth pass of one live session: each rendered face crop (three float
// planes on the square compose canvas) is quantised to the 8-bit canvas the
// teeth pass takes, its delivery mask and mouth shift come from the frame's
// keypoints (the lip contour cut of the compose mask, or the compose mask
// alone), and the pass hands back the previous frame's result: one frame
// late. The static write-back functions apply a result's patch to a float
// crop or to an RGBA frame.
//
// One thread at a time uses a stream borrow; it takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessera/head_members.h"
#include "tessera/lip_contour.h"
#include "tessera/teeth_pass.h"
#include "tessera/tessera_members.h"
#include "tessera/unified_pi.h"

namespace le::tessera {

class StreamBorrow {
 public:
  // Keeps copies of what it needs. Throws std::runtime_error for what the
  // pass refuses, a non-square stamp canvas, a compose mask made for another
  // canvas ("teeth stream: ...") and a refused lip template (an empty text
  // means none). Logs the delivery mask line.
  StreamBorrow(const BankData& bank, const HeadWeights& head, const ServeConfig& cfg, const UnifiedPi& unifiedPi,
               const std::string& lipTemplateJson);
  ~StreamBorrow();
  StreamBorrow(const StreamBorrow&) = delete;
  StreamBorrow& operator=(const StreamBorrow&) = delete;

  // Takes the next crop (3 planes of side x side floats, R, G, B) with its
  // 63 keypoint floats; true when the previous frame's result is in out.
  bool push(const float* frame, const float* keypoints, FrameResult* out);
  // The same from side x side RGBA pixels (alpha ignored).
  bool pushRgba(const uint8_t* rgba, const float* keypoints, FrameResult* out);
  // Pushes the current synth canvas with the mask and shift of keypoints.
  bool pushSynth(const float* keypoints, FrameResult* out);
  // The held frame's result, if a frame is held.
  bool flush(FrameResult* out);

  // Moves every value of the stamp's window in the planar float frame (3 x
  // side x side) to the patch byte's level, keeping its sub-byte detail where
  // the patch equals its own quantised byte, and clamps it to [0, 1]; values
  // outside the window are not touched. Nothing happens for a result without
  // a patch. Throws "teeth stream: ..." before writing anything when the
  // patch does not fit the stamp window or the window does not lie inside
  // the frame.
  static void writeWindowDelta(float* frame, int side, const FrameResult& r, const GeometryStamp& stamp);
  // Makes every pixel of the side x side RGBA frame opaque and sets the
  // window's RGB bytes to the patch; same refusals, checked first.
  static void writeWindowDeltaRgba(uint8_t* rgba, int side, const FrameResult& r, const GeometryStamp& stamp);

  // No host-side split here: false, out untouched.
  bool hostSplit(double* out) const;
  const char* backend() const { return "cpu"; }

  TeethPass pass;
  UnifiedPi unified_pi;
  std::unique_ptr<LipContour> contour;  // null without a lip template
  double c_canon[2] = {0, 0};           // column, row: the reference of the shift
  int32_t side = 0;
  int32_t frame_counter = 0;
  std::vector<uint8_t> synth;  // side x side x 3
  std::vector<uint8_t> pi;     // side x side
  // Rows [roi_r0, roi_r1) and columns [roi_c0, roi_c1) that push quantises;
  // all 0: the whole canvas (LE_TESS_CPU_ROI beginning with '0').
  int32_t roi_r0 = 0, roi_r1 = 0, roi_c0 = 0, roi_c1 = 0;
};

}  // namespace le::tessera
