// The ONNX Runtime operator Int8ConvVNNI of domain "com.velmora.int8": a 2-D
// convolution with signed 8-bit weights (one float scale per output channel)
// over a float input quantised at run time to unsigned 8 bits with one scale
// and zero point for the whole tensor. Products are summed in 32-bit
// integers: with AVX-VNNI's vpdpbusd for interior columns where the processor
// has it, elsewhere with AVX2 16-bit multiply-adds (vpmaddwd); the sums are
// turned back into floats with the scales and the bias. CPU execution provider,
// record of API version 26, opset range 1 .. 2147483647. Parallel loops run
// on le::pool, not on ONNX Runtime's threads.
//
// Inputs: 0 X FLOAT [N, C, H, W]; 1 F INT8 [Cout, Cin, kH, kW], a constant
// initializer; 2 weight scales FLOAT [Cout]; 3 bias FLOAT [Cout]. Output
// FLOAT [N, Cout, Hout, Wout]. Attributes "strides" (default [1, 1]), "pads"
// (top, left, bottom, right; default zeros), "dilations" (default [1, 1]),
// "group" (default 1; only 1 is computed).
//
// A refused node fails its run with a text that begins
// "com.velmora.int8::Int8ConvVNNI: ". After its first compute a kernel only
// reads its prepared weights, so computes of one session may overlap.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "render/custom_ops.h"

namespace le {

// Adds the process-wide domain "com.velmora.int8" to the session options.
// The domain is created and its record added once per process (also when
// threads register at once); a failed creation or add is tried again on the
// next call. Throws Ort::Exception.
void registerInt8ConvVNNI(Ort::SessionOptions& options);

namespace int8conv {

// The convolution's inner kernel for four interior output columns. Border
// rows and columns always take the Scalar path's code.
enum class Path {
  Scalar,      // no dot-product instruction: AVX2 vpmaddwd, bytes widened to
               // 16 bits, two input channels multiply-added per 32-bit lane
  AvxVnni,     // vpdpbusd, VEX form (AVX2 + AVX-VNNI)
  Avx512Vnni,  // vpdpbusd, EVEX form on 256-bit registers: only through testing::forcePath
};

// What the processor offers kernels created from now on: AvxVnni when it has
// AVX2 and AVX-VNNI with the YMM state enabled by the operating system,
// otherwise Scalar.
Path detectedPath();

// Whether this processor (and operating system) can run `path`.
bool supported(Path path);

const char* pathName(Path path);

// ---- test hook
// For the tests, the benchmark and the fuzz target; the library never calls
// it. It lives here because it steers the kernels ONNX Runtime creates inside
// a session, and it is hidden from the shared library's exports: only
// programs over the static archive reach it.
namespace testing {
// Kernels created after this call use `path` instead of the detected one
// (ignored when the processor cannot run it); resetPath() returns to
// detection.
__attribute__((visibility("hidden"))) void forcePath(Path path);
__attribute__((visibility("hidden"))) void resetPath();
}  // namespace testing

}  // namespace int8conv

struct Int8ConvVNNIKernel {
  std::vector<int64_t> strides, pads, dilations;
  int64_t group = 1;
  bool vnni = false;  // the dot-product kernel serves interior columns
  std::once_flag packOnce;
  int32_t cin = 0, cin4 = 0, cinGroups = 0, cout = 0, cout16 = 0, kh = 0, kw = 0, k = 0;
  std::vector<int8_t> packed;           // [kh·kw][cinGroups][cout16][4], when vnni
  std::vector<int32_t> positionSums;    // [kh·kw][Cout]: Σ over input channels
  std::vector<int32_t> channelSums;     // [Cout]: Σ over positions
  std::vector<int16_t> pairs;           // [kh·kw][cin4/2][cout16][2], the plain accumulation's weights

  int8conv::Path path = int8conv::Path::Scalar;
  bool constantFilter = false;  // F is a constant initializer (checked at creation)

  Int8ConvVNNIKernel(const OrtApi& api, const OrtKernelInfo* info);
  void Compute(OrtKernelContext* context);

 private:
  void prepareWeights(const int8_t* F, const std::vector<int64_t>& shape);
};

struct Int8ConvVNNIOp : FloatOp<Int8ConvVNNIOp, Int8ConvVNNIKernel> {
  void* CreateKernel(const OrtApi& api, const OrtKernelInfo* info) const {
    return new Int8ConvVNNIKernel(api, info);
  }
  const char* GetName() const { return "Int8ConvVNNI"; }
  size_t GetInputTypeCount() const { return 4; }
  ONNXTensorElementDataType GetInputType(size_t index) const {
    return index == 1 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  }
};

}  // namespace le
