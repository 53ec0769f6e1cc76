// The director's warp block in the model bytes: the source cone that ends in
// the one Concat reading "P_rgb", the GridSample that samples it, the Slices
// of the sampled planes and the Mul/Sub/Add recombination. The rewrite
// replaces all of it, and every node it leaves dead, by one
// com.velmora::WarpDirector(P_rgb, grid) node. Only the structure is checked,
// not the arithmetic of the removed nodes. Malformed bytes raise the wire
// reader's "onnx: " errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace le {

struct WarpBlock {
  std::string boundary;  // the Concat's output, the GridSample's first input
  std::string grid;      // the GridSample's second input
  std::string exit;      // the one block value read outside the block
  size_t nodes = 0;      // GridSample, Slices and recombination nodes
};

// The block's node count, or 0 with `reason` set when there is no usable block.
size_t findWarpBlock(const std::vector<uint8_t>& model, WarpBlock* out, std::string& reason);

// The number of nodes removed, or 0 with `reason` set and the bytes untouched.
size_t rewriteWarpBlockToCustomOp(std::vector<uint8_t>& model, std::string& reason);

}  // namespace le
