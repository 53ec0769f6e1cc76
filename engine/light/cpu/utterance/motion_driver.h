// The motion driver inside the library: the object behind the le_motion
// handle, its directory readers and the steps its exported calls are made of.
//
// Speech (16 kHz float samples) becomes log-mel spectra in windows of five
// video frames, a student speech network ("hubert_student.onnx") turns each
// window into feature frames, a motion generator ("lmdm.onnx") turns 80
// frames of audio conditions into 80 frames of 265-value motion (chunks
// advancing by 70 and blended over 10), and a keypoint stitcher
// ("stitch.onnx") refines each emitted frame's driven keypoints. Pushing only
// stores samples; every network runs inside avail and pull.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "le/le.h"

namespace le::motion {

inline constexpr int kSamplesPerFrame = 640;
inline constexpr int kKeypoints = 63;
inline constexpr int kRecord = 328;     // keypoint record of ch_xs_info / src_xs_info
inline constexpr int kMotion = 265;     // motion vector
inline constexpr int kPose = 202;       // its pose part; the rest is the deformation
inline constexpr int kCond = 1103;      // audio condition row
inline constexpr int kFeatDim = 1024;   // student feature frame
inline constexpr int kFeatRows = 20;    // feature frames per window
inline constexpr int kMelBands = 80;
inline constexpr int kSpecFrames = 21;  // spectral frames per window
inline constexpr int kFftSize = 512;
inline constexpr int kBins = 257;
inline constexpr int kHop = 320;
inline constexpr int kWindowFrames = 5;          // video frames per feature window
inline constexpr int kWindowLead = 2000;         // samples before the window's first frame
inline constexpr int kWindowSamples = 6480;      // whole window
inline constexpr int kWindowReach = 4480;        // samples from the first frame's start to the window's end
inline constexpr int kPaddedSamples = 6992;      // window reflect-padded by 256 on each side
inline constexpr int kChunk = 80;
inline constexpr int kChunkStep = 70;
inline constexpr int kOverlap = 10;

// Keypoint record sections (float offsets).
inline constexpr int kRecDeform = 0, kRecKp = 63, kRecPitch = 126, kRecRoll = 192, kRecScale = 258, kRecT = 259,
                     kRecYaw = 262;

// One built model: the session, its input and output names in model order,
// and one shape per input with every dimension below 1 taken as 1.
struct MotionSession {
  std::unique_ptr<Ort::Session> session;
  std::string name;  // file name, for messages
  std::vector<std::string> inputNames, outputNames;
  std::vector<const char*> inputPtrs, outputPtrs;
  std::vector<std::vector<int64_t>> shapes;
};

// The family's thread-local last error ("" when none).
void set_last_error(std::string text);
const char* last_error();

// The numbers of meta.json, checked.
struct Meta {
  int nt = 0;
  int n_src = 0;
  int n_emo = 0;
  float s_bridge = 1.0f;
  float delta_pitch = 0.0f;
};

// The number after the first quoted `key` and the first ':' after it, as
// strtod reads it in the "C" locale (0 when no number follows). A missing key
// throws "meta.json: missing <key>" when required, else gives `fallback`; no
// ':' after the key throws "meta.json: bad <key>".
double readMetaNumber(const std::string& text, const char* key, bool required, double fallback);
// All five numbers with their checks: counts finite, 1 or more, and small
// enough that every table size fits in 32 bits; n_src equal to nt; the two
// gains finite floats. Refusals begin "meta.json: " or "le_motion: ".
Meta parseMeta(const std::string& text);

// A raw little-endian float32 file (a trailing remainder under 4 bytes is
// ignored). Throws "cannot open <path>", "cannot open <path>: it is a FIFO,
// not a regular file" (or a directory, ...), "short read <path>", or
// "<path>: N floats, expected M" when `expected` is not 0 and differs; the
// count is checked before reading.
std::vector<float> readFloatBlob(const std::string& path, size_t expected);

// Builds `s` from the model at `path`: intra-op `threads`, one inter-op
// thread, all graph optimisations, spinning off unless LE_ORT_SPIN starts
// with '1', and the CoreML provider when `ep` begins with "coreml".
void buildSession(MotionSession& s, Ort::Env& env, const std::string& path, int threads, const std::string& ep,
                  const std::string& cacheDir);
// MLComputeUnits of a "coreml" ep: the text after its seventh character
// "cpu", "gpu" or "ane" picks CPUOnly, CPUAndGPU or CPUAndNeuralEngine;
// anything else (or nothing) ALL.
std::string coremlComputeUnits(const std::string& ep);
// Runs `s` on n float inputs over the caller's memory (counts[i] values
// each, which must be what the input's shape holds) into `out`, the first
// output, of shape `outShape` (outCount values). Throws on any failure.
void runSession(MotionSession& s, const float* const* inputs, const size_t* counts, size_t n, float* out,
                size_t outCount, const std::vector<int64_t>& outShape);

// Degrees from 66 bin scores: 3 x (expected bin under their softmax) - 97.5.
float headAngle(const float* bins);
// The transpose of Rz(roll) Ry(yaw) Rx(pitch), row-major; angles in degrees.
std::array<float, 9> rotationMatrix(float pitch, float yaw, float roll);

// cos, sin of -2 pi k / n for k = 0 .. n/2 - 1, in single precision.
std::vector<float> makeTwiddles(int n);
// Magnitudes of bins 0..256 of the 21 spectral frames of a padded window
// (frame f starts at padded[320 f]), each windowed by `window` and
// transformed by a radix-2 512-point FFT over `twiddles`: mag[257 f + j].
void spectrum(const float* padded, const float* window, const float* twiddles, float* mag);
// mel[21 m + f] = ln(sum over bins j, in bin order, of mag[257 f + j] x
// basis[80 j + m] + 1e-8), in single precision.
void melLog(const float* mag, const float* basis, float* mel);

// Steps a walk over nt source frames: returns the index to use now and
// moves `index` and `step` on (wrap != 0: modulo nt; else bounce).
int stepWalk(int& index, int& step, int wrap, int nt);

// Steady-clock nanoseconds, read through testing::set_clock when set.
int64_t steadyNs();

namespace testing {
// Replaces the steady clock of the provisional-pass timing (empty: the real one).
void set_clock(std::function<int64_t()> clock);
// Called before every model run with the session and its inputs; may throw
// to make the run fail (empty: none).
using RunHook = std::function<void(const MotionSession&, const float* const* inputs, const size_t* counts, size_t n)>;
void set_run_hook(RunHook hook);
}  // namespace testing

}  // namespace le::motion

struct le_motion {
  le_motion(const std::string& motionDir, int threads, const std::string& ep);
  le_motion(const le_motion&) = delete;
  le_motion& operator=(const le_motion&) = delete;

  // ---- model state ----
  std::string motion_dir;
  std::string dump_dir;  // LE_MOTION_DUMP at creation; dumping is on when not empty
  int nt = 0, n_src = 0, n_emo = 0;
  float s_bridge = 1.0f, delta_pitch = 0.0f, scale_ratio = 1.0f;
  std::vector<float> stft_window, mel_basis, feat_mean, feat_std, emo, ch_xs_info, ch_sc, ch_eye_open, ch_eye_ball,
      v_min, v_max, src_xs_info, xs_target;
  std::vector<float> kp_cond0;  // 265
  Ort::Env env{nullptr};        // declared before the sessions, so it outlives them
  le::motion::MotionSession hubert, lmdm, stitch;
  int fft_size = le::motion::kFftSize;
  std::vector<float> twiddles;

  // ---- stream state ----
  std::vector<float> audio;  // every sample since the last reset
  bool finished = false;
  int total = -1;
  int next_window = 0;
  std::vector<float> cond_rows;  // rows of 1103
  int cond_count = 0;
  std::vector<float> motion_rows;  // rows of 265
  int motion_count = 0;
  int chunk_index = 0;
  std::vector<float> kp_cond;
  bool final_built = false;
  std::vector<float> final_rows;
  int emitted = 0;
  bool deform_ref_taken = false;
  std::array<float, le::motion::kKeypoints> deform_ref{};
  int src_index = 0, src_step = 1, src_wrap = 0;
  int eager = 0;
  int prov_rows = 0;
  bool prov_saved = false;
  int saved_count = 0;
  std::vector<float> saved_tail;  // 10 rows of 265
  int prov_frames = 0;
  int prov_last = 0;
  bool chunk_fresh = false;
  double prov_ms = 0.0;

  // ---- work buffers ----
  std::vector<float> window_buf, mel, feat, lmdm_out, aud_cond;

  // Appends the audio conditions of video frames frame .. frame + 4.
  void processWindow(int frame);
  // Clears the stream; start is clamped to [0, nt - 1], step < 0 walks down.
  void reset(int start, int step, int wrap);
  // Commits the feature windows and motion chunks the audio allows.
  void advance();
  // The available count (may build the final motion or run a provisional pass).
  int available();
  // Advance, then emits up to max frames; returns how many. `done` (when
  // given) counts the frames complete so far, for a caller that catches.
  int pull(int* idx, float* kp_src, float* kp_drv, int max, int* done = nullptr);
  void finish();
  void runChunk(int start, int limit, std::vector<float>& kpCond);
  void smooth(int from, int to);
  void buildFinal();
  void emitFrame(const float* motion, int srcIndex, float* kp_src, float* kp_drv);
  void updateProvisional();

  int64_t samples() const { return static_cast<int64_t>(audio.size()); }
  // ceil(samples / 640)
  int audioFrames() const;

 private:
  bool provisionalDue() const;
  void dropProvisional();
  void rollBack();
  void dump(const char* name, const float* data, size_t n, bool append = false) const;
};
