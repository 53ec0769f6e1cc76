// Half-precision convolution back-end for the fused m4b director graph on
// processors with NEON fp16 arithmetic. This build has no such back-end:
// available() is false and create() throws; graphSupported() tells whether a
// model file is that graph by the names and shapes of its initializers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "render/onnx_wire.h"

namespace le {

class ConvBackend {
 public:
  virtual ~ConvBackend() = default;
  // Frames per render call.
  virtual int batch() const = 0;
  // Renders n frames from per-frame fp16 row pointers (pooled64 and warp
  // prior) and n x 63 keypoint floats into rgb (3 x crop x crop per frame).
  virtual void render(const uint16_t* const* pooledRows, const uint16_t* const* priorRows, const float* kpSource,
                      const float* kpDriving, int n, float* rgb) = 0;

  static bool available();
  static std::unique_ptr<ConvBackend> create(const std::string& modelPath, int threads);
  static bool graphSupported(const std::string& modelPath);

  // The check of graphSupported over model bytes in memory; throws the wire
  // reader's errors on malformed bytes.
  static bool graphBytesSupported(ByteView model);
};

}  // namespace le
