// The lip contour: a closed polygon of nv vertices around the lips, read from
// the bundle member "lip_template.v1.json" and deformed onto a frame's
// keypoints, either by stretching a canonical shape over a few anchor rows or
// by a linear lip map from up to 8 anchor rows. It is rasterised with a
// scanline fill and feathered outward by featherPx pixels with a 3x3 chamfer
// distance, and served as a float plane, as an 8-bit mask limited by the
// compose mask, or as an in-place cut of an 8-bit mask.
//
// One contour serves one thread at a time: the rasterising calls share its
// scratch buffers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessera/unified_pi.h"

namespace le::tessera {

// The bundle member of the lip template: the contour and its lip map, and the
// compose-v2 structures the renderer splices.
inline constexpr const char* kLipTemplateMember = "lip_template.v1.json";

class LipContour {
 public:
  static constexpr int kMaxAnchors = 8;

  int canvas = 0;
  float featherPx = 0;
  int nv = 0;
  std::vector<double> uCanon;  // 2 * nv: (u, v) per vertex
  std::vector<int> lipIdx;     // anchor keypoint rows
  std::vector<double> mapW;    // 2 * nv rows of mapCols; empty without a lip map
  std::vector<double> mapB;    // 2 * nv
  int mapCols = 0;

  mutable std::vector<uint8_t> maskScratch;
  mutable std::vector<float> distScratch;
  mutable std::vector<float> canvasScratch;

  // Throws std::invalid_argument for anchor rows the polygon cannot read (a
  // count outside 1..8 or a row outside 0..20); checks nothing else.
  LipContour(int canvas, float featherPx, const double* uCanon, int nv, const int* lipIdx, int nIdx);

  // Reads the member text for a compose canvas of `canvas` pixels; refusals
  // are std::runtime_error "lip_template.v1.json: ...".
  static LipContour fromTemplateJson(const std::string& text, int canvas);

  void attachMap(const double* W, const double* b, int rows, int cols, const int* rowsIdx, int count);

  // 63 keypoint floats in, 2 * nv doubles (canvas pixels) out.
  void polygon(const float* kp, double* poly) const;
  // The polygon's extent plus featherPx + 2, clipped to the canvas; empty
  // when the polygon lies off the canvas or has a NaN vertex.
  Box box(const double* poly) const;
  // 255 inside the polygon, 0 elsewhere, over the box (row stride x1 - x0).
  void fillScanline(const double* poly, const Box& b, uint8_t* out) const;
  // The feathered contour inside the box of a canvas x canvas plane.
  void contourF32(const double* poly, const Box& b, float* plane) const;
  // The whole plane: 0 outside the box, the feathered contour inside.
  void contourF32Canvas(const float* kp, float* plane) const;
  // The compose mask cut down to the contour (pi must share the canvas).
  void deliveredU8(const float* kp, const UnifiedPi& pi, uint8_t* mask) const;
  // Lowers the bytes of `region` to the contour; whether any stays non-zero
  // in the contour's part of the region.
  bool shrinkU8InPlace(const float* kp, const Box& region, uint8_t* mask) const;
  // The compose mask with its shift against (refX, refY), then cut to the
  // contour; true when there was a shift and some masked pixel remains.
  bool deliveredU8AndShift(const float* kp, const UnifiedPi& pi, double refX, double refY, uint8_t* mask,
                           int& rowShift, int& colShift) const;
};

// The stream borrow's line naming its delivery mask: the contour's (quiet
// under VELMORA_ENGINE_QUIET=1 unless VELMORA_DEBUG=1), or, with no contour,
// the ellipse warning, which always goes to standard error.
void logDeliveryMask(const LipContour* contour);

}  // namespace le::tessera
