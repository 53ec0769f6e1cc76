// Runs a fuzz target's LLVMFuzzerTestOneInput over saved inputs, without
// libFuzzer: each file named on the command line and every regular file under
// each named folder (recursively, in name order), once each, from a heap
// buffer of exactly the input's size so a sanitizer sees any read past it.
// A named path that does not exist, an unreadable file, or nothing to run at
// all is an error: a replay that silently ran nothing would prove nothing.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fs = std::filesystem;

namespace {

bool collect(const char* arg, std::vector<fs::path>& out) {
  std::error_code ec;
  const fs::path path(arg);
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    std::fprintf(stderr, "replay: %s does not exist\n", arg);
    return false;
  }
  if (!fs::is_directory(st)) {
    out.push_back(path);
    return true;
  }
  std::vector<fs::path> found;
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) found.push_back(it->path());
  if (ec) {
    std::fprintf(stderr, "replay: cannot list %s: %s\n", arg, ec.message().c_str());
    return false;
  }
  std::sort(found.begin(), found.end());
  out.insert(out.end(), found.begin(), found.end());
  return true;
}

bool readAll(const fs::path& path, std::vector<char>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
    return 2;
  }
  // A replay is a test run: ONNX Runtime's telemetry stays off, so the
  // harnesses that start it leave nothing in the temporary or home folder.
  setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> inputs;
  bool ok = true;
  for (int i = 1; i < argc; ++i) ok = collect(argv[i], inputs) && ok;
  if (ok && inputs.empty()) std::fprintf(stderr, "replay: no inputs under the paths given\n");
  if (!ok || inputs.empty()) {
    std::fprintf(stderr,
                 "replay: a target's seeds are written into <build>/fuzz-corpus/<target>/ by fuzz/seeds.py, "
                 "its past findings sit in fuzz/regressions/<target>/\n");
    return 2;
  }
  std::vector<char> bytes;
  for (const fs::path& p : inputs) {
    if (!readAll(p, bytes)) {
      std::fprintf(stderr, "replay: cannot read %s\n", p.c_str());
      return 2;
    }
    std::fprintf(stderr, "Running: %s (%zu bytes)\n", p.c_str(), bytes.size());
    // Exactly the input's size; an empty input still gets a valid pointer.
    const std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    LLVMFuzzerTestOneInput(copy.get(), bytes.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
