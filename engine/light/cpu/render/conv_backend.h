// Half-precision convolution back-end for the fused m4b director graph on
// processors with NEON fp16 arithmetic. This build has no such back-end:
// available() is false and create() throws; graphSupported() tells whether a
// model file is that graph by the names and shapes of its initializers.
#pragma once

#include <memory>
#include <string>

#include "render/onnx_wire.h"

namespace le {

class ConvBackend {
 public:
  virtual ~ConvBackend() = default;

  static bool available();
  static std::unique_ptr<ConvBackend> create(const std::string& modelPath, int threads);
  static bool graphSupported(const std::string& modelPath);

  // The check of graphSupported over model bytes in memory; throws the wire
  // reader's errors on malformed bytes.
  static bool graphBytesSupported(ByteView model);
};

}  // namespace le
