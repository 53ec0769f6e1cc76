/*
 * Checks the mapping from short to long member names, the choice between the two on disk, and the
 * refusal of names that could leave the bundle. The alias and name checks compare strings alone,
 * while the preference test creates small files in a temporary directory. Expected paths are
 * exact, so a change in joining or in fallback order shows up here.
 */
#include "bundle/members.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bundle/test_support.h"

namespace le {
namespace {

using testing::TempDir;
using testing::errorOf;
using testing::writeFile;

TEST(MemberAlias, TableAndPatternRules) {
  // An empty alias means no rule applies. The near misses matter most: "model_.onnx" has nothing
  // between prefix and suffix, "model_b1.onnx.bak" has the wrong ending, and "drive/xsx.f32"
  // changes directory but keeps its stem because stems match whole. Long names have no alias, so
  // the mapping runs one way.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"P.f16", "source_frames.f16"},
      {"P_hevc.mov", "source_frames.hevc"},
      {"a2x_enc_stream.onnx", "audio_motion_encoder.onnx"},
      {"a2x_dec.onnx", "audio_motion_decoder.onnx"},
      {"M.f32", "paste_transform.f32"},
      {"mask_512.u8", "paste_mask.u8"},
      {"pooled64.f16", "pooled_features.f16"},
      {"fs_red.f16", "feature_synth.f16"},
      {"xs_target.bin", "target_keypoints.bin"},
      {"model_b24_fp32.onnx", "render_model.batchb24.fp32.onnx"},
      {"model_b1_int8.onnx", "render_model.batchb1.int8.onnx"},
      {"model_3.onnx", "render_model.batch3.onnx"},
      {"model_b2_x_y.onnx", "render_model.batchb2.x_y.onnx"},
      {"model_b24_.onnx", "render_model.batchb24.onnx"},
      {"model_.onnx", ""},
      {"model_b1.onnx.bak", ""},
      {"drive/xs.f32", "idle_loop/source_keypoints.f32"},
      {"drive/xd.f32", "idle_loop/driven_keypoints.f32"},
      {"drive/si.i32", "idle_loop/source_index.i32"},
      {"drive/xs", "idle_loop/source_keypoints"},
      {"drive/xsx.f32", "idle_loop/xsx.f32"},
      {"drive/xs.f32.gz", "idle_loop/source_keypoints.f32.gz"},
      {"source_frames.f16", ""},
      {"paste_transform.f32", ""},
      {"lip_template.v1.json", ""},
  };
  for (const auto& [name, alias] : cases) EXPECT_EQ(memberAlias(name), alias) << name;
}

TEST(ResolveMember, PrefersShortNameThenAliasThenShortName) {
  struct Case {
    std::vector<std::string> present;
    std::string asked;
    std::string resolved;
  };
  // When neither file exists, the short name comes back. Asking for the long name does not find a
  // file stored under the short one, as the sixth case shows.
  const std::vector<Case> cases = {
      {{"P.f16", "source_frames.f16"}, "P.f16", "P.f16"},
      {{"source_frames.f16"}, "P.f16", "source_frames.f16"},
      {{"paste_transform.f32"}, "M.f32", "paste_transform.f32"},
      {{}, "M.f32", "M.f32"},
      {{}, "source_frames.f16", "source_frames.f16"},
      {{"P.f16"}, "source_frames.f16", "source_frames.f16"},
      {{"render_model.batchb24.fp32.onnx"}, "model_b24_fp32.onnx", "render_model.batchb24.fp32.onnx"},
      {{"idle_loop/driven_keypoints.f32"}, "drive/xd.f32", "idle_loop/driven_keypoints.f32"},
      {{"idle_loop/source_keypoints"}, "drive/xs", "idle_loop/source_keypoints"},
      {{"drive/si.i32", "idle_loop/source_index.i32"}, "drive/si.i32", "drive/si.i32"},
      {{}, "lip_template.v1.json", "lip_template.v1.json"},
  };
  for (const Case& c : cases) {
    // A new directory for each case keeps files of earlier cases from being found.
    TempDir dir;
    for (const std::string& f : c.present) writeFile(dir / f, "x");
    EXPECT_EQ(resolveMember(dir.path(), c.asked), dir / c.resolved) << c.asked;
  }
}

TEST(ResolveMember, JoinsWithOneSlashWithoutNormalising) {
  // The trailing slash of the directory is kept, which gives two slashes in the result.
  EXPECT_EQ(resolveMember("/no/such/bundle/", "lip_template.v1.json"), "/no/such/bundle//lip_template.v1.json");
  EXPECT_EQ(resolveMember("rel", "drive/xs.f32"), "rel/drive/xs.f32");
}

TEST(MemberNames, UnsafeNamesAreRefusedBeforeTheyBecomePaths) {
  // The explicit length 3 is needed, since a string built from the literal alone would stop at the
  // NUL.
  const std::vector<std::string> unsafe = {
      "/etc/passwd", "..", "../x", "a/../../x", "drive/../../outside.f32", "a/..", std::string("a\0b", 3),
  };
  for (const std::string& name : unsafe) {
    EXPECT_FALSE(isSafeMemberName(name)) << name;
    const std::string err = errorOf([&] { resolveMember("/bundle", name); });
    EXPECT_EQ(err, "bundle member name '" + printableMemberName(name) +
                       "' is unsafe (absolute path, \"..\" component or NUL byte) — refusing to resolve it "
                       "outside the bundle /bundle")
        << name;
  }
  EXPECT_EQ(printableMemberName(std::string("a\0b", 3)), "a\\0b");
  // Two dots are refused only as a whole component, so "a..b" and "..x/y" pass, as do an empty
  // component and an empty name.
  for (const std::string name : {"a..b", "...", "..x/y", "x/..y", "a//b", "drive/xs.f32", ""}) {
    EXPECT_TRUE(isSafeMemberName(name)) << name;
  }
}

}  // namespace
}  // namespace le
