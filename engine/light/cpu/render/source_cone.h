// Splits the director model along the output of the one Concat that reads
// the source picture "P_rgb": a prep graph that computes that boundary value
// from "P_rgb" alone (run once per source frame) and a per-frame graph that
// takes the boundary as an input instead of "P_rgb". Neither builder changes
// its input; refusals come back as a reason. Malformed bytes raise the wire
// reader's "onnx: " errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "render/onnx_wire.h"

namespace le {

// What cutGraph keeps of a model's graphs.
struct GraphCut {
  // One byte per node in graph order; non-zero drops the node. Null keeps
  // every node; nodes past the end are kept.
  const std::vector<uint8_t>* dropNode = nullptr;
  bool dropSourceInput = false;  // drop the graph input "P_rgb"
  bool onlySourceInput = false;  // keep "P_rgb" as the only graph input
  bool dropOutputs = false;      // drop every graph output
  // Initializers named here are kept, the others dropped; null keeps every one.
  const NameSet* keepInitializers = nullptr;
  const std::string* boundary = nullptr;  // its value_info entries are dropped
  const int64_t* boundaryDims = nullptr;  // a value above 0 is a fixed dimension
  size_t boundaryRank = 0;
  int boundaryField = 0;  // declare the boundary as input (11), output (12), or not (0)
};

// The number of Concat nodes that read "P_rgb" and have a non-empty first
// output; `boundary` is that output when the number is 1, empty otherwise.
size_t findSourceConeBoundary(const std::vector<uint8_t>& model, std::string& boundary);

// The dimensions the graph input "P_rgb" declares, as ONNX Runtime reports
// an input's shape: -1 for a symbolic or unknown dimension, none when no
// shape is declared. False when there is no such input or it is not a
// tensor.
bool sourceInputDims(const std::vector<uint8_t>& model, std::vector<int64_t>& dims);

// The cone alone: "P_rgb" in, the boundary out (FLOAT, four symbolic
// dimensions), with the Constant nodes and initializers the cone reads.
bool buildSourceConePrep(const std::vector<uint8_t>& model, const std::string& boundary, std::vector<uint8_t>& prep,
                         std::string& reason);

// Everything but the cone and "P_rgb", with the boundary as the last graph
// input (FLOAT, one dimension per value of `dims`), with the Constant nodes
// and initializers that its nodes read or its inputs and outputs name.
bool buildSourceConePerFrame(const std::vector<uint8_t>& model, const std::string& boundary, const int64_t* dims,
                             size_t rank, std::vector<uint8_t>& perFrame, std::string& reason);

// Rebuilds every graph field of `model` into `out` as `cut` says, copying
// every kept field byte for byte.
void cutGraph(const std::vector<uint8_t>& model, const GraphCut& cut, std::vector<uint8_t>& out);

}  // namespace le
