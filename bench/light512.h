// Generated lumeth2-light bundles (tests/fixtures/light_bundle.py) that
// benchmarks share, such as the crop-512 one of the renderer and the plug-in:
// an environment variable names one, else it is generated beside the program
// on first use (its speech encoder lands in ../w2v).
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

// A generated lumeth2-light bundle: $envVar when set, else
// <program folder>/<name>/bundle, written on first use by light_bundle.py
// with the given crop and canvas ("WxH"). "" when it cannot be generated.
inline std::string generatedLightBundle(const char* program, const char* envVar, const char* name, int crop,
                                        const char* canvas) {
  namespace fs = std::filesystem;
  if (const char* given = std::getenv(envVar)) return given;
  std::error_code ec;
  const fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path() / name / "bundle";
  if (fs::exists(dir / "manifest.json")) return dir.string();
  const fs::path root = sourceRoot();
  const std::string cmd = "cd '" + root.string() + "' && '" + pythonPath() + "' -m tests.fixtures.light_bundle '" +
                          dir.string() + "' --crop " + std::to_string(crop) + " --canvas " + canvas;
  std::fprintf(stderr, "%s: generating the crop-%d bundle: %s\n", program, crop, cmd.c_str());
  if (root.empty() || std::system(cmd.c_str()) != 0) return "";
  return dir.string();
}

// The crop-512 bundle in a 1280x720 canvas (LE_BENCH_LIGHT512).
inline std::string light512Bundle(const char* program) {
  return generatedLightBundle(program, "LE_BENCH_LIGHT512", "light512", 512, "1280x720");
}

}  // namespace le::bench
