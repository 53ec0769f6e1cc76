/*
 * Builds a renderer for one model of a bundle and turns source frame numbers and keypoints into
 * float RGB. Construction settles on one of two engines: the fp16 convolution back-end, or an ONNX
 * Runtime session whose layout is recognised by the graph's input names. On the session path the
 * buffers are sized once and wrapped as bound tensors, so render refills them in place and calls
 * Run. Both engines write the same rgb buffer, which the renderer owns and returns by pointer, so
 * a later render overwrites an earlier result.
 */
#include "render/renderer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bundle/identity.h"
#include "bundle/manifest.h"
#include "bundle/members.h"
#include "compute/pool.h"
#include "compute/refuse.h"
#include "render/director_session.h"
#include "render/renderer_impl.h"
#include "tessera/compose_v2.h"
#include "tessera/lip_contour.h"

namespace le {

namespace {

constexpr const char* kTemplate = tessera::kLipTemplateMember;
constexpr size_t kPooledPerFrame = 65536;  // 64 x 32 x 32
constexpr size_t kFsRedPerFrame = 262144;  // 64 x 64 x 64
constexpr size_t kKpPerFrame = static_cast<size_t>(kHostKpRows) * 3;

// Builds the refusal text for a graph whose keypoint row count differs from the host's; 22 rows
// get an extra explanation, other counts just the numbers.
std::string keypointContractMismatch(const std::string& path, const std::string& input, int64_t rows) {
  std::string text = "Renderer: HOST KEYPOINT CONTRACT MISMATCH on " + path + " — the graph declares " + input +
                     " with " + std::to_string(rows) + " keypoint rows, and this renderer feeds " +
                     std::to_string(kHostKpRows) + " (le::kHostKpRows, le/le). ";
  if (rows == 22)
    text += "That is the recipe_v4 / kd_v4 shape: row " + std::to_string(kHostKpRows) +
            " is the WIDTH ROW (wn, seal, 0), fed from the a2x encoder's second output. This engine has no width feed "
            "(see le_a2x_width / le_a2x_pull_wn in le/le_a2x, which nothing on this path calls yet), so it cannot "
            "drive this director. ";
  return text + "REFUSING AT LOAD rather than dying inside ORT at the first Run.";
}

// The compose-v2 pre-check: why this bundle cannot be spliced, or "".
std::string composeRefusal(const Manifest& manifest, const tessera::LipContour* lip, const std::string& member) {
  // The tests run from the coarsest cause to the finest, so the reason names the first thing
  // missing: no template, no lip map, no structure for this member, or a structure that cannot be
  // read.
  if (!lip)
    return std::string("this bundle carries no ") + kTemplate + " (its director would compose the graph's own ELLIPSE)";
  if (lip->mapW.empty())
    return std::string("its ") + kTemplate +
           " is the closed-mouth plate template with no lip_map (compose v2 is built only from the mediapipe lip map)";
  std::vector<uint8_t> structure;
  std::string source, reason;
  // Zero means the template has no entry for this member and a negative result means the entry is
  // unreadable, with the cause in reason; a positive one lets the load go on.
  const int found =
      tessera::composeV2StructureFromTemplate(manifest.lipTemplateJson, member, structure, source, reason, nullptr);
  if (found == 0)
    return std::string("its ") + kTemplate + " carries no compose_v2 structure for " + member +
           " (a bundle published before compose v2)";
  if (found < 0) return "its compose_v2 structure is unreadable: " + (reason.empty() ? "no reason given" : reason);
  return "";
}

}  // namespace

// The identity is kept by pointer and read on every render, so it must outlive the renderer. The
// steps depend on their order: the session must exist before its inputs can be inspected, and the
// batch must be known before the buffers are sized.
Renderer::Renderer(const Manifest& manifest, Identity& identity, const std::string& modelName, int intraOpThreads,
                   const std::string& epIn)
    : impl_(std::make_unique<Impl>()) {
  Impl& r = *impl_;
  // 1. The implementation, the identity and the crop.
  r.identity = &identity;
  r.crop = manifest.crop;
  if (intraOpThreads < 1) intraOpThreads = pool::threads();
  const std::string member = "model_" + modelName + ".onnx";

  // 2. The fp16 convolution back-end.
  std::string ep = epIn;
  const char* backendEnv = std::getenv("LE_CONV_BACKEND");
  // An explicit ep wins over the environment variable, which counts just when ep is empty.
  // Clearing ep here means that a fallback below goes on to ONNX Runtime with an empty provider
  // name instead of "neon".
  if (ep == "neon" || (ep.empty() && backendEnv && std::strcmp(backendEnv, "neon") == 0)) {
    ep.clear();
    if (!ConvBackend::available()) {
      std::fprintf(stderr, "[le] fp16 NEON backend requested but unavailable on this build/CPU; using ORT\n");
    } else {
      const std::string path = resolveMember(manifest.dir, member);
      if (!ConvBackend::graphSupported(path)) {
        std::fprintf(stderr,
                     "[le] NEON backend refused: %s is not the fused m4b graph (golden/unified director?); using ORT\n",
                     modelName.c_str());
      } else {
        // Unlike an unavailable back-end or an unsupported graph, a wrong crop throws and does not
        // fall back.
        if (r.crop != 512) refuse("le_conv: only crop=512 m4b bundles");
        r.convBackend = ConvBackend::create(path, intraOpThreads);
        r.ep = "neon";
        r.batch = r.convBackend->batch();
        // Three channels per pixel: at crop 512 this is 512 * 512 * 3 = 786432 values per frame.
        r.priorPerFrame = static_cast<size_t>(r.crop) * r.crop * 3;
        r.rgb.assign(static_cast<size_t>(r.batch) * r.priorPerFrame, 0.0f);
        r.convPooledRows.assign(static_cast<size_t>(r.batch), nullptr);
        r.convPriorRows.assign(static_cast<size_t>(r.batch), nullptr);
        // Leaves session, binding, lip and the staging buffers for ONNX Runtime unset, which is
        // why render has to test convBackend before it touches any of them.
        return;
      }
    }
  }

  // 3. The lip contour.
  if (!manifest.lipTemplateJson.empty())
    r.lip = std::make_unique<tessera::LipContour>(tessera::LipContour::fromTemplateJson(manifest.lipTemplateJson, r.crop));

  // 4. Compose-v2 pre-check.
  if (const std::string reason = composeRefusal(manifest, r.lip.get(), member); !reason.empty())
    refuseLegacyCompose(manifest, modelName, reason);

  // 5. The session, once more on the CPU when a CoreML session is refused.
  try {
    buildDirectorSession(r, intraOpThreads, manifest, modelName, ep);
  } catch (const std::exception& e) {
    // A prefix test, so any ep that starts with "coreml" gets the retry, while a failure under
    // another provider is rethrown unchanged.
    if (ep.rfind("coreml", 0) != 0) throw;
    std::fprintf(stderr, "[le] CoreML EP session refused: %s — falling back to the ORT CPU EP\n", e.what());
    // Drops whatever session the failed attempt left before the second build fills it again.
    r.session.reset();
    buildDirectorSession(r, intraOpThreads, manifest, modelName, "");
  }

  // 6. Layout and batch.
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> names;
  for (size_t i = 0; i < r.session->GetInputCount(); ++i)
    names.emplace_back(r.session->GetInputNameAllocated(i, allocator).get());
  // The presence of an fs_red input selects the layout, and with it the names looked up below:
  // pooled, kd and ks, or else pooled64, kp_driving and kp_source.
  r.featSynth = std::find(names.begin(), names.end(), "fs_red") != names.end();
  const std::string latents = r.featSynth ? "pooled" : "pooled64";
  r.batch = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] != latents) continue;
    const auto shape = r.session->GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape();
    // A symbolic batch is reported as a non-positive size, so it leaves batch at 0 and is refused
    // below; the buffers need a fixed count.
    if (shape.size() == 4 && shape[0] > 0 && shape[0] <= INT32_MAX) r.batch = static_cast<int32_t>(shape[0]);
  }
  if (r.batch < 1) refuse(latents + " input not found / bad shape");

  // 7. Keypoint contract.
  const std::string kd = r.featSynth ? "kd" : "kp_driving", ks = r.featSynth ? "ks" : "kp_source";
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] != kd && names[i] != ks) continue;
    const auto shape = r.session->GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape();
    // A symbolic row count is not positive and passes this test; a fixed one must equal
    // kHostKpRows, since the buffers and tensors below are shaped with it.
    if (shape.size() == 3 && shape[1] > 0 && shape[1] != kHostKpRows)
      refuse(keypointContractMismatch(resolveMember(manifest.dir, member), names[i], shape[1]));
  }

  // 8. Buffers.
  const size_t batch = static_cast<size_t>(r.batch);
  // Computed in size_t so that the products below are not formed in 32-bit integers.
  const size_t plane = static_cast<size_t>(r.crop) * static_cast<size_t>(r.crop);
  r.pooledPerFrame = kPooledPerFrame;
  r.priorPerFrame = plane * 3;
  r.fsRedPerFrame = kFsRedPerFrame;
  r.pooled.assign(batch * kPooledPerFrame, 0.0f);
  r.kpDriving.assign(batch * kKpPerFrame, 0.0f);
  r.kpSource.assign(batch * kKpPerFrame, 0.0f);
  r.rgb.assign(batch * r.priorPerFrame, 0.0f);
  if (r.featSynth) {
    // Checked at load because render reads a row from this mapping for each frame.
    if (!identity.fsRedMap.data) refuse("FeatSynth graph but bundle lacks fs_red.f16");
    r.fsRed.assign(batch * kFsRedPerFrame, 0.0f);
  } else {
    if (!identity.pMap.data && identity.priorPath.empty())
      refuse("m4b graph (P_rgb input) but this bundle carries no warp prior: neither P.f16, nor fs_red.f16, nor a "
             "P_hevc.mov to play in place is present, so le::Identity mapped NOTHING and Identity::P(si) would be an "
             "offset from a null pointer — a SEGFAULT on the first frame, not a refusal. REFUSING to create a "
             "session.");
    r.prior.assign(batch * r.priorPerFrame, 0.0f);
  }

  // 9. Tensors over the buffers, bound once.
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  r.binding = std::make_unique<Ort::IoBinding>(*r.session);
  if (r.prepSession) r.startRing();
  const int64_t b = r.batch, c = r.crop;
  // Each tensor wraps its vector's storage without copying. The vectors must therefore keep their
  // size and address from here on, and render may write to them but not reassign them to another
  // length.
  auto bind = [&](const char* name, std::vector<float>& buffer, std::vector<int64_t> shape, bool output = false) {
    r.values.push_back(Ort::Value::CreateTensor<float>(memory, buffer.data(), buffer.size(), shape.data(), shape.size()));
    if (output) {
      r.binding->BindOutput(name, r.values.back());
    } else {
      r.binding->BindInput(name, r.values.back());
    }
  };
  // Six covers either layout: five tensors for the graph plus lip_delivery.
  r.values.reserve(6);
  if (r.featSynth) {
    bind("fs_red", r.fsRed, {b, 64, 64, 64});
    bind("pooled", r.pooled, {b, 64, 32, 32});
    bind("kd", r.kpDriving, {b, kHostKpRows, 3});
    bind("ks", r.kpSource, {b, kHostKpRows, 3});
    bind("rgb", r.rgb, {b, 3, c, c}, true);
  } else {
    bind("pooled64", r.pooled, {b, 64, 32, 32});
    // With a prep session the graph takes a boundary tensor in place of P_rgb, and render binds
    // that one per call.
    if (!r.prepSession) bind("P_rgb", r.prior, {b, 3, c, c});
    bind("kp_driving", r.kpDriving, {b, kHostKpRows, 3});
    bind("kp_source", r.kpSource, {b, kHostKpRows, 3});
    bind("rgb", r.rgb, {b, 3, c, c}, true);
  }
  // Every spliced graph reads the lip contour, in both layouts.
  if (r.hasLipDelivery) {
    r.lipDelivery.assign(batch * plane, 1.0f);
    bind("lip_delivery", r.lipDelivery, {b, 1, c, c});
  }
}

// Defaulted here, where Impl is a complete type, as the unique_ptr needs to destroy it.
Renderer::~Renderer() = default;

const float* Renderer::render(const int* srcFrames, const float* kpSource, const float* kpDriving, int n) {
  Impl& r = *impl_;
  if (n < 1 || n > r.batch) refuse("render: bad n");
  const int nt = r.identity->n;
  // All frame numbers are checked before any buffer is written, so a refused call leaves the
  // staged data as it was. With nt = 10, frames 0 to 9 pass.
  for (int i = 0; i < n; ++i) {
    if (srcFrames[i] < 0 || srcFrames[i] >= nt)
      refuse("Renderer: source frame " + std::to_string(srcFrames[i]) + " outside 0.." + std::to_string(nt - 1));
  }
  const size_t plane = static_cast<size_t>(r.crop) * static_cast<size_t>(r.crop);

  if (r.convBackend) {
    // Sized for all n frames up front, because the row pointers taken in the loop would dangle if
    // the vector grew later.
    r.convPriorStage.resize(static_cast<size_t>(n) * r.priorPerFrame);
    for (int i = 0; i < n; ++i) {
      r.convPooledRows[static_cast<size_t>(i)] = r.identity->pooled64(srcFrames[i]);
      const uint16_t* p = r.identity->P(srcFrames[i]);
      // Without a mapped prior, the row is copied out before P is called for the next frame, so
      // the back-end does not depend on the returned pointers staying valid together.
      if (!r.identity->pMap.data) {
        uint16_t* stage = r.convPriorStage.data() + static_cast<size_t>(i) * r.priorPerFrame;
        std::copy_n(p, r.priorPerFrame, stage);
        p = stage;
      }
      r.convPriorRows[static_cast<size_t>(i)] = p;
    }
    r.convBackend->render(r.convPooledRows.data(), r.convPriorRows.data(), kpSource, kpDriving, n, r.rgb.data());
    return r.rgb.data();
  }

  if (r.prepSession) {
    const int m = srcFrames[0];
    const int slot = r.acquire(m);
    // The ring slot can differ from call to call, so the boundary input is bound again before each
    // Run, unlike the tensors bound once in the constructor.
    r.binding->BindInput(r.boundaryName.c_str(), r.ring[static_cast<size_t>(slot)]->value);
    halfToFloat(r.identity->pooled64(m), r.pooled.data(), kPooledPerFrame);
    std::copy_n(kpSource, kKpPerFrame, r.kpSource.data());
    std::copy_n(kpDriving, kKpPerFrame, r.kpDriving.data());
    if (r.hasLipDelivery) r.lip->contourF32Canvas(kpDriving, r.lipDelivery.data());
    r.postPrediction(m);
  } else {
    std::vector<float>& perFrame = r.featSynth ? r.fsRed : r.prior;
    const size_t perFrameCount = r.featSynth ? kFsRedPerFrame : r.priorPerFrame;
    // The graph's batch is fixed, so rows past n repeat the last real frame. With batch 4 and n =
    // 2, j = 2 and j = 3 both take c = 1.
    for (int j = 0; j < r.batch; ++j) {
      const size_t J = static_cast<size_t>(j);
      const int c = j < n ? j : n - 1;
      const size_t C = static_cast<size_t>(c);
      if (j < n) {
        halfToFloat(r.identity->pooled64(srcFrames[c]), r.pooled.data() + J * kPooledPerFrame, kPooledPerFrame);
        const uint16_t* row = r.featSynth ? r.identity->fsRed(srcFrames[c]) : r.identity->P(srcFrames[c]);
        halfToFloat(row, perFrame.data() + J * perFrameCount, perFrameCount);
      } else {
        // Row C is already converted, because j ascends and C is below n; copying its floats saves
        // another half-to-float pass.
        std::copy_n(r.pooled.data() + C * kPooledPerFrame, kPooledPerFrame, r.pooled.data() + J * kPooledPerFrame);
        std::copy_n(perFrame.data() + C * perFrameCount, perFrameCount, perFrame.data() + J * perFrameCount);
      }
      std::copy_n(kpSource + C * kKpPerFrame, kKpPerFrame, r.kpSource.data() + J * kKpPerFrame);
      std::copy_n(kpDriving + C * kKpPerFrame, kKpPerFrame, r.kpDriving.data() + J * kKpPerFrame);
      if (r.hasLipDelivery) {
        // The contour is computed from the driving keypoints for real rows and copied for padding
        // ones, one plane of crop * crop values each.
        if (j < n) {
          r.lip->contourF32Canvas(kpDriving + C * kKpPerFrame, r.lipDelivery.data() + J * plane);
        } else {
          std::copy_n(r.lipDelivery.data() + C * plane, plane, r.lipDelivery.data() + J * plane);
        }
      }
    }
  }

  const auto t0 = std::chrono::steady_clock::now();
  // The output tensor wraps r.rgb, so the pixels are in place when Run returns and need no copy.
  r.session->Run(r.runOptions, *r.binding);
  const auto t1 = std::chrono::steady_clock::now();
  // Nanoseconds to milliseconds: 2500000 ns adds 2.5. Staging is outside the interval, and
  // convolution back-end renders return earlier and are not counted.
  r.runMsTotal += static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e6;
  ++r.runCount;
  return r.rgb.data();
}

int Renderer::batch() const { return impl_->batch; }
const char* Renderer::ep() const { return impl_->ep.c_str(); }
// Reports the engine in use, not the one requested: a "neon" request that fell back gives "ort".
const char* Renderer::backend() const { return impl_->convBackend ? "neon" : "ort"; }
const char* Renderer::directorNote() const { return impl_->directorNote.c_str(); }

}  // namespace le
