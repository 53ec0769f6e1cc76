// Container unwrap of arbitrary bytes inside a sandbox. The container sits
// five directories below the sandbox base; after every run the whole base is
// walked and anything outside the container's own directory, or any symbolic
// link, aborts. The first byte may pre-create a foreign directory at the
// target (which must survive) or a stale earlier unwrap (which may go).
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "bundle/container.h"
#include "fuzz_scratch.h"

namespace {

std::string gBase, gRoot;

void setup() {
  if (!gBase.empty()) return;
  unsetenv("LE_IMX_UNWRAP_ROOT");
  static const ScratchDir sandbox("le_fuzz_imx");
  gBase = sandbox.path();
  std::string d = gBase;
  for (const char* part : {"/a", "/b", "/c", "/d", "/root"}) {
    d += part;
    if (mkdir(d.c_str(), 0755) != 0) std::abort();
  }
  gRoot = d;
}

int checkEntry(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_SL || type == FTW_SLN || S_ISLNK(st->st_mode)) std::abort();
  const std::string p = path;
  if (p.compare(0, gRoot.size(), gRoot) == 0) return 0;
  // Only the chain of directories down to the root may exist outside it.
  if (type == FTW_D && gRoot.compare(0, p.size(), p) == 0) return 0;
  std::fprintf(stderr, "written outside the sandbox root: %s\n", path);
  std::abort();
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  if (std::strcmp(path, gRoot.c_str()) != 0) ::remove(path);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  setup();
  const std::string container = gRoot + "/c.imx";
  const std::string target = gRoot + "/c.lebundle";
  const std::string foreign = target + "/keep.txt";
  writeFile(container, data + 1, size - 1);
  const int mode = data[0] % 3;
  if (mode != 0) {
    mkdir(target.c_str(), 0755);
    writeFile(foreign, "mine", 4);
    if (mode == 2) writeFile(le::imx::markerPath(target), "imx-unwrapped.v2 stale", 22);
  }
  const bool isContainer = le::isImxV2File(container);
  try {
    const std::string dir = le::resolveBundlePath(container);
    struct stat st {};
    if (!isContainer) {
      if (dir != container) std::abort();
    } else if (dir != target || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
               stat(le::imx::markerPath(target).c_str(), &st) != 0) {
      std::abort();
    }
  } catch (const std::runtime_error&) {
    struct stat st {};
    if (stat((target + ".part").c_str(), &st) == 0) std::abort();
  }
  if (mode == 1) {
    struct stat st {};
    if (stat(foreign.c_str(), &st) != 0) std::abort();
  }
  nftw(gBase.c_str(), checkEntry, 16, FTW_PHYS);
  nftw(gRoot.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
