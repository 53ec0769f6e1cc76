// Command-line access to the model-byte passes, for tests and scripts:
//   le_onnx_tool splice MEMBER STRUCTURE OUT [--source-sha HEX] [--structure-sha HEX]
//   le_onnx_tool head-resize IN OUT
//   le_onnx_tool student-blend IN OUT
//   le_onnx_tool gridsample-fast IN OUT
//   le_onnx_tool baked-gridsample-fast FILE
//   le_onnx_tool taps T A
//   le_onnx_tool sha256 FILE
//   le_onnx_tool conv-check FILE
//   le_onnx_tool boundary FILE
//   le_onnx_tool prep IN OUT BOUNDARY
//   le_onnx_tool per-frame IN OUT BOUNDARY DIM...
//   le_onnx_tool warp-block FILE
//   le_onnx_tool warp-node IN OUT
//   le_onnx_tool warp-fuse IN OUT [--verify]
// Exit status 0 on success, 1 when a pass refused (reason on stdout), 2 on errors.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "render/compose_v2_splice.h"
#include "render/conv_backend.h"
#include "render/graph_rewrites.h"
#include "render/head_resize.h"
#include "render/sha256.h"
#include "render/source_cone.h"
#include "render/warp_fuse.h"
#include "render/warp_rewrite.h"

namespace {

// Throws when the path cannot be opened, which main turns into exit status 2. An empty file gives
// an empty vector, not an error.
std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + path);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// An existing file is replaced. The stream state is tested after the write, which also catches a
// failed open, because writing to an unopened stream sets the failure state.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// Returns the error status so that run can end with `return usage()`.
int usage() {
  std::fprintf(stderr,
               "usage: le_onnx_tool splice MEMBER STRUCTURE OUT [--source-sha HEX] [--structure-sha HEX]\n"
               "       le_onnx_tool head-resize IN OUT\n"
               "       le_onnx_tool student-blend IN OUT\n"
               "       le_onnx_tool gridsample-fast IN OUT\n"
               "       le_onnx_tool baked-gridsample-fast FILE\n"
               "       le_onnx_tool taps T A\n"
               "       le_onnx_tool sha256 FILE\n"
               "       le_onnx_tool conv-check FILE\n"
               "       le_onnx_tool boundary FILE\n"
               "       le_onnx_tool prep IN OUT BOUNDARY\n"
               "       le_onnx_tool per-frame IN OUT BOUNDARY DIM...\n"
               "       le_onnx_tool warp-block FILE\n"
               "       le_onnx_tool warp-node IN OUT\n"
               "       le_onnx_tool warp-fuse IN OUT [--verify]\n");
  return 2;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  const std::string& cmd = args[0];
  // The count includes the verb itself, so 4 means that MEMBER, STRUCTURE and OUT are present at
  // indices 1 to 3.
  if (cmd == "splice" && args.size() >= 4) {
    std::string sourceSha, structureSha;
    // Options are flag and value pairs. With 7 arguments, index 4 pairs with 5, then index 6 has
    // no partner and the usage is printed. This happens before a file is read or written. A
    // repeated flag keeps its last value.
    for (size_t i = 4; i < args.size(); i += 2) {
      if (i + 1 >= args.size()) return usage();
      if (args[i] == "--source-sha") sourceSha = args[i + 1];
      else if (args[i] == "--structure-sha") structureSha = args[i + 1];
      else return usage();
    }
    std::vector<uint8_t> member = readFile(args[1]);
    const std::vector<uint8_t> structure = readFile(args[2]);
    std::string reason;
    int canvas = -1, first = -1;
    // The pass edits `member` in place. A refusal returns before writeFile, so OUT is neither
    // created nor changed.
    if (!le::spliceComposeV2(member, structure, reason, sourceSha, &canvas, &first, structureSha)) {
      std::printf("%s\n", reason.c_str());
      return 1;
    }
    writeFile(args[3], member);
    std::printf("canvas=%d first=%d\n", canvas, first);
    return 0;
  }
  // Passes that print their count and write the (possibly unchanged) model.
  const struct {
    const char* verb;
    size_t (*pass)(std::vector<uint8_t>&);
  } passes[] = {{"head-resize", le::rewriteHeadCubicResize},
                {"student-blend", le::normaliseStudentBlend},
                {"gridsample-fast", le::rewriteGridSampleToFast}};
  // Each table pass edits the bytes in place and returns a count. A count of 0 is still a success
  // here: the model is written and the status is 0.
  for (const auto& p : passes) {
    // A matching verb with the wrong number of arguments is skipped too, and ends at the final
    // usage call.
    if (cmd != p.verb || args.size() != 3) continue;
    std::vector<uint8_t> model = readFile(args[1]);
    const size_t n = p.pass(model);
    writeFile(args[2], model);
    std::printf("%zu\n", n);
    return 0;
  }
  if (cmd == "baked-gridsample-fast" && args.size() == 2) {
    std::printf("%d\n", le::graphHasBakedGridSampleFast(readFile(args[1])) ? 1 : 0);
    return 0;
  }
  if (cmd == "taps" && args.size() == 3) {
    double w[4];
    // strtod gives 0 for text that is not a number, so such an argument is computed as 0 instead
    // of being refused.
    le::cubicTapWeights(std::strtod(args[1].c_str(), nullptr), std::strtod(args[2].c_str(), nullptr), w);
    // 17 significant digits are enough to read a double back to the same value, so a script can
    // compare the weights exactly.
    std::printf("%.17g %.17g %.17g %.17g\n", w[0], w[1], w[2], w[3]);
    return 0;
  }
  if (cmd == "sha256" && args.size() == 2) {
    const std::vector<uint8_t> bytes = readFile(args[1]);
    std::printf("%s\n", le::sha256Hex(bytes.data(), bytes.size()).c_str());
    return 0;
  }
  if (cmd == "conv-check" && args.size() == 2) {
    // This check takes the path, not the bytes. The answer is the printed 0 or 1; the exit status
    // is 0 for both.
    std::printf("%d\n", le::ConvBackend::graphSupported(args[1]) ? 1 : 0);
    return 0;
  }
  if (cmd == "boundary" && args.size() == 2) {
    std::string boundary;
    const size_t n = le::findSourceConeBoundary(readFile(args[1]), boundary);
    std::printf("%zu %s\n", n, boundary.c_str());
    return 0;
  }
  // The two verbs share reading, refusal and writing, and differ in the call that fills `out`.
  // per-frame accepts an empty DIM list.
  if ((cmd == "prep" && args.size() == 4) || (cmd == "per-frame" && args.size() >= 4)) {
    const std::vector<uint8_t> model = readFile(args[1]);
    std::vector<uint8_t> out;
    std::string reason;
    bool ok;
    if (cmd == "prep") {
      ok = le::buildSourceConePrep(model, args[3], out, reason);
    } else {
      std::vector<int64_t> dims;
      // DIM values start at index 4: `per-frame in out b 1 32 64` gives {1, 32, 64}. Text without
      // leading digits becomes 0.
      for (size_t i = 4; i < args.size(); ++i) dims.push_back(std::strtoll(args[i].c_str(), nullptr, 10));
      ok = le::buildSourceConePerFrame(model, args[3], dims.data(), dims.size(), out, reason);
    }
    if (!ok) {
      std::printf("%s\n", reason.c_str());
      return 1;
    }
    writeFile(args[2], out);
    return 0;
  }
  if (cmd == "warp-block" && args.size() == 2) {
    le::WarpBlock block;
    std::string reason;
    const size_t n = le::findWarpBlock(readFile(args[1]), &block, reason);
    // Zero is a refusal here, so the names in `block` are printed only after a match.
    if (n == 0) {
      std::printf("%s\n", reason.c_str());
      return 1;
    }
    std::printf("%zu %s %s %s\n", n, block.boundary.c_str(), block.grid.c_str(), block.exit.c_str());
    return 0;
  }
  // The rewrites write the (possibly unchanged) model, then the count or the reason.
  if (cmd == "warp-node" && args.size() == 3) {
    std::vector<uint8_t> model = readFile(args[1]);
    std::string reason;
    const size_t n = le::rewriteWarpBlockToCustomOp(model, reason);
    // Written before the count is looked at, so a refusal leaves a copy of the input in OUT and
    // still exits with 1.
    writeFile(args[2], model);
    // The temporary from to_string lives until the printf statement ends, so its c_str() is valid
    // for the call.
    std::printf("%s\n", n ? std::to_string(n).c_str() : reason.c_str());
    return n ? 0 : 1;
  }
  // A fourth argument must be exactly --verify, which lets args.size() == 4 serve as the verify
  // flag below.
  if (cmd == "warp-fuse" && (args.size() == 3 || (args.size() == 4 && args[3] == "--verify"))) {
    std::vector<uint8_t> model = readFile(args[1]);
    std::string reason;
    le::WarpFuseCensus c;
    const size_t n = le::rewriteWarpFuse(model, args.size() == 4, &c, reason);
    writeFile(args[2], model);
    std::printf("%s\n", n ? std::to_string(n).c_str() : reason.c_str());
    // The census is printed after a refusal as well. A folded part shows an empty reason, and so
    // do parts that were not judged because the warp node was not found.
    std::printf("grid %d: %s\nexit %d: %s\nsubs %d: %s\nremoved %zu\n", c.gridFused, c.gridReason.c_str(),
                c.exitFused, c.exitReason.c_str(), c.subs, c.subsReason.c_str(), c.removed);
    return n ? 0 : 1;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    // Errors go to stderr, which keeps stdout for results and refusal reasons.
    std::fprintf(stderr, "le_onnx_tool: %s\n", e.what());
    return 2;
  }
}
