/*
 * Expects the linked runtime's own version string, so upgrades need no edit here; an empty base
 * keeps the leading slash.
 */
#include "render/coreml_cache.h"

#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <string>

namespace {

TEST(CoremlCacheDir, VersionFollowsOrtDirectly) {
  const std::string version = OrtGetApiBase()->GetVersionString();
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(le::coremlCacheDir("/b"), "/b/.coreml_cache/ort" + version);
  EXPECT_EQ(le::coremlCacheDir(""), "/.coreml_cache/ort" + version);
}

}  // namespace
