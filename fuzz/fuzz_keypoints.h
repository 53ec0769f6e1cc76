// Keypoints for the mask fuzz targets: inputs start with one flag byte and
// 252 bytes of keypoints, 63 raw floats when the flag is odd (NaN, infinities
// and huge values included), else the first 63 bytes as small signed steps
// around the canvas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr size_t kKeypointHead = 1 + 63 * 4;

inline void readKeypoints(const uint8_t* data, float kp[63]) {
  if (data[0] & 1) {
    std::memcpy(kp, data + 1, 63 * sizeof(float));
  } else {
    for (int i = 0; i < 63; ++i) kp[i] = static_cast<int8_t>(data[1 + i]) / 80.0f;
  }
}
