// The utterance engine's teeth road through its C calls, on the generated
// bundles armed with teeth (tests/fixtures/light_bundle.py, light/teeth/):
// the attach and its refusals, speech that comes out patched one frame late,
// the refused patch that stops output until the next attach, and an attach
// storm while speech, pulls, status reads and barge-ins go on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "bundle/test_support.h"
#include "compute/test_process.h"
#include "tessera/bank_track.h"
#include "tessera/tessera_members.h"
#include "utterance/engine.h"
#include "utterance/engine_test_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace le::testing;
using le::testing::readFile;

std::string teethBundle(const std::string& name) { return fixturePath("light/teeth/" + name); }

class UttTeeth : public ::testing::Test {
 protected:
  EngineEnv env{fixturePath("light/teeth/w2v/w2v_full.onnx")};
};

// The attach arguments of a bundle's tessera members, the bank decoded from
// its track into donor order.
struct TeethInputs {
  std::vector<uint8_t> bank;
  int32_t n = 0;
  std::vector<double> cent, aperture;
  double canon[2] = {0, 0};
  int32_t stamp[12] = {};
  std::vector<uint8_t> headPt;
  std::string headJson, manifest;

  // le_utt_tessera_attach with these arguments; the message on failure.
  int attach(le_utt* u, std::string* message = nullptr) const {
    char err[1024] = {};
    const int r = le_utt_tessera_attach(u, bank.data(), n, cent.data(), canon, aperture.data(), stamp, headPt.data(),
                                        static_cast<int32_t>(headPt.size()), headJson.c_str(), manifest.c_str(), err,
                                        sizeof err);
    if (message) *message = err;
    return r;
  }
};

const TeethInputs& teethInputs(const std::string& name) {
  static std::mutex m;
  static std::map<std::string, TeethInputs> cache;
  std::lock_guard<std::mutex> lk(m);
  auto found = cache.find(name);
  if (found != cache.end()) return found->second;
  const le::TesseraAttachInputs in = le::loadTesseraMembers(teethBundle(name));
  TeethInputs t;
  const std::string mp4 = readFile(in.bank_track_path);
  t.bank = le::tessera::decodeBankTrack(reinterpret_cast<const uint8_t*>(mp4.data()), mp4.size(), in.n_donors,
                                        in.band_h, in.band_w, in.track_order);
  t.n = in.n_donors;
  t.cent = in.cent;
  t.aperture = in.aperture;
  t.canon[0] = in.c_canon[0];
  t.canon[1] = in.c_canon[1];
  le::tessera::stampToInts(in.geometry, t.stamp);
  t.headPt = in.head_pt;
  t.headJson = in.head_json;
  t.manifest = in.manifest_json;
  return cache.emplace(name, std::move(t)).first->second;
}

struct TeethStatus {
  int result = 0;
  int64_t patched = -1, refused = -1;
  std::string text;
};

TeethStatus teethStatus(le_utt* u) {
  TeethStatus s;
  char text[512];
  s.result = le_utt_tessera_stats(u, &s.patched, &s.refused, text, sizeof text);
  s.text = text;
  return s;
}

std::string geometry(le_utt* u) {
  char buf[64] = "unset";
  EXPECT_EQ(le_utt_tessera_geometry(u, buf, sizeof buf), u->borrow ? 1 : 0);
  return buf;
}

// The frames pulled during `span` (a deadline, not a failure).
std::vector<Pulled> pullFor(le_utt* u, std::chrono::milliseconds span) {
  std::vector<Pulled> got;
  std::vector<uint8_t> buf(static_cast<size_t>(u->width) * u->height * 3);
  const auto until = Clock::now() + span;
  while (Clock::now() < until) {
    Pulled p;
    if (le_utt_pull_frame(u, buf.data(), buf.size(), &p.info) == 1)
      got.push_back(std::move(p));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return got;
}

// An engine over a teeth bundle whose frames all render alone.
Utt engineOn(le_ctx* ctx, const std::string& dir, double endSilence = 0) {
  le_utt_opts o = optsFor(dir);
  o.steady_model = "-";
  o.end_silence_s = endSilence;
  Utt u(le_utt_create(ctx, &o));
  EXPECT_TRUE(u) << le_utt_last_error();
  return u;
}

// ---- attach ---------------------------------------------------------------------------------

TEST_F(UttTeeth, AttachRefusesEachBadArgumentWithItsText) {
  Ctx ctx = openCtx(teethBundle("bundle"));
  ASSERT_TRUE(ctx);
  Utt u = engineOn(ctx.get(), teethBundle("bundle"));
  ASSERT_TRUE(u);
  const TeethInputs& good = teethInputs("bundle");
  const std::string prefix = "le_utt_tessera_attach: ";

  struct Case {
    const char* name;
    std::function<void(TeethInputs&)> change;
    std::string text;  // the whole message, or its start when `starts`
    bool starts = false;
  };
  const std::vector<Case> cases = {
      {"n_donors 0", [](TeethInputs& t) { t.n = 0; }, prefix + "n_donors <= 0"},
      {"canvas not the crop",
       [](TeethInputs& t) {
         t.stamp[0] = t.stamp[1] = 256;
       },
       prefix + "bank canvas 256x256 != this bundle's render crop 128"},
      {"non-square canvas", [](TeethInputs& t) { t.stamp[1] = 112; },
       prefix + "bank canvas 128x112 != this bundle's render crop 128"},
      {"incoherent stamp", [](TeethInputs& t) { t.stamp[2] = 100; },
       prefix + "teeth: GeometryStamp incoherent:", true},
      {"head config", [](TeethInputs& t) { t.headJson = "{\"schema\": \"tessera_head.v1\"}"; },
       prefix + "teeth: tessera_head.v1 config lacks the retrieval/temporal blocks", true},
      {"head weights", [](TeethInputs& t) { t.headPt.resize(40); }, prefix + "teeth: head .pt", true},
      {"manifest without unified block", [](TeethInputs& t) { t.manifest = "{\"format\": \"le-bundle-v0\"}"; },
       prefix + "teeth-pi: manifest has no `unified` block", true},
      {"c_canon matching no geometry",
       [](TeethInputs& t) {
         t.canon[1] -= 20;
       },
       prefix + "teeth-pi: no corpus pi geometry matches this bank's c_canon", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TeethInputs t = good;
    c.change(t);
    std::string message;
    EXPECT_EQ(t.attach(u.get(), &message), 1);
    if (c.starts)
      EXPECT_THAT(message, StartsWith(c.text));
    else
      EXPECT_EQ(message, c.text);
  }

  // Checks made before anything is read, the message in full.
  char err[512];
  const auto call = [&](le_utt* e, const uint8_t* bank, int32_t n, const double* cent, const double* canon,
                        const double* ap, const int32_t* st, const uint8_t* pt, int32_t ptLen, const char* hj,
                        const char* mj) {
    std::memset(err, 'x', sizeof err);
    EXPECT_EQ(le_utt_tessera_attach(e, bank, n, cent, canon, ap, st, pt, ptLen, hj, mj, err, sizeof err), 1);
    return std::string(err);
  };
  const TeethInputs& g = good;
  const int32_t len = static_cast<int32_t>(g.headPt.size());
  EXPECT_EQ(call(nullptr, g.bank.data(), g.n, g.cent.data(), g.canon, g.aperture.data(), g.stamp, g.headPt.data(),
                 len, g.headJson.c_str(), g.manifest.c_str()),
            prefix + "null session");
  const std::string nullText = prefix + "a required member is null — this ABI has no partial-attach state";
  for (int which = 0; which < 8; ++which) {
    SCOPED_TRACE(which);
    EXPECT_EQ(call(u.get(), which == 0 ? nullptr : g.bank.data(), g.n, which == 1 ? nullptr : g.cent.data(),
                   which == 2 ? nullptr : g.canon, which == 3 ? nullptr : g.aperture.data(),
                   which == 4 ? nullptr : g.stamp, which == 5 ? nullptr : g.headPt.data(), len,
                   which == 6 ? nullptr : g.headJson.c_str(), which == 7 ? nullptr : g.manifest.c_str()),
              nullText);
  }
  EXPECT_EQ(call(u.get(), g.bank.data(), g.n, g.cent.data(), g.canon, g.aperture.data(), g.stamp, g.headPt.data(), -5,
                 g.headJson.c_str(), g.manifest.c_str()),
            prefix + "head_pt_len = -5 is negative — refusing");

  // The buffer: one byte takes only the terminator; none at all is fine.
  char one[4] = {'x', 'y', 'z', 'w'};
  EXPECT_EQ(le_utt_tessera_attach(u.get(), g.bank.data(), 0, g.cent.data(), g.canon, g.aperture.data(), g.stamp,
                                  g.headPt.data(), len, g.headJson.c_str(), g.manifest.c_str(), one, 1),
            1);
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(one[1], 'y');
  EXPECT_EQ(le_utt_tessera_attach(u.get(), g.bank.data(), 0, g.cent.data(), g.canon, g.aperture.data(), g.stamp,
                                  g.headPt.data(), len, g.headJson.c_str(), g.manifest.c_str(), nullptr, 100),
            1);

  // No pass yet; refusals left none behind.
  EXPECT_EQ(teethStatus(u.get()).result, 0);
  EXPECT_EQ(geometry(u.get()), "");
  EXPECT_EQ(le_utt_tessera_synth_w(u.get(), nullptr, nullptr, nullptr), 0);

  // A good attach, then a refused one: the first pass stays.
  std::string message;
  ASSERT_EQ(good.attach(u.get(), &message), 0) << message;
  EXPECT_EQ(geometry(u.get()), "v1");
  TeethInputs bad = good;
  bad.n = 0;
  EXPECT_EQ(bad.attach(u.get()), 1);
  const TeethStatus s = teethStatus(u.get());
  EXPECT_EQ(s.result, 1);
  EXPECT_EQ(s.patched, 0);
  EXPECT_EQ(s.refused, 0);
  EXPECT_EQ(s.text, "");
  EXPECT_EQ(geometry(u.get()), "v1");

  // NULL handles.
  EXPECT_EQ(le_utt_tessera_stats(nullptr, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(le_utt_tessera_synth_w(nullptr, nullptr, nullptr, nullptr), 0);
  char buf[8];
  EXPECT_EQ(le_utt_tessera_geometry(nullptr, buf, sizeof buf), 0);
  EXPECT_EQ(le_utt_tessera_geometry(u.get(), nullptr, 8), 0);
  EXPECT_EQ(le_utt_tessera_geometry(u.get(), buf, 0), 0);
}

TEST_F(UttTeeth, AttachNeedsTheRestKeypointsOfTheMotionDirectory) {
  Ctx ctx = openCtx(teethBundle("bundle"));
  ASSERT_TRUE(ctx);
  // A motion directory without xs_target.bin (its driver fails to load; the
  // attach does not need it).
  Utt u = engineOn(ctx.get(), fixturePath("light/teeth/w2v"));
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->xsTarget.empty());
  std::string message;
  EXPECT_EQ(teethInputs("bundle").attach(u.get(), &message), 1);
  EXPECT_EQ(message,
            "le_utt_tessera_attach: xs_target.bin is absent or the wrong length, so this bundle's corpus pi frame "
            "cannot be identified — refusing to arm the borrow against the manifest's compose-field geometry");
}

double processCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double nowMs() { return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count(); }

// ---- speech with teeth ------------------------------------------------------------------------

struct Outcome {
  std::vector<Pulled> frames;  // from the first speech frame on
  TeethStatus status;
  int synth = -1;
  double meanW = -1, maxW = -1;
  int64_t synthFrames = -1;
  std::string geometry;
};

// One utterance of `samples` through a fresh engine on the bundle, with its
// teeth attached or not, on the paste road `road`.
Outcome speakOnce(le_ctx* ctx, const std::string& name, bool teeth, const char* road, size_t samples) {
  EnvScope scope({{"LE_UTT_PIPELINE_PASTE", road}, {"LE_UTT_ONSET_SI", "2"}});
  Outcome o;
  Utt u = engineOn(ctx, teethBundle(name));
  if (!u) return o;
  if (teeth) {
    std::string message;
    EXPECT_EQ(teethInputs(name).attach(u.get(), &message), 0) << message;
  }
  EXPECT_EQ(waitReady(u.get()), 1);
  pushSpeech(u.get(), speech(samples));
  le_utt_end_utterance(u.get());
  o.frames = fromSpeech(pullUntil(u.get(), throughIdle(3), true));
  o.status = teethStatus(u.get());
  o.synth = le_utt_tessera_synth_w(u.get(), &o.meanW, &o.maxW, &o.synthFrames);
  o.geometry = geometry(u.get());
  return o;
}

// The frame pixels a change of the crop's stamp window can reach: the
// window grown by the unsharp mask's radius and the 8-tap resampling reach
// (plus a pixel for rounding), mapped to the frame by the source's transform.
struct Region {
  int x0, y0, x1, y1;  // inclusive
  bool contains(int x, int y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};

Region reach(le_ctx* ctx, const int32_t* stamp, int source) {
  const float* M = ctx->identity.M(source);
  const double grow = ctx->manifest.unsharp.ksize / 2 + 4 + 1;
  const double u0 = stamp[2] - grow, v0 = stamp[3] - grow;
  const double u1 = stamp[2] + stamp[4] + grow, v1 = stamp[3] + stamp[5] + grow;
  double xs[4], ys[4];
  int k = 0;
  for (double u : {u0, u1})
    for (double v : {v0, v1}) {
      xs[k] = M[0] * u + M[1] * v + M[2];
      ys[k++] = M[3] * u + M[4] * v + M[5];
    }
  return {static_cast<int>(std::floor(*std::min_element(xs, xs + 4))) - 1,
          static_cast<int>(std::floor(*std::min_element(ys, ys + 4))) - 1,
          static_cast<int>(std::ceil(*std::max_element(xs, xs + 4))) + 1,
          static_cast<int>(std::ceil(*std::max_element(ys, ys + 4))) + 1};
}

// (The renderer refuses a bundle without a lip template, so the engine's pass
// always cuts the compose mask to the lip contour.)
TEST_F(UttTeeth, SpeechComesOutPatchedOnBothRoads) {
  const size_t samples = 16 * 640 + 200;
  const int total = framesFor(samples);
  Ctx ctx = openCtx(teethBundle("bundle"));
  ASSERT_TRUE(ctx);
  const int W = le_width(ctx.get());
  const Outcome plain = speakOnce(ctx.get(), "bundle", false, "0", samples);
  EXPECT_EQ(plain.status.result, 0);
  EXPECT_EQ(plain.synth, 0);
  Outcome roads[2];
  for (int road = 0; road < 2; ++road) {
    SCOPED_TRACE(road);
    roads[road] = speakOnce(ctx.get(), "bundle", true, road ? "1" : "0", samples);
    const Outcome& o = roads[road];
    // Every speech and ramp frame was patched; nothing refused.
    EXPECT_EQ(o.status.result, 1);
    EXPECT_EQ(o.status.patched, total + 6);
    EXPECT_EQ(o.status.refused, 0);
    EXPECT_EQ(o.status.text, "");
    // The blend head gives the frame's own pixels no weight.
    EXPECT_EQ(o.synth, 1);
    EXPECT_EQ(o.meanW, 0.0);
    EXPECT_EQ(o.maxW, 0.0);
    EXPECT_EQ(o.synthFrames, o.status.patched);
    EXPECT_EQ(o.geometry, "v1");
  }
  const size_t n = std::min({plain.frames.size(), roads[0].frames.size(), roads[1].frames.size()});
  ASSERT_GE(n, static_cast<size_t>(total + 6 + 3));
  // The roads give the same frames, byte for byte.
  for (size_t i = 0; i < n; ++i)
    EXPECT_TRUE(roads[0].frames[i].rgb == roads[1].frames[i].rgb) << "frame " << i << " differs between the roads";
  // Against the run without teeth: the same frames outside the reach of the
  // mouth window, and different ones inside it for every patched frame.
  for (size_t i = 0; i < n; ++i) {
    const Pulled& t = roads[0].frames[i];
    const Pulled& p = plain.frames[i];
    ASSERT_EQ(t.info.kind, p.info.kind) << i;
    ASSERT_EQ(t.info.ordinal, p.info.ordinal) << i;
    ASSERT_EQ(t.info.source_index, p.info.source_index) << i;
    const Region r = reach(ctx.get(), teethInputs("bundle").stamp, t.info.source_index);
    size_t inside = 0, outside = 0;
    for (size_t at = 0; at < t.rgb.size(); ++at) {
      if (t.rgb[at] == p.rgb[at]) continue;
      const int px = static_cast<int>(at / 3);
      (r.contains(px % W, px / W) ? inside : outside) += 1;
    }
    EXPECT_EQ(outside, 0u) << "frame " << i;
    if (t.info.kind != 0)
      EXPECT_GT(inside, 0u) << "patched frame " << i << " shows no teeth";
    else
      EXPECT_EQ(inside, 0u) << "idle frame " << i;
  }
}

// A driver that yields one frame per 640 samples as soon as they are pushed:
// the rest rows of xs_target with the lips a little apart.
struct StepDriver {
  std::vector<float> xs;
  int nt = 0, start = 0, pulled = 0;
  int64_t pushed = 0;
  bool finished = false;
  int ready() const { return static_cast<int>(finished ? (pushed + 639) / 640 : pushed / 640); }
};

const le::utt::DriverCalls kStepDriver = {
    "step",
    [](const char* dir, int, const char*) -> void* {
      auto* d = new StepDriver;
      const std::string bytes = readFile(std::string(dir) + "/xs_target.bin");
      d->xs.resize(bytes.size() / 4);
      std::memcpy(d->xs.data(), bytes.data(), d->xs.size() * 4);
      d->nt = static_cast<int>(d->xs.size() / 63);
      return d;
    },
    [](void* d) { delete static_cast<StepDriver*>(d); },
    [] { return ""; },
    [](void* v, int start, int, int) {
      auto* d = static_cast<StepDriver*>(v);
      d->start = start;
      d->pulled = 0;
      d->pushed = 0;
      d->finished = false;
    },
    [](void*, int) {},
    [](void* v, const float*, int n) {
      static_cast<StepDriver*>(v)->pushed += n;
      return 1;
    },
    [](void* v) { static_cast<StepDriver*>(v)->finished = true; },
    [](void* v) {
      auto* d = static_cast<StepDriver*>(v);
      return d->ready() - d->pulled;
    },
    [](void* v, int* idx, float* src, float* drv, int max) {
      auto* d = static_cast<StepDriver*>(v);
      int k = 0;
      for (; k < max && d->pulled < d->ready(); ++k, ++d->pulled) {
        idx[k] = (d->start + d->pulled) % d->nt;
        std::memcpy(src + k * 63, d->xs.data() + idx[k] * 63, 63 * sizeof(float));
        std::memcpy(drv + k * 63, src + k * 63, 63 * sizeof(float));
        drv[k * 63 + 19 * 3 + 1] -= 0.01f;
        drv[k * 63 + 20 * 3 + 1] += 0.01f;
      }
      return k;
    },
    [](void* v) {
      auto* d = static_cast<StepDriver*>(v);
      return d->finished ? d->ready() : -1;
    },
};

TEST_F(UttTeeth, EachSpeechFrameWaitsForTheNextPush) {
  Ctx ctx = openCtx(teethBundle("bundle"));
  ASSERT_TRUE(ctx);
  for (const char* road : {"0", "1"}) {
    SCOPED_TRACE(road);
    EnvScope scope({{"LE_UTT_PIPELINE_PASTE", road}});
    DriverCallsScope driver(&kStepDriver);
    Utt u = engineOn(ctx.get(), teethBundle("bundle"), -1);  // only end_utterance ends it
    ASSERT_TRUE(u);
    ASSERT_EQ(teethInputs("bundle").attach(u.get()), 0);
    ASSERT_EQ(waitReady(u.get()), 1);
    // Idle frames pass the teeth stage too.
    pullUntil(u.get(), [](const std::vector<Pulled>& f) { return f.size() >= 2; });

    const auto handedOff = [&] {
      le_utt_stats s{};
      le_utt_get_stats(u.get(), &s);
      return s.frame_ms_avg > 0;
    };
    const std::vector<int16_t> frame = speech(640);
    pushSpeech(u.get(), frame);
    const auto until = Clock::now() + kDeadline;
    while (!handedOff() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(handedOff()) << describe(u.get());
    // The first speech frame is held by the pass: nothing but idle frames.
    auto seen = pullFor(u.get(), std::chrono::milliseconds(300));
    EXPECT_EQ(countKind(seen, 1), 0u);
    EXPECT_EQ(teethStatus(u.get()).patched, 0);

    // The second push releases the first frame, and only it.
    pushSpeech(u.get(), frame);
    seen = pullUntil(u.get(), [](const std::vector<Pulled>& f) { return countKind(f, 1) >= 1; });
    ASSERT_EQ(countKind(seen, 1), 1u);
    EXPECT_EQ(std::find_if(seen.begin(), seen.end(), [](const Pulled& p) { return p.info.kind == 1; })->info.ordinal,
              0);
    const auto more = pullFor(u.get(), std::chrono::milliseconds(300));
    EXPECT_EQ(countKind(more, 1), 0u);
    EXPECT_EQ(teethStatus(u.get()).patched, 1);

    // The end: the second frame, the ramp and idle frames, all patched.
    le_utt_end_utterance(u.get());
    const auto rest = pullUntil(u.get(), throughIdle(2));
    EXPECT_EQ(countKind(rest, 1), 1u);
    EXPECT_EQ(countKind(rest, 2), 6u);
    EXPECT_EQ(teethStatus(u.get()).patched, 2 + 6);
  }
}

TEST_F(UttTeeth, RefusedPatchStopsAllOutputUntilTheNextAttach) {
  Ctx ctx = openCtx(teethBundle("refused"));
  ASSERT_TRUE(ctx);
  for (const char* road : {"0", "1"}) {
    SCOPED_TRACE(road);
    EnvScope scope({{"LE_UTT_PIPELINE_PASTE", road}});
    Utt u = engineOn(ctx.get(), teethBundle("refused"));
    ASSERT_TRUE(u);
    std::string message;
    ASSERT_EQ(teethInputs("refused").attach(u.get(), &message), 0) << message;
    EXPECT_EQ(geometry(u.get()), "v1");
    ASSERT_EQ(waitReady(u.get()), 1);
    pushSpeech(u.get(), speech(12 * 640));
    le_utt_end_utterance(u.get());

    // The first speech frame's patch is refused: the stage fails.
    std::vector<Pulled> frames;
    const auto until = Clock::now() + kDeadline;
    TeethStatus s;
    while ((s = teethStatus(u.get())).result != -1 && Clock::now() < until) {
      auto got = pullFor(u.get(), std::chrono::milliseconds(5));
      frames.insert(frames.end(), got.begin(), got.end());
    }
    ASSERT_EQ(s.result, -1) << describe(u.get());
    EXPECT_EQ(s.text, "shift-out-of-range");
    EXPECT_EQ(s.refused, 1);
    EXPECT_EQ(s.patched, 0);
    EXPECT_EQ(le_utt_tessera_synth_w(u.get(), nullptr, nullptr, nullptr), 0);
    // No frame follows: not the refused one, nor later speech, nor idle.
    auto after = pullFor(u.get(), std::chrono::milliseconds(100));
    frames.insert(frames.end(), after.begin(), after.end());
    EXPECT_EQ(countKind(frames, 1), 0u);
    // Meanwhile the producer waits between its turns rather than spinning:
    // the process spends a small part of the time on a processor.
    const double cpu0 = processCpuMs(), wall0 = nowMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double cpu = processCpuMs() - cpu0, wall = nowMs() - wall0;
    EXPECT_LT(cpu, wall / 3) << "the engine kept a processor busy while its teeth stage had failed";
    EXPECT_EQ(le_utt_frames_available(u.get()), 0);

    // A new attach resumes the output.
    ASSERT_EQ(teethInputs("bundle").attach(u.get(), &message), 0) << message;
    const auto resumed = pullUntil(u.get(), throughIdle(2));
    EXPECT_GT(countKind(resumed, 1), 0u);
    s = teethStatus(u.get());
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.refused, 0);
    EXPECT_GT(s.patched, 0);
  }
}

// ---- an attach storm ---------------------------------------------------------------------------

// Re-attaching every 5 ms while another thread pushes speech and barges in,
// one pulls and one reads the teeth status, for LE_TEETH_STORM_MS (default
// 1500 ms) and at least 20 attaches (an attach is slow under the sanitizers).
// Patched frames still come out afterwards.
TEST_F(UttTeeth, AttachStormWhileSpeaking) {
  const char* env = std::getenv("LE_TEETH_STORM_MS");
  const auto length = std::chrono::milliseconds(env && *env ? std::atoi(env) : 1500);
  Ctx ctx = openCtx(teethBundle("bundle"));
  ASSERT_TRUE(ctx);
  for (const char* road : {"0", "1"}) {
    SCOPED_TRACE(road);
    EnvScope scope({{"LE_UTT_PIPELINE_PASTE", road}});
    Utt u = engineOn(ctx.get(), teethBundle("bundle"));
    ASSERT_TRUE(u);
    ASSERT_EQ(waitReady(u.get()), 1);
    const TeethInputs& good = teethInputs("bundle");
    const TeethInputs& refused = teethInputs("refused");
    std::atomic<bool> storming{true}, done{false};
    const auto end = Clock::now() + length;
    std::thread attacher([&] {
      for (int k = 0; k < 20 || Clock::now() < end; ++k) {
        // Now and then the bundle whose patches are refused.
        EXPECT_EQ((k % 7 == 6 ? refused : good).attach(u.get()), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      storming.store(false);
    });
    std::thread talker([&] {
      const std::vector<int16_t> pcm = speech(16000);
      for (int k = 0; storming.load(); ++k) {
        for (size_t at = 0; at < pcm.size() && storming.load(); at += kPiece) {
          le_utt_push_audio(u.get(), pcm.data() + at, kPiece);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          if (at == static_cast<size_t>(8 * kPiece * (k % 3 + 1))) le_utt_interrupt(u.get());
        }
        le_utt_end_utterance(u.get());
      }
    });
    std::thread reader([&] {
      while (!done.load()) {
        teethStatus(u.get());
        double mean, peak;
        int64_t frames;
        le_utt_tessera_synth_w(u.get(), &mean, &peak, &frames);
        char buf[16];
        le_utt_tessera_geometry(u.get(), buf, sizeof buf);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    while (storming.load()) pullFor(u.get(), std::chrono::milliseconds(10));
    attacher.join();
    talker.join();
    done.store(true);
    reader.join();

    // Afterwards: one more attach, one utterance, and its frames patched.
    le_utt_interrupt(u.get());
    ASSERT_EQ(good.attach(u.get()), 0);
    pushSpeech(u.get(), speech(8 * 640));
    le_utt_end_utterance(u.get());
    const auto frames = pullUntil(u.get(), throughIdle(2));
    EXPECT_GT(countKind(frames, 1), 0u);
    const TeethStatus s = teethStatus(u.get());
    EXPECT_EQ(s.result, 1) << s.text;
    EXPECT_GT(s.patched, 0);
  }
}

}  // namespace
