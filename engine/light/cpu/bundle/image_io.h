// Image files: JPEG and PNG decoding to packed RGB24, PNG writing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace le {

// Largest image decoded, in pixels; a larger header is refused before any
// pixel buffer is allocated.
inline constexpr int64_t kMaxImagePixels = int64_t{1} << 26;

// Decodes the JPEG or PNG file at path to three 8-bit channels (grey and alpha
// images become RGB); *w and *h receive its size. Throws "decode failed: "
// + path when the file cannot be opened or decoded or is too large.
std::vector<uint8_t> loadImageRGB(const std::string& path, int* w, int* h);

// Writes rgb (w x h x 3 bytes, rows packed) as an 8-bit RGB PNG file.
// Throws "png write failed: " + path.
void writePNG(const std::string& path, const uint8_t* rgb, int w, int h);

namespace image_io {

struct FreeDecoded {
  void operator()(uint8_t* p) const;
};
using DecodedPixels = std::unique_ptr<uint8_t, FreeDecoded>;

// The decoder's own RGB24 buffer for the file at path. checkSize(w, h) runs
// on the size the header declares, before any pixel is decoded, and may
// throw to refuse it.
DecodedPixels decodeRGB(const std::string& path, int* w, int* h,
                        const std::function<void(int w, int h)>& checkSize);

// The decoder's short reason for the last failure on this thread.
const char* lastFailureReason();

}  // namespace image_io

}  // namespace le
