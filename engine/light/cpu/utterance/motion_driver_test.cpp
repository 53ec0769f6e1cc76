// The motion driver on the generated directories of tests/fixtures/motion.py,
// whose numpy + onnxruntime replay of the driver gives the reference records.
#include "utterance/motion_driver.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bundle/test_support.h"
#include "le/le.h"
#include "utterance/driver_test_support.h"

namespace {

namespace mo = le::motion;

// ---- fixtures and helpers -----------------------------------------------------

std::string fx(const std::string& rel) {
  // An unset and an empty LE_FIXTURE_DIR are treated alike: both fall back to "fixtures" under the
  // current directory.
  const char* dir = std::getenv("LE_FIXTURE_DIR");
  return std::string(dir && *dir ? dir : "fixtures") + "/motion/" + rel;
}

template <class T>
std::vector<T> readRaw(const std::string& path) {
  // A file that can't be opened yields an empty vector instead of an error, so callers that depend
  // on the contents check the size themselves.
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Rounds down to whole elements: 10 bytes read as float give 2 values and the last 2 bytes are
  // dropped.
  std::vector<T> v(bytes.size() / sizeof(T));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

const std::vector<float>& speech() {
  // Read on first use and shared afterwards. Initialisation of a function-local static is
  // thread-safe, which DriversOnTwoThreads needs because both of its threads may get here first.
  static const std::vector<float> pcm = readRaw<float>(fx("speech.f32"));
  return pcm;
}

constexpr int kStart = 2;     // source index of the reference records' first frame
// 160000 samples at 640 per video frame.
constexpr int kFrames = 250;  // 10 s of speech

struct Deleter {
  void operator()(le_motion* m) const { le_motion_destroy(m); }
};
using Driver = std::unique_ptr<le_motion, Deleter>;

// Opens with one intra-op thread. A failure is recorded with the library's text, but a function
// returning a value can't use ASSERT, so tests follow up with ASSERT_TRUE(d) before they
// dereference the handle.
Driver open(const std::string& dir = fx("default"), const char* ep = "") {
  Driver d(le_motion_create(dir.c_str(), 1, ep));
  EXPECT_TRUE(d) << le_motion_last_error();
  return d;
}

// Emitted frames in order: entry i has its source index in idx[i] and its 63 floats of keypoints
// from 63 * i in both src and drv. The comparisons below rely on the three vectors growing
// together.
struct Records {
  std::vector<int> idx;
  std::vector<float> src, drv;
  size_t size() const { return idx.size(); }
};

// Layout of the file: an int32 count n, then n int32 indices, then 63 n source floats, then 63 n
// driven floats. The blocks are stored one after another, not interleaved per frame.
Records reference() {
  std::ifstream in(fx("records_committed.bin"), std::ios::binary);
  int32_t n = 0;
  in.read(reinterpret_cast<char*>(&n), 4);
  Records r;
  r.idx.resize(static_cast<size_t>(n));
  r.src.resize(63 * static_cast<size_t>(n));
  r.drv.resize(63 * static_cast<size_t>(n));
  in.read(reinterpret_cast<char*>(r.idx.data()), 4 * n);
  in.read(reinterpret_cast<char*>(r.src.data()), 4 * 63 * n);
  in.read(reinterpret_cast<char*>(r.drv.data()), 4 * 63 * n);
  // One check is enough for the four reads, since a stream that has failed once stays failed.
  EXPECT_TRUE(in) << "short reference file";
  return r;
}

// Pulls up to `max` records; returns how many came.
int pullSome(le_motion* m, Records& out, int max) {
  // The library may write up to max records, so the buffers have room for all of them whatever
  // number comes back.
  std::vector<int> i(static_cast<size_t>(max));
  std::vector<float> s(63 * static_cast<size_t>(max)), d(63 * static_cast<size_t>(max));
  const int n = le_motion_pull(m, i.data(), s.data(), d.data(), max);
  EXPECT_GE(n, 0);
  // The count alone can't tell a failure from an idle stream, because a pull that fails midway
  // still returns the frames it completed. The error text has to be looked at too.
  EXPECT_STREQ(le_motion_last_error(), "");
  // Only the first n records were written; the rest of the buffers is still zero fill and must not
  // reach the output.
  out.idx.insert(out.idx.end(), i.begin(), i.begin() + n);
  out.src.insert(out.src.end(), s.begin(), s.begin() + 63 * n);
  out.drv.insert(out.drv.end(), d.begin(), d.begin() + 63 * n);
  return n;
}

// A pull of 0 means nothing is ready now, which is the end of the stream only after finish. Before
// that, more audio can make further records available.
void drain(le_motion* m, Records& out, int max = 37) {
  while (pullSome(m, out, max) > 0) {
  }
}

// Pushes `pcm` in pieces of `piece` samples, pulling `pullMax` records after
// every `pullEvery` pushes (0: never before finish), then finishes and drains.
Records stream(le_motion* m, const std::vector<float>& pcm, int piece, int pullEvery, int pullMax, int start = kStart) {
  // Resetting first lets one driver serve many runs: audio, position and the finished flag of an
  // earlier run would otherwise carry over, and pushes after a finish are refused.
  le_motion_reset(m, start, 1, 0);
  Records r;
  int pushes = 0;
  for (size_t at = 0; at < pcm.size(); at += static_cast<size_t>(piece)) {
    // The last piece may be shorter: 160000 samples in pieces of 639 end with one of 250.
    const int n = static_cast<int>(std::min(pcm.size() - at, static_cast<size_t>(piece)));
    EXPECT_EQ(le_motion_push(m, pcm.data() + at, n), 1);
    if (pullEvery > 0 && ++pushes % pullEvery == 0) pullSome(m, r, pullMax);
  }
  // The total is unknown (-1) until finish fixes the length of the audio.
  EXPECT_EQ(le_motion_total(m), -1);
  le_motion_finish(m);
  drain(m, r, pullMax);
  // Counts the records pulled during the pushes as well as those drained after finish, so a frame
  // lost or emitted twice at that boundary shows up here.
  EXPECT_EQ(le_motion_total(m), static_cast<int>(r.size()));
  return r;
}

// Indices and source keypoints are compared exactly, and just the driven keypoints, which come out
// of the networks, get a tolerance. The size assertion comes first and returns from this helper
// only, not from the calling test.
void expectNear(const Records& got, const Records& want, float tol) {
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got.idx, want.idx);
  EXPECT_EQ(got.src, want.src);
  le::testing::expectKeypointsNear(got.drv, want.drv, tol);
}

void expectSame(const Records& got, const Records& want) {
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got.idx, want.idx);
  EXPECT_EQ(got.src, want.src);
  // A comparison of bytes is stricter than == on floats: 0 and -0 count as different, while
  // identical NaN patterns count as equal.
  EXPECT_EQ(0, std::memcmp(got.drv.data(), want.drv.data(), got.drv.size() * 4)) << "driven keypoints differ";
}

// Environment variables set for one scope (nullptr unsets), restored after.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) {
    // The old value is copied, since the pointer from getenv may stop being valid once setenv or
    // unsetenv changes the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~EnvScope() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the scope, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// A test hook or clock in force for one scope.
struct HookScope {
  // The hook is global to the library and usually captures locals by reference. Declare those
  // locals before the scope object, so that the hook is removed before they are destroyed.
  explicit HookScope(mo::testing::RunHook hook) { mo::testing::set_run_hook(std::move(hook)); }
  ~HookScope() { mo::testing::set_run_hook(nullptr); }
};
struct ClockScope {
  explicit ClockScope(std::function<int64_t()> clock) { mo::testing::set_clock(std::move(clock)); }
  ~ClockScope() { mo::testing::set_clock(nullptr); }
};

// Records within this of numpy's: both compute in float32; ONNX Runtime's
// matrix products may sum in another order.
constexpr float kRefTol = 1e-5f;

}  // namespace

// ---- creation ---------------------------------------------------------------

TEST(MotionCreate, RefusalTexts) {
  const std::string r = fx("refuse/");
  // Ends inside an open quotation: each case supplies the key and the closing quote, as in quoted
  // + "nt\" must be ...".
  const std::string quoted = "le_motion_create: le_motion: meta.json \"";
  // The two cap cases sit one past the limit where a table's float count still fits a signed
  // 32-bit integer. 6547206 x 328 = 2147483568 fits and one more row gives 2147483896; 268435455 x
  // 8 = 2147483640 fits and one more gives 2147483648. The 1680 values of the dynamic-shape case
  // are one mel window, 80 bands x 21 frames.
  const struct {
    std::string dir;
    std::string text;
  } cases[] = {
      {r + "no_meta", "le_motion_create: cannot open " + r + "no_meta/meta.json"},
      {r + "no_s_bridge", "le_motion_create: meta.json: missing s_bridge"},
      {r + "no_nt", "le_motion_create: meta.json: missing nt"},
      {r + "colon_less", "le_motion_create: meta.json: bad delta_pitch"},
      {r + "n_src_differs", "le_motion_create: le_motion: n_src != nt unsupported"},
      {r + "nt_zero", quoted + "nt\" must be 1 or more (got 0)"},
      {r + "n_emo_zero", quoted + "n_emo\" must be 1 or more (got 0)"},
      {r + "nt_huge", quoted + "nt\" too large (1e+300): at most 6547206 rows of 328 floats"},
      {r + "nt_inf", quoted + "nt\" is not a finite number (inf)"},
      {r + "nt_cap", quoted + "nt\" too large (6547207): at most 6547206 rows of 328 floats"},
      {r + "n_emo_cap", quoted + "n_emo\" too large (268435456): at most 268435455 rows of 8 floats"},
      {r + "s_bridge_nan", quoted + "s_bridge\" out of range (nan)"},
      {r + "delta_pitch_huge", quoted + "delta_pitch\" out of range (1e+39)"},
      {r + "ch_sc_62", "le_motion_create: " + r + "ch_sc_62/ch_sc.bin: 62 floats, expected 63"},
      {r + "emo_dir", "le_motion_create: cannot open " + r + "emo_dir/emo.bin: it is a directory, not a regular file"},
      {r + "no_window", "le_motion_create: cannot open " + r + "no_window/hubert_stft_window.bin"},
      {r + "no_xs_target", "le_motion_create: cannot open " + r + "no_xs_target/xs_target.bin"},
      {r + "hubert_dynamic",
       "le_motion_create: hubert_student.onnx input 'mel' of shape [1,80,1] does not hold the 1680 values given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(le_motion_create(c.dir.c_str(), 1, ""), nullptr);
    // One side is a std::string, so this compares the characters and not the pointers.
    EXPECT_EQ(le_motion_last_error(), c.text);
  }

  // Failures inside ONNX Runtime come back with its own text.
  const std::pair<const char*, const char*> runtime[] = {
      {"no_lmdm", "no_lmdm/lmdm.onnx"},      // the file named
      {"hubert_short_output", "feat"},  // the output whose shape differs
  };
  for (const auto& [dir, part] : runtime) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(le_motion_create((r + dir).c_str(), 1, ""), nullptr);
    const std::string text = le_motion_last_error();
    // rfind with position 0 can match only at the start, which makes it a prefix test. The rest of
    // the text belongs to the runtime, so only the telling part is searched for.
    EXPECT_EQ(text.rfind("le_motion_create: ", 0), 0u) << text;
    EXPECT_NE(text.find(part), std::string::npos) << text;
  }

  EXPECT_EQ(le_motion_create(nullptr, 1, ""), nullptr);
  EXPECT_STREQ(le_motion_last_error(), "le_motion_create: NULL motion_dir");
  EXPECT_EQ(le_motion_create(fx("default").c_str(), 1, "cuda"), nullptr);
  EXPECT_STREQ(le_motion_last_error(), "le_motion_create: le_motion: unknown ep 'cuda'");

  // This runtime has no CoreML provider: appending it fails with its text.
  EXPECT_EQ(le_motion_create(fx("default").c_str(), 1, "coreml:ane"), nullptr);
  // Copied at once, because the next library call on this thread may replace the text.
  const std::string coreml = le_motion_last_error();
  EXPECT_EQ(coreml.rfind("le_motion_create: ", 0), 0u);
  EXPECT_NE(coreml.find("CoreML"), std::string::npos) << coreml;

  // A success clears the text.
  Driver d = open();
  EXPECT_STREQ(le_motion_last_error(), "");
}

TEST(MotionCreate, MetaValuesAndDefaults) {
  const struct {
    const char* dir;
    int nt;
    float deltaPitch;
  } cases[] = {
      {"default", 5, 2.0f},
      {"no_delta_pitch", 5, 0.0f},
      {"not_a_number", 5, 0.0f},  // a value that is not a number reads as 0
      {"nt1", 1, 2.0f},
      {"twin", 5, 2.0f},  // xs_target.bin found under its twin name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    Driver d = open(fx(c.dir));
    ASSERT_TRUE(d);
    EXPECT_EQ(le_motion_nt(d.get()), c.nt);
    EXPECT_EQ(d->n_emo, 3);
    // Halves are exact in binary, so == is fine for the gains 0.5 and 2 read from the text.
    EXPECT_EQ(d->s_bridge, 0.5f);
    EXPECT_EQ(d->delta_pitch, c.deltaPitch);
    EXPECT_EQ(d->xs_target.size(), 63u * static_cast<size_t>(c.nt));
    // Offset 258 is the scale field of a keypoint record (kRecScale). The ratio uses record 0 of
    // both tables.
    EXPECT_EQ(d->scale_ratio, d->ch_xs_info[258] / d->src_xs_info[258]);
    EXPECT_EQ(le_motion_total(d.get()), -1);
  }
}

TEST(MotionCreate, GeneratedBundleIsAMotionDirectory) {
  const char* root = std::getenv("LE_FIXTURE_DIR");
  const std::string dir = std::string(root && *root ? root : "fixtures") + "/light/motion_bundle";
  Driver d = open(dir);
  ASSERT_TRUE(d);
  EXPECT_EQ(le_motion_nt(d.get()), 6);
  // One second of audio, which makes the 25 frames asserted below.
  const std::vector<float> pcm(speech().begin(), speech().begin() + 16000);
  const Records r = stream(d.get(), pcm, 640, 1, 5, 0);
  ASSERT_EQ(r.size(), 25u);
  const std::vector<float> rest = readRaw<float>(dir + "/xs_target.bin");
  for (size_t i = 0; i < r.size(); ++i) {
    // The emitted source keypoints are row idx of xs_target, 63 floats per row, copied without any
    // arithmetic, hence the exact comparison.
    ASSERT_TRUE(std::equal(r.src.begin() + 63 * i, r.src.begin() + 63 * (i + 1), rest.begin() + 63 * r.idx[i]));
  }
}

TEST(MotionCreate, ReadMetaNumber) {
  // Each key covers one parsing case: an exponent, a tab followed by negative hexadecimal, a value
  // that is no number, a quoted string between the key and its ':', and a key with no ':' after
  // it. "nt" has to stay last, or a later ':' would be taken as its own.
  const std::string text = "{\"a\": 1.5e1, \"b\":\t-0x10 ,\"c\" : x, \"d\" \"e\": 3}\"nt\"";
  EXPECT_EQ(mo::readMetaNumber(text, "a", true, 0), 15.0);
  EXPECT_EQ(mo::readMetaNumber(text, "b", true, 0), -16.0);
  // The fallback 7 stands in for an absent key only; a key that is present with an unreadable
  // value gives 0.
  EXPECT_EQ(mo::readMetaNumber(text, "c", true, 7), 0.0);
  EXPECT_EQ(mo::readMetaNumber(text, "zz", false, 7), 7.0);
  EXPECT_THROW(mo::readMetaNumber(text, "zz", true, 7), std::runtime_error);
  // The first ':' after the key counts, wherever it is.
  EXPECT_EQ(mo::readMetaNumber(text, "d", true, 0), 3.0);
  // EXPECT_THROW would check just the type, and a missing key throws the same one. The text shows
  // that the key was found and its ':' was not.
  try {
    mo::readMetaNumber(text, "nt", true, 0);
    ADD_FAILURE() << "no refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "meta.json: bad nt");
  }
}

TEST(MotionCreate, CoremlComputeUnits) {
  // The seventh character is skipped whatever it is, so ':' and '_' both work as separators. An
  // unknown or empty suffix selects ALL and is not refused.
  const std::pair<const char*, const char*> cases[] = {
      {"coreml", "ALL"},           {"coreml:cpu", "CPUOnly"},  {"coreml_gpu", "CPUAndGPU"},
      {"coreml:ane", "CPUAndNeuralEngine"}, {"coreml:xyz", "ALL"}, {"coreml:", "ALL"},
  };
  for (const auto& [ep, units] : cases) EXPECT_EQ(mo::coremlComputeUnits(ep), units) << ep;
}

// ---- features ---------------------------------------------------------------

TEST(MotionFeatures, MelMatchesFloat64Reference) {
  Driver d = open();
  ASSERT_TRUE(d);
  const std::vector<float> pcm = readRaw<float>(fx("features_pcm.f32"));
  // Pushing only stores the samples, so no window has run yet and the loop below decides which
  // ones do.
  ASSERT_EQ(le_motion_push(d.get(), pcm.data(), static_cast<int>(pcm.size())), 1);
  for (const int frame : {0, 10, 20}) {
    SCOPED_TRACE(frame);
    // Calls the step directly, bypassing the rule for when a window is due. It computes from
    // whatever audio is there, so any start frame can be examined alone.
    d->processWindow(frame);
    const std::vector<double> want = readRaw<double>(fx("mel64_" + std::to_string(frame) + ".f64"));
    ASSERT_EQ(want.size(), d->mel.size());
    double worst = 0;
    // The error is relative to the reference value. Both sides are logarithms of band sums, so
    // this bounds the log value and not the band energy itself.
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(d->mel[i] - want[i]) / std::fabs(want[i]));
    EXPECT_LT(worst, 1e-4);
    // The window reads the audio where it exists and zeros elsewhere.
    const int64_t begin = int64_t{frame} * 640 - 2000;
    // For frame 0 the window covers samples -2000 to 4479, so its first 2000 values must be zero;
    // for frame 10 it starts at 6400 - 2000 = 4400.
    for (int i = 0; i < 6480; ++i) {
      const int64_t p = begin + i;
      const float v = p >= 0 && p < static_cast<int64_t>(pcm.size()) ? pcm[static_cast<size_t>(p)] : 0.0f;
      ASSERT_EQ(d->window_buf[static_cast<size_t>(i)], v) << "sample " << i;
    }
  }
  // Three windows of five rows. Rows are appended in call order, so here row 5 belongs to frame 10
  // and not to frame 5.
  EXPECT_EQ(d->cond_count, 15);
}

TEST(MotionFeatures, SilenceGivesTheLogFloor) {
  Driver d = open();
  ASSERT_TRUE(d);
  // With nothing pushed the window is all zeros, every band sum is 0 and only the 1e-8 inside the
  // logarithm remains.
  d->processWindow(0);
  for (const float v : d->mel) ASSERT_EQ(v, std::log(1e-8f));
}

TEST(MotionFeatures, ConditionRows) {
  Driver d = open();
  ASSERT_TRUE(d);
  ASSERT_EQ(le_motion_push(d.get(), speech().data(), 16000), 1);
  d->processWindow(0);
  // This must be the last window run before the comparison, because feat keeps the output of the
  // latest run only while cond_rows accumulates.
  d->processWindow(5);
  ASSERT_EQ(d->cond_count, 10);
  // Frame 7 is row 2 of the second window: feature rows 10 and 11 of its
  // run, emotion row 7 mod 3.
  const float* row = d->cond_rows.data() + 7 * size_t{1103};
  // A video frame's features are the mean of two adjacent network rows. The expected value uses
  // the same float expression, which is what permits an exact match.
  for (int k = 0; k < 1024; ++k) {
    ASSERT_EQ(row[k], 0.5f * (d->feat[10 * 1024 + k] + d->feat[11 * 1024 + k])) << k;
  }
  // The rest of the row follows in fixed columns: 8 emotion values, 2 for eye opening, 6 for
  // eyeballs and 63 of ch_sc, so 1024 + 8 + 2 + 6 + 63 = 1103. Emotion row 1 starts at float 8.
  EXPECT_TRUE(std::equal(row + 1024, row + 1032, d->emo.begin() + 8));
  EXPECT_TRUE(std::equal(row + 1032, row + 1034, d->ch_eye_open.begin()));
  EXPECT_TRUE(std::equal(row + 1034, row + 1040, d->ch_eye_ball.begin()));
  EXPECT_TRUE(std::equal(row + 1040, row + 1103, d->ch_sc.begin()));
  // The features are de-normalised: x * std + mean.
  EXPECT_NE(d->feat_mean[0], 0.0f);
}

TEST(MotionFeatures, FftOfKnownSignals) {
  // A cosine at bin 5 has magnitude 256 there and nothing elsewhere; a unit
  // impulse has magnitude 1 everywhere. Frames 0, 7, 13 and 20 sit in
  // different lanes of the three batches of eight.
  const std::vector<float> tw = mo::makeTwiddles(512);
  // A window of ones leaves the signal unweighted, so the magnitudes are those of the plain
  // transform.
  const std::vector<float> ones(512, 1.0f);
  std::vector<float> mag(21 * 257);
  for (const int f : {0, 7, 13, 20}) {
    SCOPED_TRACE(f);
    // Room for all 21 frames: the last starts at 20 x 320 = 6400 and ends at 6912. Frames overlap,
    // so neighbours see part of the signal too, and only frame f is checked.
    std::vector<float> padded(6992, 0.0f);
    for (int i = 0; i < 512; ++i) padded[static_cast<size_t>(f * 320 + i)] = static_cast<float>(std::cos(2 * M_PI * 5 * i / 512));
    mo::spectrum(padded.data(), ones.data(), tw.data(), mag.data());
    for (int j = 0; j < 257; ++j) ASSERT_NEAR(mag[static_cast<size_t>(f * 257 + j)], j == 5 ? 256.0f : 0.0f, 1e-3f) << j;
    std::fill(padded.begin(), padded.end(), 0.0f);
    // The impulse sits on the frame's first sample, where every bin becomes 1 + 0i with no
    // rounding. That is why this check is exact while the cosine gets a tolerance.
    padded[static_cast<size_t>(f * 320)] = 1.0f;
    mo::spectrum(padded.data(), ones.data(), tw.data(), mag.data());
    for (int j = 0; j < 257; ++j) ASSERT_EQ(mag[static_cast<size_t>(f * 257 + j)], 1.0f) << j;
  }
}

TEST(MotionFeatures, HeadPoseAgainstNumpy) {
  Driver d = open();
  ASSERT_TRUE(d);
  const std::vector<float> angles = readRaw<float>(fx("head_angles.f32"));
  // Five source frames with pitch, yaw and roll each.
  ASSERT_EQ(angles.size(), 15u);
  for (int i = 0; i < 5; ++i) {
    // Records are 328 floats apart. Inside one, the 66 bin scores start at 126 for pitch, 192 for
    // roll and 262 for yaw, so the order differs from the pitch, yaw, roll order of the reference
    // file.
    const float* rec = d->src_xs_info.data() + i * 328;
    EXPECT_NEAR(mo::headAngle(rec + 126), angles[3 * i], 1e-4f);
    EXPECT_NEAR(mo::headAngle(rec + 262), angles[3 * i + 1], 1e-4f);
    EXPECT_NEAR(mo::headAngle(rec + 192), angles[3 * i + 2], 1e-4f);
  }
  // Every bin alike: the middle of the range, 3 x 32.5 - 97.5 = 0.
  const std::vector<float> flat(66, 4.0f);
  EXPECT_NEAR(mo::headAngle(flat.data()), 0.0f, 1e-4f);

  const std::vector<double> rot = readRaw<double>(fx("rotations.f64"));
  // Each case is 12 doubles: pitch, yaw and roll in degrees, then the nine matrix entries row by
  // row.
  ASSERT_EQ(rot.size() % 12, 0u);
  for (size_t c = 0; c < rot.size(); c += 12) {
    const auto m = mo::rotationMatrix(static_cast<float>(rot[c]), static_cast<float>(rot[c + 1]),
                                      static_cast<float>(rot[c + 2]));
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(m[static_cast<size_t>(k)], rot[c + 3 + k], 5e-6) << "case " << c / 12;
  }
}

// ---- the stream ---------------------------------------------------------------

TEST(MotionStream, CommittedRecordsMatchNumpy) {
  Driver d = open();
  ASSERT_TRUE(d);
  expectNear(stream(d.get(), speech(), static_cast<int>(speech().size()), 0, 37), reference(), kRefTol);
}

TEST(MotionStream, PushSizesAndPullsDoNotChangeRecords) {
  Driver d = open();
  ASSERT_TRUE(d);
  // Nothing is pulled before finish here. The runs below must reproduce this one bit for bit,
  // which is a tighter demand than the tolerance against numpy.
  const Records first = stream(d.get(), speech(), 640, 0, 250);
  expectNear(first, reference(), kRefTol);
  // The sizes vary how audio meets the frame grid: single samples, one below and exactly one frame
  // (639, 640), several frames with a remainder (4801 = 7 x 640 + 321), and everything in one
  // push. The pull sizes do the same for the output, down to one record per call.
  const struct {
    int piece, pullEvery, pullMax;
  } cases[] = {{1, 0, 7}, {639, 3, 1}, {640, 1, 3}, {4801, 1, 100}, {16000, 2, 9}, {160000, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    const std::vector<float> pcm(speech());
    expectSame(stream(d.get(), pcm, c.piece, c.pullEvery, c.pullMax), first);
  }
}

TEST(MotionStream, CommittedAvailability) {
  Driver d = open();
  ASSERT_TRUE(d);
  const float* pcm = speech().data();
  // 3 s without finish: no chunk yet.
  ASSERT_EQ(le_motion_push(d.get(), pcm, 48000), 1);
  EXPECT_EQ(le_motion_avail(d.get()), 0);
  // The sixteenth window needs 75 x 640 + 4480 samples; then 69 frames.
  const int need = 75 * 640 + 4480;
  // Stops one sample before the sixteenth window is complete, so that the next push of a single
  // sample tips it over.
  ASSERT_EQ(le_motion_push(d.get(), pcm + 48000, need - 1 - 48000), 1);
  EXPECT_EQ(le_motion_avail(d.get()), 0);
  ASSERT_EQ(le_motion_push(d.get(), pcm + need - 1, 1), 1);
  // 80 rows of the first chunk, less the 10 that the next chunk will blend over, less one more
  // held back: 69.
  EXPECT_EQ(le_motion_avail(d.get()), 69);
  EXPECT_EQ(d->chunk_index, 1);
  // 70 more per chunk.
  const int next = 145 * 640 + 4480;
  // The second chunk starts at row 70 and needs 150 rows, thus 30 windows, the last beginning at
  // frame 145. Then 150 - 10 - 1 = 139 frames are out.
  ASSERT_EQ(le_motion_push(d.get(), pcm + need, next - need), 1);
  EXPECT_EQ(le_motion_avail(d.get()), 139);
  le_motion_finish(d.get());
  EXPECT_EQ(le_motion_total(d.get()), (next + 639) / 640);
  // After finish nothing is held back: all 97280 / 640 = 152 frames are available, including those
  // whose windows run past the end of the audio.
  EXPECT_EQ(le_motion_avail(d.get()), (next + 639) / 640);
}

TEST(MotionStream, WalkTable) {
  // When bouncing, an end index is used once and not repeated: 2, 3, 2, 1, 0, 1. With a single
  // source frame both modes have to stay at 0.
  const struct {
    int nt, start, step, wrap;
    std::vector<int> want;
  } cases[] = {
      {4, 2, 1, 0, {2, 3, 2, 1, 0, 1, 2, 3, 2, 1}},
      {4, 2, 1, 1, {2, 3, 0, 1, 2, 3, 0}},
      {4, 1, -1, 1, {1, 0, 3, 2, 1}},
      {4, 1, -1, 0, {1, 0, 1, 2, 3, 2}},
      {1, 0, 1, 0, {0, 0, 0, 0}},
      {1, 0, -1, 0, {0, 0, 0}},
      {1, 0, 1, 1, {0, 0, 0}},
      {2, 0, 1, 0, {0, 1, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "nt " << c.nt << " start " << c.start << " step " << c.step << " wrap "
                                      << c.wrap);
    // Copies, because stepWalk returns the index to use now and then moves both variables on for
    // the next call.
    int index = c.start, step = c.step;
    std::vector<int> got;
    for (size_t i = 0; i < c.want.size(); ++i) got.push_back(mo::stepWalk(index, step, c.wrap, c.nt));
    EXPECT_EQ(got, c.want);
  }

  // Through the driver: the start is clamped and step 0 walks forward.
  Driver d = open();
  ASSERT_TRUE(d);
  // 6400 samples are ten frames, one for each expected index below.
  const std::vector<float> pcm(speech().begin(), speech().begin() + 6400);
  // The directory has 5 source frames, so -5 is clamped to 0 and 9 to 4. Only the sign of the step
  // counts: -7 walks down one at a time.
  const struct {
    int start, step, wrap;
    std::vector<int> want;
  } resets[] = {
      {-5, 1, 0, {0, 1, 2, 3, 4, 3, 2, 1, 0, 1}},
      {9, 1, 0, {4, 3, 2, 1, 0, 1, 2, 3, 4, 3}},
      {3, 0, 1, {3, 4, 0, 1, 2, 3, 4, 0, 1, 2}},
      {1, -7, 1, {1, 0, 4, 3, 2, 1, 0, 4, 3, 2}},
  };
  for (const auto& c : resets) {
    SCOPED_TRACE(c.start);
    le_motion_reset(d.get(), c.start, c.step, c.wrap);
    ASSERT_EQ(le_motion_push(d.get(), pcm.data(), static_cast<int>(pcm.size())), 1);
    le_motion_finish(d.get());
    Records r;
    drain(d.get(), r);
    EXPECT_EQ(r.idx, c.want);
  }

  Driver one = open(fx("nt1"));
  ASSERT_TRUE(one);
  // The start index 3 is out of range with one source frame and is clamped to 0.
  const Records r = stream(one.get(), pcm, 640, 1, 3, 3);
  EXPECT_EQ(r.idx, std::vector<int>(10, 0));
}

TEST(MotionStream, EagerReleasesFramesEarly) {
  // A positive value is a fixed number of new audio frames between provisional passes; -1 lets the
  // driver choose from the measured cost of a pass.
  for (const int eager : {1, -1, 5}) {
    SCOPED_TRACE(eager);
    Driver d = open();
    ASSERT_TRUE(d);
    le_motion_set_eager(d.get(), eager);
    le_motion_reset(d.get(), kStart, 1, 0);
    EXPECT_EQ(d->eager, eager);  // a reset keeps it
    Records r;
    int firstAt = -1;
    const std::vector<float>& pcm = speech();
    // Two frames per push. 160000 is a multiple of 1280, so the last push does not read past the
    // end.
    for (size_t at = 0; at < pcm.size(); at += 1280) {
      ASSERT_EQ(le_motion_push(d.get(), pcm.data() + at, 1280), 1);
      const int before = static_cast<int>(r.size());
      pullSome(d.get(), r, 500);
      if (firstAt < 0 && static_cast<int>(r.size()) > before) firstAt = static_cast<int>(at + 1280);
      // Never a frame past the audio pushed.
      EXPECT_LE(static_cast<int64_t>(r.size()) * 640, static_cast<int64_t>(at + 1280) + 639);
    }
    // The first frames come with the first audio, not after 80 frames.
    EXPECT_GT(firstAt, 0);
    // At most 6400 samples, against the 52480 that the first committed chunk needs.
    EXPECT_LE(firstAt, 5 * 1280);
    EXPECT_GT(r.size(), 200u);
    le_motion_finish(d.get());
    drain(d.get(), r);
    EXPECT_EQ(static_cast<int>(r.size()), kFrames);
    EXPECT_EQ(le_motion_total(d.get()), kFrames);
    EXPECT_EQ(r.idx, reference().idx);
    // The driven keypoints are not compared with the reference, because frames released early may
    // come from provisional motion. Indices and count must agree all the same.
    for (const float v : r.drv) ASSERT_TRUE(std::isfinite(v));
  }
}

TEST(MotionStream, ProvisionalPassAndRollbackMatchNumpy) {
  const auto expectRows = [](const std::vector<float>& got, const std::string& file) {
    const std::vector<float> want = readRaw<float>(fx(file));
    ASSERT_EQ(got.size(), want.size()) << file;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_NEAR(got[i], want[i], kRefTol) << file << " row " << i / 265 << " value " << i % 265;
    }
  };
  Driver d = open();
  ASSERT_TRUE(d);
  le_motion_set_eager(d.get(), 1);
  le_motion_reset(d.get(), kStart, 1, 0);
  // 100 frames and 300 samples: chunk 0 committed, chunk 70 provisional over
  // audio rows up to frame 100 (the last one with audio).
  const int prefix = 64300;
  // 64300 samples lie between the 52480 needed for the first chunk and the 97280 needed for the
  // second, so the second chunk can only be provisional.
  ASSERT_EQ(le_motion_push(d.get(), speech().data(), prefix), 1);
  // The audio reaches into 101 frames, and one is held back while the stream is open.
  EXPECT_EQ(le_motion_avail(d.get()), 100);
  EXPECT_EQ(d->chunk_index, 1);
  EXPECT_EQ(d->prov_rows, 10);
  // The provisional chunk blends into the last ten rows of the committed one, so those rows are
  // saved beforehand and can be put back.
  EXPECT_TRUE(d->prov_saved);
  expectRows(d->motion_rows, "provisional_motion.f32");
  // The rest: each committed chunk first rolls the provisional one back, so
  // the finished motion is the committed one.
  ASSERT_EQ(le_motion_push(d.get(), speech().data() + prefix, static_cast<int>(speech().size()) - prefix), 1);
  // No record was pulled before this point, so the finished motion can be judged as a whole.
  le_motion_finish(d.get());
  Records r;
  drain(d.get(), r);
  EXPECT_EQ(static_cast<int>(r.size()), kFrames);
  // DumpsAtTheirSizes checks a run without eagerness against the same file, so a trace of the
  // provisional pass left in the rows would fail here.
  expectRows(d->final_rows, "final_motion.f32");
}

TEST(MotionStream, EagerThresholdFollowsMeasuredPassTime) {
  // Each pass reads the clock twice; 100 ms apart makes every pass cost
  // 100 ms, so automatic eagerness waits for trunc(100 / 40 + 0.999) = 3
  // frames of new audio between passes once a frame is out.
  int64_t now = 0;
  // Every read moves the time on by 100 ms before returning it, so the result depends on the
  // number of reads and not on the speed of the machine.
  ClockScope clock([&now] { return now += 100'000'000; });
  Driver d = open();
  ASSERT_TRUE(d);
  le_motion_set_eager(d.get(), -1);
  le_motion_reset(d.get(), 0, 1, 0);
  const float* pcm = speech().data();
  ASSERT_EQ(le_motion_push(d.get(), pcm, 640 * 10), 1);
  EXPECT_EQ(le_motion_avail(d.get()), 9);
  // prov_frames is the audio length in frames at the latest pass. The steps below use it to see
  // whether a new pass ran.
  EXPECT_EQ(d->prov_frames, 10);
  EXPECT_EQ(d->prov_ms, 100.0);
  Records r;
  // Taking frames out is what brings the threshold into force; until the first one is out, a pass
  // does not wait for it.
  ASSERT_EQ(pullSome(d.get(), r, 4), 4);
  // With a threshold of 3 after the pass at 10, frames 11 and 12 wait and 13 runs. At 15 only two
  // are new, so the next pass comes at 16.
  const struct {
    int frames, wantProvFrames;
  } steps[] = {{1, 10}, {1, 10}, {1, 13}, {2, 13}, {1, 16}};
  int pushed = 10;
  for (const auto& s : steps) {
    ASSERT_EQ(le_motion_push(d.get(), pcm + 640 * pushed, 640 * s.frames), 1);
    pushed += s.frames;
    le_motion_avail(d.get());
    EXPECT_EQ(d->prov_frames, s.wantProvFrames) << "after " << pushed << " frames";
  }
  EXPECT_DOUBLE_EQ(d->prov_ms, 100.0);
  // Eagerness above 0 is the threshold itself.
  le_motion_set_eager(d.get(), 2);
  ASSERT_EQ(le_motion_push(d.get(), pcm + 640 * pushed, 640), 1);
  le_motion_avail(d.get());
  EXPECT_EQ(d->prov_frames, 16);
  ASSERT_EQ(le_motion_push(d.get(), pcm + 640 * (pushed + 1), 640), 1);
  le_motion_avail(d.get());
  EXPECT_EQ(d->prov_frames, 18);
}

TEST(MotionStream, CallsOutOfOrderAndBadArguments) {
  Driver d = open();
  ASSERT_TRUE(d);
  le_motion* m = d.get();
  float src[63 * 4], drv[63 * 4];
  int idx[4];
  const float one = 0.25f;

  // Finish with no audio: total 0, an empty final motion.
  le_motion_finish(m);
  EXPECT_EQ(le_motion_total(m), 0);
  EXPECT_EQ(le_motion_pull(m, idx, src, drv, 4), 0);
  // The pull built the final motion although there is nothing in it, so an empty stream goes
  // through the same path as any other.
  EXPECT_TRUE(d->final_built);
  EXPECT_EQ(d->motion_count, 0);

  // Push after finish until a reset; a second finish changes nothing.
  EXPECT_EQ(le_motion_push(m, &one, 1), 0);
  EXPECT_STREQ(le_motion_last_error(), "le_motion_push: bad args / already finished");
  le_motion_reset(m, 0, 1, 0);
  EXPECT_STREQ(le_motion_last_error(), "le_motion_push: bad args / already finished");  // reset leaves it
  EXPECT_EQ(le_motion_push(m, speech().data(), 1000), 1);
  EXPECT_STREQ(le_motion_last_error(), "");
  le_motion_finish(m);
  // 1000 samples are one full frame and a part of a second, and the part counts as a frame.
  EXPECT_EQ(le_motion_total(m), 2);
  EXPECT_EQ(le_motion_push(m, speech().data(), 1000), 0);
  le_motion_finish(m);
  EXPECT_EQ(le_motion_total(m), 2);
  // The refused push stored nothing; a partial append would change the length behind the total.
  EXPECT_EQ(d->audio.size(), 1000u);

  // The rows run in this order on the one finished stream. The refused pulls emit nothing, so the
  // call with a NULL idx still finds both frames and returns 2. Its success clears the error text,
  // which the NULL-handle queries after it then have to leave empty.
  const struct {
    const char* what;
    std::function<int()> call;
    int want;
    const char* error;
  } cases[] = {
      {"push NULL samples", [&] { return le_motion_push(m, nullptr, 0); }, 0, "le_motion_push: bad args / already finished"},
      {"push negative", [&] { return le_motion_push(m, &one, -1); }, 0, "le_motion_push: bad args / already finished"},
      {"push NULL handle", [&] { return le_motion_push(nullptr, &one, 1); }, 0, "le_motion_push: bad args / already finished"},
      {"pull max 0", [&] { return le_motion_pull(m, idx, src, drv, 0); }, 0, "le_motion_pull: bad args"},
      {"pull NULL src", [&] { return le_motion_pull(m, idx, nullptr, drv, 4); }, 0, "le_motion_pull: bad args"},
      {"pull NULL drv", [&] { return le_motion_pull(m, idx, src, nullptr, 4); }, 0, "le_motion_pull: bad args"},
      {"pull NULL handle", [&] { return le_motion_pull(nullptr, idx, src, drv, 4); }, 0, "le_motion_pull: bad args"},
      {"pull NULL idx", [&] { return le_motion_pull(m, nullptr, src, drv, 4); }, 2, ""},
      {"avail NULL", [&] { return le_motion_avail(nullptr); }, 0, ""},
      {"total NULL", [&] { return le_motion_total(nullptr); }, -1, ""},
      {"nt NULL", [&] { return le_motion_nt(nullptr); }, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.want);
    EXPECT_STREQ(le_motion_last_error(), c.error);
  }
  // These return nothing, so the check is simply that each accepts a NULL handle without crashing.
  le_motion_reset(nullptr, 0, 1, 0);
  le_motion_set_eager(nullptr, 1);
  le_motion_finish(nullptr);
  le_motion_destroy(nullptr);

  // Pushing 0 samples changes nothing.
  le_motion_reset(m, 0, 1, 0);
  // Zero samples with a valid pointer succeed, whereas the table above has a NULL pointer refused
  // even with a count of 0.
  EXPECT_EQ(le_motion_push(m, &one, 0), 1);
  EXPECT_TRUE(d->audio.empty());
}

TEST(MotionStream, FirstFrameAfterResetMovesOnlyByDeltaPitch) {
  for (const char* dir : {"default", "no_delta_pitch"}) {
    SCOPED_TRACE(dir);
    Driver d = open(fx(dir));
    ASSERT_TRUE(d);
    // Run k adds two entries, its xs at 2k and its xd at 2k + 1.
    std::vector<std::vector<float>> inputs;  // xs then xd of every stitcher run
    HookScope hook([&](const mo::MotionSession& s, const float* const* in, const size_t*, size_t) {
      // The hook sees the runs of all three networks, hence the test on the name. The values are
      // copied because the pointers refer to the caller's memory for that run.
      if (s.name == "stitch.onnx") inputs.push_back({in[0], in[0] + 63}), inputs.push_back({in[1], in[1] + 63});
    });
    Records r = stream(d.get(), speech(), 160000, 0, 300);
    ASSERT_EQ(inputs.size(), 2u * kFrames);
    if (d->delta_pitch == 0.0f) {
      // Mouth movement is measured from the first emitted frame, so that frame contributes none.
      // Without a pitch offset both stitcher inputs are then identical.
      EXPECT_EQ(inputs[0], inputs[1]);
    } else {
      const std::vector<float> want = readRaw<float>(fx("first_stitch_inputs.f32"));
      for (int k = 0; k < 63; ++k) {
        EXPECT_NEAR(inputs[0][k], want[k], 1e-5f) << k;
        EXPECT_NEAR(inputs[1][k], want[63 + k], 1e-5f) << k;
      }
      EXPECT_NE(inputs[0], inputs[1]);
    }
    // Later frames move the mouth as well.
    EXPECT_EQ(r.size(), static_cast<size_t>(kFrames));
    // Entries 2 and 3 are the second frame, which differs from its source whether or not there is
    // a pitch offset.
    EXPECT_NE(inputs[3], inputs[2]);
  }
}

TEST(MotionStream, DumpsAtTheirSizes) {
  le::testing::TempDir dir;
  // The variable is read when the driver is created, so it has to be set before open().
  EnvScope dump("LE_MOTION_DUMP", dir.path().c_str());
  Driver d = open();
  ASSERT_TRUE(d);
  le_motion_reset(d.get(), kStart, 1, 0);
  ASSERT_EQ(le_motion_push(d.get(), speech().data(), static_cast<int>(speech().size())), 1);
  le_motion_finish(d.get());
  // Finish with dumping computes everything but the emission.
  EXPECT_TRUE(d->final_built);
  Records r;
  drain(d.get(), r);
  ASSERT_EQ(static_cast<int>(r.size()), kFrames);

  const auto size = [&](const char* name) {
    struct stat st {};
    // A missing file gives -1, which matches no expected size and so is reported under its name.
    return ::stat((dir.path() + name).c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1L;
  };
  // Sizes in floats: one mel window is 80 x 21 = 1680, its features 20 x 1024 = 20480, one chunk's
  // conditions 80 x 1103 = 88240 and its output 80 x 265 = 21200. The other files hold one row per
  // frame, except lmdm0_kp.bin with a single row of 265.
  const std::pair<const char*, long> files[] = {
      {"/mel0.bin", 1680}, {"/feat0.bin", 20480}, {"/lmdm0_kp.bin", 265}, {"/lmdm0_aud.bin", 88240},
      {"/lmdm0_pred.bin", 21200}, {"/res_post.bin", 265 * kFrames}, {"/final.bin", 265 * kFrames},
      {"/cond.bin", 1103 * kFrames}, {"/xsla.bin", 63 * kFrames}, {"/xdla.bin", 63 * kFrames},
      {"/xs.bin", 63 * kFrames}, {"/xd.bin", 63 * kFrames},
  };
  for (const auto& [name, floats] : files) EXPECT_EQ(size(name), 4 * floats) << name;
  // The dump and the pulled records must match exactly, so both are taken from the same values.
  EXPECT_EQ(readRaw<float>(dir.path() + "/xs.bin"), r.src);
  EXPECT_EQ(readRaw<float>(dir.path() + "/xd.bin"), r.drv);
  // The final motion: smoothed pose, clamped with the upper bound last.
  const std::vector<float> finalRows = readRaw<float>(dir.path() + "/final.bin");
  const std::vector<float> want = readRaw<float>(fx("final_motion.f32"));
  ASSERT_EQ(finalRows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(finalRows[i], want[i], kRefTol) << "row " << i / 265 << " value " << i % 265;
  // Value 100 of row 0, within the pose part, has to lie exactly on its upper bound. Applying that
  // bound last means it wins even where a lower bound is larger.
  EXPECT_EQ(finalRows[100], d->v_max[100]);

  // The first frame after a reset starts the per-frame files over.
  le_motion_reset(d.get(), 0, 1, 0);
  ASSERT_EQ(le_motion_push(d.get(), speech().data(), 640), 1);
  le_motion_finish(d.get());
  Records one;
  drain(d.get(), one);
  ASSERT_EQ(one.size(), 1u);
  // One frame of 63 floats is left and not 251, so the files were restarted and not appended to.
  for (const char* name : {"/xsla.bin", "/xdla.bin", "/xs.bin", "/xd.bin"}) EXPECT_EQ(size(name), 4 * 63) << name;
  EXPECT_EQ(size("/cond.bin"), 4 * 1103);
}

TEST(MotionStream, FailedStitchKeepsTheFramesBeforeIt) {
  Driver d = open();
  ASSERT_TRUE(d);
  int runs = 0;
  HookScope hook([&](const mo::MotionSession& s, const float* const*, const size_t*, size_t) {
    // The hook throws before the model runs. The counter moves on for stitcher runs only and
    // equals 3 once, so the retry of the same frame goes through.
    if (s.name == "stitch.onnx" && ++runs == 3) throw std::runtime_error("stitch refused");
  });
  le_motion_reset(d.get(), kStart, 1, 0);
  ASSERT_EQ(le_motion_push(d.get(), speech().data(), static_cast<int>(speech().size())), 1);
  le_motion_finish(d.get());
  std::vector<int> idx(10);
  std::vector<float> src(630), drv(630);
  // The two finished frames are returned together with the error, so a caller must use the count
  // even when the error text is set.
  EXPECT_EQ(le_motion_pull(d.get(), idx.data(), src.data(), drv.data(), 10), 2);
  EXPECT_STREQ(le_motion_last_error(), "le_motion_pull: stitch refused");
  // Nothing is lost or skipped: the stream goes on from frame 2.
  Records r;
  // Only the two completed records are kept; whatever the buffers hold beyond them is not part of
  // the result.
  r.idx.assign(idx.begin(), idx.begin() + 2);
  r.src.assign(src.begin(), src.begin() + 126);
  r.drv.assign(drv.begin(), drv.begin() + 126);
  // The pulls in here also require an empty error text, so the first successful one must clear the
  // refusal.
  drain(d.get(), r);
  // Matching the indices as well shows that the failed frame did not advance the walk over the
  // source frames.
  expectNear(r, reference(), kRefTol);
}

TEST(MotionStream, DriversOnTwoThreads) {
  // Each driver is used by one thread alone. The last error is thread-local, so the checks inside
  // stream() see only the failures of their own thread.
  Driver a = open(), b = open();
  ASSERT_TRUE(a && b);
  Records ra, rb;
  std::thread ta([&] { ra = stream(a.get(), speech(), 3000, 1, 20); });
  std::thread tb([&] { rb = stream(b.get(), speech(), 7000, 2, 50); });
  ta.join();
  tb.join();
  // The results are read after both joins, so no lock is needed around the records.
  const Records want = reference();
  expectNear(ra, want, kRefTol);
  expectNear(rb, want, kRefTol);
}
