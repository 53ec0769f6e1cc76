// The inside of le::Renderer, shared by the renderer (renderer.cpp), its
// session build (director_session.cpp) and the source-cone prep ring
// (cone_prep.cpp). Not a public header.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "render/conv_backend.h"
#include "render/renderer.h"
#include "tessera/lip_contour.h"

namespace le {

// One ring entry of boundary values: the source frame it holds (-1 none)
// and the tensor over its values, shaped like the prep graph's output.
struct ConeSlot {
  int32_t frame = -1;
  std::vector<float> values;
  Ort::Value value{nullptr};
};

// The next source frame a hoisted render will most likely ask for, from
// the frame m being rendered, the identity's frame count F and the state
// of earlier calls (the previous frame, the last ±1 step, whether the
// source has wrapped from F - 1 to 0). Updates the state.
struct ConePrediction {
  int32_t lastFrame = -1;
  int32_t step = 1;
  bool wrapped = false;

  int next(int m, int F);
};

struct Renderer::Impl {
  Impl();
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::string ep;
  Ort::Env env;
  Ort::SessionOptions options;
  std::unique_ptr<Ort::Session> session;
  std::unique_ptr<Ort::IoBinding> binding;
  Ort::RunOptions runOptions;
  bool profiling = false;
  double runMsTotal = 0;
  int64_t runCount = 0;
  Identity* identity = nullptr;
  int32_t batch = 0;
  int32_t crop = 0;
  size_t pooledPerFrame = 0;
  size_t priorPerFrame = 0;
  size_t fsRedPerFrame = 0;
  bool featSynth = false;
  std::vector<float> pooled;
  std::vector<float> prior;
  std::vector<float> fsRed;
  std::vector<float> kpDriving;
  std::vector<float> kpSource;
  std::vector<float> rgb;
  std::vector<Ort::Value> values;
  std::unique_ptr<tessera::LipContour> lip;
  std::vector<float> lipDelivery;
  bool hasLipDelivery = false;
  std::unique_ptr<ConvBackend> convBackend;
  std::string directorNote;
  std::vector<const uint16_t*> convPooledRows, convPriorRows;
  std::vector<uint16_t> convPriorStage;

  // Source-cone hoist (only when the session build split the director).
  std::unique_ptr<Ort::Session> prepSession;
  std::unique_ptr<Ort::IoBinding> prepBinding;
  Ort::Value prepPrior{nullptr};
  std::string boundaryName;
  size_t boundaryElems = 0;
  std::vector<int64_t> boundaryDims;  // the prep graph's output shape
  std::vector<std::unique_ptr<ConeSlot>> ring;
  std::thread prepThread;
  std::mutex ringMutex;
  std::condition_variable ringCv;
  int32_t request = -1;
  int32_t requestSlot = -1;
  int32_t holding = -1;
  bool stop = false;
  std::string prepError;
  ConePrediction prediction;  // lastFrame, step, wrapped

  // Creates the two slots, the prep binding with "P_rgb" over `prior`, and
  // starts the prep thread.
  void startRing();
  // The slot holding the boundary of `frame`, prepared on this thread when
  // no slot holds it and no prep is in flight. Throws on failure.
  int acquire(int frame);
  // Prepares `slot` for `frame`; `lock` must own ringMutex and is released
  // during the run.
  void runPrepL(int frame, int slot, std::unique_lock<std::mutex>& lock);
  void prepLoop();
  // Posts the predicted next source frame after a render of m.
  void postPrediction(int m);
  // Stops and joins the prep thread (idempotent).
  void stopRing();
};

}  // namespace le
