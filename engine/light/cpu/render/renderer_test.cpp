#include "render/renderer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "compute/test_process.h"
#include "render/director_session.h"
#include "render/renderer_impl.h"
#include "render/renderer_testing.h"
#include "render/thread_hook.h"

namespace le {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Avatar;
using testing::EnvScope;
using testing::lightBundle;

// Frames to render: source indices and keypoint rows (n x 63 each), from
// the bundle's drive rows, the driven ones with the lips parted further.
struct Frames {
  std::vector<int> src;
  std::vector<float> ks, kd;
};

Frames frames(const Manifest& m, std::vector<int> src) {
  const std::vector<float> xs = testing::driveRows(m, "drive/xs.f32"), xd = testing::driveRows(m, "drive/xd.f32");
  const size_t drive = xs.size() / 63;
  Frames f{std::move(src), {}, {}};
  for (size_t i = 0; i < f.src.size(); ++i) {
    const size_t row = (i % drive) * 63;
    f.ks.insert(f.ks.end(), xs.begin() + row, xs.begin() + row + 63);
    f.kd.insert(f.kd.end(), xd.begin() + row, xd.begin() + row + 63);
    f.kd[i * 63 + 19 * 3 + 1] -= 0.02f * static_cast<float>(i);  // top lip up
    f.kd[i * 63 + 20 * 3 + 1] += 0.02f * static_cast<float>(i);  // bottom lip down
  }
  return f;
}

float maxDiff(const float* a, const float* b, size_t n) {
  float m = 0;
  for (size_t i = 0; i < n; ++i) {
    const float d = std::fabs(a[i] - b[i]);
    if (!(d <= m)) m = d;
  }
  return m;
}

// What constructing a renderer writes to standard error, and the
// construction's failure text ("" when it succeeds).
struct Build {
  std::unique_ptr<Renderer> renderer;
  std::string log;
  std::string error;
};

Build build(Avatar& a, const std::string& model, int threads = 1, const std::string& ep = "") {
  Build b;
  ::testing::internal::CaptureStderr();
  try {
    b.renderer = std::make_unique<Renderer>(a.manifest, a.identity, model, threads, ep);
  } catch (const std::exception& e) {
    b.error = e.what();
  }
  b.log = ::testing::internal::GetCapturedStderr();
  return b;
}

std::vector<float> renderCopy(Renderer& r, const int* src, const float* ks, const float* kd, int n, size_t perFrame) {
  const float* out = r.render(src, ks, kd, n);
  return std::vector<float>(out, out + static_cast<size_t>(n) * perFrame);
}

std::string renderError(Renderer& r, const int* src, const float* ks, const float* kd, int n) {
  try {
    r.render(src, ks, kd, n);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// ---- crops against a plain session -------------------------------------------------

struct PlainCase {
  const char* name;
  const char* bundle;
  const char* model;
  const char* gsRewrite;  // LE_GS_REWRITE
  int threads;
  std::vector<std::vector<int>> calls;  // source frames of each render call
  float tolerance;
};

TEST(Renderer, CropsEqualAPlainRunOfTheSplicedMember) {
  const std::vector<PlainCase> cases = {
      // The same graph and threads: the same bits.
      {"batch3 exact", "bundle", "b3_fp32", "0", 1, {{0, 4, 5}, {2, 1}}, 0.0f},
      {"batch3 GridSampleFast", "bundle", "b3_fp32", nullptr, 2, {{3, 1, 0}, {5}}, 1e-5f},
      // The hoisted source cone, run ahead on the prep thread.
      {"batch1 hoisted exact", "bundle", "b1_fp32", "0", 1, {{0}, {1}, {2}, {2}, {5}, {0}}, 0.0f},
      {"batch1 hoisted GridSampleFast", "bundle", "b1_fp32", nullptr, 3, {{3}, {4}, {5}, {4}}, 1e-5f},
      {"batch1 int8", "bundle", "b1_int8", nullptr, 1, {{1}, {0}, {5}}, 1e-5f},
      {"batch24 partial", "bundle", "b24_fp32", nullptr, 2, {{0, 1, 2, 3, 4}}, 1e-5f},
      {"streamed prior hoisted", "variants/prior_hevc", "b1_fp32", nullptr, 1, {{0}, {1}, {5}, {3}}, 1e-5f},
      {"streamed prior batch3", "variants/prior_hevc", "b3_fp32", "0", 1, {{4, 2, 0}}, 0.0f},
  };
  for (const PlainCase& c : cases) {
    SCOPED_TRACE(c.name);
    Avatar a(lightBundle(c.bundle));
    EnvScope env({{"LE_GS_REWRITE", c.gsRewrite}});
    Build b = build(a, c.model, c.threads);
    ASSERT_EQ(b.error, "");
    Renderer& r = *b.renderer;
    auto session = testing::plainSession(testing::splicedMember(a.manifest, c.model), c.threads);
    const size_t crop = static_cast<size_t>(a.manifest.crop) * a.manifest.crop * 3;
    for (const auto& call : c.calls) {
      const Frames f = frames(a.manifest, call);
      const int n = static_cast<int>(call.size());
      const std::vector<float> got = renderCopy(r, f.src.data(), f.ks.data(), f.kd.data(), n, crop);
      const testing::Tensor want = testing::plainRender(*session, a, r.batch(), f.src.data(), f.ks.data(),
                                                        f.kd.data(), n);
      EXPECT_LE(maxDiff(got.data(), want.ptr(), n * crop), c.tolerance) << "frames from " << call[0];
    }
  }
}

TEST(Renderer, FeatSynthBindsTheLipContourToo) {
  Avatar a(lightBundle("variants/featsynth"));
  for (const char* model : {"b1_fp32", "b3_fp32"}) {
    SCOPED_TRACE(model);
    Build b = build(a, model);
    ASSERT_EQ(b.error, "");
    Renderer::Impl& r = b.renderer->impl();
    EXPECT_TRUE(r.featSynth);
    ASSERT_TRUE(r.hasLipDelivery);
    EXPECT_EQ(r.lipDelivery.size(), static_cast<size_t>(r.batch) * a.manifest.crop * a.manifest.crop);
    auto session = testing::plainSession(testing::splicedMember(a.manifest, model), 1);
    const Frames f = frames(a.manifest, {4, 1});
    const int n = std::min(2, r.batch);
    const float* got = b.renderer->render(f.src.data(), f.ks.data(), f.kd.data(), n);
    const testing::Tensor want =
        testing::plainRender(*session, a, r.batch, f.src.data(), f.ks.data(), f.kd.data(), n, true);
    EXPECT_EQ(maxDiff(got, want.ptr(), static_cast<size_t>(n) * a.manifest.crop * a.manifest.crop * 3), 0.0f);
  }
}

TEST(Renderer, PaddingSlotsRepeatTheLastFrame) {
  Avatar a(lightBundle());
  Build b = build(a, "b3_fp32");
  ASSERT_EQ(b.error, "");
  Renderer::Impl& r = b.renderer->impl();
  const size_t crop = static_cast<size_t>(a.manifest.crop) * a.manifest.crop, frame = crop * 3;
  for (int n : {1, 2}) {
    SCOPED_TRACE(n);
    const Frames f = frames(a.manifest, {3, 5});
    const float* out = b.renderer->render(f.src.data(), f.ks.data(), f.kd.data(), n);
    const size_t last = static_cast<size_t>(n - 1);
    for (size_t j = static_cast<size_t>(n); j < 3; ++j) {
      EXPECT_EQ(maxDiff(out + j * frame, out + last * frame, frame), 0.0f);
      EXPECT_TRUE(std::equal(r.pooled.begin() + j * 65536, r.pooled.begin() + (j + 1) * 65536,
                             r.pooled.begin() + last * 65536));
      EXPECT_TRUE(std::equal(r.prior.begin() + j * frame, r.prior.begin() + (j + 1) * frame,
                             r.prior.begin() + last * frame));
      EXPECT_TRUE(std::equal(r.kpSource.begin() + j * 63, r.kpSource.begin() + (j + 1) * 63,
                             r.kpSource.begin() + last * 63));
      EXPECT_TRUE(std::equal(r.kpDriving.begin() + j * 63, r.kpDriving.begin() + (j + 1) * 63,
                             r.kpDriving.begin() + last * 63));
      EXPECT_TRUE(std::equal(r.lipDelivery.begin() + j * crop, r.lipDelivery.begin() + (j + 1) * crop,
                             r.lipDelivery.begin() + last * crop));
    }
    // The lip contour of the driving keypoints is in the bound plane.
    std::vector<float> lip(crop);
    r.lip->contourF32Canvas(f.kd.data() + last * 63, lip.data());
    EXPECT_TRUE(std::equal(lip.begin(), lip.end(), r.lipDelivery.begin() + last * crop));
  }
}

TEST(Renderer, SourceAndDrivingKeypointsReachTheirInputs) {
  Avatar a(lightBundle());
  for (const char* model : {"b1_fp32", "b3_fp32"}) {
    SCOPED_TRACE(model);
    Build b = build(a, model);
    ASSERT_EQ(b.error, "");
    const Frames f = frames(a.manifest, {2, 2, 2, 2});  // frame 3's lips are parted by 0.12
    const size_t n = static_cast<size_t>(a.manifest.crop) * a.manifest.crop * 3;
    const int src = 2;
    const float* closed = f.ks.data() + 3 * 63;
    const float* open = f.kd.data() + 3 * 63;
    const std::vector<float> forward = renderCopy(*b.renderer, &src, closed, open, 1, n);
    const std::vector<float> swapped = renderCopy(*b.renderer, &src, open, closed, 1, n);
    const std::vector<float> same = renderCopy(*b.renderer, &src, closed, closed, 1, n);
    EXPECT_GT(maxDiff(forward.data(), swapped.data(), n), 0.05f);
    EXPECT_GT(maxDiff(forward.data(), same.data(), n), 0.05f);
    // Parted lips darken the mouth: the crop's mean falls.
    double meanOpen = 0, meanClosed = 0;
    for (size_t i = 0; i < n; ++i) meanOpen += forward[i], meanClosed += same[i];
    EXPECT_LT(meanOpen, meanClosed);
  }
}

// ---- load lines ----------------------------------------------------------------------

struct LineCase {
  const char* name;
  const char* bundle;
  const char* model;
  std::string ep;
  std::vector<std::pair<const char*, const char*>> env;
  std::vector<std::string> present;
  std::vector<std::string> absent;
  const char* label;  // ep() after construction
};

TEST(Renderer, LoadLinesSayWhatTheBuildDid) {
  const std::string compose = "[le] compose: COMPOSE V2 (b1_fp32) — lip contour + mouth-window compose + seam match, "
                              "spliced at load from the structure lip_template.v1.json carries (sha-bound to this "
                              "member); lip_delivery fed from the lip-map-v1 contour, 8 verts, feather 2.0 px\n";
  const std::string hoist = "[le] source-cone hoist: 'warp_planes' [1,12,32,32] leaves the per-frame graph and is "
                            "prefetched per SOURCE FRAME on one spare core (b1_fp32)\n";
  const std::string rewrite = "[le] std GridSample -> com.velmora::GridSampleFast load-time rewrite: 1 node(s) (b1_fp32)\n";
  const std::string cpu = "[le] director ep=cpu (ORT CPU EP)\n";
  const std::string warp = "[le] director warp -> com.velmora::WarpDirector (";
  const std::string skipped = "[le] source-cone hoist SKIPPED (b1_fp32): the warp node subsumes the cone — there is "
                              "nothing left to hoist\n";
  const std::string coreml = " — falling back to the ORT CPU EP\n";
  const std::vector<LineCase> cases = {
      {"default", "bundle", "b1_fp32", "", {}, {hoist, rewrite, compose, cpu}, {"NOT applied", warp}, "cpu"},
      {"batch 3", "bundle", "b3_fp32", "", {},
       {"[le] source-cone hoist NOT applied (b3_fp32): batch-1 lever; this graph declares batch 3\n"}, {hoist}, "cpu"},
      {"rewrite off", "bundle", "b1_fp32", "", {{"LE_GS_REWRITE", "0"}},
       {"[le] LE_GS_REWRITE=0: load-time std GridSample -> com.velmora::GridSampleFast rewrite DISABLED (b1_fp32); "
        "the custom op is still registered, so a baked bundle loads and runs its baked kernel. A standard bundle now "
        "runs ORT's own GridSample.\n",
        hoist},
       {rewrite}, "cpu"},
      {"GridSampleFast off", "bundle", "b1_fp32", "", {{"LE_GS_FAST", "0"}}, {hoist, cpu}, {rewrite, "DISABLED"}, "cpu"},
      {"baked kernel", "variants/baked_gridsample", "b1_fp32", "", {}, {hoist, cpu}, {rewrite}, "cpu"},
      {"warp node", "bundle", "b1_fp32", "", {{"LE_WARP_NODE", "yes"}}, {warp, skipped}, {hoist}, "cpu"},
      {"warp node 0", "bundle", "b1_fp32", "", {{"LE_WARP_NODE", "0"}}, {hoist}, {warp}, "cpu"},
      {"warp node empty", "bundle", "b1_fp32", "", {{"LE_WARP_NODE", ""}}, {hoist}, {warp}, "cpu"},
      {"warp fuse", "bundle", "b1_fp32", "", {{"LE_WARP_NODE", "1"}, {"LE_WARP_FUSE", "1"}},
       {"[le] warp fuse: grid in the warp, exit in the warp, 1 keypoint Sub(s) -> SubBcastKHWC (", "multiply-add form "},
       {"VERIFY"}, "cpu"},
      {"warp fuse verify", "bundle", "b1_fp32", "", {{"LE_WARP_NODE", "1"}, {"LE_WARP_FUSE", "verify"}},
       {"[le] warp fuse VERIFY: grid computed beside ORT's, exit in the warp, 1 keypoint Sub(s) -> SubBcastKHWC ("},
       {}, "cpu"},
      {"quiet", "bundle", "b1_fp32", "", {{"VELMORA_ENGINE_QUIET", "1"}}, {cpu}, {compose, hoist, rewrite}, "cpu"},
      {"quiet with debug", "bundle", "b1_fp32", "", {{"VELMORA_ENGINE_QUIET", "1"}, {"VELMORA_DEBUG", "1"}},
       {compose, cpu}, {}, "cpu"},
      {"neon", "bundle", "b1_fp32", "neon", {},
       {"[le] fp16 NEON backend requested but unavailable on this build/CPU; using ORT\n", cpu}, {}, "cpu"},
      {"neon by variable", "bundle", "b1_fp32", "", {{"LE_CONV_BACKEND", "neon"}},
       {"[le] fp16 NEON backend requested but unavailable on this build/CPU; using ORT\n", cpu}, {}, "cpu"},
      {"coreml gpu", "bundle", "b1_fp32", "coreml:gpu", {}, {"[le] CoreML EP session refused: ", coreml, cpu}, {}, "cpu"},
      {"coreml ane", "bundle", "b1_fp32", "coreml:ane", {}, {"[le] CoreML EP session refused: ", coreml, hoist}, {}, "cpu"},
      {"symbolic keypoint count", "variants/kp_any", "b1_fp32", "", {}, {hoist, cpu}, {"MISMATCH"}, "cpu"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    Avatar a(lightBundle(c.bundle));
    EnvScope env({{"LE_GS_REWRITE", nullptr}, {"LE_GS_FAST", nullptr}, {"LE_WARP_NODE", nullptr},
                  {"LE_WARP_FUSE", nullptr}, {"VELMORA_ENGINE_QUIET", nullptr}, {"VELMORA_DEBUG", nullptr},
                  {"LE_CONV_BACKEND", nullptr}});
    EnvScope set(c.env);
    Build b = build(a, c.model, 1, c.ep);
    ASSERT_EQ(b.error, "") << b.log;
    for (const auto& line : c.present) EXPECT_THAT(b.log, HasSubstr(line));
    for (const auto& line : c.absent) EXPECT_THAT(b.log, Not(HasSubstr(line)));
    EXPECT_STREQ(b.renderer->ep(), c.label);
    EXPECT_STREQ(b.renderer->backend(), "ort");
    EXPECT_STREQ(b.renderer->directorNote(), "");
    // It renders, close to the plain session of the spliced member.
    auto session = testing::plainSession(testing::splicedMember(a.manifest, c.model), 1);
    const Frames f = frames(a.manifest, {1});
    const float* got = b.renderer->render(f.src.data(), f.ks.data(), f.kd.data(), 1);
    const testing::Tensor want =
        testing::plainRender(*session, a, b.renderer->batch(), f.src.data(), f.ks.data(), f.kd.data(), 1);
    EXPECT_LE(maxDiff(got, want.ptr(), static_cast<size_t>(a.manifest.crop) * a.manifest.crop * 3), 1e-4f);
  }
}

// ---- refusals ------------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  const char* bundle;
  const char* model;
  std::string ep;
  std::vector<std::pair<const char*, const char*>> env;
  std::vector<std::string> error;  // substrings of the failure, in order
  std::vector<std::string> absent;
  bool beforeSession;  // refused before a director session exists
};

TEST(Renderer, RefusalsNameTheirCause) {
  const std::string legacy = "Renderer: LEGACY COMPOSE REFUSED for identity 'light-anna' (b1_fp32): ";
  const std::string published = ". This avatar file was published before compose v2 (the mouth-corner fix) and this "
                                "engine renders compose v2 only.";
  const std::string refusal = "REFUSING AT LOAD rather than dying inside ORT at the first Run.";
  const std::string recipe = "That is the recipe_v4 / kd_v4 shape: row 21 is the WIDTH ROW (wn, seal, 0), fed from "
                             "the a2x encoder's second output. This engine has no width feed (see le_a2x_width / "
                             "le_a2x_pull_wn in le/le_a2x, which nothing on this path calls yet), so it cannot drive "
                             "this director. ";
  const std::string kp = "Renderer: HOST KEYPOINT CONTRACT MISMATCH on " + lightBundle("variants/kp22") +
                         "/model_b1_fp32.onnx — the graph declares kp_source with 22 keypoint rows, and this renderer "
                         "feeds 21 (le::kHostKpRows, le/le). ";
  const std::vector<RefusalCase> cases = {
      {"xnnpack", "bundle", "b1_fp32", "xnnpack-fp16", {},
       {"Renderer: ep 'xnnpack-fp16' is REFUSED. This renderer rewrites its graph to velmora custom-domain nodes "
        "(com.velmora::GridSampleFast, and com.velmora::WarpDirector wherever LE_WARP_NODE is on), and ORT's XNNPACK "
        "execution provider SEGFAULTS while partitioning a graph that carries them. It is a signal, not an exception, "
        "so it cannot be caught and reported. Use the default ep (\"\", the ORT CPU EP), which opens the same bundle "
        "on the same bytes."},
       {}, true},
      {"unknown ep", "bundle", "b1_fp32", "cuda", {}, {"Renderer: unknown ep 'cuda'"}, {}, true},
      {"22 keypoint rows", "variants/kp22", "b1_fp32", "", {}, {kp + recipe + refusal}, {}, false},
      {"20 keypoint rows", "variants/kp20", "b1_fp32", "", {},
       {"the graph declares kp_source with 20 keypoint rows, and this renderer feeds 21 (le::kHostKpRows, le/le). " +
        refusal},
       {"recipe_v4"}, false},
      {"symbolic batch", "variants/symbolic_batch", "b1_fp32", "", {}, {"pooled64 input not found / bad shape"}, {}, false},
      {"baked kernel without the op", "variants/baked_gridsample", "b1_fp32", "", {{"LE_GS_FAST", "0"}},
       {"Renderer: LE_GS_FAST=0 (or VELMORA_LUMETH2_GRIDSAMPLE_FAST=0, which sets it) was asked for, but ",
        "/model_b1_fp32.onnx has com.velmora::GridSampleFast BAKED INTO THE GRAPH.",
        "Run the A/B on a STANDARD-ONNX bundle, or unset the flag to load this one."},
       {}, true},
      {"no lip template", "variants/no_lip_template", "b1_fp32", "", {},
       {legacy + "this bundle carries no lip_template.v1.json (its director would compose the graph's own ELLIPSE)" +
        published},
       {}, true},
      {"no lip map", "variants/no_lip_map", "b1_fp32", "", {},
       {legacy + "its lip_template.v1.json is the closed-mouth plate template with no lip_map (compose v2 is built "
                 "only from the mediapipe lip map)" + published},
       {}, true},
      {"no compose_v2 entry", "variants/no_compose_v2", "b1_fp32", "", {},
       {legacy + "its lip_template.v1.json carries no compose_v2 structure for model_b1_fp32.onnx (a bundle "
                 "published before compose v2)" + published,
        "(`velmora pull \"light-anna\" --force`, or \"Download model\" in the agent's studio at "},
       {}, true},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Avatar a(lightBundle(c.bundle));
    EnvScope env({{"LE_GS_FAST", nullptr}});
    EnvScope set(c.env);
    Build b = build(a, c.model, 1, c.ep);
    EXPECT_EQ(b.renderer, nullptr);
    size_t at = 0;
    for (const auto& part : c.error) {
      const size_t found = b.error.find(part, at);
      EXPECT_NE(found, std::string::npos) << "missing: " << part << "\nin: " << b.error;
      if (found != std::string::npos) at = found + part.size();
    }
    for (const auto& part : c.absent) EXPECT_THAT(b.error, Not(HasSubstr(part)));
    if (b.error.rfind("Renderer: LEGACY", 0) == 0) {
      EXPECT_THAT(b.log, HasSubstr("[le] ERROR: " + b.error.substr(std::strlen("Renderer: ")) + "\n"));
    }
    EXPECT_EQ(b.log.find("[le] director ep=") == std::string::npos, c.beforeSession) << b.log;
  }
}

TEST(Renderer, DirectorMemberMustBeARegularFile) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("le_renderer_test_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::copy(lightBundle(), dir, std::filesystem::copy_options::recursive);
  const std::string member = (dir / "model_b1_fp32.onnx").string();
  std::filesystem::remove(member);
  std::filesystem::create_directory(member);
  {
    Avatar a(dir.string());
    Build b = build(a, "b1_fp32");
    EXPECT_EQ(b.error, "Renderer: cannot open " + member);
  }
  std::filesystem::remove_all(dir);
}

TEST(Renderer, LegacyComposeCommandTakesOnlyAPlainAgentCode) {
  Manifest m;
  m.dir = "/bundles/x";
  const std::string tail = " --force`, or \"Download model\" in the agent's studio at " + std::string(kStudioAddress) + ").";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"anna-01_B", "anna-01_B"},
      {"a\"b", "<agent code>"},
      {"$(rm -rf ~)", "<agent code>"},
      {"line\nbreak", "<agent code>"},
      {"x y", "<agent code>"},
      {"", "<agent code>"},
  };
  for (const auto& [agent, command] : cases) {
    SCOPED_TRACE(agent);
    m.agent = agent;
    const std::string text = legacyComposeMessage(m, "b1_fp32", "why");
    EXPECT_EQ(text, "LEGACY COMPOSE REFUSED for identity '" + (agent.empty() ? m.dir : agent) +
                        "' (b1_fp32): why. This avatar file was published before compose v2 (the mouth-corner fix) "
                        "and this engine renders compose v2 only. Get the avatar's current file: an SDK that downloads "
                        "by agent code refreshes it by itself; a file you keep must be downloaded again (`velmora pull "
                        "\"" + command + "\"" + tail);
  }
  m.agent = "$(x)";
  ::testing::internal::CaptureStderr();
  try {
    refuseLegacyCompose(m, "b1_fp32", "why");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Renderer: " + legacyComposeMessage(m, "b1_fp32", "why"));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[le] ERROR: " + legacyComposeMessage(m, "b1_fp32", "why") + "\n");
}

TEST(DirectorSession, CoreMlUnitsAndBoundaryCounts) {
  const std::vector<std::tuple<std::string, std::string, std::string>> eps = {
      {"coreml", "all", "ALL"},           {"coreml:ane", "ane", "CPUAndNeuralEngine"},
      {"coreml:gpu", "gpu", "CPUAndGPU"}, {"coreml:cpu", "cpu", "CPUOnly"},
      {"coreml:abcd", "abcd", "ALL"},     {"coremlXgpu", "gpu", "CPUAndGPU"},
      {"coreml:", "all", "ALL"},          {"coreml:GPU", "GPU", "ALL"},
  };
  for (const auto& [ep, word, units] : eps) {
    EXPECT_EQ(coremlUnitWord(ep), word) << ep;
    EXPECT_EQ(coremlComputeUnits(ep), units) << ep;
  }
  const int64_t big = int64_t{1} << 32;
  const std::vector<std::pair<std::vector<int64_t>, uint64_t>> shapes = {
      {{1, 12, 32, 32}, 12288}, {{1, -1, 32, 32}, 0}, {{1, 0, 32, 32}, 0},
      {{big, big, 1, 1}, 0} /* 2^64 overflows */, {{big, big / 2, 2, 1}, 0}, {{big, big / 4, 2, 1}, uint64_t{1} << 63},
  };
  for (const auto& [dims, count] : shapes) EXPECT_EQ(staticElementCount(dims), count);
}

// ---- render calls --------------------------------------------------------------------

TEST(Renderer, BadCallsChangeNothing) {
  Avatar a(lightBundle());
  for (const char* model : {"b1_fp32", "b3_fp32"}) {
    SCOPED_TRACE(model);
    Build b = build(a, model);
    ASSERT_EQ(b.error, "");
    Renderer& r = *b.renderer;
    const Frames f = frames(a.manifest, {1, 2, 3, 4});
    const size_t n = static_cast<size_t>(a.manifest.crop) * a.manifest.crop * 3;
    const std::vector<float> before = renderCopy(r, f.src.data(), f.ks.data(), f.kd.data(), 1, n);
    const std::vector<float> pooled = r.impl().pooled;
    for (int bad : {0, -1, r.batch() + 1}) EXPECT_EQ(renderError(r, f.src.data(), f.ks.data(), f.kd.data(), bad), "render: bad n");
    // Source frames outside the identity, in any slot, before anything is converted.
    const int nt = a.manifest.NT;
    for (int src : {nt, -1, 1 << 30}) {
      std::vector<int> call = {1, src, 2};
      const int m = r.batch() == 1 ? 1 : 2;
      if (m == 1) call = {src};
      EXPECT_EQ(renderError(r, call.data(), f.ks.data(), f.kd.data(), m),
                "Renderer: source frame " + std::to_string(src) + " outside 0.." + std::to_string(nt - 1));
    }
    EXPECT_EQ(r.impl().pooled, pooled);
    EXPECT_EQ(maxDiff(r.render(f.src.data(), f.ks.data(), f.kd.data(), 1), before.data(), n), 0.0f);
  }
}

// ---- the source-cone ring ------------------------------------------------------------

TEST(ConePrediction, FollowsStepsBouncesAndWraps) {
  struct Case {
    const char* name;
    int frames;
    std::vector<std::pair<int, int>> renders;  // (source frame, predicted next)
  };
  const std::vector<Case> cases = {
      {"sequence and bounce", 6, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 4}, {4, 3}, {3, 2}, {1, 0}, {0, 1}}},
      {"wrap", 6, {{4, 5}, {5, 4}, {0, 1}, {1, 2}, {5, 0}, {0, 1}}},
      {"wrap stepping back", 6, {{3, 4}, {2, 1}, {5, 4}, {0, 5}, {5, 4}, {4, 3}}},
      {"jump keeps the step", 12, {{4, 5}, {5, 6}, {9, 10}, {8, 7}, {2, 1}}},
      {"held frame", 6, {{3, 4}, {3, 4}, {2, 1}, {2, 1}}},
      {"two frames", 2, {{1, 0}, {0, 1}, {1, 0}}},
      {"one frame", 1, {{0, 0}, {0, 0}}},
  };
  for (const Case& c : cases) {
    ConePrediction p;
    for (size_t k = 0; k < c.renders.size(); ++k)
      EXPECT_EQ(p.next(c.renders[k].first, c.frames), c.renders[k].second) << c.name << ", render " << k;
  }
  ConePrediction two;  // F = 2: 1 then 0 sets the step to -1
  two.next(1, 2);
  EXPECT_EQ(two.next(0, 2), 1);
  EXPECT_EQ(two.step, -1);
  EXPECT_TRUE(two.wrapped);
}

// Waits until no prep is in flight and returns the frames the ring holds.
std::multiset<int> ringFrames(Renderer::Impl& r) {
  std::unique_lock<std::mutex> lock(r.ringMutex);
  r.ringCv.wait(lock, [&] { return r.request < 0; });
  std::multiset<int> held;
  for (const auto& slot : r.ring) held.insert(slot->frame);
  return held;
}

TEST(Renderer, RingHoldsTheFramesRenderedAndPredicted) {
  Avatar a(lightBundle());
  Build b = build(a, "b1_fp32");
  ASSERT_EQ(b.error, "");
  Renderer::Impl& r = b.renderer->impl();
  ASSERT_EQ(r.ring.size(), 2u);
  EXPECT_EQ(ringFrames(r), (std::multiset<int>{-1, -1}));
  const Frames f = frames(a.manifest, {0});
  // Renders of 0, 1, 2 leave the frame rendered and the next one ready; 5
  // after 4 bounces to 4, and 0 after 5 wraps to 1.
  const std::vector<std::pair<int, std::multiset<int>>> steps = {
      {0, {0, 1}}, {1, {1, 2}}, {2, {2, 3}}, {2, {2, 3}}, {4, {4, 5}}, {5, {4, 5}}, {0, {0, 1}}, {1, {1, 2}},
  };
  for (const auto& [src, held] : steps) {
    b.renderer->render(&src, f.ks.data(), f.kd.data(), 1);
    EXPECT_EQ(ringFrames(r), held) << "after " << src;
    EXPECT_EQ(r.prediction.lastFrame, src);
  }
}

TEST(Renderer, FailedSourceConeStaysFailed) {
  Avatar a(lightBundle());
  Build b = build(a, "b1_fp32");
  ASSERT_EQ(b.error, "");
  Renderer::Impl& r = b.renderer->impl();
  ASSERT_TRUE(r.prepBinding);
  // A prior tensor of the wrong size: the prep run fails inside ONNX Runtime.
  std::vector<float> small(12, 0.0f);
  const int64_t shape[4] = {1, 3, 2, 2};
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value wrong = Ort::Value::CreateTensor<float>(memory, small.data(), small.size(), shape, 4);
  r.prepBinding->BindInput("P_rgb", wrong);
  const Frames f = frames(a.manifest, {0});
  const std::string first = renderError(*b.renderer, f.src.data(), f.ks.data(), f.kd.data(), 1);
  EXPECT_THAT(first, ::testing::StartsWith("Renderer: the hoisted source cone failed in ORT — "));
  EXPECT_GT(first.size(), std::strlen("Renderer: the hoisted source cone failed in ORT — "));
  // Sticky: the same text for this and every other frame, and no prep is posted.
  for (int src : {0, 3}) EXPECT_EQ(renderError(*b.renderer, &src, f.ks.data(), f.kd.data(), 1), first);
  EXPECT_EQ(ringFrames(r), (std::multiset<int>{-1, -1}));
}

TEST(Renderer, DestroyingWithAWaitingPrepReturns) {
  Avatar a(lightBundle());
  for (int renders : {0, 1, 3}) {
    Build b = build(a, "b1_fp32");
    ASSERT_EQ(b.error, "");
    const Frames f = frames(a.manifest, {0});
    for (int k = 0; k < renders; ++k) b.renderer->render(&k, f.ks.data(), f.kd.data(), 1);
    auto done = std::async(std::launch::async, [r = std::move(b.renderer)]() mutable { r.reset(); });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "after " << renders << " renders";
  }
}

// ---- thread hook and profile -----------------------------------------------------------

TEST(Renderer, ThreadHookRunsOnEveryDirectorWorker) {
  Avatar a(lightBundle());
  for (const char* model : {"b1_fp32", "b3_fp32"}) {
    SCOPED_TRACE(model);
    struct Seen {
      std::atomic<int> calls{0};
      std::mutex m;
      std::set<std::thread::id> threads;
    } seen;
    const OrtThreadHook hook{[](void* user) {
                               auto* s = static_cast<Seen*>(user);
                               std::lock_guard<std::mutex> lock(s->m);
                               s->threads.insert(std::this_thread::get_id());
                               ++s->calls;
                             },
                             &seen};
    setOrtThreadHookForThisThread(&hook);
    Build b = build(a, model, 3);
    setOrtThreadHookForThisThread(nullptr);
    ASSERT_EQ(b.error, "");
    EXPECT_EQ(b.renderer->impl().prepSession != nullptr, std::string(model) == "b1_fp32");
    const Frames f = frames(a.manifest, {0, 1, 2});
    for (int k = 0; k < 3; ++k) b.renderer->render(f.src.data(), f.ks.data(), f.kd.data(), 1);
    b.renderer.reset();
    EXPECT_EQ(seen.calls.load(), 2);  // intra-op 3: two workers beside the caller
    EXPECT_EQ(seen.threads.size(), 2u);
    EXPECT_EQ(seen.threads.count(std::this_thread::get_id()), 0u);
  }
  // Without a hook on the building thread nothing calls it.
  std::atomic<int> calls{0};
  const OrtThreadHook other{[](void* user) { ++*static_cast<std::atomic<int>*>(user); }, &calls};
  std::thread([&] { setOrtThreadHookForThisThread(&other); }).join();
  Build b = build(a, "b3_fp32", 3);
  ASSERT_EQ(b.error, "");
  EXPECT_EQ(calls.load(), 0);
}

TEST(Renderer, ProfileSummaryOnlyAfterARun) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("le_profile_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Avatar a(lightBundle());
  for (int renders : {0, 2}) {
    SCOPED_TRACE(renders);
    const std::string prefix = (dir / ("p" + std::to_string(renders))).string();
    EnvScope env({{"LE_ORT_PROFILE", prefix.c_str()}});
    Build b = build(a, "b3_fp32");
    ASSERT_EQ(b.error, "");
    EXPECT_TRUE(b.renderer->impl().profiling);
    const Frames f = frames(a.manifest, {0});
    for (int k = 0; k < renders; ++k) b.renderer->render(f.src.data(), f.ks.data(), f.kd.data(), 1);
    ::testing::internal::CaptureStderr();
    b.renderer.reset();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("ms/frame in Session::Run") != std::string::npos, renders > 0) << log;
    if (renders) {
      EXPECT_THAT(log, HasSubstr("[le_ort_profile] 2 frames: "));
    }
    EXPECT_THAT(log, HasSubstr("[le_ort_profile] " + prefix));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace le
