// The dot-product block of the int8 convolution: four interior output
// columns by all output channels, from the packed weights (layout
// [kh·kw][cinGroups][cout16][4]: the four input channels of one group for one
// output channel in consecutive bytes) and the quantised input (pixel-major,
// cin4 bytes a pixel). Each form is compiled for its own instruction set and
// must only be called where the processor has it.
#pragma once

#include <cstdint>

namespace le::int8conv {

struct DotBlock {
  const uint8_t* image;  // quantised image n, [H][W][cin4]
  const int8_t* packed;
  int W, cin4, cinGroups, cout16, kh, kw;
  int dilationY, strideX, dilationX;
};

// acc[t·cout16 + o] = Σ over kernel rows r, columns u and channels of the
// input pixel (iy0 + r·dilationY, ix0 + t·strideX + u·dilationX), for columns
// t = 0..3 and every o below cout16. Every pixel read must lie inside the image.
using DotFn = void (*)(const DotBlock& b, int iy0, int ix0, int32_t* acc);

void dotBlockAvxVnni(const DotBlock& b, int iy0, int ix0, int32_t* acc);
// The form of Path::Avx512Vnni, which only the test hook forcePath selects;
// not exported from the shared library.
__attribute__((visibility("hidden"))) void dotBlockAvx512Vnni(const DotBlock& b, int iy0, int ix0, int32_t* acc);

}  // namespace le::int8conv
