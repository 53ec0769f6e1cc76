/*
 * Turns streamed speech samples into per-frame source and driving keypoints by running three ONNX
 * models behind a C interface. Pushed samples are only stored; advance() turns them into condition
 * rows window by window and into overlapping motion chunks, and pull() stitches each motion row
 * onto a source row chosen by a walk over the table. Besides these settled rows, an eager mode
 * computes provisional rows from incomplete audio, which are rolled back before settled work
 * continues. A stream runs reset, push, pull, then finish and further pulls until the total is
 * reached. Failures cross the C boundary as a text kept per thread.
 */
#include "utterance/motion_driver.h"

#include <locale.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "bundle/members.h"
#include "bundle/whole_file.h"
#include "compute/pool.h"
#include "render/coreml_cache.h"
#include "render/op_support.h"
#include "utterance/c_boundary.h"
#include "utterance/speech_nets.h"
#include "utterance/stream_buffer.h"

namespace le::motion {

namespace {

// Per thread, so a failure's text must be read on the thread that made the failing call.
thread_local std::string lastError;

// An empty function means the real steady clock. The static sits inside the function so that it
// exists at first use, whatever the order of static initialisation.
std::function<int64_t()>& clockOverride() {
  static std::function<int64_t()> clock;
  return clock;
}

testing::RunHook& runHook() {
  static testing::RunHook hook;
  return hook;
}

// Created once and kept for the life of the process. Numbers in meta.json use a decimal point,
// which plain strtod would misread under a locale with a decimal comma.
locale_t cLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// A value for a message: whole numbers in full while they fit, else %g.
std::string shown(double v) {
  // The 1e15 bound keeps the cast to long long in range and the double exact. 3000000 is shown in
  // full, where %g would give 3e+06.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string metaKey(const char* key) { return std::string("le_motion: meta.json \"") + key + "\""; }

// A count of rows whose table holds `width` floats per row.
int metaCount(const char* key, double v, int width) {
  if (!std::isfinite(v)) throw std::runtime_error(metaKey(key) + " is not a finite number (" + shown(v) + ")");
  // Truncation comes before the range test, so 0.9 becomes 0 and is refused, while 2.7 counts as 2
  // rows.
  const double t = std::trunc(v);
  if (t < 1) throw std::runtime_error(metaKey(key) + " must be 1 or more (got " + shown(t) + ")");
  // Keeps rows times width within a 32-bit int. For a width of 8 the most is 2147483647 / 8 =
  // 268435455 rows.
  const int most = INT32_MAX / width;
  if (t > most) {
    throw std::runtime_error(metaKey(key) + " too large (" + shown(t) + "): at most " + std::to_string(most) +
                             " rows of " + std::to_string(width) + " floats");
  }
  return static_cast<int>(t);
}

// The range is tested before the cast because narrowing a double beyond FLT_MAX is undefined. Zero
// and negative gains pass.
float metaGain(const char* key, double v) {
  if (!std::isfinite(v) || std::fabs(v) > FLT_MAX) {
    throw std::runtime_error(metaKey(key) + " out of range (" + shown(v) + ")");
  }
  return static_cast<float>(v);
}

// The product sticks at SIZE_MAX on overflow instead of wrapping, so a huge shape cannot match a
// small count by accident. An empty shape, a scalar, holds 1 value.
size_t shapeValues(const std::vector<int64_t>& shape) {
  size_t n = 1;
  for (const int64_t d : shape) {
    const auto u = static_cast<size_t>(d);
    n = u != 0 && n > SIZE_MAX / u ? SIZE_MAX : n * u;
  }
  return n;
}

// Mouth keypoints, the only ones the speech moves.
constexpr int kLip[] = {6, 12, 14, 17, 19, 20};

// Each keypoint has three consecutive values, so point 6 sets entries 18, 19 and 20. The mask is
// exactly 0 or 1, which makes the mix in emitFrame a plain choice.
constexpr std::array<float, kKeypoints> lipMask() {
  std::array<float, kKeypoints> m{};
  for (const int p : kLip) m[3 * p] = m[3 * p + 1] = m[3 * p + 2] = 1.0f;
  return m;
}
constexpr std::array<float, kKeypoints> kLipMask = lipMask();

// The pose part of row i as the mean of rows r0 .. r1 of `rows` (in row order).
void poseMean(const float* rows, int r0, int r1, float* out) {
  // Both ends are included, hence the + 1: rows 4 to 6 are divided by 3. Only the first kPose
  // values of out are written; the caller supplies the rest of the row.
  const auto n = static_cast<float>(r1 - r0 + 1);
  for (int v = 0; v < kPose; ++v) {
    float sum = 0.0f;
    for (int r = r0; r <= r1; ++r) sum += rows[static_cast<size_t>(r) * kMotion + v];
    out[v] = sum / n;
  }
}

}  // namespace

void set_last_error(std::string text) { lastError = std::move(text); }
// The pointer stays valid only until this thread's text is next set.
const char* last_error() { return lastError.c_str(); }

// A text search, not a JSON parser: it takes the first quoted occurrence of the key and the number
// after the next colon. The quotes keep a short key such as nt from matching inside a longer one.
// Where no number follows, strtod yields 0, which metaCount then refuses for the counts.
double readMetaNumber(const std::string& text, const char* key, bool required, double fallback) {
  const std::string quoted = std::string("\"") + key + "\"";
  const size_t at = text.find(quoted);
  if (at == std::string::npos) {
    if (required) throw std::runtime_error(std::string("meta.json: missing ") + key);
    return fallback;
  }
  const size_t colon = text.find(':', at + quoted.size());
  if (colon == std::string::npos) throw std::runtime_error(std::string("meta.json: bad ") + key);
  const char* from = text.c_str() + colon + 1;
  const locale_t c = cLocale();
  return c ? strtod_l(from, nullptr, c) : std::strtod(from, nullptr);
}

// All keys are read before any is checked, so a missing required key is reported ahead of a bad
// value. n_src must equal nt because one walk index selects the row in both src_xs_info and
// xs_target.
Meta parseMeta(const std::string& text) {
  const double nt = readMetaNumber(text, "nt", true, 0);
  const double nSrc = readMetaNumber(text, "n_src", true, 0);
  const double nEmo = readMetaNumber(text, "n_emo", true, 0);
  const double sBridge = readMetaNumber(text, "s_bridge", true, 0);
  const double deltaPitch = readMetaNumber(text, "delta_pitch", false, 0);
  Meta m;
  m.nt = metaCount("nt", nt, kRecord);
  m.n_src = metaCount("n_src", nSrc, kRecord);
  if (m.nt != m.n_src) throw std::runtime_error("le_motion: n_src != nt unsupported");
  m.n_emo = metaCount("n_emo", nEmo, 8);
  m.s_bridge = metaGain("s_bridge", sBridge);
  m.delta_pitch = metaGain("delta_pitch", deltaPitch);
  return m;
}

std::vector<float> readFloatBlob(const std::string& path, size_t expected) {
  std::vector<float> v;
  if (!le::readFloatFileIfOpens(path, v, expected)) throw std::runtime_error("cannot open " + path);
  return v;
}

// Skips the six letters of coreml and one separator: "coreml:ane" leaves "ane". A bare "coreml"
// has no seventh position to read and means all units, as does an unknown choice.
std::string coremlComputeUnits(const std::string& ep) {
  const std::string choice = ep.size() > 7 ? ep.substr(7) : "all";
  if (choice == "cpu") return "CPUOnly";
  if (choice == "gpu") return "CPUAndGPU";
  if (choice == "ane") return "CPUAndNeuralEngine";
  return "ALL";
}

void buildSession(MotionSession& s, Ort::Env& env, const std::string& path, int threads, const std::string& ep,
                  const std::string& cacheDir) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(threads);
  options.SetInterOpNumThreads(1);
  options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  const char* spin = std::getenv("LE_ORT_SPIN");
  // ONNX Runtime's workers spin by default while waiting for work, which burns CPU between the
  // short runs of a stream. Only a value of LE_ORT_SPIN starting with 1 keeps that.
  if (!spin || spin[0] != '1') options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  if (!ep.empty()) {
    // Only the prefix is checked. An empty ep skips this block and leaves the session on the
    // default CPU provider.
    if (ep.rfind("coreml", 0) != 0) throw std::runtime_error("le_motion: unknown ep '" + ep + "'");
    options.AppendExecutionProvider("CoreML", {{"ModelFormat", "MLProgram"},
                                               {"MLComputeUnits", coremlComputeUnits(ep)},
                                               {"ModelCacheDirectory", cacheDir}});
  }
  s.session = std::make_unique<Ort::Session>(env, le::regularFilePath(path).c_str(), options);
  s.name = path.substr(path.rfind('/') + 1);
  s.inputNames.clear();
  s.outputNames.clear();
  s.shapes.clear();
  Ort::AllocatorWithDefaultOptions alloc;
  for (size_t i = 0; i < s.session->GetInputCount(); ++i) {
    s.inputNames.emplace_back(s.session->GetInputNameAllocated(i, alloc).get());
    std::vector<int64_t> shape = s.session->GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape();
    // ONNX Runtime reports a dynamic dimension as -1. It becomes 1 here, so that runSession has a
    // concrete shape to count values by and to build tensors with.
    for (int64_t& d : shape) d = std::max<int64_t>(d, 1);
    s.shapes.push_back(std::move(shape));
  }
  for (size_t i = 0; i < s.session->GetOutputCount(); ++i) {
    s.outputNames.emplace_back(s.session->GetOutputNameAllocated(i, alloc).get());
  }
  // The pointers are taken only after both name lists are complete, since a growing vector moves
  // its strings and would leave them dangling. The name lists must not change afterwards.
  s.inputPtrs.clear();
  s.outputPtrs.clear();
  for (const auto& n : s.inputNames) s.inputPtrs.push_back(n.c_str());
  for (const auto& n : s.outputNames) s.outputPtrs.push_back(n.c_str());
}

// Inputs are matched to the model by position, and only the first declared output is fetched. The
// tensors wrap the caller's buffers without copying, so these must stay alive and unmoved until
// Run returns.
void runSession(MotionSession& s, const float* const* inputs, const size_t* counts, size_t n, float* out,
                size_t outCount, const std::vector<int64_t>& outShape) {
  if (n > s.inputNames.size()) {
    throw std::runtime_error(s.name + " takes " + std::to_string(s.inputNames.size()) + " input(s), " +
                             std::to_string(n) + " given");
  }
  if (s.outputNames.empty()) throw std::runtime_error(s.name + " declares no output");
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> in;
  in.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const std::vector<int64_t>& shape = s.shapes[i];
    // Compares the model's own shape with what the driver supplies, so a model that does not fit
    // is reported by input name before it runs.
    if (shapeValues(shape) != counts[i]) {
      throw std::runtime_error(s.name + " input '" + s.inputNames[i] + "' of shape " + shapeText(shape, ",") +
                               " does not hold the " + std::to_string(counts[i]) + " values given");
    }
    in.push_back(Ort::Value::CreateTensor<float>(mem, const_cast<float*>(inputs[i]), counts[i], shape.data(),
                                                 shape.size()));
  }
  // The result tensor lies over out, so Run writes straight into the caller's buffer and nothing
  // is copied back.
  Ort::Value result = Ort::Value::CreateTensor<float>(mem, out, outCount, outShape.data(), outShape.size());
  if (runHook()) runHook()(s, inputs, counts, n);
  const le::speech::RunTimer timer;
  s.session->Run(Ort::RunOptions(), s.inputPtrs.data(), in.data(), n, s.outputPtrs.data(), &result, 1);
}

// Returns the index to use now and moves the state to the next one. Without wrap the walk bounces
// without repeating the end rows: for nt = 4 it gives 0, 1, 2, 3, 2, 1, 0, 1. With wrap, stepping
// -1 from 0 gives (-1 + 4) % 4 = 3.
int stepWalk(int& index, int& step, int wrap, int nt) {
  const int si = index;
  const int next = si + step;
  if (wrap != 0) {
    index = (next + nt) % nt;
  } else if (next < 0) {
    // A table of one row has no row 1 to bounce to, so the walk stays on row 0.
    if (nt < 2) {
      step = -1;
      index = 0;
    } else {
      step = 1;
      index = 1;
    }
  } else {
    int to = next;
    if (to >= nt) {
      step = -1;
      to = nt - 2;
    }
    // The lower bound matters for nt = 1, where nt - 2 is -1.
    index = std::max(0, std::min(to, nt - 1));
  }
  return si;
}

int64_t steadyNs() {
  if (const auto& clock = clockOverride()) return clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace testing {
void set_clock(std::function<int64_t()> clock) { clockOverride() = std::move(clock); }
void set_run_hook(RunHook hook) { runHook() = std::move(hook); }
}  // namespace testing

}  // namespace le::motion

using namespace le::motion;

// ---- construction -------------------------------------------------------------

le_motion::le_motion(const std::string& motionDir, int threads, const std::string& ep) : motion_dir(motionDir) {
  const char* dumpDir = std::getenv("LE_MOTION_DUMP");
  dump_dir = dumpDir ? dumpDir : "";
  env = Ort::Env(le::speech::engine_quiet() ? ORT_LOGGING_LEVEL_ERROR : ORT_LOGGING_LEVEL_WARNING, "le_motion");
  twiddles = makeTwiddles(fft_size);

  // Read before the tables, because the expected sizes of several of them follow from these
  // counts.
  const Meta meta = parseMeta(le::readWholeFile(motion_dir + "/meta.json"));
  nt = meta.nt;
  n_src = meta.n_src;
  n_emo = meta.n_emo;
  s_bridge = meta.s_bridge;
  delta_pitch = meta.delta_pitch;

  const auto table = [&](const char* name, size_t count) { return readFloatBlob(motion_dir + "/" + name, count); };
  stft_window = table("hubert_stft_window.bin", kFftSize);
  mel_basis = table("hubert_stft_binmat.bin", size_t{kBins} * kMelBands);
  feat_mean = table("hubert_fmean.bin", kFeatDim);
  feat_std = table("hubert_fstd.bin", kFeatDim);
  emo = table("emo.bin", static_cast<size_t>(n_emo) * 8);
  ch_xs_info = table("ch_xs_info.bin", kRecord);
  ch_sc = table("ch_sc.bin", kKeypoints);
  ch_eye_open = table("ch_eye_open.bin", 2);
  ch_eye_ball = table("ch_eye_ball.bin", 6);
  // One file holds both bounds: the first kMotion values are the minima, the rest the maxima.
  const std::vector<float> bounds = table("v_min_max.bin", 2 * kMotion);
  v_min.assign(bounds.begin(), bounds.begin() + kMotion);
  v_max.assign(bounds.begin() + kMotion, bounds.end());
  src_xs_info = table("src_xs_info.bin", static_cast<size_t>(n_src) * kRecord);
  xs_target = readFloatBlob(le::resolveMember(motion_dir, "xs_target.bin"), static_cast<size_t>(nt) * kKeypoints);

  // Starting motion condition in the motion-vector layout.
  kp_cond0.resize(kMotion);
  const float* c = ch_xs_info.data();
  // The motion layout stores scale as its offset from 1, then three blocks of 66 pitch, yaw and
  // roll values at 1, 67 and 133, then three translation values at 199. The deformation follows at
  // kPose.
  kp_cond0[0] = c[kRecScale] - 1.0f;
  std::copy_n(c + kRecPitch, 66, kp_cond0.begin() + 1);
  std::copy_n(c + kRecYaw, 66, kp_cond0.begin() + 67);
  std::copy_n(c + kRecRoll, 66, kp_cond0.begin() + 133);
  std::copy_n(c + kRecT, 3, kp_cond0.begin() + 199);
  std::copy_n(c + kRecDeform, kKeypoints, kp_cond0.begin() + kPose);
  scale_ratio = c[kRecScale] / src_xs_info[kRecScale];

  const std::string cache = le::coremlCacheDir(motion_dir);
  buildSession(hubert, env, motion_dir + "/hubert_student.onnx", threads, ep, cache);
  buildSession(lmdm, env, motion_dir + "/lmdm.onnx", threads, ep, cache);
  // The empty ep keeps this model on the CPU even when the other two use CoreML.
  buildSession(stitch, env, motion_dir + "/stitch.onnx", threads, "", cache);

  window_buf.assign(kWindowSamples, 0.0f);
  mel.assign(size_t{kMelBands} * kSpecFrames, 0.0f);
  feat.assign(size_t{kFeatRows} * kFeatDim, 0.0f);
  lmdm_out.assign(size_t{kChunk} * kMotion, 0.0f);
  aud_cond.assign(size_t{kChunk} * kCond, 0.0f);
  saved_tail.assign(size_t{kOverlap} * kMotion, 0.0f);
  // Needs nt and kp_cond0, so it comes after the tables. reset() leaves eager and prov_ms alone,
  // which is why they are set separately here; a later reset keeps the mode and the measured cost.
  reset(0, 1, 0);
  eager = 0;
  prov_ms = 0.0;

  // First runs move the runtime's one-time costs out of the stream.
  {
    // These runs also make a model whose inputs do not fit fail at creation instead of in the
    // middle of a stream.
    const float* in[1] = {mel.data()};
    const size_t n[1] = {mel.size()};
    runSession(hubert, in, n, 1, feat.data(), feat.size(), {1, kFeatRows, kFeatDim});
  }
  {
    const float* in[2] = {kp_cond0.data(), aud_cond.data()};
    const size_t n[2] = {kp_cond0.size(), aud_cond.size()};
    runSession(lmdm, in, n, 2, lmdm_out.data(), lmdm_out.size(), {1, kChunk, kMotion});
  }
  {
    const std::array<float, kKeypoints> zero{};
    std::array<float, kKeypoints> x{};
    const float* in[2] = {zero.data(), zero.data()};
    const size_t n[2] = {kKeypoints, kKeypoints};
    runSession(stitch, in, n, 2, x.data(), x.size(), {1, 21, 3});
  }
}

// ---- stream -----------------------------------------------------------------

int le_motion::audioFrames() const {
  // Rounds up, so a started frame counts as a whole one: a single sample already gives 1 frame.
  // The sum is 64-bit and capped before narrowing.
  return static_cast<int>(std::min<int64_t>(INT_MAX, (samples() + kSamplesPerFrame - 1) / kSamplesPerFrame));
}

// Does nothing unless a dump folder is set, and a file that cannot be opened is skipped silently.
// Names carry their own leading slash. Per-frame callers pass append = emitted > 0, so the first
// frame starts the file afresh.
void le_motion::dump(const char* name, const float* data, size_t n, bool append) const {
  if (dump_dir.empty()) return;
  std::FILE* f = std::fopen((dump_dir + name).c_str(), append ? "abe" : "wbe");
  if (!f) return;
  std::fwrite(data, sizeof(float), n, f);
  std::fclose(f);
}

// Starts a new stream on the loaded models. A start outside the table is clamped into it, and any
// step that is not negative, zero included, walks forward.
void le_motion::reset(int start, int step, int wrap) {
  le::speech::releaseOrClear(audio);
  le::speech::releaseOrClear(cond_rows);
  le::speech::releaseOrClear(motion_rows);
  le::speech::releaseOrClear(final_rows);
  finished = false;
  total = -1;
  next_window = cond_count = motion_count = chunk_index = emitted = 0;
  final_built = deform_ref_taken = prov_saved = chunk_fresh = false;
  prov_rows = saved_count = prov_frames = prov_last = 0;
  kp_cond = kp_cond0;
  src_wrap = wrap;
  src_step = step < 0 ? -1 : 1;
  src_index = std::clamp(start, 0, nt - 1);
}

// Provisional rows lie at the end of cond_rows and are counted in cond_count, so cutting the tail
// removes them. Without any this changes nothing.
void le_motion::dropProvisional() {
  cond_count -= prov_rows;
  cond_rows.resize(static_cast<size_t>(cond_count) * kCond);
  prov_rows = 0;
}

// Undoes provisional chunks. Cutting the added rows is not enough, because runChunk also blends
// and smooths the last kOverlap rows before them in place; those come back from saved_tail.
void le_motion::rollBack() {
  motion_rows.resize(static_cast<size_t>(saved_count) * kMotion);
  motion_count = saved_count;
  if (saved_count > 0) {
    std::copy(saved_tail.begin(), saved_tail.end(),
              motion_rows.begin() + static_cast<ptrdiff_t>(saved_count - kOverlap) * kMotion);
  }
  prov_saved = false;
}

void le_motion::advance() {
  for (;;) {
    const int f = next_window;
    if (finished && f >= total) break;
    // While audio still arrives, a window waits until its whole reach of samples is there. After
    // finish, every window starting before total runs with what exists.
    if (!finished && samples() < static_cast<int64_t>(f) * kSamplesPerFrame + kWindowReach) break;
    dropProvisional();
    processWindow(f);
    next_window = f + kWindowFrames;
  }
  if (finished) {
    dropProvisional();
    // The last window adds a full kWindowFrames rows, which can pass the end of the audio.
    if (cond_count > total) {
      cond_count = total;
      cond_rows.resize(static_cast<size_t>(cond_count) * kCond);
    }
  }
  for (;;) {
    const int64_t s = int64_t{kChunkStep} * chunk_index;
    // A settled chunk needs kChunk rows that are not provisional. After finish, any chunk starting
    // before the end is due, and runChunk fills it up by repeating the last row. The start is
    // 64-bit so that the product cannot overflow.
    const bool due = (finished && s < std::min(cond_count, total)) || s + kChunk <= cond_count - prov_rows;
    if (!due) break;
    // Settled motion must continue from settled rows, so any provisional chunks go first.
    if (prov_saved) rollBack();
    runChunk(static_cast<int>(s), INT_MAX, kp_cond);
    chunk_fresh = true;
    ++chunk_index;
  }
}

bool le_motion::provisionalDue() const {
  if (chunk_fresh) return true;
  const int b = audioFrames();
  if (b <= prov_frames) return false;
  int threshold = 1;
  if (emitted > 0) {
    // The slower the measured update, the more new frames it waits for, about one per started 40
    // ms: 100 ms gives trunc(3.499) = 3, and the clamp keeps it within 1 to 8. Until the first
    // frame is emitted, a single new frame is enough.
    threshold = eager > 0 ? eager : static_cast<int>(std::clamp(std::trunc(prov_ms / 40.0 + 0.999), 1.0, 8.0));
  }
  return b - prov_frames >= threshold;
}

// Expects advance() to have run just before. It may itself run models or build the final rows, so
// it is more than a query.
int le_motion::available() {
  if (finished && !final_built && int64_t{kChunkStep} * chunk_index >= total) buildFinal();
  if (final_built) return std::max(0, motion_count - emitted);
  // Withholds the newest rows, which the next chunk still blends and smooths, and one more because
  // a frame's mean reads the row after it. With 90 condition rows, 80 motion rows and nothing
  // emitted, min(89, 69) = 69 frames are ready.
  if (eager == 0) return std::max(0, std::min(cond_count - 1, motion_count - 11) - emitted);
  if (!finished && provisionalDue()) updateProvisional();
  return std::max(0, std::min(motion_count - 1, prov_last) - emitted);
}

// Rebuilds the provisional tail from the settled state up to the last started frame. next_window,
// chunk_index and kp_cond stay as they are, so advance() later redoes the same stretch with full
// audio.
void le_motion::updateProvisional() {
  const int64_t t0 = steadyNs();
  dropProvisional();
  const int b = audioFrames();
  for (int f = next_window; f < b; f += kWindowFrames) {
    processWindow(f);
    prov_rows += kWindowFrames;
  }
  if (prov_saved) rollBack();
  if (int64_t{kChunkStep} * chunk_index < b) {
    // The state to return to is recorded before the first provisional chunk, since that chunk
    // already alters the last kOverlap rows.
    saved_count = motion_count;
    if (saved_count > 0) {
      std::copy_n(motion_rows.begin() + static_cast<ptrdiff_t>(saved_count - kOverlap) * kMotion,
                  size_t{kOverlap} * kMotion, saved_tail.begin());
    }
    prov_saved = true;
    // Each chunk overwrites its condition for the next one. Working on a copy keeps the settled
    // kp_cond unchanged.
    std::vector<float> cond = kp_cond;
    for (int64_t s = int64_t{kChunkStep} * chunk_index; s < b; s += kChunkStep) runChunk(static_cast<int>(s), b, cond);
  }
  prov_frames = b;
  chunk_fresh = false;
  prov_last = std::max(prov_last, b - 1);
  const double elapsed = static_cast<double>(steadyNs() - t0) / 1e6;
  // A running average that starts from the first measurement: 20 ms followed by 40 ms gives 14 +
  // 12 = 26 ms.
  prov_ms = prov_ms == 0.0 ? elapsed : 0.7 * prov_ms + 0.3 * elapsed;
}

void le_motion::runChunk(int start, int limit, std::vector<float>& kpCond) {
  // The last usable row relative to start; later positions repeat it. If 30 rows remain and the
  // chunk is longer, last is 29 and row 29 fills the rest.
  const int last = std::min(std::min(cond_count, limit) - start, kChunk) - 1;
  if (last < 0) throw std::logic_error("le_motion: chunk at frame " + std::to_string(start) + " has no audio rows");
  for (int i = 0; i < kChunk; ++i) {
    std::copy_n(cond_rows.begin() + static_cast<ptrdiff_t>(start + std::min(i, last)) * kCond, kCond,
                aud_cond.begin() + static_cast<ptrdiff_t>(i) * kCond);
  }
  const bool first = chunk_index == 0;
  if (first) {
    dump("/lmdm0_kp.bin", kpCond.data(), kpCond.size());
    dump("/lmdm0_aud.bin", aud_cond.data(), aud_cond.size());
  }
  const float* in[2] = {kpCond.data(), aud_cond.data()};
  const size_t n[2] = {kpCond.size(), aud_cond.size()};
  runSession(lmdm, in, n, 2, lmdm_out.data(), lmdm_out.size(), {1, kChunk, kMotion});
  if (first) dump("/lmdm0_pred.bin", lmdm_out.data(), lmdm_out.size());

  if (motion_count == 0) {
    motion_rows.assign(lmdm_out.begin(), lmdm_out.end());
    motion_count = kChunk;
    smooth(0, kChunk);
  } else {
    const int c = motion_count;
    motion_rows.resize(static_cast<size_t>(c + kChunkStep) * kMotion);
    for (int k = 0; k < kOverlap; ++k) {
      // Fades from the old rows to the new: k = 0 keeps the old row, and k = 3 takes 0.7 of the
      // old and 0.3 of the new.
      const float w = static_cast<float>(k) / 10.0f;
      float* row = motion_rows.data() + static_cast<size_t>(c - kOverlap + k) * kMotion;
      const float* p = lmdm_out.data() + static_cast<size_t>(k) * kMotion;
      for (int v = 0; v < kMotion; ++v) row[v] = (1.0f - w) * row[v] + w * p[v];
    }
    std::copy(lmdm_out.begin() + size_t{kOverlap} * kMotion, lmdm_out.end(),
              motion_rows.begin() + static_cast<ptrdiff_t>(c) * kMotion);
    motion_count = c + kChunkStep;
    // Covers the blended rows and the first appended one, whose left neighbour has just changed.
    smooth(c - kOverlap, c + 1);
  }
  // Only the pose carries over to the next chunk, taken from the row just before the last ten. The
  // deformation part returns to the starting condition each time.
  kpCond = kp_cond0;
  std::copy_n(motion_rows.begin() + static_cast<ptrdiff_t>(motion_count - 11) * kMotion, kPose, kpCond.begin());
}

// Averages the pose of each row in [from, to) with its neighbours; the first and last rows of the
// motion have only one. Reading from a snapshot keeps already smoothed rows out of the next mean:
// 3, 6, 9 becomes 4.5, 6, 7.5.
void le_motion::smooth(int from, int to) {
  const int lo = std::max(from, 0), hi = std::min(to, motion_count);
  if (lo >= hi) return;
  // A snapshot of the rows the means read.
  const int s0 = std::max(lo - 1, 0), s1 = std::min(hi + 1, motion_count);
  const std::vector<float> snap(motion_rows.begin() + static_cast<ptrdiff_t>(s0) * kMotion,
                                motion_rows.begin() + static_cast<ptrdiff_t>(s1) * kMotion);
  for (int i = lo; i < hi; ++i) {
    poseMean(snap.data(), std::max(i - 1, 0) - s0, std::min(i + 1, motion_count - 1) - s0,
             motion_rows.data() + static_cast<size_t>(i) * kMotion);
  }
}

namespace {
void clampRow(float* row, const float* lo, const float* hi) {
  for (int v = 0; v < kMotion; ++v) row[v] = std::min(std::max(row[v], lo[v]), hi[v]);
}
}  // namespace

// Cuts the motion to the audio's length, smooths all of it once more and clamps a copy. From then
// on pull() reads final_rows, continuing at the emitted index; frames already handed out are not
// redone.
void le_motion::buildFinal() {
  motion_count = std::min(motion_count, total);
  motion_rows.resize(static_cast<size_t>(motion_count) * kMotion);
  dump("/res_post.bin", motion_rows.data(), motion_rows.size());
  smooth(0, motion_count);
  final_rows = motion_rows;
  for (int i = 0; i < motion_count; ++i) {
    clampRow(final_rows.data() + static_cast<size_t>(i) * kMotion, v_min.data(), v_max.data());
  }
  final_built = true;
  dump("/final.bin", final_rows.data(), final_rows.size());
}

void le_motion::emitFrame(const float* motion, int srcIndex, float* kp_src, float* kp_drv) {
  const float* S = src_xs_info.data() + static_cast<size_t>(srcIndex) * kRecord;
  // Works on a local reference, stored only after the stitch model has run. If that run throws on
  // the first frame, the reference is still untaken and a retry takes it again.
  std::array<float, kKeypoints> ref = deform_ref;
  if (!deform_ref_taken) std::copy_n(motion + kPose, kKeypoints, ref.begin());

  float D[kKeypoints];
  for (int k = 0; k < kKeypoints; ++k) {
    const float m = kLipMask[static_cast<size_t>(k)];
    // Mouth points take the speech's change since the first frame, scaled, on top of the source;
    // the others keep the source. With motion 0.5, reference 0.3, ratio 1.5 and source 0.1, the
    // result is 0.2 * 1.5 + 0.1 = 0.4. On the first frame the change is zero.
    D[k] = m * ((motion[kPose + k] - ref[static_cast<size_t>(k)]) * scale_ratio + S[kRecDeform + k]) +
           (1.0f - m) * S[kRecDeform + k];
  }
  const float pitch = headAngle(S + kRecPitch), yaw = headAngle(S + kRecYaw), roll = headAngle(S + kRecRoll);
  const std::array<float, 9> Rs = rotationMatrix(pitch, yaw, roll);
  const std::array<float, 9> Rd = rotationMatrix(pitch + delta_pitch, yaw, roll);
  const float scale = S[kRecScale];
  std::array<float, kKeypoints> xs{}, xd{}, X{};
  for (int p = 0; p < 21; ++p) {
    const float* c = S + kRecKp + 3 * p;
    for (int j = 0; j < 3; ++j) {
      const int k = 3 * p + j;
      // Translation applies to x and y only; z gets none.
      const float t = j < 2 ? S[kRecT + j] : 0.0f;
      xs[static_cast<size_t>(k)] = scale * (c[0] * Rs[j] + c[1] * Rs[3 + j] + c[2] * Rs[6 + j] + S[kRecDeform + k]) + t;
      xd[static_cast<size_t>(k)] = scale * (c[0] * Rd[j] + c[1] * Rd[3 + j] + c[2] * Rd[6 + j] + D[k]) + t;
    }
  }
  const float* in[2] = {xs.data(), xd.data()};
  const size_t n[2] = {kKeypoints, kKeypoints};
  runSession(stitch, in, n, 2, X.data(), X.size(), {1, 21, 3});
  deform_ref = ref;
  deform_ref_taken = true;
  dump("/xsla.bin", xs.data(), xs.size(), emitted > 0);
  dump("/xdla.bin", X.data(), X.size(), emitted > 0);
  const float* target = xs_target.data() + static_cast<size_t>(srcIndex) * kKeypoints;
  for (int k = 0; k < kKeypoints; ++k) {
    kp_src[k] = target[k];
    // Only the displacement the stitch model yields is carried over to the target. For target 0.2,
    // gain 0.5 and displacement 0.04 the driving value is 0.22, and without displacement it equals
    // the source.
    kp_drv[k] = target[k] + s_bridge * (X[static_cast<size_t>(k)] - xs[static_cast<size_t>(k)]);
  }
}

int le_motion::pull(int* idx, float* kp_src, float* kp_drv, int max, int* done) {
  advance();
  const int n = std::min(available(), max);
  std::array<float, kMotion> row{};
  for (int k = 0; k < n; ++k) {
    const int i = emitted;
    const float* motion = nullptr;
    if (final_built) {
      motion = final_rows.data() + static_cast<size_t>(i) * kMotion;
    } else {
      // The copy supplies the deformation, then the pose part is replaced by the mean. motion_rows
      // itself stays unclamped, because later chunks still blend with it.
      std::copy_n(motion_rows.begin() + static_cast<ptrdiff_t>(i) * kMotion, kMotion, row.begin());
      poseMean(motion_rows.data(), std::max(i - 1, 0), std::min(i + 1, motion_count - 1), row.data());
      clampRow(row.data(), v_min.data(), v_max.data());
      motion = row.data();
    }
    // The walk moves on local copies and is stored only after emitFrame succeeds, so a frame that
    // fails is retried with the same source row.
    int index = src_index, step = src_step;
    const int si = stepWalk(index, step, src_wrap, nt);
    float* src = kp_src + static_cast<size_t>(k) * kKeypoints;
    float* drv = kp_drv + static_cast<size_t>(k) * kKeypoints;
    emitFrame(motion, si, src, drv);
    src_index = index;
    src_step = step;
    if (idx) idx[k] = si;
    dump("/xs.bin", src, kKeypoints, emitted > 0);
    dump("/xd.bin", drv, kKeypoints, emitted > 0);
    ++emitted;
    if (done) *done = k + 1;
  }
  return n;
}

// Fixes the total and closes the stream to further samples; a second call changes nothing. The
// remaining work is normally left to the next avail or pull, but with dumping on it is done here
// so that the condition dump holds the complete rows.
void le_motion::finish() {
  if (finished) return;
  finished = true;
  total = audioFrames();
  if (dump_dir.empty()) return;
  advance();
  if (!final_built && int64_t{kChunkStep} * chunk_index >= total) buildFinal();
  dump("/cond.bin", cond_rows.data(), static_cast<size_t>(cond_count) * kCond);
}

// ---- exported le_motion_ calls ---------------------------------------------------

namespace {

void fail(const char* call, const char* what) { le::motion::set_last_error(std::string(call) + ": " + what); }

// The body of an exported call behind the C boundary's guard: a failure
// becomes "<fn>: <text>" in the family's last error and the result `failed`.
template <class T, class Body>
T guarded(const char* fn, T failed, Body&& body) {
  return le::guardedCall(
      fn, failed, [](const char* f, const std::string& text) { fail(f, text.c_str()); }, std::forward<Body>(body));
}

}  // namespace

extern "C" {

LE_API le_motion* le_motion_create(const char* motion_dir, int threads, const char* ep) {
  le::motion::set_last_error("");
  return guarded<le_motion*>("le_motion_create", nullptr, [&]() -> le_motion* {
    if (!motion_dir) {
      fail("le_motion_create", "NULL motion_dir");
      return nullptr;
    }
    // Fewer than 1 thread means the pool's own count, and a null ep means the CPU.
    return new le_motion(motion_dir, threads < 1 ? le::pool::threads() : threads, ep ? ep : "");
  });
}

// Leaves the last error untouched, so its text can still be read after a failed creation is
// cleaned up. Null is accepted.
LE_API void le_motion_destroy(le_motion* m) { delete m; }

LE_API const char* le_motion_last_error(void) { return le::motion::last_error(); }

LE_API int le_motion_nt(const le_motion* m) { return m ? m->nt : 0; }

LE_API void le_motion_reset(le_motion* m, int start, int step, int wrap) {
  if (!m) return;
  guarded<int>("le_motion_reset", 0, [&] {
    m->reset(start, step, wrap);
    return 0;
  });
}

// Returns 1 when the samples were stored, also for n = 0. After finish it refuses them until a
// reset.
LE_API int le_motion_push(le_motion* m, const float* pcm, int n) {
  le::motion::set_last_error("");
  return guarded<int>("le_motion_push", 0, [&] {
    if (!m || !pcm || n < 0 || m->finished) {
      fail("le_motion_push", "bad args / already finished");
      return 0;
    }
    m->audio.insert(m->audio.end(), pcm, pcm + n);
    return 1;
  });
}

// 0 hands out settled frames only, a positive value is the number of new frames that triggers a
// provisional update, and a negative one derives that number from the measured cost.
LE_API void le_motion_set_eager(le_motion* m, int eager) {
  if (m) m->eager = eager;
}

LE_API int le_motion_total(const le_motion* m) { return m && m->finished ? m->total : -1; }

LE_API void le_motion_finish(le_motion* m) {
  if (!m) return;
  guarded<int>("le_motion_finish", 0, [&] {
    m->finish();
    return 0;
  });
}

// Runs whatever model work is due. 0 can mean no frame yet or a failure; the last error, cleared
// on entry, tells them apart.
LE_API int le_motion_avail(le_motion* m) {
  le::motion::set_last_error("");
  if (!m) return 0;
  return guarded<int>("le_motion_avail", 0, [&] {
    m->advance();
    return m->available();
  });
}

LE_API int le_motion_pull(le_motion* m, int* idx, float* kp_src, float* kp_drv, int max) {
  le::motion::set_last_error("");
  // Kept outside the guarded body so that it survives an exception: if the fourth frame of a pull
  // fails, the caller gets 3 and the error text. idx may be null.
  int done = 0;
  const int pulled = guarded<int>("le_motion_pull", -1, [&] {
    if (!m || !kp_src || !kp_drv || max < 1) {
      fail("le_motion_pull", "bad args");
      return 0;
    }
    return m->pull(idx, kp_src, kp_drv, max, &done);
  });
  // After a failure, the frames written before it.
  return pulled < 0 ? done : pulled;
}

}  // extern "C"
