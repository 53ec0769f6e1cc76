// The director renderer through the C interface on a crop-512 bundle from
// tests/fixtures/light_bundle.py, against a bare ONNX Runtime Run of the same
// prepared session with its inputs already in place: what the library adds
// per frame (fp16 rows to floats, keypoints, the lip contour, the ring of
// source-cone boundaries). Also the source-cone hoist on against off.
//
//   build/bench/bench_renderer   (LE_BENCH_LIGHT512=<bundle dir> to reuse one;
//                                 by default it is generated beside the program)
#include <onnxruntime_cxx_api.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bundle/members.h"
#include "compute/pool.h"
#include "bundle/whole_file.h"
#include "le/le.h"
#include "light512.h"
#include "ratio.h"
#include "render/compose_v2_splice.h"
#include "render/custom_ops.h"
#include "render/graph_rewrites.h"
#include "render/head_resize.h"
#include "render/int8_conv.h"
#include "render/renderer_impl.h"
#include "tessera/compose_v2.h"
#include "utterance/context.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kModel = "b1_fp32";

struct Setup {
  le_ctx* ctx = nullptr;
  std::vector<float> xs, xd;  // drive rows
  // The unhoisted prepared graph: its own session with every input bound.
  std::unique_ptr<Ort::Env> env;
  std::unique_ptr<Ort::Session> whole;
  std::unique_ptr<Ort::IoBinding> wholeBinding;
  std::vector<Ort::Value> wholeValues;
  std::vector<float> prior, pooled, kp, lip, rgb;
};

Setup g;

std::vector<float> rows(const le::Manifest& m, const char* member) {
  const std::string bytes = le::readWholeFile(le::resolveMember(m.dir, member));
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

// The member as the session build prepares it for the CPU, without the hoist.
std::vector<uint8_t> preparedWhole(const le::Manifest& m) {
  const std::string member = std::string("model_") + kModel + ".onnx";
  const std::string text = le::readWholeFile(le::resolveMember(m.dir, member));
  std::vector<uint8_t> bytes(text.begin(), text.end()), structure;
  std::string source, reason, structureSha;
  le::tessera::composeV2StructureFromTemplate(m.lipTemplateJson, member, structure, source, reason, &structureSha);
  if (!le::spliceComposeV2(bytes, structure, reason, source, nullptr, nullptr, structureSha))
    throw std::runtime_error("splice: " + reason);
  le::rewriteGridSampleToFast(bytes);
  le::normaliseStudentBlend(bytes);
  le::rewriteHeadCubicResize(bytes);
  return bytes;
}

bool setUp() {
  const std::string dir = le::bench::light512Bundle("bench_renderer");
  if (dir.empty()) return false;
  g.ctx = le_create(dir.c_str(), kModel, 0, nullptr);
  if (!g.ctx) {
    std::fprintf(stderr, "bench_renderer: %s\n", le_last_error());
    return false;
  }
  g.xs = rows(g.ctx->manifest, "drive/xs.f32");
  g.xd = rows(g.ctx->manifest, "drive/xd.f32");
  if (!le_render_drive_crop(g.ctx, 0)) {
    std::fprintf(stderr, "bench_renderer: %s\n", le_last_error());
    return false;
  }
  le::Renderer::Impl& r = g.ctx->renderer->impl();
  if (!r.prepSession) std::fprintf(stderr, "bench_renderer: the source-cone hoist did not apply\n");

  // Hoist off: the whole prepared graph, same options, every input in place.
  const std::vector<uint8_t> whole = preparedWhole(g.ctx->manifest);
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(std::min(2, le::pool::threads()));
  options.SetInterOpNumThreads(1);
  options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  le::registerGridSampleFast(options);
  le::registerInt8ConvVNNI(options);
  g.env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_ERROR, "bench");
  g.whole = std::make_unique<Ort::Session>(*g.env, whole.data(), whole.size(), options);
  const int64_t c = r.crop;
  g.prior.assign(r.prior.begin(), r.prior.end());
  g.prior.resize(3 * c * c);
  g.pooled = r.pooled;
  g.kp = r.kpDriving;
  g.lip = r.lipDelivery;
  g.rgb.assign(3 * c * c, 0.0f);
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  g.wholeBinding = std::make_unique<Ort::IoBinding>(*g.whole);
  auto bind = [&](const char* name, std::vector<float>& buffer, std::vector<int64_t> shape, bool output = false) {
    g.wholeValues.push_back(Ort::Value::CreateTensor<float>(memory, buffer.data(), buffer.size(), shape.data(), shape.size()));
    output ? g.wholeBinding->BindOutput(name, g.wholeValues.back()) : g.wholeBinding->BindInput(name, g.wholeValues.back());
  };
  bind("pooled64", g.pooled, {1, 64, 32, 32});
  bind("P_rgb", g.prior, {1, 3, c, c});
  bind("kp_driving", g.kp, {1, 21, 3});
  bind("kp_source", g.kp, {1, 21, 3});
  bind("lip_delivery", g.lip, {1, 1, c, c});
  bind("rgb", g.rgb, {1, 3, c, c}, true);
  return true;
}

// The library: a walk over the source frames with the drive rows' keypoints.
void BM_LeRenderKpCrop(benchmark::State& state) {
  const int nt = le_nt(g.ctx), drive = le_drive_frames(g.ctx);
  int k = 0;
  for (auto _ : state) {
    const size_t row = static_cast<size_t>(k % drive) * 63;
    if (!le_render_kp_crop(g.ctx, k % nt, g.xs.data() + row, g.xd.data() + row)) state.SkipWithError(le_last_error());
    ++k;
  }
}

// The baseline: the renderer's own prepared session and binding, run bare.
void BM_BareOrtRun(benchmark::State& state) {
  le::Renderer::Impl& r = g.ctx->renderer->impl();
  for (auto _ : state) r.session->Run(r.runOptions, *r.binding);
}

// Hoist off: the whole graph, source cone included, run bare.
void BM_WholeGraphRun(benchmark::State& state) {
  for (auto _ : state) g.whole->Run(Ort::RunOptions{nullptr}, *g.wholeBinding);
}

BENCHMARK(BM_LeRenderKpCrop)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5);
BENCHMARK(BM_BareOrtRun)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5);
BENCHMARK(BM_WholeGraphRun)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  if (!setUp()) return 1;
  const int threads = std::min(2, le::pool::threads());
  const int rc = le::bench::runWithRatios(argc, argv, [threads] {
    // Median wall time in ms of the benchmark whose name begins with `name`.
    auto ms = [](const std::string& name) {
      for (const auto& [key, value] : le::bench::wallTimes())
        if (key.rfind(name + "/", 0) == 0) return value;
      return std::nan("");
    };
    const double lib = ms("BM_LeRenderKpCrop"), bare = ms("BM_BareOrtRun"), whole = ms("BM_WholeGraphRun");
    std::printf("renderer (crop 512, %s, %d intra-op threads): le_render_kp_crop %.3f ms/frame vs bare ONNX Runtime Run "
                "of the same prepared session %.3f ms/frame: ratio %.3f (target <= 1.10)\n",
                kModel, threads, lib, bare, lib / bare);
    std::printf("source-cone hoist: on %.3f ms/frame (le_render_kp_crop, the cone on the prep thread) vs off %.3f "
                "ms/frame (whole-graph Run, no library work): off/on %.2fx\n",
                lib, whole, whole / lib);
  });
  le_destroy(g.ctx);
  return rc;
}
