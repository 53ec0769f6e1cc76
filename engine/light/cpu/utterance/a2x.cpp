/*
 * Turns a stream of audio samples into keypoint frames, one per 640 samples, with three networks
 * run in sequence. Pushed samples become speech features, the encoder turns bands of features into
 * context vectors, and the decoder steps through those one frame at a time, feeding its own output
 * back. extend drives these stages, and pull_frames adds the resulting deltas to target frames
 * picked by source_index_at. All progress lives in le_a2x as absolute frame counts, with a base
 * for each buffer that moves up as retain drops consumed data. A stream goes push, then avail or
 * pull, then finish to release the held-back tail, and reset starts the next one.
 */
#include "utterance/a2x.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "bundle/container.h"
#include "bundle/members.h"
#include "bundle/whole_file.h"
#include "compute/f16.h"
#include "compute/pool.h"
#include "utterance/speech_nets.h"
#include "utterance/stream_buffer.h"
#include "utterance/w2v_shared.h"

namespace le::a2x {

namespace {

// One text per thread, so a failure has to be read on the thread where the call failed.
thread_local std::string lastError;

// When set, it is called just before an encoder or decoder run with the model's file name.
testing::RunHook& runHook() {
  static testing::RunHook hook;
  return hook;
}

// strtol on a view: blanks skipped, optional sign, decimal digits, saturated.
int64_t parseInteger(std::string_view s) {
  // Parsing stops at the first character that is not a digit, so "12.7" gives 12 and text without
  // a number gives 0.
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  bool saturated = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const int d = s[i] - '0';
    // Tests before multiplying, so v itself never overflows. With v = 922337203685477580 a digit
    // of 7 still fits and gives exactly INT64_MAX, while an 8 saturates.
    if (v > (INT64_MAX - d) / 10) saturated = true;
    if (!saturated) v = v * 10 + d;
  }
  if (saturated) return negative ? INT64_MIN : INT64_MAX;
  return negative ? -v : v;
}

// Where the value of the first quoted `key` begins (after its ':'), or npos.
size_t valueAt(std::string_view text, std::string_view key) {
  // Including the quotes stops "h" from matching inside "width". This is a plain text search, not
  // a JSON parse, so the first occurrence wins at whatever depth it sits.
  std::string quoted;
  quoted.reserve(key.size() + 2);
  quoted.append(1, '"').append(key).append(1, '"');
  const size_t at = text.find(quoted);
  if (at == std::string_view::npos) return at;
  const size_t colon = text.find(':', at + quoted.size());
  return colon == std::string_view::npos ? colon : colon + 1;
}

// The default applies only when the variable is unset; one that is set but empty or not numeric
// gives 0.
int64_t envInteger(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  return v ? parseInteger(v) : def;
}

int clampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// Refuses meta values whose products would overflow an int: the per-layer
// context times the layers, and the tensors of the largest encoder band
// (64 frames plus its context, or a 200-frame silence prime).
void checkMeta(int64_t h, int64_t window, int64_t left, int64_t layers) {
  const auto key = [](const char* k) { return std::string("a2x_meta.json \"") + k + "\""; };
  if (h < 1) throw std::runtime_error(key("h") + " must be 1 or more (got " + std::to_string(h) + ")");
  if (layers < 0) throw std::runtime_error(key("layers") + " must be 0 or more (got " + std::to_string(layers) + ")");
  // After this loop each value fits an int, so the 64-bit products below cannot overflow.
  for (const auto& [name, v] : {std::pair{"h", h}, {"window", window}, {"left", left}, {"layers", layers}}) {
    if (v > INT_MAX) throw std::runtime_error(key(name) + " out of range (" + std::to_string(v) + ")");
  }
  if (layers * window > INT_MAX) throw std::runtime_error(key("window") + " too large: layers * window overflows");
  if (layers * left > INT_MAX) throw std::runtime_error(key("left") + " too large: layers * left overflows");
  // With 6 layers, left 20 and window 2 a band is 64 + 120 + 12 = 196 frames, so the 200 of the
  // silence prime is the larger and counts.
  const int64_t band = std::max<int64_t>(kBandFrames + layers * left + layers * window, 200);
  // Dividing avoids forming the product being tested. The first test covers the attention mask of
  // band * band values, which admits bands up to 46340 frames; the second covers the feature
  // tensor.
  if (band > INT_MAX / band || band > INT_MAX / kFeatFrame) {
    throw std::runtime_error(key("left") + " and " + key("window") + " too large: an encoder band of " +
                             std::to_string(band) + " frames overflows its tensors");
  }
  if (h > INT_MAX / band) {
    throw std::runtime_error(key("h") + " too large: an encoder band of " + std::to_string(band) + " frames of " +
                             std::to_string(h) + " values overflows its tensors");
  }
}

// Loads everything a stream needs or throws; the unique_ptr then frees whatever was already built,
// and le_a2x_create returns null.
std::unique_ptr<le_a2x> create(const char* dirArg, int threadsArg) {
  auto a = std::make_unique<le_a2x>();
  a->env = Ort::Env(speech::engine_quiet() ? ORT_LOGGING_LEVEL_ERROR : ORT_LOGGING_LEVEL_WARNING, "le_a2x");
  a->options = Ort::SessionOptions();
  a->mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  a->run = Ort::RunOptions();

  const int n = le::pool::threads();
  // A request counts only if it is at least 1 and below the pool's size; 0, a negative or a larger
  // number gives the pool's size.
  a->threads = threadsArg >= 1 && threadsArg < n ? threadsArg : n;
  static std::once_flag cadence;
  std::call_once(cadence, [&] {
    std::fprintf(stderr,
                 "[le_a2x] live cadence: block-%d (one trunk window per %d frames), push-size invariant, threads=%d\n",
                 320, 8, a->threads);
  });

  a->options.SetIntraOpNumThreads(a->threads);
  a->options.SetInterOpNumThreads(1);
  // Keeps idle runtime threads from busy-waiting between runs.
  a->options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  a->options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  append_cuda(a->options, "enc/dec");

  if (!dirArg) throw std::runtime_error("NULL driver directory");
  const std::string dir = le::resolveBundlePath(dirArg);

  std::string meta;
  if (!le::readWholeFileIfOpens(dir + "/a2x_meta.json", meta) || meta.empty()) {
    throw std::runtime_error("a2x_meta.json missing in " + dir);
  }
  const int64_t h = meta_int(meta, "h", 256);
  // The default -1 makes a missing key show up in the check below, whereas h and layers have
  // usable defaults.
  const int64_t window = meta_int(meta, "window", -1);
  const int64_t left = meta_int(meta, "left", -1);
  if (window < 0 || left < 0) throw std::runtime_error("meta lacks causal window/left (not a streaming a2x)");
  const int64_t layers = meta_int(meta, "layers", 6);
  checkMeta(h, window, left, layers);
  a->h = static_cast<int>(h);
  a->window = static_cast<int>(window);
  a->left = static_cast<int>(left);
  // Each layer looks `left` frames back and `window` ahead, so the stack reaches `layers` times as
  // far: 6 layers with a window of 2 need 12 future frames.
  a->left_ctx = static_cast<int>(layers * left);
  a->lookahead = static_cast<int>(layers * window);
  // A right context beyond ~11 hours of frames is taken as that much.
  a->right = static_cast<int>(std::clamp<int64_t>(envInteger("LE_A2X_W2V_RIGHT", 12), 0, 1 << 20));

  a->pos = read_f32(dir + "/a2x_pos.f32");
  const std::vector<float> norm = read_f32(dir + "/a2x_norm.f32");
  a->xs_target = read_f32(le::resolveMember(dir, "xs_target.bin"));
  // read_f32 starts from an empty vector, so this size test also catches a file that could not be
  // read. The norm file holds all means first, then all deviations.
  if (a->pos.size() < 2 * static_cast<size_t>(a->h) || norm.size() < 2 * size_t{kKeypoints} ||
      a->xs_target.size() < size_t{kKeypoints}) {
    throw std::runtime_error("pos/norm/xs_target read failed");
  }
  a->p_rows = clampInt(static_cast<int64_t>(a->pos.size() / static_cast<size_t>(a->h)));
  a->norm_mean.assign(norm.begin(), norm.begin() + kKeypoints);
  a->norm_std.assign(norm.begin() + kKeypoints, norm.begin() + 2 * kKeypoints);
  a->nt = clampInt(static_cast<int64_t>(a->xs_target.size() / kKeypoints));
  // Drops a trailing partial frame, so every index below nt is a complete row.
  a->xs_target.resize(static_cast<size_t>(a->nt) * kKeypoints);

  const char* w2v = std::getenv("W2V_ONNX");
  if (!w2v || !*w2v) throw std::runtime_error("$W2V_ONNX not set");
  a->w2v_path = w2v;
  // Prefers the windowed speech model. It needs kHeadFrames more frames of right context, which
  // ready_frames then also holds back; trunk_right keeps the value from before that addition.
  if (get_shared_w2v_win(a->threads, a->w2v_path)) {
    a->short_form = true;
    a->trunk_right = a->right;
    a->right += kHeadFrames;
  } else {
    a->w2v = get_shared_w2v(a->w2v_path, a->threads);
    if (!a->w2v) throw std::runtime_error("shared w2v load failed");
  }

  Ort::AllocatorWithDefaultOptions alloc;
  const std::string encPath = le::resolveMember(dir, "a2x_enc_stream.onnx");
  a->enc = std::make_unique<Ort::Session>(a->env, le::regularFilePath(encPath).c_str(), a->options);
  const size_t outputs = a->enc->GetOutputCount();
  if (outputs < 1) throw std::runtime_error("a2x_enc_stream.onnx declares no output");
  // The name is copied into a string because the allocated pointer is released at the end of the
  // statement.
  a->enc_out0 = a->enc->GetOutputNameAllocated(0, alloc).get();
  // A second output is taken as the per-frame width. What the graph declares decides, and a
  // differing meta value only causes a warning.
  if (outputs >= 2) {
    a->enc_out1 = a->enc->GetOutputNameAllocated(1, alloc).get();
    a->width = true;
  }
  const int metaWidth = meta_flag(meta, "width", 0) != 0 ? 1 : 0;
  if (metaWidth != (a->width ? 1 : 0)) {
    std::fprintf(stderr,
                 "[le_a2x] WARNING: a2x_meta width=%d but the encoder declares %zu output(s) — serving the GRAPH "
                 "(width=%d). Repackage this bundle.\n",
                 metaWidth, outputs, a->width ? 1 : 0);
  }
  const std::string decPath = le::resolveMember(dir, "a2x_dec.onnx");
  a->dec = std::make_unique<Ort::Session>(a->env, le::regularFilePath(decPath).c_str(), a->options);

  int64_t prime = meta_int(meta, "silence_prime", 0);
  // The environment wins whenever it is set, so a value of 0 switches priming off even if the meta
  // asks for it.
  if (std::getenv("LE_A2X_SILENCE_PRIME")) prime = envInteger("LE_A2X_SILENCE_PRIME", 0);
  if (prime >= 1) prime_silence(*a, clampInt(std::min<int64_t>(prime, 200)));

  // Must follow the priming, because reset copies the primed decoder state into the stream.
  reset(*a, 0, 1, 1);
  return a;
}

}  // namespace

void set_last_error(std::string text) { lastError = std::move(text); }
// The pointer refers to this thread's text and stays good only until that text is next replaced.
const char* last_error() { return lastError.c_str(); }

void testing::set_run_hook(RunHook hook) { runHook() = std::move(hook); }

// The default is for a missing key only; a value that is present but not a number reads as 0.
int64_t meta_int(std::string_view text, std::string_view key, int64_t def) {
  const size_t at = valueAt(text, key);
  return at == std::string_view::npos ? def : parseInteger(text.substr(at));
}

// Accepts true and false as well as integers. An integer comes back as it is, so 2 stays 2 and
// callers should compare with 0.
int64_t meta_flag(std::string_view text, std::string_view key, int64_t def) {
  size_t at = valueAt(text, key);
  if (at == std::string_view::npos) return def;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  const std::string_view rest = text.substr(at);
  if (rest.substr(0, 4) == "true") return 1;
  if (rest.substr(0, 5) == "false") return 0;
  return parseInteger(rest);
}

std::vector<float> read_f32(const std::string& path) {
  std::vector<float> v;
  le::readFloatFileIfOpens(path, v);
  return v;
}

// ---- stream state ----

void behind(const char* what) {
  // Stops a read whose offset from a buffer's base would be negative because retain has already
  // dropped that data.
  throw std::runtime_error(std::string("stream read behind the retained window (") + what + ")");
}

// Counts from the start of the stream, so trimming the buffer does not change it.
int64_t pushed_samples(const le_a2x& a) { return a.dropped + static_cast<int64_t>(a.audio.size()); }

namespace {
// Whole blocks of 8 frames; a block counts once its last frame has begun.
int64_t blockSamples(int64_t s) { return std::min(s, kBlockSamples * ((s + 639) / kBlockSamples)); }
}  // namespace

int64_t usable_samples(const le_a2x& a) {
  // With blocks of 5120 samples, 4480 pushed samples (seven full frames) give 0, and one sample
  // more begins the eighth frame and makes all 4481 usable. After finish the block rule no longer
  // applies.
  const int64_t s = pushed_samples(a);
  return a.finished ? s : blockSamples(s);
}

// Rounds up, so a frame that has only begun counts.
int audio_frames(const le_a2x& a) { return clampInt((usable_samples(a) + 639) / kSamplesPerFrame); }

int ready_frames(const le_a2x& a) {
  const int64_t s = pushed_samples(a);
  if (a.finished) return clampInt((s + 639) / kSamplesPerFrame);
  // Until finish, enough frames are held back for both the encoder's look-ahead and the speech
  // model's right context; the larger of the two covers both. With 24 usable frames and both at
  // 12, 12 are ready.
  const int64_t frames = (blockSamples(s) + 639) / kSamplesPerFrame;
  return clampInt(std::max<int64_t>(0, frames - std::max(a.lookahead, a.right)));
}

int source_index_at(const le_a2x& a, int64_t n) {
  const int64_t nt = a.nt;
  // A single frame would make the ping-pong period below 0 and the modulo undefined.
  if (nt <= 1) return 0;
  const int64_t p = a.start + a.dir * n;
  // Adding nt before the second modulo handles backward play: position -1 of 5 frames becomes 4.
  if (a.wrap) return static_cast<int>(((p % nt) + nt) % nt);
  // Without wrap the index goes back and forth without repeating the end frames. For 5 frames the
  // period is 8, and positions 0 to 8 give 0 1 2 3 4 3 2 1 0.
  const int64_t e = 2 * (nt - 1);
  const int64_t m = ((p % e) + e) % e;
  return static_cast<int>(m <= nt - 1 ? m : e - m);
}

// ---- networks ----

std::vector<Ort::Value> run_encoder(le_a2x& a, float* feat, int s, int t, bool want_width) {
  const int h = a.h, p = a.p_rows, half = p / 2;
  a.pos_window.resize(static_cast<size_t>(t) * h);
  // Positions are absolute stream frames starting at s, so a frame gets the same row in whichever
  // band it is computed. With 100 rows, frame 100 uses row 50, frame 149 row 99, and frame 150 row
  // 50 again.
  for (int j = 0; j < t; ++j) {
    const int64_t i = int64_t{s} + j;
    // Past the table its second half repeats.
    const int64_t r = i < p ? i : half + (i - p) % (p - half);
    std::memcpy(a.pos_window.data() + static_cast<size_t>(j) * h, a.pos.data() + static_cast<size_t>(r) * h,
                static_cast<size_t>(h) * sizeof(float));
  }
  a.attn.resize(static_cast<size_t>(t) * t);
  const float blocked = -std::numeric_limits<float>::infinity();
  for (int j = 0; j < t; ++j) {
    float* row = a.attn.data() + static_cast<size_t>(j) * t;
    // The mask is added to the attention scores: 0 lets a frame through and minus infinity removes
    // it. With left 2 and window 1, row 5 sees frames 3 to 6. The 64-bit sums avoid overflow for
    // large windows.
    for (int k = 0; k < t; ++k) {
      row[k] = (k > int64_t{j} + a.window || k < int64_t{j} - a.left) ? blocked : 0.0f;
    }
  }
  const int64_t featShape[4] = {1, t, 12, 768};
  const int64_t posShape[3] = {1, t, h};
  const int64_t attnShape[4] = {1, 1, t, t};
  // The tensors point into these buffers without copying, so the buffers must not be resized or
  // freed until the run returns.
  Ort::Value in[3] = {
      Ort::Value::CreateTensor<float>(a.mem, feat, static_cast<size_t>(t) * kFeatFrame, featShape, 4),
      Ort::Value::CreateTensor<float>(a.mem, a.pos_window.data(), a.pos_window.size(), posShape, 3),
      Ort::Value::CreateTensor<float>(a.mem, a.attn.data(), a.attn.size(), attnShape, 4),
  };
  const char* inNames[3] = {"feat", "pos_window", "attn"};
  // The width output is requested only if the graph has one and the caller wants it; priming does
  // not.
  const bool both = want_width && a.width;
  const char* outNames[2] = {a.enc_out0.c_str(), a.enc_out1.c_str()};
  std::vector<Ort::Value> outs;
  if (runHook()) runHook()("a2x_enc_stream.onnx");
  {
    const speech::RunTimer timer;
    outs = a.enc->Run(a.run, inNames, in, 3, outNames, both ? 2 : 1);
  }
  // The element count is checked before callers read through the raw pointer.
  speech::check_output(outs.at(0), static_cast<size_t>(t) * h, "a2x_enc_stream.onnx first output");
  if (both) speech::check_output(outs.at(1), static_cast<size_t>(t), "a2x_enc_stream.onnx width output");
  return outs;
}

// Encodes frames c0 to c1 with features from s to e as context, and returns the end it really
// reached. That end is earlier when the position table runs out inside the band: with 1000 rows, a
// band 960 to 1024 stops at 1000 and the caller goes on from there.
int encode_band(le_a2x& a, int c0, int c1, int e) {
  const int s = std::max(0, c0 - a.left_ctx);
  if (c0 < a.p_rows) {
    c1 = std::min(c1, a.p_rows);
    e = std::min(e, a.p_rows);
  }
  if (s < a.feat_base || c0 < a.enc_base) behind("encoder band");
  if (e > a.feat_count) throw std::runtime_error("stream read ahead of the features (encoder band)");
  const int t = e - s;
  std::vector<Ort::Value> outs =
      run_encoder(a, a.feat.data() + static_cast<size_t>(s - a.feat_base) * kFeatFrame, s, t, true);
  const float* ctx = outs[0].GetTensorData<float>();
  const size_t h = static_cast<size_t>(a.h);
  // The rows before c0 - s served only as left context, and rows from c1 on did not have their
  // full look-ahead, so neither are stored.
  std::memcpy(a.enc_out.data() + static_cast<size_t>(c0 - a.enc_base) * h, ctx + static_cast<size_t>(c0 - s) * h,
              static_cast<size_t>(c1 - c0) * h * sizeof(float));
  if (outs.size() > 1) {
    const float* w = outs[1].GetTensorData<float>();
    std::copy(w + (c0 - s), w + (c1 - s), a.wn.begin() + (c0 - a.enc_base));
  }
  return c1;
}

// Advances the autoregressive decoder by one frame. `prev` carries the raw normalised output,
// while `deltas` gets it scaled back: 2 with deviation 0.5 and mean 0.1 becomes 1.1. A null
// `deltas` advances the state only.
void decoder_step(le_a2x& a, const float* ctx, std::vector<float>& prev, std::vector<float>& state,
                  float* deltas) {
  const int64_t ctxShape[2] = {1, a.h};
  const int64_t prevShape[2] = {1, kKeypoints};
  const int64_t stateShape[3] = {1, 1, a.h};
  // The tensor call takes a non-const pointer, hence the cast; ctx serves purely as an input.
  Ort::Value in[3] = {
      Ort::Value::CreateTensor<float>(a.mem, const_cast<float*>(ctx), static_cast<size_t>(a.h), ctxShape, 2),
      Ort::Value::CreateTensor<float>(a.mem, prev.data(), kKeypoints, prevShape, 2),
      Ort::Value::CreateTensor<float>(a.mem, state.data(), static_cast<size_t>(a.h), stateShape, 3),
  };
  const char* inNames[3] = {"ctx_t", "prev", "h"};
  const char* outNames[2] = {"m", "h_out"};
  std::vector<Ort::Value> outs;
  if (runHook()) runHook()("a2x_dec.onnx");
  {
    const speech::RunTimer timer;
    outs = a.dec->Run(a.run, inNames, in, 3, outNames, 2);
  }
  speech::check_output(outs.at(0), kKeypoints, "a2x_dec.onnx output \"m\"");
  speech::check_output(outs.at(1), static_cast<size_t>(a.h), "a2x_dec.onnx output \"h_out\"");
  const float* m = outs[0].GetTensorData<float>();
  const float* hOut = outs[1].GetTensorData<float>();
  if (deltas) {
    for (int c = 0; c < kKeypoints; ++c) deltas[c] = m[c] * a.norm_std[c] + a.norm_mean[c];
  }
  // Comes after the run and both size checks, so a failed step leaves the previous state in place.
  std::copy(m, m + kKeypoints, prev.begin());
  std::copy(hOut, hOut + a.h, state.begin());
}

// Frames must be decoded in order and once each, since every call moves prev and state forward.
void decode_frame(le_a2x& a, int f) {
  if (f < a.enc_base || f < a.delta_base) behind("decoder frame");
  decoder_step(a, a.enc_out.data() + static_cast<size_t>(f - a.enc_base) * a.h, a.prev, a.state,
               a.deltas.data() + static_cast<size_t>(f - a.delta_base) * kKeypoints);
}

// Brings encoding and decoding up to `target` as far as the audio allows. A failure is kept as the
// last error instead of being thrown, and frames finished before it still count, so callers notice
// it as fewer frames.
void extend(le_a2x& a, int target) {
  target = std::min(target, ready_frames(a));
  if (target <= a.decoded) return;
  try {
    const int y = audio_frames(a);
    // Target 100 with a look-ahead of 12 needs features up to frame 112; if only 90 arrive, the
    // target drops to 78. Near the end of the audio the need is capped at the frames that exist.
    const int need = clampInt(std::min<int64_t>(y, int64_t{target} + a.lookahead));
    if (a.short_form) {
      fill_feat_win(a, need);
    } else {
      fill_feat(a, need);
    }
    // A context vector is computed only once every frame it may see has its
    // features: frames whose look-ahead is still missing wait.
    if (a.feat_count < need) target = std::min(target, a.feat_count - a.lookahead);

    if (a.encoded < target) {
      // Sizes count from the buffer's base, not from frame 0, and the buffers only grow here, so
      // rows already stored stay valid.
      const size_t frames = static_cast<size_t>(target - a.enc_base);
      if (a.enc_out.size() < frames * a.h) a.enc_out.resize(frames * a.h);
      if (a.width && a.wn.size() < frames) a.wn.resize(frames);
      for (int c0 = a.encoded; c0 < target;) {
        const int c1 = std::min(c0 + kBandFrames, target);
        const int e = clampInt(std::min<int64_t>(int64_t{c1} + a.lookahead, y));
        c0 = encode_band(a, c0, c1, e);
        // Recorded after each band, so an error in a later band does not discard the finished
        // ones.
        a.encoded = c0;
      }
    }
    if (a.decoded < target) {
      const size_t frames = static_cast<size_t>(target - a.delta_base);
      if (a.deltas.size() < frames * kKeypoints) a.deltas.resize(frames * kKeypoints);
      // Each decoded frame advances the decoder state, so it counts at once.
      for (int f = a.decoded; f < target; ++f) {
        decode_frame(a, f);
        a.decoded = f + 1;
      }
    }
  } catch (const std::exception& e) {
    set_last_error(std::string("le_a2x extend: ") + e.what());
  }
}

int avail(le_a2x& a) {
  const int r = ready_frames(a);
  // This query also does work, but at most one chunk per call, which bounds how long a caller
  // waits.
  if (a.decoded < r) extend(a, std::min(a.decoded + (a.short_form ? kHeadFrames : kBandFrames), r));
  return std::max(0, a.decoded - a.pulled);
}

int pull_frames(le_a2x& a, int* idx, float* src, float* drv, float* widths, int max) {
  // Computes only when nothing decoded is waiting; otherwise it hands out what is there, which may
  // be fewer than `max` frames.
  if (a.pulled >= a.decoded) extend(a, clampInt(std::min<int64_t>(ready_frames(a), int64_t{a.pulled} + max)));
  const int limit = std::min(a.decoded, ready_frames(a));
  if (max <= 0 || a.pulled >= limit) return 0;
  int k = 0;
  for (; a.pulled < limit && k < max; ++k, ++a.pulled) {
    // The source frame depends on how many frames were pulled since the reset, not on the position
    // within this call.
    const int i = source_index_at(a, a.pulled);
    idx[k] = i;
    const float* xs = a.xs_target.data() + static_cast<size_t>(i) * kKeypoints;
    const float* d = a.deltas.data() + static_cast<size_t>(a.pulled - a.delta_base) * kKeypoints;
    float* s = src + static_cast<size_t>(k) * kKeypoints;
    float* v = drv + static_cast<size_t>(k) * kKeypoints;
    for (int c = 0; c < kKeypoints; ++c) {
      s[c] = xs[c];
      v[c] = xs[c] + d[c];
    }
    if (widths) {
      // The subtraction wraps if the frame lies before enc_base, so the base is compared before
      // `at` is used. Without a stored width the caller gets 0.
      const size_t at = static_cast<size_t>(a.pulled - a.enc_base);
      widths[k] = a.width && a.pulled >= a.enc_base && at < a.wn.size() ? a.wn[at] : 0.0f;
    }
  }
  // Runs after the loop because it can move the bases that the loop indexes by.
  retain(a);
  return k;
}

// Trims each buffer only once at least 128 frames can go, because erasing from the front moves all
// that remains.
void retain(le_a2x& a) {
  // Keeps 50 frames of audio before the fill position. The limit of 81920 samples is 128 frames of
  // 640, so the first trim comes when fill_pos reaches 178.
  const int64_t keep = std::min(std::max<int64_t>(0, int64_t{a.fill_pos - 50} * kSamplesPerFrame), pushed_samples(a));
  if (keep - a.dropped >= 81920) {
    a.audio.erase(a.audio.begin(), a.audio.begin() + (keep - a.dropped));
    a.dropped = keep;
  }
  // The next encoder band reaches left_ctx frames back from `encoded`, so features from there on
  // must stay.
  const int fb = std::max(0, std::min(a.encoded - a.left_ctx, a.feat_count));
  if (fb - a.feat_base >= 128) {
    a.feat.erase(a.feat.begin(), a.feat.begin() + static_cast<ptrdiff_t>(fb - a.feat_base) * kFeatFrame);
    a.feat_base = fb;
  }
  // Encoder rows wait for the pull as well as for the decoder, since the widths, trimmed
  // alongside, are read while pulling.
  const int eb = std::min(a.pulled, a.decoded);
  if (eb - a.enc_base >= 128) {
    a.enc_out.erase(a.enc_out.begin(), a.enc_out.begin() + static_cast<ptrdiff_t>(eb - a.enc_base) * a.h);
    // The width buffer is empty when the graph has no width output, so the drop is limited to what
    // it holds.
    const size_t drop = std::min(a.wn.size(), static_cast<size_t>(eb - a.enc_base));
    a.wn.erase(a.wn.begin(), a.wn.begin() + static_cast<ptrdiff_t>(drop));
    a.enc_base = eb;
  }
  if (a.pulled - a.delta_base >= 128) {
    a.deltas.erase(a.deltas.begin(), a.deltas.begin() + static_cast<ptrdiff_t>(a.pulled - a.delta_base) * kKeypoints);
    a.delta_base = a.pulled;
  }
}

void reset(le_a2x& a, int start, int dir, int wrap) {
  // A negative start continues from the source frame the next pull would have used. It has to be
  // worked out before pulled, start, dir and wrap are overwritten below.
  if (start < 0) start = source_index_at(a, a.pulled);
  speech::releaseOrClear(a.audio);
  speech::releaseOrClear(a.feat);
  speech::releaseOrClear(a.enc_out);
  speech::releaseOrClear(a.deltas);
  speech::releaseOrClear(a.wn);
  a.dropped = 0;
  a.delta_base = a.feat_base = a.enc_base = 0;
  a.pulled = a.decoded = a.encoded = a.fill_pos = a.feat_count = 0;
  a.win_pos = -1;
  a.win_samples = -1;
  a.finished = false;
  // Copied, not moved, so every later reset can begin from the same primed state.
  if (!a.primed_prev.empty() && !a.primed_state.empty()) {
    a.prev = a.primed_prev;
    a.state = a.primed_state;
  } else {
    a.prev.assign(kKeypoints, 0.0f);
    a.state.assign(static_cast<size_t>(a.h), 0.0f);
  }
  a.start = start;
  a.dir = dir < 0 ? -1 : 1;
  a.wrap = wrap;
}

void prime_silence(le_a2x& a, int n) {
  n = std::min(n, 200);
  // The full speech model is not loaded when the windowed one is in use, so it is fetched here. A
  // failure at this point is thrown to the caller, while one inside the try below falls back to
  // the zero state.
  if (!a.w2v) {
    a.w2v = get_shared_w2v(a.w2v_path, a.threads);
    if (!a.w2v) throw std::runtime_error("shared w2v load failed (silence_prime)");
  }
  try {
    const float* zero = zero_window_emb(a);
    std::vector<float> feat(static_cast<size_t>(n) * kFeatFrame);
    for (int j = 0; j < n; ++j) {
      for (int l = 0; l < kLayers; ++l) {
        // Reorders the values from layer, frame, value to the frame, layer, value order the
        // encoder takes.
        const float* from = zero + (static_cast<size_t>(l) * kFullFrames + j) * kDim;
        float* to = feat.data() + (static_cast<size_t>(j) * kLayers + l) * kDim;
        for (int c = 0; c < kDim; ++c) to[c] = le::simd::roundF16Scalar(from[c]);
      }
    }
    std::vector<Ort::Value> outs = run_encoder(a, feat.data(), 0, n, false);
    const float* ctx = outs[0].GetTensorData<float>();
    std::vector<float> prev(kKeypoints, 0.0f), state(static_cast<size_t>(a.h), 0.0f);
    // The deltas are not wanted; what counts is the decoder state after the last silent frame.
    for (int j = 0; j < n; ++j) decoder_step(a, ctx + static_cast<size_t>(j) * a.h, prev, state, nullptr);
    // Both are stored only after every step has succeeded, because reset uses them as a pair.
    a.primed_prev = std::move(prev);
    a.primed_state = std::move(state);
    std::fprintf(stderr, "[le_a2x] silence-primed AR state cached (%d frames)\n", n);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[le_a2x] silence-prime failed (%s) -- legacy zero state\n", e.what());
    a.primed_prev.clear();
    a.primed_state.clear();
  }
}

}  // namespace le::a2x

// ---- exported le_a2x_ calls -------------------------------------------------

using le::a2x::guarded;
using le::a2x::set_last_error;

extern "C" {

LE_API le_a2x* le_a2x_create(const char* dir, int threads) {
  // Ownership passes to the caller, who must hand the pointer to le_a2x_destroy; on failure it is
  // null and the reason is in the last error.
  return guarded<le_a2x*>("le_a2x_create", nullptr, [&] { return le::a2x::create(dir, threads).release(); });
}

LE_API void le_a2x_destroy(le_a2x* a2x) { delete a2x; }

LE_API const char* le_a2x_last_error(void) { return le::a2x::last_error(); }

LE_API int le_a2x_nt(const le_a2x* a2x) { return a2x ? a2x->nt : 0; }

LE_API int le_a2x_width(const le_a2x* a2x) { return a2x && a2x->width ? 1 : 0; }

LE_API void le_a2x_set_eager(le_a2x* a2x, int eager) {
  if (a2x) a2x->eager = eager;
}

// Only appends the samples; the networks run later, from avail or pull. Returns 1 on success and 0
// on failure, and a count of 0 or less succeeds even with null samples.
LE_API int le_a2x_push(le_a2x* a2x, const float* pcm, int n) {
  return guarded<int>("le_a2x_push", 0, [&] {
    if (!a2x) {
      set_last_error("le_a2x_push: NULL handle");
      return 0;
    }
    if (n <= 0) return 1;
    if (!pcm) {
      set_last_error("le_a2x_push: NULL samples");
      return 0;
    }
    try {
      a2x->audio.insert(a2x->audio.end(), pcm, pcm + n);
    } catch (const std::exception&) {
      set_last_error("le_a2x_push: out of memory");
      return 0;
    }
    return 1;
  });
}

LE_API void le_a2x_finish(le_a2x* a2x) {
  // Lets ready_frames release the tail held back for look-ahead; the frames themselves are still
  // computed by later avail or pull calls.
  if (a2x) a2x->finished = true;
}

LE_API int le_a2x_total(const le_a2x* a2x) {
  // The total is unknown, reported as -1, until finish. It rounds up, so a single sample makes one
  // frame.
  if (!a2x || !a2x->finished) return -1;
  return static_cast<int>(std::min<int64_t>(INT_MAX, (le::a2x::pushed_samples(*a2x) + 639) / 640));
}

LE_API int le_a2x_avail(le_a2x* a2x) {
  if (!a2x) return 0;
  return guarded<int>("le_a2x_avail", 0, [&] { return le::a2x::avail(*a2x); });
}

LE_API int le_a2x_pull(le_a2x* a2x, int* idx, float* src, float* drv, int max) {
  // Null arguments give 0 frames without setting an error. The arrays must have room for `max`
  // frames.
  if (!a2x || !idx || !src || !drv) return 0;
  return guarded<int>("le_a2x_pull", 0, [&] { return le::a2x::pull_frames(*a2x, idx, src, drv, nullptr, max); });
}

LE_API int le_a2x_pull_wn(le_a2x* a2x, int* idx, float* src, float* drv, float* widths, int max) {
  if (!a2x || !idx || !src || !drv || !widths) return 0;
  return guarded<int>("le_a2x_pull_wn", 0, [&] { return le::a2x::pull_frames(*a2x, idx, src, drv, widths, max); });
}

LE_API void le_a2x_reset(le_a2x* a2x, int start, int dir, int wrap) {
  if (!a2x) return;
  // The returned 0 is only there because the wrapper needs a value; an error thrown during the
  // reset does not reach the C caller.
  guarded<int>("le_a2x_reset", 0, [&] {
    le::a2x::reset(*a2x, start, dir, wrap);
    return 0;
  });
}

}  // extern "C"
