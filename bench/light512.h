// The crop-512 lumeth2-light bundle (1280x720 canvas, tests/fixtures/
// light_bundle.py) that benchmarks of the renderer and the plug-in share:
// LE_BENCH_LIGHT512 when set, else build/bench/light512/bundle beside the
// program, generated on first use (its speech encoder lands in ../w2v).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ratio.h"

namespace le::bench {

// The repository holding tests/fixtures, above this program.
inline std::filesystem::path sourceRoot() {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path(); !ec && dir != dir.parent_path();
       dir = dir.parent_path()) {
    if (fs::exists(dir / "tests/fixtures/light_bundle.py")) return dir;
    if (fs::exists(dir / ".venv") && fs::exists(dir.parent_path() / "tests/fixtures/light_bundle.py")) return dir.parent_path();
  }
  return {};
}

// The bundle directory, or "" when it cannot be generated.
inline std::string light512Bundle(const char* program) {
  namespace fs = std::filesystem;
  if (const char* given = std::getenv("LE_BENCH_LIGHT512")) return given;
  std::error_code ec;
  const fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path() / "light512" / "bundle";
  if (fs::exists(dir / "manifest.json")) return dir.string();
  const fs::path root = sourceRoot();
  const std::string cmd = "cd '" + root.string() + "' && '" + pythonPath() + "' -m tests.fixtures.light_bundle '" +
                          dir.string() + "' --crop 512 --canvas 1280x720";
  std::fprintf(stderr, "%s: generating the crop-512 bundle: %s\n", program, cmd.c_str());
  if (root.empty() || std::system(cmd.c_str()) != 0) return "";
  return dir.string();
}

}  // namespace le::bench
