// The director renderer: runs an avatar's director network on a batch of
// frames, each given by a source-frame index and two sets of 21 keypoints,
// and returns the face crops as planar RGB floats at the bundle's crop size.
#pragma once

#include <memory>
#include <string>

namespace le {

struct Manifest;
class Identity;

// Keypoint rows per frame the renderer feeds: 21 rows of (x, y, z).
inline constexpr int kHostKpRows = 21;

class Renderer {
 public:
  struct Impl;

  // Loads the member "model_" + modelName + ".onnx", prepares its graph and
  // builds the session (see director_session.h). intraOpThreads < 1 means
  // le::pool::threads(). ep: "" (the CPU execution provider), "neon" (the
  // fp16 convolution back-end, unavailable here: falls back to the CPU) or a
  // "coreml[:unit]" string (falls back to the CPU when refused). The identity
  // must outlive the renderer. Build the renderer on the thread whose
  // OrtThreadHook should run on the session's worker threads. Throws
  // std::runtime_error (texts beginning "Renderer: " among others) or
  // Ort::Exception.
  Renderer(const Manifest& manifest, Identity& identity, const std::string& modelName, int intraOpThreads,
           const std::string& ep);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Renders n frames (1 <= n <= batch()): srcFrames[i] in [0, NT), kpSource
  // and kpDriving n x 63 floats each. Returns batch() crops of 3 x crop x
  // crop floats (R, G, B planes); the first n are the frames asked for, the
  // rest repeat frame n - 1. The buffer belongs to the renderer and is
  // overwritten by the next call. One call at a time per renderer.
  const float* render(const int* srcFrames, const float* kpSource, const float* kpDriving, int n);

  int batch() const;
  // "cpu", the CoreML ep string, or "neon".
  const char* ep() const;
  // "neon" when the convolution back-end renders, else "ort".
  const char* backend() const;
  const char* directorNote() const;

  // The implementation, for tests and benchmarks.
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace le
