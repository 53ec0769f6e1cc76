// Opening sessions on the scripted core: containers and their private
// directories, failures, the model key, threads, provider, producer and the
// environment the core reads later.
#include <dirent.h>
#include <gmock/gmock.h>

#include "host/fake_host.h"

namespace host {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

// The bundle directory, key, threads and provider of the trace's one
// le_create call.
struct CreateCall {
  std::string dir, key, provider;
  int threads = 0;
};

CreateCall createCall(const FakeCore& core) {
  const auto calls = core.events("le_create(");
  EXPECT_EQ(calls.size(), 1u);
  CreateCall c;
  if (calls.empty()) return c;
  // le_create(<dir>, <key>, <threads>, "<provider>")
  const std::string& e = calls.back();
  const size_t open = std::strlen("le_create(");
  const size_t quote = e.rfind(", \"");
  const size_t threadsAt = e.rfind(", ", quote - 1);
  const size_t keyAt = e.rfind(", ", threadsAt - 1);
  c.dir = e.substr(open, keyAt - open);
  c.key = e.substr(keyAt + 2, threadsAt - keyAt - 2);
  c.threads = std::stoi(e.substr(threadsAt + 2, quote - threadsAt - 2));
  c.provider = e.substr(quote + 3, e.size() - quote - 5);
  return c;
}

// Names in dir that begin with the extraction prefix.
std::vector<std::string> extractionDirs(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::string(e->d_name).rfind("libengine-l2l-", 0) == 0) out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

struct LogCalls {
  std::vector<std::pair<int32_t, std::string>> calls;
  static void log(void* user, int32_t level, const char* text) {
    static_cast<LogCalls*>(user)->calls.emplace_back(level, text);
  }
};

using OpenFake = FakeCoreTest;

TEST_F(OpenFake, DirectoryIsUsedInPlaceAndKept) {
  Session s = open();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(createCall(core).dir, bundle.path());
  EXPECT_THAT(core.events("a2x_create("), ElementsAre("a2x_create(" + bundle.path() + ", " +
                                                     std::to_string(hardwareRuleThreads()) + ")"));
  EXPECT_THAT(core.events("a2x_reset"), ElementsAre("a2x_reset(0, 1, 1)"));
  core.clearTrace();
  close(s);
  EXPECT_THAT(core.events(), ElementsAre("a2x_destroy", "le_destroy"));
  EXPECT_EQ(le::testing::readFile(bundle.path() + "/model_b1_int8.onnx"), "model");
}

// The container's members land in a fresh directory under the temporary
// root (trailing slashes of TMPDIR dropped, "/tmp" when it is empty or
// unset); the key is chosen from them; the directory goes with the session.
TEST_F(OpenFake, ContainerGoesToPrivateDirectoryRemovedAtClose) {
  le::testing::TempDir root;
  const std::string container = bundle.path() + "/avatar.imx";
  le::testing::writeFile(container, packContainer({{"manifest.json", "{}"},
                                                   {"model_b24_fp32.onnx", "m"},
                                                   {"deep/er/member.bin", "abc"}}));
  struct Case {
    const char* tmpdir;
    std::string expectedRoot;
  };
  for (const Case& c : {Case{"///", root.path()}, Case{"", root.path()}, Case{nullptr, "/tmp"}, Case{"", "/tmp"}}) {
    if (c.expectedRoot == "/tmp") setEnv("TMPDIR", c.tmpdir);
    else setEnv("TMPDIR", (root.path() + c.tmpdir).c_str());
    core.clearTrace();
    Session s = open(nullptr, container);
    ASSERT_NE(s, nullptr);
    const CreateCall call = createCall(core);
    const std::string prefix = c.expectedRoot + "/libengine-l2l-";
    EXPECT_THAT(call.dir, StartsWith(prefix));
    EXPECT_EQ(call.dir.size(), prefix.size() + 6);
    EXPECT_EQ(call.key, "b24_fp32");
    EXPECT_EQ(le::testing::readFile(call.dir + "/deep/er/member.bin"), "abc");
    close(s);
    EXPECT_FALSE(le::testing::exists(call.dir)) << call.dir;
  }
  EXPECT_TRUE(extractionDirs(root.path()).empty());
}

// Every failing open: its status on both tables, its one line on standard
// error, a NULL session, one log call on the renderer, and no directory
// left behind.
TEST_F(OpenFake, FailuresLeaveNothingBehind) {
  le::testing::TempDir root;
  const std::string container = bundle.path() + "/avatar.imx";
  le::testing::writeFile(container, packContainer({{"manifest.json", "{}"}, {"model_b1_fp32.onnx", "m"}}));
  std::string broken = packContainer({{"manifest.json", "{}"}});
  broken.resize(broken.size() - 1);  // the member runs past the end of the file
  const std::string brokenPath = bundle.path() + "/broken.imx";
  le::testing::writeFile(brokenPath, broken);

  struct Case {
    const char* name;
    const char* script;
    bool utterance;
    std::string path;
    std::string tmpdir;
    int32_t status, rendererStatus;
    std::string message;  // how the line on standard error begins
    std::string ending;   // and ends
  };
  const Case cases[] = {
      {"le_create fails", "create_fails", false, container, root.path(), 4, 14,
       "[lumeth2-light] open refused: le_create(" + root.path() + "/libengine-l2l-",
       ", b1_fp32) failed: le_create: scripted failure\n"},
      {"le_utt_create fails", "utt_create_fails", true, container, root.path(), 4, 14,
       "[lumeth2-light] open refused: le_utt_create failed: le_utt_create: scripted failure\n", "\n"},
      {"extraction fails", nullptr, false, brokenPath, root.path(), 3, 4,
       "[lumeth2-light] open refused: packed-container unwrap failed (status 3) for " + brokenPath + "\n", "\n"},
      {"no temporary root", nullptr, false, container, root.path() + "/missing", 5, 15,
       "[lumeth2-light] open refused: packed-container unwrap failed (status 5) for " + container + "\n", "\n"},
      {"le_create fails on a directory", "create_fails", false, bundle.path(), root.path(), 4, 14,
       "[lumeth2-light] open refused: le_create(" + bundle.path() + ", b1_int8) failed: le_create: scripted failure\n",
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core.clearTrace();
    core.set("create_fails", 0);
    core.set("utt_create_fails", 0);
    if (c.script) core.set(c.script, 1);
    setEnv("VELMORA_LUMETH2_PRODUCER", c.utterance ? "utterance" : nullptr);
    setEnv("TMPDIR", c.tmpdir.c_str());

    Session s = reinterpret_cast<Session>(uintptr_t{0x1234});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(be.open()(c.path.c_str(), nullptr, 0, nullptr, &s), c.status);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(countLines(err, "open refused"), 1) << err;
    const size_t line = err.find("[lumeth2-light] open refused");
    ASSERT_NE(line, std::string::npos) << err;
    const std::string refused = err.substr(line, err.find('\n', line) + 1 - line);
    EXPECT_THAT(refused, StartsWith(c.message));
    EXPECT_THAT(refused, EndsWith(c.ending));

    LogCalls log;
    const HostRecord hostRecord(&log, &LogCalls::log);
    s = reinterpret_cast<Session>(uintptr_t{0x1234});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rn.open()(hostRecord.data(), c.path.c_str(), "ignored", nullptr, &s), c.rendererStatus);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].first, 3);
    if (c.script && std::string(c.script) == "create_fails") {
      EXPECT_EQ(log.calls[0].second, "le_create: scripted failure");
    }

    // Without a host record, or without a callback, nothing is called.
    const HostRecord silent(&log, nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rn.open()(nullptr, c.path.c_str(), nullptr, nullptr, &s), c.rendererStatus);
    EXPECT_EQ(rn.open()(silent.data(), c.path.c_str(), nullptr, nullptr, &s), c.rendererStatus);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.calls.size(), 1u);

    EXPECT_TRUE(extractionDirs(root.path()).empty());
    // A context that was made is freed again.
    const bool contextMade = c.script && std::string(c.script) == "utt_create_fails";
    EXPECT_EQ(core.events("le_destroy").size(), contextMade ? core.events("le_create(").size() : 0u);
  }
  // NULL path or out pointer: 1 (renderer 2), with the out pointer untouched.
  Session s = reinterpret_cast<Session>(uintptr_t{0x1234});
  EXPECT_EQ(be.open()(nullptr, nullptr, 0, nullptr, &s), 1);
  EXPECT_EQ(s, reinterpret_cast<Session>(uintptr_t{0x1234}));
  EXPECT_EQ(be.open()(bundle.path().c_str(), nullptr, 0, nullptr, nullptr), 1);
  EXPECT_EQ(rn.open()(nullptr, nullptr, nullptr, nullptr, &s), 2);
  EXPECT_EQ(rn.open()(nullptr, bundle.path().c_str(), nullptr, nullptr, nullptr), 2);
}

// The requested key counts only when its model member resolves; otherwise
// the first present of b1_int8, b1_fp32, b24_int8, b24_fp32, and b1_int8
// when none is. The plug-in adds no rule of its own to the key: the core's
// member resolution alone decides (this core resolves any relative name).
TEST_F(OpenFake, ModelKeyFallsBackInOrder) {
  struct Case {
    std::vector<std::string> files;
    const char* requested;
    const char* chosen;
  };
  const Case cases[] = {
      {{"model_b1_int8.onnx", "model_b1_fp32.onnx", "model_b24_int8.onnx", "model_b24_fp32.onnx"}, "b24_fp32",
       "b24_fp32"},
      {{"model_b1_fp32.onnx", "model_b24_fp32.onnx"}, "b24_int8", "b1_fp32"},
      {{"model_b24_int8.onnx", "model_b24_fp32.onnx"}, nullptr, "b24_int8"},
      {{"model_b24_fp32.onnx"}, "", "b24_fp32"},
      {{}, "b24_fp32", "b1_int8"},
      {{"model_custom.onnx"}, "custom", "custom"},
      {{"model_Custom.onnx", "model_b1_fp32.onnx"}, "custom", "b1_fp32"},
      {{"model_../x.onnx", "model_b24_int8.onnx"}, "../x", "../x"},
      {{"model_b24_int8.onnx"}, "../x", "b24_int8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("requested ") + (c.requested ? c.requested : "NULL"));
    le::testing::TempDir dir;
    for (const std::string& f : c.files) le::testing::writeFile(dir.path() + "/" + f, "m");
    core.clearTrace();
    const OpenOpts opts(0, c.requested, 0);
    Session s = open(&opts, dir.path());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(createCall(core).key, c.chosen);
    close(s);
  }
}

// What the renderer's option text and the back-end's options record turn
// into: the key, threads and provider le_create receives.
TEST_F(OpenFake, OptionsReachTheCore) {
  le::testing::writeFile(bundle.path() + "/model_b24_fp32.onnx", "m");
  const int hw = hardwareRuleThreads();
  struct Case {
    const char* options;
    const char* key;
    int threads;
    const char* provider;
  };
  const Case cases[] = {
      {nullptr, "b1_int8", hw, ""},
      {"", "b1_int8", hw, ""},
      {R"({"prefer_gpu": true})", "b1_int8", hw, "coreml:all"},
      {R"({"prefer_gpu":true,"threads":3})", "b1_int8", 3, "coreml:all"},
      {R"({"prefer_gpu": "true"})", "b1_int8", hw, ""},
      {R"({prefer_gpu: true})", "b1_int8", hw, ""},
      {R"({"prefer_gpu": false})", "b1_int8", hw, ""},
      {R"({"model_key": "b24_fp32"})", "b24_fp32", hw, ""},
      {R"({"model_key":"b24_fp32", "threads": 2})", "b24_fp32", 2, ""},
      {R"({"model_key": ""})", "b1_int8", hw, ""},
      {R"({"model_key": b24_fp32})", "b1_int8", hw, ""},
      {R"({"model_key": "b24_fp32})", "b1_int8", hw, ""},
      {R"({"threads": 4294967299})", "b1_int8", 3, ""},
      {R"({"threads": -3})", "b1_int8", -3, ""},
      {R"({"threads": "3"})", "b1_int8", hw, ""},
      {"{\"threads\" \t:: 6}", "b1_int8", 6, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options ? c.options : "NULL");
    core.clearTrace();
    Session s = nullptr;
    ASSERT_EQ(rn.open()(nullptr, bundle.path().c_str(), nullptr, c.options, &s), 0);
    const CreateCall call = createCall(core);
    EXPECT_EQ(call.key, c.key);
    EXPECT_EQ(call.threads, c.threads);
    EXPECT_EQ(call.provider, c.provider);
    rn.close()(s);
  }
  core.clearTrace();
  const OpenOpts opts(1, "b24_fp32", 9);
  ASSERT_NE(open(&opts), nullptr);
  const CreateCall call = createCall(core);
  EXPECT_EQ(call.key, "b24_fp32");
  EXPECT_EQ(call.threads, 9);
  EXPECT_EQ(call.provider, "coreml:all");
}

// Threads: the options' value when not 0 (the environment unread), else the
// current variable, else the deprecated one (named on standard error), else
// the hardware rule; a value that is not a positive int falls to the rule.
TEST_F(OpenFake, ThreadCountPrecedence) {
  const int hw = hardwareRuleThreads();
  struct Case {
    int32_t opts;
    const char* current;
    const char* deprecated;
    int threads;
    bool deprecationLine;
  };
  const Case cases[] = {
      {-3, "5", "6", -3, false},       {0, "0", nullptr, hw, false},   {0, "5", "6", 5, false},
      {0, "", "3", 3, true},           {0, nullptr, "3", 3, true},     {0, "abc", nullptr, hw, false},
      {0, "99999999999", nullptr, hw, false}, {0, "-2", nullptr, hw, false}, {0, nullptr, "0", hw, true},
      {0, "7 threads", nullptr, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current ? c.current : "unset") + " / " + (c.deprecated ? c.deprecated : "unset"));
    setEnv("VELMORA_LUMETH2_THREADS", c.current);
    setEnv("VELMORA_L2L_THREADS", c.deprecated);
    core.clearTrace();
    const OpenOpts opts(0, nullptr, c.opts);
    ::testing::internal::CaptureStderr();
    Session s = open(&opts);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(createCall(core).threads, c.threads);
    EXPECT_THAT(core.events("a2x_create("),
                ElementsAre("a2x_create(" + bundle.path() + ", " + std::to_string(c.threads) + ")"));
    EXPECT_EQ(countLines(err, "[lumeth-2] DEPRECATED env VELMORA_L2L_THREADS — use VELMORA_LUMETH2_THREADS"),
              c.deprecationLine ? 1 : 0)
        << err;
    close(s);
  }
}

// The producer variables: exact, case-sensitive values; the deprecated name
// and the deprecated value each named on standard error.
TEST_F(OpenFake, ProducerChoice) {
  struct Case {
    const char* current;
    const char* deprecated;
    bool utterance;
    bool envLine;
    bool valueLine;
  };
  const Case cases[] = {
      {"utterance", nullptr, true, false, false}, {"utt", nullptr, true, false, true},
      {"Utterance", nullptr, false, false, false}, {"UTT", nullptr, false, false, false},
      {nullptr, "utterance", true, true, false},  {"", "utt", true, true, true},
      {"direct", "utterance", false, false, false}, {nullptr, nullptr, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current ? c.current : "unset") + " / " + (c.deprecated ? c.deprecated : "unset"));
    setEnv("VELMORA_LUMETH2_PRODUCER", c.current);
    setEnv("VELMORA_L2L_PRODUCER", c.deprecated);
    core.clearTrace();
    ::testing::internal::CaptureStderr();
    Session s = open();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(core.events("utt_create(").size(), c.utterance ? 1u : 0u);
    EXPECT_EQ(core.events("a2x_create(").size(), c.utterance ? 0u : 1u);
    EXPECT_EQ(countLines(err, "[lumeth-2] DEPRECATED env VELMORA_L2L_PRODUCER — use VELMORA_LUMETH2_PRODUCER"),
              c.envLine ? 1 : 0)
        << err;
    EXPECT_EQ(countLines(err, "[lumeth-2] DEPRECATED producer value \"utt\" — use \"utterance\""), c.valueLine ? 1 : 0)
        << err;
    core.clearTrace();
    close(s);
    if (c.utterance) {
      EXPECT_THAT(core.events(), ElementsAre("utt_destroy", "le_destroy"));
    }
  }
}

// The utterance engine's options as open fills them.
TEST_F(OpenFake, UtteranceEngineOptions) {
  setEnv("VELMORA_LUMETH2_PRODUCER", "utterance");
  const OpenOpts opts(1, nullptr, 3);
  ASSERT_NE(open(&opts), nullptr);
  EXPECT_THAT(core.events("utt_create("),
              ElementsAre("utt_create(" + bundle.path() + ", 3, \"coreml:all\", b24_fp32, -2, 0.6, 0, 0)"));
  EXPECT_TRUE(core.events("a2x_create(").empty());
}

// The grid-sample variables are copied to the core's without replacing a
// value the core's already have.
TEST_F(OpenFake, GridSampleVariablesCopiedWithoutOverwrite) {
  struct Case {
    const char* fast;
    const char* fastBefore;
    const char* fastAfter;
    const char* rewrite;
    const char* rewriteBefore;
    const char* rewriteAfter;
  };
  const Case cases[] = {
      {"1", nullptr, "1", "0", nullptr, "0"},
      {"1", "0", "0", "2", "5", "5"},
      {"", nullptr, "<unset>", nullptr, nullptr, "<unset>"},
      {nullptr, "3", "3", "1", nullptr, "1"},
  };
  for (const Case& c : cases) {
    setEnv("VELMORA_LUMETH2_GRIDSAMPLE_FAST", c.fast);
    setEnv("LE_GS_FAST", c.fastBefore);
    setEnv("VELMORA_LUMETH2_GRIDSAMPLE_REWRITE", c.rewrite);
    setEnv("LE_GS_REWRITE", c.rewriteBefore);
    Session s = open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(envOr("LE_GS_FAST"), c.fastAfter);
    EXPECT_EQ(envOr("LE_GS_REWRITE"), c.rewriteAfter);
    close(s);
  }
}

}  // namespace
}  // namespace host
