// The head's cubic x2 Resize rewritten as edge Pad, depthwise 5x5 Conv with
// Keys cubic weights and DepthToSpace: the same filter from standard kernels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "render/onnx_wire.h"

namespace le {

struct ResizeAttributes {
  std::string mode;
  std::string coordinateTransformationMode;
  std::string keepAspectRatioPolicy;
  bool hasCubicCoeffA = false;
  bool hasAxes = false;
  bool excludeOutside = false;
  bool antialias = false;
  float cubicCoeffA = -0.75f;
};

ResizeAttributes readResizeAttributes(ByteView node);

// Keys cubic weights of the taps at floor-1 .. floor+2 for phase t, normalised to sum 1.
void cubicTapWeights(double t, double a, double out[4]);

// 1 when the model's one qualifying cubic x2 Resize was replaced, 0 when the
// model was left unchanged.
size_t rewriteHeadCubicResize(std::vector<uint8_t>& model);

}  // namespace le
