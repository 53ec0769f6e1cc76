// Arbitrary bytes as an image file: loadImageRGB either decodes them within
// the size limit or throws its decode failure, and the JPEG directory source
// refuses any frame that is not the declared size.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bundle/image_io.h"
#include "bundle/jpeg_source.h"
#include "fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchDir dir("le_fuzz_image");
  static const std::string path = dir.path() + "/frame_000000.jpg";
  writeFile(path, data, size);

  int w = 0, h = 0;
  try {
    const std::vector<uint8_t> rgb = le::loadImageRGB(path, &w, &h);
    if (w <= 0 || h <= 0 || static_cast<int64_t>(w) * h > le::kMaxImagePixels ||
        rgb.size() != static_cast<size_t>(w) * static_cast<size_t>(h) * 3)
      std::abort();
  } catch (const std::runtime_error&) {
  }

  auto src = le::driver::openJpgDir(dir.path(), 1, 16, 16);
  std::vector<uint8_t> frame(src->frameBytes());
  try {
    if (!src->read(frame.data())) std::abort();
    if (w != 16 || h != 16) std::abort();  // only a 16x16 image may be delivered
  } catch (const std::runtime_error&) {
  }
  return 0;
}
