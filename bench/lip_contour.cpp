// The per-frame lip delivery plane on a 512 canvas (a 32-vertex contour with
// a 6 px outward feather): LipContour::contourF32Canvas against the same
// plane made with OpenCV (fillPoly, a 3x3 distanceTransform of the outside,
// the smoothstep feather), all on one thread.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ratio.h"
#include "tessera/lip_contour.h"

namespace {

// Times two ways of drawing one lip outline as a 512 x 512 float plane. Both benchmarks build the
// same contour from the same template text and keypoints. One makes the plane in a single library
// call; the other takes the contour's polygon and box, then fills, measures distance and feathers,
// so finding the polygon and box counts in its time too. The closing ratio looks times up by
// benchmark name, so those names must match the strings in main.
constexpr int kCanvas = 512;
constexpr int kVerts = 32;
// Must equal feather_px in templateText, which spells out 6 and the canvas size 512 as literals.
constexpr float kFeather = 6.0f;

std::string templateText() {
  std::string u = "[";
  for (int v = 0; v < kVerts; ++v) {
    // Vertex 8 has a = pi/2 and lands at (0, 0.8 - 0.1) = (0, 0.7).
    const double a = 2 * M_PI * v / kVerts;
    u += (v ? "," : "") + std::string("[") + std::to_string(std::cos(a)) + "," +
         std::to_string(0.8 * std::sin(a) + 0.1 * std::sin(3 * a)) + "]";
  }
  u += "]";
  return R"({"format":"lip-template-v1","edge":"outward","canvas":512,"feather_px":6,"u_canon":)" + u + "}";
}

std::vector<float> keypoints() {
  std::vector<float> kp(63, 0.0f);
  const float rows[4][2] = {{-0.22f, 0.35f}, {0.22f, 0.35f}, {0.0f, 0.29f}, {0.0f, 0.43f}};
  for (int i = 0; i < 4; ++i) {
    // Fills x and y of points 17 to 20 (floats 51 to 61); the rest stays 0.
    kp[(17 + i) * 3] = rows[i][0];
    kp[(17 + i) * 3 + 1] = rows[i][1];
  }
  return kp;
}

void BM_LipContourPlane(benchmark::State& st) {
  const le::tessera::LipContour c = le::tessera::LipContour::fromTemplateJson(templateText(), kCanvas);
  const std::vector<float> kp = keypoints();
  std::vector<float> plane(kCanvas * kCanvas);
  for (auto _ : st) {
    c.contourF32Canvas(kp.data(), plane.data());
    benchmark::ClobberMemory();
  }
}

void BM_OpenCvPlane(benchmark::State& st) {
  const le::tessera::LipContour c = le::tessera::LipContour::fromTemplateJson(templateText(), kCanvas);
  const std::vector<float> kp = keypoints();
  std::vector<double> poly(2 * kVerts);
  cv::Mat plane(kCanvas, kCanvas, CV_32F), mask, dist;
  for (auto _ : st) {
    c.polygon(kp.data(), poly.data());
    const le::tessera::Box b = c.box(poly.data());
    std::vector<cv::Point> pts(kVerts);
    for (int v = 0; v < kVerts; ++v)
      pts[v] = {static_cast<int>(std::lround(poly[2 * v])) - b.x0, static_cast<int>(std::lround(poly[2 * v + 1])) - b.y0};
    mask.create(b.y1 - b.y0, b.x1 - b.x0, CV_8U);
    // distanceTransform measures to the nearest zero pixel, so the outside is 255 and the filled
    // polygon 0.
    mask.setTo(255);
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{pts}, cv::Scalar(0));
    cv::distanceTransform(mask, dist, cv::DIST_L2, cv::DIST_MASK_3);
    // The loop below writes only the box, so the rest must be cleared here.
    plane.setTo(0);
    for (int y = 0; y < dist.rows; ++y) {
      const float* d = dist.ptr<float>(y);
      float* out = plane.ptr<float>(b.y0 + y) + b.x0;
      for (int x = 0; x < dist.cols; ++x) {
        // Inside, d = 0 gives 1; d = 3 gives t = 0.5 and 0.5; from d = 6 outward the result is 0.
        const float t = 1.0f - d[x] / kFeather;
        out[x] = t <= 0 ? 0.0f : t * t * (3 - 2 * t);
      }
    }
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_LipContourPlane);
BENCHMARK(BM_OpenCvPlane);

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  return le::bench::runWithRatios(argc, argv, [] {
    std::printf("ratio lip delivery plane speed vs OpenCV fillPoly+distanceTransform: %.2fx\n",
                le::bench::timeRatio("BM_OpenCvPlane", "BM_LipContourPlane"));
  });
}
