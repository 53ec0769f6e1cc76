// Opening sessions on the real core: a container against its directory,
// the model key as the core resolves members, the options as the core sees
// them, and a bundle the core refuses.
#include <dirent.h>
#include <gmock/gmock.h>

#include <filesystem>

#include "host/core_host.h"

namespace host {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The extraction directories in dir (other programs may leave files in a
// temporary root too).
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("libengine-l2l-", 0) == 0) out.push_back(name);
  }
  return out;
}

using OpenCore = CoreHostTest;

// A session on the container renders what one on the directory does, from a
// private copy that goes with the session.
TEST_F(OpenCore, ContainerMatchesItsDirectory) {
  le::testing::TempDir root;
  setEnv("TMPDIR", (root.path() + "//").c_str());
  Session s = openWithThreads(lightContainer());
  ASSERT_NE(s, nullptr);
  const std::vector<std::string> made = entries(root.path());
  ASSERT_EQ(made.size(), 1u) << ::testing::PrintToString(made);
  EXPECT_TRUE(le::testing::exists(root.path() + "/" + made[0] + "/model_b1_int8.onnx"));

  Reference ref(lightBundle(), "b1_int8");
  ReferenceDriver driver(lightBundle());
  const Pulled idle = pullFrame(s, ref.frameBytes());
  EXPECT_TRUE(idle.rgb == ref.idle(0));
  const std::vector<int16_t> audio = speech(1500);
  ASSERT_EQ(push(s, audio), 0);
  ASSERT_EQ(end(s), 0);
  const std::vector<Frame> frames = speechFrames(s, ref.frameBytes());
  driver.push(audio);
  driver.finish();
  expectSameFrames(frames, driver.frames(ref));
  EXPECT_EQ(frames.size(), 3u);

  close(s);
  EXPECT_THAT(entries(root.path()), IsEmpty());
}

// The key as the core resolves its member: a requested key counts only when
// its model opens, else the first present of b1_int8, b1_fp32, b24_int8,
// b24_fp32, else b1_int8. A key whose member would lie outside the bundle is
// refused by the core's member rules and falls back like a missing one, even
// where that path holds a model. Which director rendered shows in the frame (the
// int8 director's picture differs from the float ones').
TEST_F(OpenCore, ModelKeyAsTheCoreResolvesIt) {
  // A copy of the bundle with a model just outside it, which the member
  // "model_/../../outside.onnx" would reach.
  le::testing::TempDir root;
  const std::string copy = root.path() + "/bundle";
  std::filesystem::copy(lightBundle(), copy, std::filesystem::copy_options::recursive);
  std::filesystem::create_directory(copy + "/model_");
  std::filesystem::copy_file(lightBundle() + "/model_b1_fp32.onnx", root.path() + "/outside.onnx");

  const std::string pair = fixturePath("plugin/b1_fp32_b24_fp32");
  struct Case {
    std::string dir;
    const char* requested;
    const char* chosen;  // nullptr: the fallback b1_int8, which this bundle lacks
  };
  const Case cases[] = {
      {lightBundle(), nullptr, "b1_int8"},
      {lightBundle(), "b1_fp32", "b1_fp32"},
      {lightBundle(), "b3_fp32", "b3_fp32"},
      {lightBundle(), "b24_int8", "b1_int8"},
      {lightBundle(), "../x", "b1_int8"},
      {copy, "/../../outside", "b1_int8"},
      {pair, nullptr, "b1_fp32"},
      {pair, "b1_int8", "b1_fp32"},
      {pair, "b24_fp32", "b24_fp32"},
      {fixturePath("plugin/b24_fp32"), nullptr, "b24_fp32"},
      {fixturePath("plugin/b3_fp32"), "b3_fp32", "b3_fp32"},
      {fixturePath("plugin/b3_fp32"), nullptr, nullptr},
  };
  {
    Reference int8(lightBundle(), "b1_int8"), fp32(lightBundle(), "b1_fp32");
    ASSERT_FALSE(int8.idle(0) == fp32.idle(0)) << "the directors must tell themselves apart";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " requested " + (c.requested ? c.requested : "none"));
    const OpenOpts opts(0, c.requested, kThreads);
    Session s = open(c.dir, &opts);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> rgb(96 * 64 * 3);
    if (!c.chosen) {
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(be.pull()(s, 0, rgb.data(), rgb.size(), nullptr), 8);
      ::testing::internal::GetCapturedStderr();
    } else {
      ASSERT_EQ(be.pull()(s, 0, rgb.data(), rgb.size(), nullptr), 0);
      Reference ref(c.dir, c.chosen);
      EXPECT_TRUE(rgb == ref.idle(0));
    }
    close(s);
  }
}

// The options text as the core receives it: prefer_gpu asks for the CoreML
// provider (absent here: the core says so and renders on the CPU), a quoted
// "true" does not; a thread count the core must choose itself shows in its
// sizing line.
TEST_F(OpenCore, OptionsAsTheCoreSeesThem) {
  struct Case {
    const char* options;
    bool coreml;
    bool coreSizes;
  };
  const Case cases[] = {
      {R"({"prefer_gpu": true, "threads": 2})", true, false},
      {R"({"prefer_gpu": "true", "threads": 2})", false, false},
      {R"({"threads": -3})", false, true},
      {R"({"threads": 1})", false, false},
  };
  Reference ref(lightBundle(), "b1_int8");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Session s = nullptr;
    ASSERT_EQ(rn.open()(nullptr, lightBundle().c_str(), nullptr, c.options, &s), 0);
    std::vector<uint8_t> rgb(ref.frameBytes());
    ::testing::internal::CaptureStderr();
    const int32_t status = rn.pull()(s, rgb.data(), rgb.size(), nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(rgb == ref.idle(0));
    EXPECT_EQ(countLines(err, "[le] CoreML EP session refused"), c.coreml ? 1 : 0) << err;
    EXPECT_EQ(countLines(err, "[le] director intra-op"), c.coreSizes ? 1 : 0) << err;
    rn.close()(s);
  }
}

// A bundle the core refuses, as a directory and as a container: status 4
// (renderer 14), the core's reason on standard error and to the host's log,
// and no extraction directory left.
TEST_F(OpenCore, RefusedBundle) {
  const std::string dir = fixturePath("light/variants/short_mask");
  le::testing::TempDir root;
  const std::string container = root.path() + "/short_mask.imx";
  le::testing::writeFile(container, packDirectory(dir));
  le::testing::TempDir tmp;
  setEnv("TMPDIR", tmp.path().c_str());
  struct Case {
    std::string path, starts;
  };
  for (const Case& c : {Case{dir, "[lumeth2-light] open refused: le_create(" + dir + ", b1_fp32) failed: "},
                        Case{container, "[lumeth2-light] open refused: le_create(" + tmp.path() + "/libengine-l2l-"}}) {
    SCOPED_TRACE(c.path);
    Session s = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(be.open()(c.path.c_str(), nullptr, 0, nullptr, &s), 4);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s, nullptr);
    EXPECT_THAT(err, HasSubstr(c.starts));
    EXPECT_THAT(err, HasSubstr(", b1_fp32) failed: le_create: mask read failed\n"));

    struct Log {
      std::vector<std::string> texts;
      static void call(void* user, int32_t level, const char* text) {
        EXPECT_EQ(level, 3);
        static_cast<Log*>(user)->texts.push_back(text);
      }
    } log;
    const HostRecord hostRecord(&log, &Log::call);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rn.open()(hostRecord.data(), c.path.c_str(), nullptr, nullptr, &s), 14);
    ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log.texts, ::testing::ElementsAre("le_create: mask read failed"));
    EXPECT_THAT(entries(tmp.path()), IsEmpty());
  }
}

}  // namespace
}  // namespace host
