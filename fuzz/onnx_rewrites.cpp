// Model-byte passes on arbitrary bytes: only the reader's "onnx: " errors,
// input untouched when a pass does not apply, output that walks cleanly and
// that a second run of the same pass leaves alone.
#include <algorithm>
#include <string>
#include <vector>

#include "onnx_fuzz_common.h"
#include "render/conv_backend.h"
#include "render/graph_rewrites.h"
#include "render/head_resize.h"
#include "render/source_cone.h"
#include "render/warp_fuse.h"
#include "render/warp_rewrite.h"

using namespace le;

namespace {

// Gives the same unvalidated bytes to each rewriting pass, graph builder and query in turn.
// Rewriters work on their own copy, so one never sees another's result, except that checkWarp
// hands its rewritten model on to checkWarpFuse. A rewriter's count decides what is checked next:
// zero must mean unchanged bytes, anything else a model that walks and that a second run leaves
// alone. Reader errors are caught around the single calls, so a pass that rejects the input does
// not keep the later ones from running.
void checkPass(const std::vector<uint8_t>& input, size_t (*pass)(std::vector<uint8_t>&), size_t most) {
  std::vector<uint8_t> model = input;
  size_t changed = 0;
  try {
    changed = pass(model);
  } catch (const std::runtime_error& e) {
    fuzz::requireWireError(e);
    fuzz::require(model == input, "bytes untouched after an error");
    return;
  }
  if (changed == 0) {
    fuzz::require(model == input, "bytes untouched when the pass does not apply");
    return;
  }
  fuzz::require(changed <= most, "no more rewrites than the pass can make");
  try {
    // The walk throws only for errors at the top level; a nested payload that does not parse is
    // accepted, because it may be a string or raw data.
    fuzz::walk(ByteView(model), 8);
  } catch (const std::runtime_error&) {
    fuzz::require(false, "rewritten model walks cleanly");
  }
  const std::vector<uint8_t> rewritten = model;
  // The order inside the condition matters: the second run comes first, then the comparison with
  // the copy taken before it.
  fuzz::require(pass(model) == 0 && model == rewritten, "second pass finds nothing");
}

// For calls whose reader error is an acceptable outcome. Checks made inside fn are not swallowed,
// because fuzz::require aborts instead of throwing.
template <class Fn>
void onlyWireErrors(Fn&& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    fuzz::requireWireError(e);
  }
}

// Turns a reader error into an abort that names the failed expectation.
void requireWalks(const std::vector<uint8_t>& model, const char* what) {
  try {
    fuzz::walk(ByteView(model), 8);
  } catch (const std::runtime_error&) {
    fuzz::require(false, what);
  }
}

// The split along the source cone's boundary, with boundary dimensions from
// the input's last bytes (signed, so some are symbolic).
void checkSourceCone(const std::vector<uint8_t>& input) {
  std::string boundary;
  size_t count = 0;
  onlyWireErrors([&] {
    count = findSourceConeBoundary(input, boundary);
    fuzz::require(count == 1 ? !boundary.empty() : boundary.empty(), "a boundary exactly when there is one");
  });
  // Without a single boundary, or after a reader error, a fixed name is used so that both builders
  // below still run.
  if (count != 1) boundary = "warp_planes";
  int64_t dims[4] = {1, 1, 1, 1};
  // A 7-byte input has rank 2: dims[0] is the last byte, dims[1] the one before it, and the other
  // two stay 1. A last byte of 0xff gives -1.
  const size_t rank = input.size() % 5;
  for (size_t j = 0; j < rank && j < input.size(); ++j) dims[j] = static_cast<int8_t>(input[input.size() - 1 - j]);
  onlyWireErrors([&] {
    std::vector<uint8_t> prep;
    std::string reason;
    if (buildSourceConePrep(input, boundary, prep, reason)) requireWalks(prep, "prep graph walks cleanly");
    else fuzz::require(!reason.empty(), "a refused prep graph says why");
  });
  // Wrapped apart from the prep graph, so a reader error there does not skip this builder.
  onlyWireErrors([&] {
    std::vector<uint8_t> perFrame;
    std::string reason;
    if (buildSourceConePerFrame(input, boundary, dims, rank, perFrame, reason))
      requireWalks(perFrame, "per-frame graph walks cleanly");
    else fuzz::require(!reason.empty(), "a refused per-frame graph says why");
  });
}

void checkWarpFuse(const std::vector<uint8_t>& input, bool verify) {
  std::vector<uint8_t> model = input;
  std::string reason;
  WarpFuseCensus census;
  size_t n = 0;
  try {
    n = rewriteWarpFuse(model, verify, &census, reason);
  } catch (const std::runtime_error& e) {
    fuzz::requireWireError(e);
    fuzz::require(model == input, "bytes untouched after an error");
    return;
  }
  if (n == 0) {
    fuzz::require(model == input && !reason.empty(), "a refused fuse leaves the bytes and says why");
    return;
  }
  // A fuse that removes no node and adds no subs still counts as 1, since 0 means refused. With 5
  // removed and 2 subs the count is 7.
  fuzz::require(reason.empty() && n == std::max<size_t>(census.removed + static_cast<size_t>(census.subs), 1),
                "count is the census");
  // Needed for the count of 1 above, which alone does not show that anything was fused.
  fuzz::require(census.gridFused || census.exitFused || census.subs > 0, "something was fused");
  requireWalks(model, "fused model walks cleanly");
  const std::vector<uint8_t> fused = model;
  // Both the zero count and the unchanged bytes are required, so a pass that edits but reports
  // nothing is caught.
  fuzz::require(rewriteWarpFuse(model, verify, nullptr, reason) == 0 && model == fused, "second fuse finds nothing");
}

void checkWarp(const std::vector<uint8_t>& input) {
  WarpBlock block;
  std::string reason;
  onlyWireErrors([&] {
    const size_t n = findWarpBlock(input, &block, reason);
    // The count, the block and the reason must agree: a found block leaves the reason empty, and a
    // refusal leaves block.nodes at 0 and gives a text.
    fuzz::require(n == block.nodes && (n == 0) == !reason.empty(), "a block or a reason");
  });
  std::vector<uint8_t> model = input;
  size_t removed = 0;
  try {
    removed = rewriteWarpBlockToCustomOp(model, reason);
  } catch (const std::runtime_error& e) {
    fuzz::requireWireError(e);
    fuzz::require(model == input, "bytes untouched after an error");
    return;
  }
  if (removed == 0) {
    fuzz::require(model == input && !reason.empty(), "a refused rewrite leaves the bytes and says why");
    return;
  }
  requireWalks(model, "rewritten model walks cleanly");
  const std::vector<uint8_t> rewritten = model;
  fuzz::require(rewriteWarpBlockToCustomOp(model, reason) == 0 && model == rewritten, "a rewrite of its own output refuses");
  // The fuse also gets the rewritten model, in both verify modes, because the entry point below
  // gives it only the raw input.
  checkWarpFuse(rewritten, false);
  checkWarpFuse(rewritten, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input(data, data + size);
  checkPass(input, rewriteHeadCubicResize, 1);
  // A node field takes at least two bytes.
  checkPass(input, normaliseStudentBlend, size / 2);
  checkPass(input, rewriteGridSampleToFast, size / 2);

  std::vector<uint8_t> gs = input;
  onlyWireErrors([&] {
    // The check goes one way: after a rewrite the baked nodes must be detected, while a count of
    // zero says nothing about what the input already held.
    if (rewriteGridSampleToFast(gs) > 0) fuzz::require(graphHasBakedGridSampleFast(gs), "rewritten nodes are baked");
  });
  // The results of these queries are dropped; what counts is that they return or throw a reader
  // error. Each has its own wrapper, so one error does not hide the next call.
  onlyWireErrors([&] { (void)graphHasBakedGridSampleFast(input); });
  onlyWireErrors([&] { (void)ConvBackend::graphBytesSupported(ByteView(input)); });
  onlyWireErrors([&] { (void)readResizeAttributes(ByteView(input)); });
  onlyWireErrors([&] { (void)isStudentBlendMatMul(ByteView(input)); });
  onlyWireErrors([&] { (void)isRewritableGridSample(ByteView(input)); });

  checkSourceCone(input);
  checkWarp(input);
  checkWarpFuse(input, false);
  checkWarpFuse(input, true);
  return 0;
}
