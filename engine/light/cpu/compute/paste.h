// Composites a rendered face crop into a full RGB frame: unsharp mask, inverse
// affine placement in fixed point (1/1024 pixel, 1/32 filter phases), 8-tap
// Lanczos resampling (bicubic or bilinear with LE_PASTE_FAST=1 or 2) and a
// feathered mask as alpha. The passes run on the calling thread's le::pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compute/unsharp.h"

namespace le {

class Paste {
 public:
  // mask: side x side bytes (255 = crop over the frame, 0 = frame kept).
  // Throws "paste: ..." runtime errors on a bad mask size or unsharp settings.
  Paste(std::vector<uint8_t> mask, int side, const Unsharp& unsharp);
  ~Paste();
  Paste(const Paste&) = delete;
  Paste& operator=(const Paste&) = delete;

  // planes: 3 x side x side floats, plane-major (plane c goes to byte c of
  // each pixel), scaled by gain; M: row-major 2x3 transform from crop to frame
  // coordinates; rgb: W x H x 3 bytes, blended in place. A degenerate
  // transform or a crop wholly outside the frame leaves the frame unchanged.
  void composite(const float* planes, float gain, const float* M, uint8_t* rgb, int W, int H);

  // Plane c pixel i = gain · planes[c·side² + i].
  void fillPlanes(const float* planes, float gain);
  // Unsharp-masks one side x side plane in place, clamping to [0, 255].
  void unsharpPlane(float* plane);
  // Blends the prepared planes into the frame rectangle [x0, x1] x [y0, y1]
  // with the column maps of the last composite (which must cover x0..x1).
  void compositeTail(uint8_t* rgb, int W, int x0, int x1, int y0, int y1, double uPerY,
                     double vPerY, double uOffset, double vOffset);
  // No GPU path in this executor: does nothing and returns false.
  bool compositeGpuRgba(const float* planes, float gain, const float* M, uint8_t* rgba, int W, int H,
                        void* stream, int flags, bool sync);

  int side() const { return side_; }
  int ksize() const { return ksize_; }
  int fastMode() const { return fastMode_; }
  const std::vector<float>& gaussian() const { return gaussian_; }
  const std::vector<float>& lanczos() const { return lanczos_; }    // 32 x 8
  const std::vector<float>& bilinear() const { return bilinear_; }  // 32 x 2
  const std::vector<float>& bicubic() const { return bicubic_; }    // 32 x 4
  const std::vector<int>& columnsU() const { return colU_; }
  const std::vector<int>& columnsV() const { return colV_; }

 private:
  struct Placement {
    int x0, x1, y0, y1;
    double uPerY, vPerY, uOffset, vOffset;
  };
  bool place(const float* M, int W, int H, Placement& p);
  void checkSide() const;
  void blurPaddedRow(const float* plane, float gain, size_t r, float* out) const;
  void sharpenRow(const float* plane, float gain, const float* const* rows, size_t y, float* out) const;
  void interleaveRow(const float* c0, const float* c1, const float* c2, float* out) const;
  void sharpenBand(const float* planes, float gain, size_t lo, size_t hi);
  void pasteRows(uint8_t* rgb, int W, int x0, int x1, int y0, int y1, double uPerY, double vPerY,
                 double uOffset, double vOffset);
  void pasteRow(uint8_t* rgb, int W, int x0, int x1, int Y, double uPerY, double vPerY, double uOffset,
                double vOffset) const;
  template <int N>
  void pasteFastRow(const float* crop4, const float* table, int rowU, int rowV, int x0, int x1,
                    uint8_t* outRow) const;

  int side_;
  int ksize_;
  int padded_;
  float amount_;
  int fastMode_ = 0;
  std::vector<uint8_t> mask_;
  std::vector<float> gaussian_;
  std::vector<float> lanczos_;
  std::vector<float> bilinear_;
  std::vector<float> bicubic_;
  std::vector<float> planes_[3];      // fillPlanes / unsharpPlane results
  std::vector<float> horizontal_;     // unsharpPlane: padded side rows x side, blurred horizontally
  std::vector<float> crop4_;
  std::vector<int> colU_;
  std::vector<int> colV_;
};

}  // namespace le
