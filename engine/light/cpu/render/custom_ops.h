// The ONNX Runtime operators of domain "com.velmora": GridSampleFast,
// WarpDirector, WarpDirectorFused and SubBcastKHWC. CPU execution provider,
// 32-bit floats only, records of API version 26 with the opset range
// 1 .. 2147483647. The records and the domain are built once per process and
// outlive every session. A kernel keeps scratch buffers without a lock, so
// one session must not run on two threads at once.
//
// A refused input fails the run with a text that begins with the domain, two
// colons and the operator name ("com.velmora::SubBcastKHWC: rank > 5").
#pragma once

#include <onnxruntime_cxx_api.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "render/warp_kernels.h"

namespace le {

// The API table of version 26, through which the custom operator records and
// domains of the library are made.
const OrtApi& customOpApi();

// The process-wide domain holding the four operators; created and filled on
// first use (thread-safe; a failed creation is released and tried again on
// the next call) and released at process exit.
Ort::CustomOpDomain& customOpDomain();

// Adds the four operator records to `domain`, in the order GridSampleFast,
// WarpDirector, WarpDirectorFused, SubBcastKHWC. Throws Ort::Exception.
void domainOps(Ort::CustomOpDomain& domain);

// Add the domain (all four operators) to the session options; the two names
// do the same. Throw Ort::Exception.
void registerGridSampleFast(Ort::SessionOptions& options);
void registerWarpDirector(Ort::SessionOptions& options);

// ---- kernels ---------------------------------------------------------------

struct GSFKernel {
  void Compute(OrtKernelContext* context);
};

struct WarpDirectorKernel {
  int32_t width = 0, height = 0;  // source size of the last call
  std::vector<float> planes;      // 12 floats per source pixel
  void Compute(OrtKernelContext* context);
};

struct WarpDirectorFusedKernel {
  int64_t up_h = 0, up_w = 0, clip = 0, verify = 0;
  std::vector<float> planes;      // 12 floats per source pixel
  std::vector<float> servedGrid;  // the grid in the served form
  std::vector<float> otherGrid;   // the grid in the other form (verify only)
  WarpFlowTables tables;
  std::atomic<uint64_t> servedMismatches{0}, otherMismatches{0};
  uint64_t frames = 0;      // compute calls that compared grids
  uint64_t gridFloats = 0;  // grid floats compared so far

  WarpDirectorFusedKernel(const OrtApi& api, const OrtKernelInfo* info);
  void Compute(OrtKernelContext* context);
};

struct SubBcastKHWCKernel {
  void Compute(OrtKernelContext* context);
};

// ---- operator records ------------------------------------------------------

template <class Op, class Kernel>
struct FloatOp : Ort::CustomOpBase<Op, Kernel> {
  FloatOp() {
    // The base stamps the headers' API version; the records are of version 26.
    OrtCustomOp::version = 26;
  }
  const char* GetExecutionProviderType() const { return "CPUExecutionProvider"; }
  ONNXTensorElementDataType GetInputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
  size_t GetOutputTypeCount() const { return 1; }
  ONNXTensorElementDataType GetOutputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
};

struct GSFOp : FloatOp<GSFOp, GSFKernel> {
  void* CreateKernel(const OrtApi&, const OrtKernelInfo*) const { return new GSFKernel; }
  const char* GetName() const { return "GridSampleFast"; }
  size_t GetInputTypeCount() const { return 2; }
};

struct WarpDirectorOp : FloatOp<WarpDirectorOp, WarpDirectorKernel> {
  void* CreateKernel(const OrtApi&, const OrtKernelInfo*) const { return new WarpDirectorKernel; }
  const char* GetName() const { return "WarpDirector"; }
  size_t GetInputTypeCount() const { return 2; }
};

struct WarpDirectorFusedOp : FloatOp<WarpDirectorFusedOp, WarpDirectorFusedKernel> {
  void* CreateKernel(const OrtApi& api, const OrtKernelInfo* info) const {
    return new WarpDirectorFusedKernel(api, info);
  }
  const char* GetName() const { return "WarpDirectorFused"; }
  size_t GetInputTypeCount() const { return 4; }
  OrtCustomOpInputOutputCharacteristic GetInputCharacteristic(size_t index) const {
    return index >= 2 ? INPUT_OUTPUT_OPTIONAL : INPUT_OUTPUT_REQUIRED;
  }
};

struct SubBcastKHWCOp : FloatOp<SubBcastKHWCOp, SubBcastKHWCKernel> {
  SubBcastKHWCOp();
  void* CreateKernel(const OrtApi&, const OrtKernelInfo*) const { return new SubBcastKHWCKernel; }
  const char* GetName() const { return "SubBcastKHWC"; }
  size_t GetInputTypeCount() const { return 2; }
  // The output shape from the input shapes (sizes or symbols).
  static OrtStatusPtr inferShape(const OrtApi& api, OrtShapeInferContext* context);
};

}  // namespace le
