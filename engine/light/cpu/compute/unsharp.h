// Unsharp-mask settings of the paste, read from the bundle manifest.
#pragma once

namespace le {

struct Unsharp {
  float amount = 1.3f;  // strength: out = in·(amount + 1) - blur·amount
  float sigma = 2.0f;   // Gaussian standard deviation in pixels
  int ksize = 13;       // Gaussian kernel size, odd
};

}  // namespace le
