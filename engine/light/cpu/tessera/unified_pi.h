// The compose mask ("pi"): on the square compose canvas, the union of a lip
// ellipse (padded and shifted down) and a teeth gate that opens with the
// mouth, both fitted to one frame's lip keypoints. The geometry comes from the
// manifest's "unified" block; corpusFromManifestJson picks the candidate
// geometry whose mean mask centroid matches a teeth bank's c_canon.
//
// Keypoints are 21 rows of (x, y, z) floats normalised to -1..1 over the
// canvas; planes are canvas x canvas, row-major.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace le::tessera {

// A half-open pixel rectangle [x0, x1) x [y0, y1) of the compose canvas.
struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// Runs body(begin, end) over disjoint ranges covering [0, count).
using ParallelFor = std::function<void(int count, const std::function<void(int begin, int end)>& body)>;

namespace detail {

inline float smoothstep(float t) { return t * t * (3.0f - 2.0f * t); }

// Nearest integer value, halves to the even neighbour.
inline double roundHalfEven(double v) {
  const double f = std::floor(v);
  const double r = v - f;
  if (r > 0.5) return f + 1;
  if (r < 0.5) return f;
  return std::fmod(f, 2.0) == 0 ? f : f + 1;
}

// v rounded (halves to even) and clamped to [lo, hi]; NaN gives lo.
int roundClamp(double v, int lo, int hi);

// The choice among three candidate distances (table order): the index of the
// nearest, or a refusal when none is within 8 px or the best two are within
// 3 px of each other. `canon` is the bank's c_canon for the message.
int pickCorpusCandidate(const double distance[3], const char* const names[3], double canonX, double canonY);

}  // namespace detail

class UnifiedPi {
 public:
  struct EllParams {
    float cx = 0, cy = 0, ax = 0, ay = 0, sharp = 0;
  };

  int canvas = 0;
  std::string mode;
  bool cornerRecovery = false;
  float propGateScale = 1.0f;
  std::vector<int> lipIdx;
  float padX = 0, padY = 0, down = 0;
  std::vector<float> gridX, gridY;

  // The geometry of the manifest's "unified" block for this canvas.
  static UnifiedPi fromManifestJson(const std::string& manifestJson, int canvas);
  // The manifest's geometry with the pad/down of the corpus candidate ("v1",
  // "v2", "v3") whose mean centroid over the track (63 floats per frame)
  // matches c_canon; `name` receives the candidate's name.
  static UnifiedPi corpusFromManifestJson(const std::string& manifestJson, int canvas, const float* track,
                                          int frames, double cCanonX, double cCanonY, std::string* name,
                                          const ParallelFor& parallelFor);

  // Mean centroid (column, row) of the mask over the frames that have one.
  void canonicalCentroid(const float* track, int frames, double& cx, double& cy,
                         const ParallelFor& parallelFor) const;

  void ellMask(const float* kp, float padX, float padY, float minAx, float minAy, float scale, float down,
               float* out) const;
  void lipMask(const float* kp, float* out) const;
  void propTeethGate(const float* kp, float* out) const;
  EllParams lipParams(const float* kp) const;
  EllParams gateParams(const float* kp, float& weight) const;
  Box ellBox(const EllParams& e) const;
  Box supportBox(const float* kp) const;

  void piU8(const float* kp, uint8_t* out) const;
  void piU8Boxed(const float* kp, uint8_t* out) const;
  bool piU8Centroid(const uint8_t* plane, double& cx, double& cy) const;
  bool piU8Centroid(const uint8_t* plane, const Box& box, double& cx, double& cy) const;
  void piU8ShrunkBy(const float* kp, const float* contour, const Box& box, uint8_t* out) const;
  bool piU8AndShift(const float* kp, double refX, double refY, uint8_t* out, int& rowShift,
                    int& colShift) const;

 private:
  struct Spread {
    float mx = 0, my = 0, hx = 0, hy = 0;
  };
  Spread spread(const float* kp) const;
  EllParams ellFrom(const Spread& s, float padX, float padY, float minAx, float minAy, float scale,
                    float down) const;
  float ellValue(const EllParams& e, int col, int row) const;
  void fillEll(const EllParams& e, float weight, float* out) const;
};

}  // namespace le::tessera
