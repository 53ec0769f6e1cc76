// Two load-time passes over the director's model bytes and one query:
// the student network's blend MatMul becomes a Gemm, standard GridSample
// nodes with bilinear sampling, border padding and align_corners 0 become
// com.velmora::GridSampleFast, and a model can be asked whether it already
// holds GridSampleFast nodes. Every graph field of the model is treated.
// Malformed bytes raise the wire reader's "onnx: " errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/onnx_wire.h"

namespace le {

// A node named "/s2/blend" of op type MatMul in the default domain, with
// exactly two inputs and no attributes.
bool isStudentBlendMatMul(ByteView node);
// A default-domain GridSample whose attributes fix mode bilinear (or linear),
// padding_mode border and align_corners 0 (or none); the ONNX defaults for
// mode and padding do not count.
bool isRewritableGridSample(ByteView node);

// Number of nodes rewritten; the bytes are replaced only when it is not 0.
size_t normaliseStudentBlend(std::vector<uint8_t>& model);
size_t rewriteGridSampleToFast(std::vector<uint8_t>& model);

bool graphHasBakedGridSampleFast(const std::vector<uint8_t>& model);

}  // namespace le
