// The generated lumeth2-light bundle (tests/fixtures/light_bundle.py) for
// the renderer and context tests: its paths, an opened identity, and a plain
// ONNX Runtime session over the spliced director member to compare crops
// with.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bundle/identity.h"
#include "bundle/manifest.h"
#include "bundle/members.h"
#include "bundle/whole_file.h"
#include "render/compose_v2_splice.h"
#include "render/custom_ops.h"
#include "render/int8_conv.h"
#include "render/ort_test_util.h"
#include "render/renderer.h"
#include "tessera/compose_v2.h"
#include "tessera/lip_contour.h"

namespace le::testing {

// $LE_FIXTURE_DIR/light/<rel>: "bundle", "bundle.imx", "variants/<name>".
inline std::string lightBundle(const std::string& rel = "bundle") { return fixturePath("light/" + rel); }

// A bundle's manifest and identity, as a context holds them.
struct Avatar {
  explicit Avatar(const std::string& path) : manifest(loadManifest(path, 0)), identity(manifest) {}
  Manifest manifest;
  Identity identity;
};

// The idle loop's keypoint rows of a bundle ("drive/xs.f32", "drive/xd.f32").
inline std::vector<float> driveRows(const Manifest& m, const char* member) {
  const std::string bytes = readWholeFile(resolveMember(m.dir, member));
  std::vector<float> rows(bytes.size() / sizeof(float));
  std::memcpy(rows.data(), bytes.data(), rows.size() * sizeof(float));
  return rows;
}

// The director member with its compose-v2 structure spliced in, as the
// session build splices it before its other passes.
inline std::vector<uint8_t> splicedMember(const Manifest& m, const std::string& modelName) {
  const std::string member = "model_" + modelName + ".onnx";
  const std::string text = readWholeFile(resolveMember(m.dir, member));
  std::vector<uint8_t> bytes(text.begin(), text.end()), structure;
  std::string source, reason, structureSha;
  if (tessera::composeV2StructureFromTemplate(m.lipTemplateJson, member, structure, source, reason, &structureSha) != 1)
    throw std::runtime_error("no compose_v2 structure for " + member + ": " + reason);
  if (!spliceComposeV2(bytes, structure, reason, source, nullptr, nullptr, structureSha))
    throw std::runtime_error("splice failed: " + reason);
  return bytes;
}

// A plain session over the spliced member, with the options the renderer
// gives its director (both custom domains registered).
inline std::unique_ptr<Ort::Session> plainSession(const std::vector<uint8_t>& model, int threads) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(threads);
  options.SetInterOpNumThreads(1);
  options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  options.AddConfigEntry("mlas.disable_kleidiai", "1");
  registerGridSampleFast(options);
  registerInt8ConvVNNI(options);
  return std::make_unique<Ort::Session>(ortEnv(), model.data(), model.size(), options);
}

// The director's output for one batch, run on named inputs made here: the
// identity's rows of srcFrames (the warp prior, or fs_red in the FeatSynth
// layout), the keypoint rows and the lip contour of the driving keypoints.
// Slots past n repeat slot n - 1.
inline Tensor plainRender(Ort::Session& session, Avatar& a, int batch, const int* srcFrames, const float* kpSource,
                          const float* kpDriving, int n, bool featSynth = false) {
  const int64_t crop = a.manifest.crop, b = batch;
  const size_t plane = static_cast<size_t>(crop * crop), rowLen = featSynth ? 262144 : 3 * plane;
  Tensor row(featSynth ? std::vector<int64_t>{b, 64, 64, 64} : std::vector<int64_t>{b, 3, crop, crop});
  Tensor pooled({b, 64, 32, 32}), ks({b, 21, 3}), kd({b, 21, 3}), lip({b, 1, crop, crop});
  const auto contour = tessera::LipContour::fromTemplateJson(a.manifest.lipTemplateJson, static_cast<int>(crop));
  for (int j = 0; j < batch; ++j) {
    const size_t c = static_cast<size_t>(j < n ? j : n - 1), J = static_cast<size_t>(j);
    const uint16_t* half = featSynth ? a.identity.fsRed(srcFrames[c]) : a.identity.P(srcFrames[c]);
    halfToFloat(half, row.ptr() + J * rowLen, rowLen);
    halfToFloat(a.identity.pooled64(srcFrames[c]), pooled.ptr() + J * 65536, 65536);
    std::copy_n(kpSource + c * 63, 63, ks.ptr() + J * 63);
    std::copy_n(kpDriving + c * 63, 63, kd.ptr() + J * 63);
    contour.contourF32Canvas(kpDriving + c * 63, lip.ptr() + J * plane);
  }
  if (featSynth)
    return run(session, {{"fs_red", &row}, {"pooled", &pooled}, {"ks", &ks}, {"kd", &kd}, {"lip_delivery", &lip}})[0];
  return run(session, {{"P_rgb", &row}, {"pooled64", &pooled}, {"kp_source", &ks}, {"kp_driving", &kd},
                       {"lip_delivery", &lip}})[0];
}

}  // namespace le::testing
