/*
 * Turns a whole clip into face deltas in one call: overlapping encoder windows fill a feature
 * matrix, the matrix is centred in place, and a decoder walks it frame by frame, feeding its last
 * output and hidden state back in. The order is fixed, since centring runs through the frames in
 * time and a decoder input reads up to five frames ahead. The handle holds the two sessions, while
 * features and recurrent state live in the call's own buffers, so no state passes between clips.
 * The exported C calls turn failures into a return value plus an error text.
 */
#include "utterance/fca.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bundle/whole_file.h"
#include "compute/pool.h"
#include "utterance/c_boundary.h"
#include "utterance/speech_nets.h"
#include "utterance/speech_window.h"

namespace le::fca {

namespace {

// One text per thread: a caller must ask for the error on the thread that made the failing call.
thread_local std::string lastError;

constexpr int kWindowSamples = 128000;  // 8 s
constexpr int kWindowFrames = 200;
constexpr int kFirstLayer = 4;
constexpr int kLastLayer = 9;
// Floats in one encoder layer, 200 * 768 = 153600, so layer l of a window starts at l * 153600.
constexpr size_t kLayerValues = size_t{kWindowFrames} * kDim;

std::unique_ptr<le_fca> create(const char* encoderPath, const char* decoderPath, int threads) {
  auto f = std::make_unique<le_fca>();
  f->env = Ort::Env(le::speech::engine_quiet() ? ORT_LOGGING_LEVEL_ERROR : ORT_LOGGING_LEVEL_WARNING, "le_fca");
  f->options = Ort::SessionOptions();
  // A thread count below 1 falls back to the pool's own count.
  f->options.SetIntraOpNumThreads(threads >= 1 ? threads : le::pool::threads());
  f->options.SetInterOpNumThreads(1);
  f->options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  f->memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::string encoder = encoderPath ? encoderPath : "", decoder = decoderPath ? decoderPath : "";
  f->encoder = std::make_unique<Ort::Session>(f->env, le::regularFilePath(encoder).c_str(), f->options);
  f->decoder = std::make_unique<Ort::Session>(f->env, le::regularFilePath(decoder).c_str(), f->options);
  return f;
}

// Frames s + i of one encoder window (i from 0 in the first window, from 50
// in later ones) that no earlier window filled: the float mean of layers 4
// to 9, summed in layer order.
void takeWindow(const float* emb, int64_t s, int64_t n, std::vector<float>& feat, std::vector<uint8_t>& filled) {
  // Windows start at 0, 100, 200 and so on. The first gives frames 0 to 199; the one at 100 offers
  // 150 to 299, of which 150 to 199 are already filled, so it adds only 200 to 299.
  for (int i = s == 0 ? 0 : 50; i < kWindowFrames && s + i < n; ++i) {
    const size_t f = static_cast<size_t>(s + i);
    if (filled[f]) continue;
    float* dst = feat.data() + f * kDim;
    const float* first = emb + kFirstLayer * kLayerValues + static_cast<size_t>(i) * kDim;
    std::copy(first, first + kDim, dst);
    for (int l = kFirstLayer + 1; l <= kLastLayer; ++l) {
      const float* layer = emb + static_cast<size_t>(l) * kLayerValues + static_cast<size_t>(i) * kDim;
      for (int c = 0; c < kDim; ++c) dst[c] += layer[c];
    }
    // The divisor is the number of layers from kFirstLayer to kLastLayer and must change with
    // them.
    for (int c = 0; c < kDim; ++c) dst[c] /= 6.0f;
    filled[f] = 1;
  }
}

}  // namespace

void set_last_error(std::string text) { lastError = std::move(text); }
const char* last_error() { return lastError.c_str(); }

int64_t frame_count(int64_t n_samples) { return n_samples <= 0 ? 0 : (n_samples + 639) / 640; }

void causal_normalise(float* feat, size_t n) {
  // The norms so far, kept sorted by insertion.
  std::vector<float> sorted;
  // Room for all n norms, so the insertions below never reallocate.
  sorted.reserve(n);
  std::vector<float> sum(kDim, 0.0f);
  size_t count = 0;
  for (size_t f = 0; f < n; ++f) {
    float* x = feat + f * kDim;
    double squares = 0.0;
    for (int c = 0; c < kDim; ++c) squares += static_cast<double>(x[c]) * x[c];
    const float norm = static_cast<float>(std::sqrt(squares));
    // The frame's own norm goes in before the percentile is read, so sorted holds f + 1 values and
    // index hi, at most f, stays in range.
    sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), norm), norm);

    bool voiced;
    if (f <= 6) {
      voiced = norm > 0.0f;
    } else {
      // For frame 7, q is 1.4, so p lies 0.4 of the way from sorted[1] to sorted[2]. For frame 10,
      // q is 2, lo equals hi and p is sorted[2] itself.
      const double q = 0.2 * static_cast<double>(f);
      const size_t lo = static_cast<size_t>(std::floor(q));
      const size_t hi = static_cast<size_t>(std::ceil(q));
      const double p = sorted[lo] + (static_cast<double>(sorted[hi]) - sorted[lo]) * (q - static_cast<double>(lo));
      // The comparison is strict: on a run of equal norms p equals the norm and the frame is not
      // voiced.
      voiced = norm > p;
    }
    // The sum must take the raw features, before the subtraction below overwrites them. The first
    // voiced frame therefore comes out as zero, being its own mean.
    if (voiced) {
      for (int c = 0; c < kDim; ++c) sum[c] += x[c];
      ++count;
    }
    // Until a voiced frame arrives the sum is zero and the divisor 1, which leaves the features
    // unchanged.
    const float inv = 1.0f / static_cast<float>(std::max<size_t>(count, 1));
    for (int c = 0; c < kDim; ++c) x[c] -= sum[c] * inv;
  }
}

// Needs n of at least 1, or the clamp would have an upper bound below its lower one.
void context_row(const float* feat, size_t n, size_t f, float* row) {
  for (int o = -1; o < kContextFrames - 1; ++o) {
    const int64_t at = std::clamp<int64_t>(static_cast<int64_t>(f) + o, 0, static_cast<int64_t>(n) - 1);
    std::memcpy(row + static_cast<size_t>(o + 1) * kDim, feat + static_cast<size_t>(at) * kDim,
                kDim * sizeof(float));
  }
}

// Rows are written as they are decoded, so a throw midway leaves the earlier rows in out.
int deltas(le_fca& fca, const float* samples, int64_t n_samples, float* out) {
  const int64_t frames = frame_count(n_samples);
  if (frames == 0) return 0;
  const size_t n = static_cast<size_t>(frames);

  // Encoder pass: windows of 8 s every 4 s.
  std::vector<float> feat(n * kDim, 0.0f);
  std::vector<uint8_t> filled(n, 0);
  std::vector<float> window(kWindowSamples);
  const int64_t windowShape[2] = {1, kWindowSamples};
  const char* encIn[1] = {"input_values"};
  const char* encOut[1] = {"audio_emb"};
  for (int64_t s = 0; s < frames; s += kWindowHop) {
    le::speech::clip_window(samples, n_samples, 640 * s, window.data(), window.size());
    Ort::Value in = Ort::Value::CreateTensor<float>(fca.memory, window.data(), window.size(), windowShape, 2);
    std::vector<Ort::Value> outs = fca.encoder->Run(fca.run_options, encIn, &in, 1, encOut, 1);
    // Must come before takeWindow, which reads through the end of layer 9 without a bound of its
    // own.
    le::speech::check_output(outs.at(0), size_t{kMinLayers} * kLayerValues, "encoder output \"audio_emb\"");
    takeWindow(outs[0].GetTensorData<float>(), s, frames, feat, filled);
  }

  causal_normalise(feat.data(), n);

  // Decoder recurrence over the call's own buffers.
  std::vector<float> cond(kCond), prev(kDeltas, 0.0f), hidden(kHidden, 0.0f);
  const int64_t condShape[2] = {1, kCond};
  const int64_t prevShape[2] = {1, kDeltas};
  const int64_t hiddenShape[3] = {1, 1, kHidden};
  // These tensors wrap the vectors without copying. Writing into cond, prev and hidden is what
  // changes the next run's input, so the vectors must not be resized or moved during the loop.
  Ort::Value in[3] = {
      Ort::Value::CreateTensor<float>(fca.memory, cond.data(), cond.size(), condShape, 2),
      Ort::Value::CreateTensor<float>(fca.memory, prev.data(), prev.size(), prevShape, 2),
      Ort::Value::CreateTensor<float>(fca.memory, hidden.data(), hidden.size(), hiddenShape, 3),
  };
  const char* decIn[3] = {"cond", "prev", "h"};
  const char* decOut[2] = {"m", "hn"};
  for (size_t f = 0; f < n; ++f) {
    context_row(feat.data(), n, f, cond.data());
    std::vector<Ort::Value> outs = fca.decoder->Run(fca.run_options, decIn, in, 3, decOut, 2);
    le::speech::check_output(outs.at(0), kDeltas, "decoder output \"m\"");
    le::speech::check_output(outs.at(1), kHidden, "decoder output \"hn\"");
    const float* m = outs[0].GetTensorData<float>();
    const float* hn = outs[1].GetTensorData<float>();
    // The outputs belong to outs and go away with this iteration, so the row is copied both to the
    // caller and into the next step's input.
    std::copy(m, m + kDeltas, out + f * kDeltas);
    std::copy(m, m + kDeltas, prev.begin());
    std::copy(hn, hn + kHidden, hidden.begin());
  }
  return static_cast<int>(frames);
}

}  // namespace le::fca

// ---- exported le_fca_ calls --------------------------------------------------

using le::fca::set_last_error;

namespace {

// Runs the body of an exported call; a throw, such as a failed model load or output check, becomes
// the value `failed` and a last error prefixed with the call's name.
template <class T, class Body>
T guarded(const char* fn, T failed, Body&& body) {
  return le::guardedCall(
      fn, failed, [](const char* f, const std::string& text) { set_last_error(std::string(f) + ": " + text); },
      std::forward<Body>(body));
}

}  // namespace

extern "C" {

// Ownership passes to the caller, who gives the handle back through le_fca_destroy.
LE_API le_fca* le_fca_create(const char* encoder_path, const char* decoder_path, int threads) {
  return guarded<le_fca*>("le_fca_create", nullptr,
                          [&] { return le::fca::create(encoder_path, decoder_path, threads).release(); });
}

LE_API int le_fca_deltas(le_fca* fca, const float* samples, int n_samples, float* out, int max_frames) {
  return guarded<int>("le_fca_deltas", -1, [&] {
    if (!fca) {
      set_last_error("le_fca_deltas: NULL handle");
      return -1;
    }
    // Tested before the pointers, so an empty clip returns 0 even with NULL samples and out.
    if (n_samples <= 0) return 0;
    if (!samples || !out) {
      set_last_error("le_fca_deltas: NULL samples/out");
      return -1;
    }
    // Too small an output is refused before any work, leaving the last error alone.
    if (le::fca::frame_count(n_samples) > max_frames) return -1;
    return le::fca::deltas(*fca, samples, n_samples, out);
  });
}

LE_API void le_fca_destroy(le_fca* fca) { delete fca; }

LE_API const char* le_fca_last_error(void) { return le::fca::last_error(); }

}  // extern "C"
