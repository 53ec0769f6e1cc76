// Model-byte passes on arbitrary bytes: only the reader's "onnx: " errors,
// input untouched when a pass does not apply, output that walks cleanly.
#include <string>
#include <vector>

#include "onnx_fuzz_common.h"
#include "render/conv_backend.h"
#include "render/head_resize.h"

using namespace le;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input(data, data + size);
  std::vector<uint8_t> model = input;
  size_t changed = 0;
  try {
    changed = rewriteHeadCubicResize(model);
  } catch (const std::runtime_error& e) {
    fuzz::requireWireError(e);
    fuzz::require(model == input, "bytes untouched after an error");
    changed = 0;
  }
  if (changed == 0) {
    fuzz::require(model == input, "bytes untouched when the pass does not apply");
  } else {
    fuzz::require(changed == 1, "one rewrite at most");
    try {
      fuzz::walk(ByteView(model), 8);
    } catch (const std::runtime_error&) {
      fuzz::require(false, "rewritten model walks cleanly");
    }
    const std::vector<uint8_t> rewritten = model;
    fuzz::require(rewriteHeadCubicResize(model) == 0 && model == rewritten, "second pass finds nothing");
  }

  try {
    (void)ConvBackend::graphBytesSupported(ByteView(input));
  } catch (const std::runtime_error& e) {
    fuzz::requireWireError(e);
  }
  std::vector<uint8_t> node = input;
  try {
    (void)readResizeAttributes(ByteView(node));
  } catch (const std::runtime_error& e) {
    fuzz::requireWireError(e);
  }
  return 0;
}
