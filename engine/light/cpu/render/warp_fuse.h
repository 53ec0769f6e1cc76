// Folds the neighbours of the com.velmora::WarpDirector node into one
// WarpDirectorFused node: the grid build Add(Transpose(Resize(flow)), base)
// and the exit Slice [0, 3) and Clip(0, 1); and replaces every Sub of a
// constant [1, 1, H, W, C] tensor by com.velmora::SubBcastKHWC. The three
// parts are judged apart; the census says what was folded and why not.
// Malformed bytes raise the wire reader's "onnx: " errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace le {

struct WarpFuseCensus {
  int32_t gridFused = 0;   // the grid build moved into the fused node (also in verify mode)
  int32_t exitFused = 0;   // the exit Slice and Clip moved into it
  int32_t subs = 0;        // Sub nodes replaced by SubBcastKHWC
  size_t removed = 0;      // 3 for a folded grid outside verify mode, 2 for a folded exit
  std::string gridReason;  // why the grid was not folded
  std::string exitReason;  // why the exit was not folded
  std::string subsReason;  // set when no Sub qualified
};

// The number of nodes removed plus the Subs replaced (at least 1 when the
// model changed); 0 with `reason` set and the bytes untouched when nothing
// applies. In verify mode the grid
// nodes stay and their grid is handed to the fused node as a fourth input.
// `census`, when given, is written on every return.
size_t rewriteWarpFuse(std::vector<uint8_t>& model, bool verify, WarpFuseCensus* census, std::string& reason);

}  // namespace le
