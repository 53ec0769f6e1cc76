// Model-byte passes on arbitrary bytes: only the reader's "onnx: " errors,
// input untouched when a pass does not apply, output that walks cleanly and
// that a second run of the same pass leaves alone.
#include <string>
#include <vector>

#include "onnx_fuzz_common.h"
#include "render/conv_backend.h"
#include "render/graph_rewrites.h"
#include "render/head_resize.h"

using namespace le;

namespace {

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
    fuzz::walk(ByteView(model), 8);
  } catch (const std::runtime_error&) {
    fuzz::require(false, "rewritten model walks cleanly");
  }
  const std::vector<uint8_t> rewritten = model;
  fuzz::require(pass(model) == 0 && model == rewritten, "second pass finds nothing");
}

template <class Fn>
void onlyWireErrors(Fn&& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    fuzz::requireWireError(e);
  }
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
    if (rewriteGridSampleToFast(gs) > 0) fuzz::require(graphHasBakedGridSampleFast(gs), "rewritten nodes are baked");
  });
  onlyWireErrors([&] { (void)graphHasBakedGridSampleFast(input); });
  onlyWireErrors([&] { (void)ConvBackend::graphBytesSupported(ByteView(input)); });
  onlyWireErrors([&] { (void)readResizeAttributes(ByteView(input)); });
  onlyWireErrors([&] { (void)isStudentBlendMatMul(ByteView(input)); });
  onlyWireErrors([&] { (void)isRewritableGridSample(ByteView(input)); });
  return 0;
}
