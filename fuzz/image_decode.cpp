// Arbitrary bytes as an image file: loadImageRGB either decodes them within
// the size limit or throws its decode failure, and the JPEG directory source
// refuses any frame that is not the declared size.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bundle/image_io.h"
#include "bundle/jpeg_source.h"

namespace {

struct Scratch {
  Scratch() {
    char tmpl[] = "/tmp/le_fuzz_image_XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    path = dir + "/frame_000000.jpg";
  }
  ~Scratch() {
    std::remove(path.c_str());
    rmdir(dir.c_str());
  }
  std::string dir, path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  FILE* f = std::fopen(scratch.path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  int w = 0, h = 0;
  try {
    const std::vector<uint8_t> rgb = le::loadImageRGB(scratch.path, &w, &h);
    if (w <= 0 || h <= 0 || static_cast<int64_t>(w) * h > le::kMaxImagePixels ||
        rgb.size() != static_cast<size_t>(w) * static_cast<size_t>(h) * 3)
      std::abort();
  } catch (const std::runtime_error&) {
  }

  auto src = le::driver::openJpgDir(scratch.dir, 1, 16, 16);
  std::vector<uint8_t> frame(src->frameBytes());
  try {
    if (!src->read(frame.data())) std::abort();
    if (w != 16 || h != 16) std::abort();  // only a 16x16 image may be delivered
  } catch (const std::runtime_error&) {
  }
  return 0;
}
