// The streaming a2x driver inside the library: the driver object behind the
// le_a2x handle and the steps its exported calls are made of, reachable by
// the whole-clip paths and the tests.
//
// Speech (16 kHz float samples) goes through three networks: the shared
// speech encoder (w2v_shared.h: one 12 x 768 feature frame per 640 samples),
// the driver's causal streaming encoder (bands of feature frames -> one
// context vector of H floats per frame, optional width value) and its
// autoregressive decoder (context, previous output, hidden state -> 63
// normalised face deltas). Pushing only stores samples; every network runs
// inside avail and pull, up to the frames the audio so far supports.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "le/le_a2x.h"
#include "utterance/c_boundary.h"

struct le_a2x {
  // ONNX Runtime state. The env is declared first so it outlives the sessions.
  Ort::Env env{nullptr};
  Ort::SessionOptions options{nullptr};  // shared by enc and dec
  Ort::Session* w2v = nullptr;           // borrowed process-wide full-window session
  std::string w2v_path;                  // $W2V_ONNX
  int threads = 1;
  std::unique_ptr<Ort::Session> enc;
  std::unique_ptr<Ort::Session> dec;
  Ort::MemoryInfo mem{nullptr};
  Ort::RunOptions run{nullptr};

  // Model constants.
  int h = 0;          // context vector, positional row and hidden state length
  int window = 0;     // frames each attention layer looks ahead
  int left = 0;       // frames each attention layer looks back
  int nt = 0;         // source frames
  int left_ctx = 0;   // layers x left
  int lookahead = 0;  // layers x window
  int right = 12;     // frames of audio the speech encoder wants after a frame
  bool short_form = false;
  int trunk_right = 12;

  // Tables.
  std::vector<float> pos;  // p_rows x h
  int p_rows = 0;
  std::vector<float> norm_mean, norm_std;  // 63 each
  std::vector<float> xs_target;            // nt x 63

  // Streaming encoder outputs.
  std::string enc_out0, enc_out1;
  bool width = false;

  std::vector<float> clip_wn;  // width values of the last whole-clip run

  // Stream input: sample s of the utterance is audio[s - dropped].
  std::vector<float> audio;
  int64_t dropped = 0;
  bool finished = false;

  // Emission.
  int pulled = 0;
  int start = 0, dir = 1, wrap = 1;
  int eager = -1;

  // Feature stage: 9216 values per frame from feat_base on.
  std::vector<float> feat;
  int fill_pos = 0, feat_count = 0;
  // The last full-window run (window start, usable samples, finished): a
  // rerun with the same three would store nothing new.
  int win_pos = -1;
  int64_t win_samples = -1;
  bool win_finished = false;

  // Encoder stage: h values (and one width value) per frame from enc_base on.
  std::vector<float> enc_out, wn;
  int encoded = 0;

  // Decoder stage: 63 values per frame from delta_base on.
  std::vector<float> deltas;
  std::vector<float> prev, state;  // 63 and h
  int decoded = 0;

  int feat_base = 0, enc_base = 0, delta_base = 0;

  // Decoder state after the silence prime; empty when not primed.
  std::vector<float> primed_prev, primed_state;

  // Per-band input buffers of the streaming encoder.
  std::vector<float> pos_window, attn;
};

namespace le::a2x {

inline constexpr int kSamplesPerFrame = 640;
inline constexpr int kKeypoints = 63;
inline constexpr int kFeatFrame = 12 * 768;  // one feature frame
inline constexpr int kBlockSamples = 5120;   // 8 frames
inline constexpr int kBandFrames = 64;       // most frames per encoder band

// The family's thread-local last error ("" when none yet).
void set_last_error(std::string text);
const char* last_error();

// The body of an exported le_a2x_ call behind the C boundary's guard: a
// failure becomes "<fn>: <text>" in the family's last error and the result
// `failed`.
template <class T, class Body>
T guarded(const char* fn, T failed, Body&& body) noexcept {
  return le::guardedCall(
      fn, failed, [](const char* f, const std::string& text) { set_last_error(std::string(f) + ": " + text); },
      std::forward<Body>(body));
}

// ---- directory members ----
// The integer after the first quoted `key` and the ':' that follows it, read
// as strtol reads it (blanks skipped, no digits: 0), saturated to int64; `def`
// when the key or the ':' is missing. Never reads outside `text`.
int64_t meta_int(std::string_view text, std::string_view key, int64_t def);
// "width": after the ':' (blanks and tabs skipped) "true" is 1, "false" 0,
// anything else its integer value; `def` when missing.
int64_t meta_flag(std::string_view text, std::string_view key, int64_t def);
// A whole little-endian float32 file; empty when missing. Throws for a
// short read and for anything but a regular file (a FIFO, a directory).
std::vector<float> read_f32(const std::string& path);

// ---- stream state ----
// Throws "stream read behind the retained window (<what>)": a step asked for
// samples, feature frames, context vectors or deltas that retain() dropped.
[[noreturn]] void behind(const char* what);
int64_t pushed_samples(const le_a2x& a);  // since the last reset
// Samples the feature fillers may use: all when finished, else whole blocks.
int64_t usable_samples(const le_a2x& a);
// Frame count of usable_samples (no look-ahead subtracted).
int audio_frames(const le_a2x& a);
// The frames the audio so far can support.
int ready_frames(const le_a2x& a);
// Source index of pulled frame number n.
int source_index_at(const le_a2x& a, int64_t n);

// ---- the stages ----
// Frame i of a full-window output (12 layers x 200 frames x 768, layer-major)
// as one feature frame at dst, each value rounded to half precision and back.
void store_full_frame(const float* emb, int i, float* dst);
// Brings feat_count to at least `target` (or as far as the audio allows)
// with the full-window and the short-window speech encoder. Throw on failure.
void fill_feat(le_a2x& a, int target);
void fill_feat_win(le_a2x& a, int target);

// One run of the streaming encoder over feature frames s .. s + t - 1 held at
// `feat` (9216 values each), with their positional rows and the band's
// additive mask. Returns the outputs (first, and second when `want_width`
// and the graph has one), each checked to hold t rows.
std::vector<Ort::Value> run_encoder(le_a2x& a, float* feat, int s, int t, bool want_width);
// One stream band: context vectors of frames c0 .. c1 - 1 with frames up to
// e - 1 visible; a band never crosses the end of the positional table.
// Returns where the band ended.
int encode_band(le_a2x& a, int c0, int c1, int e);
// One decoder step on context vector `ctx`: prev and state advance; when
// `deltas` is given, the 63 de-normalised deltas are written there.
void decoder_step(le_a2x& a, const float* ctx, std::vector<float>& prev, std::vector<float>& state,
                  float* deltas);
// decoder_step for stream frame f into `deltas`.
void decode_frame(le_a2x& a, int f);
// Features, context vectors and deltas up to `target` frames (clipped to the
// ready horizon). Failures go to the last error as "le_a2x extend: ...".
void extend(le_a2x& a, int target);

int avail(le_a2x& a);
int pull_frames(le_a2x& a, int* idx, float* src, float* drv, float* widths, int max);
// Drops what no later step can read.
void retain(le_a2x& a);
void reset(le_a2x& a, int start, int dir, int wrap);
// Decoder state after n frames of silence, kept as the primed state.
void prime_silence(le_a2x& a, int n);

namespace testing {
// Called before every run of the streaming encoder and the decoder with the
// model's member name ("a2x_enc_stream.onnx", "a2x_dec.onnx"); may throw to
// make the run fail (empty: none). Set it while no driver runs.
using RunHook = std::function<void(const char* model)>;
void set_run_hook(RunHook hook);
}  // namespace testing

}  // namespace le::a2x
