// The identity (per-frame latents, warp prior and paste transforms of one
// avatar) and the drive (its idle-loop motion), read from bundle members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bundle/cursor.h"
#include "bundle/manifest.h"

namespace le {

// A read-only, private mapping of a whole member file.
struct MappedMember {
  const uint16_t* data = nullptr;
  void* base = nullptr;
  size_t bytes = 0;
};

class Identity {
 public:
  // Maps "pooled64.f16", "P.f16" and "fs_red.f16" (exact sizes), reads
  // "M.f32" and rescales it to the canvas. Throws std::runtime_error.
  explicit Identity(const Manifest& m);
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  const uint16_t* pooled64(int i) const { return pooled64Map.data + static_cast<size_t>(i) * 65536; }
  const uint16_t* fsRed(int i) const { return fsRedMap.data + static_cast<size_t>(i) * 262144; }
  const float* M(int i) const { return transforms.data() + static_cast<size_t>(i) * 6; }

  // Warp prior of frame i: 3 planes of crop x crop binary16 values. A mapped
  // prior returns a pointer into the mapping. A streamed prior copies the
  // frame out of the prior cursor under its lock into a buffer of the calling
  // thread, valid until that thread's next P call.
  const uint16_t* P(int i);
  // Keeps a streamed prior ahead of the frames about to be rendered: pulls
  // frame i when it is at most half a loop ahead of the cursor.
  void walkP(int i);
  // The prior cursor, opened on first call; a failed opening is tried again
  // by the next call.
  DriverCursor* prior();

  std::string priorBackend();
  size_t priorResidentBytes();
  uint64_t priorSeeks();

  // Scales row 0 of every transform by W / mSrcW and row 1 by H / mSrcH.
  void rescaleM(const Manifest& m);

  int n = 0;
  int crop = 0;
  MappedMember pooled64Map;
  MappedMember pMap;
  MappedMember fsRedMap;
  std::vector<float> transforms;
  std::string priorPath;
  Manifest manifest;

 private:
  bool streamedPrior() const { return pMap.data == nullptr && !priorPath.empty(); }
  void release();

  std::mutex priorMutex;
  std::unique_ptr<DriverCursor> priorCursor;
};

struct Drive {
  std::vector<float> xs;  // frames x 63 source keypoints
  std::vector<float> xd;  // frames x 63 driven keypoints
  std::vector<int32_t> si;  // identity frame of each drive frame, in [0, NT)
  int frames = 0;
};

// Refuses a bundle in which the renderer would find no warp prior.
void ensureIdentityMembers(const Manifest& m);

// Reads "drive/xs.f32", "drive/xd.f32" and "drive/si.i32" (exact sizes).
Drive loadDrive(const Manifest& m);

namespace detail {
// Whether walkP pulls frame i with the prior cursor at `position` in a loop of
// nt frames: when the position is unknown, the loop is empty, or i is at most
// half a loop ahead.
bool priorWalkPulls(int position, int i, int nt);
}  // namespace detail

// Exact binary16 to float conversion of n values.
void halfToFloat(const uint16_t* src, float* dst, size_t n);

}  // namespace le
