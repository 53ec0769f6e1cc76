// Frame sources that decode an MP4/MOV bundle member in place with FFmpeg:
// the driver video as RGB24 or NV12 frames, the HEVC 4:4:4 warp prior as three
// half-float colour planes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bundle/source.h"

namespace le {

// IEEE binary16 bits of x, round to nearest even. Infinities, NaN and
// magnitudes from 2^16 up become infinity of the same sign; magnitudes below
// 2^-25 become zero of the same sign.
uint16_t f32ToF16(float x);

// "libavcodec <version> / <configuration>" of the linked decoder library.
std::string movieDecoderBuild();

namespace driver {

// Driver video as packed RGB24 (width x height x 3 bytes a frame).
std::unique_ptr<Source> openMp4(const std::string& path, int frames, int width, int height);

// HEVC yuv444p warp prior as planes R, G, B of crop x crop binary16 values.
std::unique_ptr<Source> openPriorHevc(const std::string& path, int frames, int crop);

// Driver video as NV12: the luma plane, then interleaved U, V rows.
std::unique_ptr<Source> openMp4Nv12(const std::string& path, int frames, int width, int height);

}  // namespace driver
}  // namespace le
