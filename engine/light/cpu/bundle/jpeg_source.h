// Frame source over a directory of JPEG files frame_000000.jpg,
// frame_000001.jpg, ... (one file per frame, counted from 0).
#pragma once

#include <memory>
#include <string>

#include "bundle/source.h"

namespace le::driver {

// A source over frames files of dir, each expected at width x height; packed
// RGB24 frames. Touches no file until the first read.
std::unique_ptr<Source> openJpgDir(const std::string& dir, int frames, int width, int height);

}  // namespace le::driver
