// Whole-clip face-coefficient model: a whole clip of 16 kHz speech to one row
// of 63 face deltas per video frame (640 samples), offline, in one call.
//
// An audio encoder maps 8 s windows (hop 4 s) to per-frame features
// ("audio_emb" [L, 200, 768], L >= 10); the mean of layers 4 to 9 is one
// 768-float feature per frame. Features are centred by a causal running mean
// of the voiced frames (a frame is voiced when its norm is above the running
// 20th percentile of the norms so far), stacked over frames f - 1 .. f + 5,
// and a recurrent decoder ("cond" [1, 5376], "prev" [1, 63], "h" [1, 1, 384]
// -> "m" [1, 63], "hn" [1, 1, 384]) turns each stack into the frame's deltas.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "le/le.h"

struct le_fca {
  // Declared so that they are released in the reverse order: run options,
  // memory description, decoder, encoder, session options, environment.
  Ort::Env env{nullptr};
  Ort::SessionOptions options{nullptr};
  std::unique_ptr<Ort::Session> encoder;
  std::unique_ptr<Ort::Session> decoder;
  Ort::MemoryInfo memory{nullptr};
  Ort::RunOptions run_options{nullptr};  // stays null: every run gets none
};

namespace le::fca {

inline constexpr int kDim = 768;           // features per frame
inline constexpr int kContextFrames = 7;   // frames f - 1 .. f + 5
inline constexpr int kCond = kContextFrames * kDim;  // 5376
inline constexpr int kDeltas = 63;
inline constexpr int kHidden = 384;
inline constexpr int kMinLayers = 10;      // layers 4 .. 9 are averaged
inline constexpr int kWindowHop = 100;     // frames between encoder windows

// The family's thread-local last error ("" when none yet); never cleared by
// the calls themselves.
void set_last_error(std::string text);
const char* last_error();

// Frames of a clip of n samples: ceil(n / 640), in 64 bits.
int64_t frame_count(int64_t n_samples);

// The causal mean subtraction, in place over n frames of kDim features: a
// frame is voiced when its norm is above 0 (frames 0 to 6) or above the
// linearly interpolated value at position 0.2 f of the sorted norms of
// frames 0 .. f; a voiced frame joins the running sum before its own
// subtraction of sum / max(count, 1).
void causal_normalise(float* feat, size_t n);

// The decoder input of frame f: normalised frames f - 1 .. f + 5, each index
// clamped to [0, n - 1], into row (kCond floats).
void context_row(const float* feat, size_t n, size_t f, float* row);

// The body of le_fca_deltas once its arguments are checked: writes n rows of
// out (n = frame_count(n_samples) <= max rows) and returns n; throws on a
// runtime failure or an output that does not hold what is read from it.
int deltas(le_fca& fca, const float* samples, int64_t n_samples, float* out);

}  // namespace le::fca
