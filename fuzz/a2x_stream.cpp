// A streaming a2x driver on the generated fixture directory, driven by a call
// sequence read from the input: pushes of any size, avail, pulls of any size,
// finish, reset. Counts are never negative, the stream never reads behind
// what it kept, and once finished every frame up to the total comes out.
//
// Needs the generated fixtures: LE_FIXTURE_DIR=build/fixtures (written by
// ctest, or python -m tests.fixtures.generate DIR). LE_A2X_FUZZ_FORM=full
// serves the full-window speech encoder instead of the short-window one.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "le/le_a2x.h"
#include "utterance/a2x.h"

namespace {

le_a2x* driver = nullptr;
std::vector<float> pcm;

void fail(const char* what) {
  std::fprintf(stderr, "a2x_stream: %s (last error: %s)\n", what, le_a2x_last_error());
  std::abort();
}

void checkState(const le_a2x& a) {
  if (!(a.delta_base <= a.pulled && a.pulled <= a.decoded && a.decoded <= a.encoded)) fail("stage counts out of order");
  if (a.enc_base > a.pulled || a.enc_base > a.decoded || a.feat_base > a.feat_count) fail("bases past their counts");
  if (a.dropped > le::a2x::pushed_samples(a)) fail("dropped more than pushed");
  if (std::strstr(le_a2x_last_error(), "stream read behind the retained window")) fail("guard fired");
}

struct Reader {
  const uint8_t* p;
  size_t n;
  uint32_t take(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes && n > 0; ++i, ++p, --n) v = v << 8 | *p;
    return v;
  }
};

int pull(int max, bool widths) {
  std::vector<int> idx(max);
  std::vector<float> src(63 * size_t(max)), drv(63 * size_t(max)), wn(max);
  const int got = widths ? le_a2x_pull_wn(driver, idx.data(), src.data(), drv.data(), wn.data(), max)
                         : le_a2x_pull(driver, idx.data(), src.data(), drv.data(), max);
  if (got < 0 || got > max) fail("pull count out of range");
  for (int k = 0; k < got; ++k) {
    if (idx[k] < 0 || idx[k] >= le_a2x_nt(driver)) fail("source index out of range");
  }
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("LE_FIXTURE_DIR");
  if (!dir || !*dir) {
    std::fprintf(stderr, "a2x_stream: set LE_FIXTURE_DIR to the generated fixtures (build/fixtures)\n");
    std::exit(2);
  }
  const std::string root = std::string(dir) + "/a2x/";
  const char* form = std::getenv("LE_A2X_FUZZ_FORM");
  const bool full = form && std::strcmp(form, "full") == 0;
  setenv("W2V_ONNX", (root + (full ? "w2v_full_only" : "w2v") + "/w2v_full.onnx").c_str(), 1);
  setenv("VELMORA_ENGINE_QUIET", "1", 1);
  driver = le_a2x_create((root + "driver_width").c_str(), 1);
  if (!driver) {
    std::fprintf(stderr, "a2x_stream: %s\n", le_a2x_last_error());
    std::exit(2);
  }
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  pcm.resize(16000 * 30);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(i * 0.07f) + noise(rng);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  le::a2x::set_last_error("");
  le_a2x_reset(driver, 0, 1, 1);
  int64_t pushed = 0;
  int pulled = 0;
  bool finished = false;
  for (int step = 0; in.n > 0 && step < 64; ++step) {
    switch (in.take(1) % 7) {
      case 0:
      case 1: {  // push up to 2 s
        const int n = static_cast<int>(in.take(2) % 32001);
        if (pushed + n > static_cast<int64_t>(pcm.size())) break;
        if (le_a2x_push(driver, pcm.data() + pushed, n) != 1) fail("push refused");
        pushed += n;
        break;
      }
      case 2: {
        const int avail = le_a2x_avail(driver);
        if (avail < 0) fail("negative avail");
        break;
      }
      case 3:
      case 4:
        pulled += pull(static_cast<int>(in.take(1) % 100), in.take(1) & 1);
        break;
      case 5:
        le_a2x_finish(driver);
        finished = true;
        break;
      default: {
        const uint32_t r = in.take(2);
        // start -3..12 (negative: go on where the walk stood), dir -1..2, wrap 0/1
        le_a2x_reset(driver, static_cast<int>(r & 15) - 3, static_cast<int>((r >> 4) & 3) - 1,
                     static_cast<int>((r >> 6) & 1));
        pushed = 0;
        pulled = 0;
        finished = false;
        break;
      }
    }
    checkState(*driver);
    if (le_a2x_total(driver) != (finished ? static_cast<int>((pushed + 639) / 640) : -1)) fail("total");
    if (finished && pulled > le_a2x_total(driver)) fail("pulled past the total");
  }
  le_a2x_finish(driver);
  for (int guard = 0; pulled < le_a2x_total(driver) && guard < 100000; ++guard) {
    const int got = pull(64, false);
    if (got == 0) fail("stalled before the total");
    pulled += got;
  }
  if (pulled != le_a2x_total(driver)) fail("pulled frames do not reach the total");
  checkState(*driver);
  return 0;
}
