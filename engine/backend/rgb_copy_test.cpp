/*
 * Drives the dispatched copy once per processor target through a callback, which fills random
 * pixels, copies them and compares the result byte by byte.
 */
#include "rgb_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

// Every target's copy against the byte rule, over lengths around each
// vector width and every start of the output within a cache line, with the bytes just past
// the destination checked untouched.
TEST(BackendRgbCopy, EveryTargetMatchesTheByteRule) {
  struct Run {
    std::vector<std::string> targets;
  } run;
  be::testing::forEachRgbCopyTarget(
      [](const char* target, void* user) {
        // The callback is a plain function pointer, so the lambda cannot capture and reaches run
        // through user.
        static_cast<Run*>(user)->targets.push_back(target);
        std::mt19937 rng(7);
        for (size_t pixels = 0; pixels <= 260; ++pixels) {
          for (size_t dstOff = 0; dstOff < 64; ++dstOff) {
            // Moves the source through offsets 0 to 3 as dstOff grows, so unaligned loads are
            // covered too.
            const size_t srcOff = (dstOff * 5) % 4;
            std::vector<uint8_t> src(srcOff + 4 * pixels);
            for (uint8_t& b : src) b = static_cast<uint8_t>(rng());
            // The 64-byte alignment makes dstOff the true offset within a cache line. The largest
            // use is 63 + 780 + 64 = 907 of the 908 bytes.
            alignas(64) static uint8_t dstBlock[64 + 3 * 260 + 64];
            std::fill(std::begin(dstBlock), std::end(dstBlock), 0xcd);
            const size_t dstSize = dstOff + 3 * pixels + 64;
            uint8_t* dst = dstBlock;
            be_rgba_to_rgb(src.data() + srcOff, dst + dstOff, pixels);
            for (size_t i = 0; i < pixels; ++i)
              for (size_t c = 0; c < 3; ++c)
                ASSERT_EQ(dst[dstOff + 3 * i + c], src[srcOff + 4 * i + c])
                    << target << " pixels " << pixels << " pixel " << i << " channel " << c;
            for (size_t i = 0; i < dstOff; ++i) ASSERT_EQ(dst[i], 0xcd) << target << " before the start";
            for (size_t i = dstOff + 3 * pixels; i < dstSize; ++i)
              ASSERT_EQ(dst[i], 0xcd) << target << " pixels " << pixels << ": byte " << i << " past the end";
          }
        }
      },
      &run);
  // An empty list would mean the callback never ran and nothing was compared.
  EXPECT_FALSE(run.targets.empty());
  for (const std::string& t : run.targets) std::printf("checked target %s\n", t.c_str());
}

}  // namespace
