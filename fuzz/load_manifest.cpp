// loadManifest over an arbitrary manifest.json in a bundle directory that
// holds a lip template and one driver member. The first byte picks the output
// height and the LUMETH2_MSRC_MISSING_OK setting.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "bundle/manifest.h"
#include "fuzz_scratch.h"

namespace {

const std::string& bundleDir() {
  static const ScratchDir scratch("le_fuzz_manifest");
  static const std::string dir = [] {
    writeFile(scratch.path() + "/lip_template.v1.json", "{}", 2);
    writeFile(scratch.path() + "/driver_720.mp4", "mp4", 3);
    return scratch.path();
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string& dir = bundleDir();
  writeFile(dir + "/manifest.json", data + 1, size - 1);
  static const int heights[] = {0, 720, 1080, -1};
  setenv("LUMETH2_MSRC_MISSING_OK", (data[0] & 4) ? "1" : "0", 1);
  try {
    const le::Manifest m = le::loadManifest(dir, heights[data[0] & 3]);
    if (m.NT < 1 || m.H < 1 || m.W < 1 || m.crop < 1 || m.mSrcW < 1 || m.mSrcH < 1 || m.frames < 0) std::abort();
    if (m.dir != dir) std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
