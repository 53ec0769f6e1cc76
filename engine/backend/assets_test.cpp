/*
 * Tests the shared-asset search against real directories and the real process environment. The
 * name rules are plain tables; the tests that search for files run on a fixture that clears the
 * search variables and points HOME into a temporary folder. They build up in layers: the root
 * list, one directory, the whole search, then the two steps that write their finds back to the
 * environment. Steps inside a test often add files to the same folders, so their order matters.
 * Expected paths are joined as plain text, and a doubled slash in one is intended.
 */
#include "assets.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "bundle/test_support.h"

namespace {

using le::testing::TempDir;
using le::testing::writeFile;

using Strings = std::vector<std::string>;

// Compared byte for byte with the captured standard error, so the wording, the dash and the final
// newline must change together with the text that the pair step prints.
const char kFallback[] =
    "[lumeth2-light] VELMORA_AUDIO_ENCODER_WINDOW_FALLBACK: the short-window streaming audio encoder is THE audio "
    "frontend but its trunk/head artifacts were not found (searched the shared-asset dirs + next to $W2V_ONNX for "
    "audio_encoder_fp16_window_{trunk,head}.onnx, legacy w2v_trunk32.onnx/w2v_head32.onnx). This session serves "
    "the LEGACY full-8s audio hop instead (reference quality, 2.8-3.9x the audio hop latency). Ship the pair "
    "beside the shared audio encoder (tools/export_w2v_window) — there is no mode to select, only bytes to "
    "deploy.\n";

// Here and in kLegacy the trunk stands at 0 and the head at 1, so a pointer to either array names
// a whole pair.
const char* const kIndex0[] = {"audio_encoder_fp16_window_trunk.onnx", "audio_encoder_fp16_window_head.onnx"};
const char* const kLegacy[] = {"w2v_trunk32.onnx", "w2v_head32.onnx"};

// Keeps unset and set-to-empty apart: nullopt removes the variable, while "" leaves it present
// with no characters. The tables below test both states.
void setOrUnset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// The reverse of setOrUnset. The value is copied into a string, because the pointer from getenv
// may not outlive a later setenv or unsetenv.
std::optional<std::string> env(const char* name) {
  const char* v = getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// An empty file is enough, since the search goes by names and file types. Tests pass paths whose
// folders nothing has made yet and so rely on writeFile to create the parents.
void touch(const std::string& path) { writeFile(path, ""); }

// Every search variable cleared and HOME pointed at an empty folder, so only
// what a test puts in place (and the fixed system folders, absent here) is
// found.
class Assets : public testing::Test {
 protected:
  // Runs before each test of the fixture. The old values are not put back afterwards, so a later
  // test has to set what it depends on.
  void SetUp() override {
    for (const char* v : {"VELMORA_W2V_ONNX", "W2V_ONNX", "VELMORA_MODELS_ROOT", "LE_A2X_W2V_WIN_ONNX",
                          "LE_A2X_W2V_HEAD_ONNX"}) {
      unsetenv(v);
    }
    setenv("HOME", (dir / "home").c_str(), 1);
  }
  // gtest builds a new fixture object for each test, so files left in this folder by one test are
  // not seen by the next.
  TempDir dir;
};

// Compares complete lists, so a missing root, an extra one or a changed order all fail. No folder
// has to exist for this, because the roots are only strings.
TEST_F(Assets, RootListFollowsTheEnvironment) {
  const std::string fixed[] = {"/opt/velmora/models", "/usr/local/share/velmora",
                               "/usr/local/share/velmora/lumeth2-resources"};
  struct Case {
    std::string module;
    std::optional<std::string> models, home;
    Strings want;
  };
  // The ".." parts stay in the expected text; a root list that resolved them would fail here.
  const Strings moduleRoots = {"/m",
                               "/m/models",
                               "/m/lumeth2-resources",
                               "/m/../share/velmora",
                               "/m/../share/velmora/lumeth2-resources",
                               "/m/../models"};
  auto join = [](std::initializer_list<Strings> parts) {
    Strings all;
    for (const Strings& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Strings sys(std::begin(fixed), std::end(fixed));
  // Module "/m", models "/r/" and home "/h" give 6 + 2 + 3 + 1 = 12 roots. The slash at the end of
  // "/r/" is kept, hence "/r//lumeth2-resources". Empty values must give the same list as unset
  // ones.
  const std::vector<Case> cases = {
      {"", std::nullopt, std::nullopt, sys},
      {"", "", "", sys},
      {"", "/r", std::nullopt, join({{"/r", "/r/lumeth2-resources"}, sys})},
      {"", std::nullopt, "/h", join({sys, {"/h/.velmora/models"}})},
      {"/m", "/r/", "/h", join({moduleRoots, {"/r/", "/r//lumeth2-resources"}, sys, {"/h/.velmora/models"}})},
      {"/m", std::nullopt, std::nullopt, join({moduleRoots, sys})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.module + " | " + k.models.value_or("(unset)") + " | " + k.home.value_or("(unset)"));
    setOrUnset("VELMORA_MODELS_ROOT", k.models);
    // Replaces the HOME that SetUp installed, since this table also needs it unset and empty.
    setOrUnset("HOME", k.home);
    EXPECT_EQ(be_asset_roots(k.module), k.want);
  }
}

TEST(AssetNames, FullWindowEncoderNames) {
  // Pins the edges of the rule: case counts, ".onnx" must be the very end, and a wav2vec2 name
  // that is not listed needs "8s" somewhere after the prefix. In "wav2vec28s.onnx" the two parts
  // touch and still match, while "wav2vec2_base.onnx" has no "8s" and fails.
  const std::pair<const char*, bool> cases[] = {
      {"a2x_w2v.onnx", true},
      {"wav2vec2_fp32_8s.onnx", true},
      {"wav2vec2_int8.onnx", true},  // listed by name, no "8s" needed
      {"audio_encoder_fp32.onnx", true},
      {"audio_encoder_fp16.onnx", true},
      {"a2x_w2v_v3-final.onnx", true},
      {"a2x_w2v.x.onnx", true},
      {"wav2vec2-large-8s.onnx", true},
      {"wav2vec28s.onnx", true},
      {"wav2vec2_8s_q.onnx", true},
      {"a2x_w2v.onnx.bak", false},
      {"wav2vec2_base.onnx", false},
      {"wav2vec2_8s.onnx.old", false},
      {"w2v.onnx", false},
      {"A2X_W2V.onnx", false},
      {"a2x_w2v.ONNX", false},
      {"audio_encoder_fp16_window_trunk.onnx", false},
      {"a2x_w2", false},
      {"", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(be_is_w2v_encoder_name(name), want) << name;
}

TEST(AssetNames, WindowPairNames) {
  // Position matters in both answers: the search joins trunk and head of equal index, so swapping
  // the two names in only one list would pair files of different kinds.
  EXPECT_EQ(be_window_pair_names("audio-encoder-fp16-window-trunk"), (Strings{kIndex0[0], kLegacy[0]}));
  EXPECT_EQ(be_window_pair_names("audio-encoder-fp16-window-head"), (Strings{kIndex0[1], kLegacy[1]}));
  EXPECT_TRUE(be_window_pair_names("audio-encoder-fp16").empty());
}

TEST_F(Assets, PairInOneDirectory) {
  struct Case {
    const char* what;
    Strings files;
    Strings dirs;
    const char* const* want;  // the pair found, or nullptr
  };
  // A pair must be complete within one index. With the index 0 trunk and the legacy head both
  // files exist, yet neither index is whole, so nothing is found. A directory under the index 0
  // head's name spoils that index only, and the legacy pair is still taken.
  const std::vector<Case> cases = {
      {"index 0", {kIndex0[0], kIndex0[1]}, {}, kIndex0},
      {"legacy only", {kLegacy[0], kLegacy[1]}, {}, kLegacy},
      {"both: index 0 first", {kLegacy[0], kLegacy[1], kIndex0[0], kIndex0[1]}, {}, kIndex0},
      {"mixed indices", {kIndex0[0], kLegacy[1]}, {}, nullptr},
      {"trunk only", {kIndex0[0], kLegacy[0]}, {}, nullptr},
      {"head only", {kIndex0[1]}, {}, nullptr},
      {"directories are not files", {kIndex0[0]}, {kIndex0[1]}, nullptr},
      {"a broken index 0 falls to legacy", {kIndex0[0], kLegacy[0], kLegacy[1]}, {kIndex0[1]}, kLegacy},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new folder for each case, so that files from an earlier case cannot complete a later pair.
    TempDir d;
    for (const std::string& f : k.files) touch(d / f);
    for (const std::string& s : k.dirs) mkdir((d / s).c_str(), 0755);
    // Marker values: after a failed search they must still be there, which shows that a half-found
    // pair does not leak into the outputs.
    std::string trunk = "untouched", head = "untouched";
    EXPECT_EQ(be_find_window_pair_in(d.path(), trunk, head), k.want != nullptr);
    EXPECT_EQ(trunk, k.want ? d / k.want[0] : "untouched");
    EXPECT_EQ(head, k.want ? d / k.want[1] : "untouched");
  }
  // Links to regular files count (the status follows them).
  TempDir d;
  // The targets have names that the search does not know, so only the links can produce the match.
  touch(d / "real_t");
  touch(d / "real_h");
  ASSERT_EQ(symlink((d / "real_t").c_str(), (d / kIndex0[0]).c_str()), 0);
  ASSERT_EQ(symlink((d / "real_h").c_str(), (d / kIndex0[1]).c_str()), 0);
  std::string trunk, head;
  EXPECT_TRUE(be_find_window_pair_in(d.path(), trunk, head));
  // The result is the path of the link, not of its target.
  EXPECT_EQ(head, d / kIndex0[1]);
}

TEST_F(Assets, FullWindowSearch) {
  const std::string models = dir / "models";
  setenv("VELMORA_MODELS_ROOT", models.c_str(), 1);
  // Holds only while the fixed system folders have no encoder on the machine that runs the test.
  EXPECT_EQ(be_find_w2v_encoder(""), "");  // nothing anywhere

  touch(models + "/lumeth2-resources/a2x_w2v.onnx");
  // Lies in the earlier root without being an encoder, so the search has to go on to
  // "lumeth2-resources", the root after it.
  touch(models + "/notes.txt");
  EXPECT_EQ(be_find_w2v_encoder(""), models + "/lumeth2-resources/a2x_w2v.onnx");

  // An earlier root wins; entry types are not checked.
  mkdir((models + "/wav2vec2_fp32_8s.onnx").c_str(), 0755);
  EXPECT_EQ(be_find_w2v_encoder(""), models + "/wav2vec2_fp32_8s.onnx");

  // The module directory's roots come first; a trailing '/' is kept as given.
  touch(dir / "module/models/audio_encoder_fp16.onnx");
  // The hits below models are still in place, so this result shows the order of the roots and not
  // just the only candidate.
  EXPECT_EQ(be_find_w2v_encoder(dir / "module"), dir / "module/models/audio_encoder_fp16.onnx");
  setenv("VELMORA_MODELS_ROOT", (models + "/").c_str(), 1);
  EXPECT_EQ(be_find_w2v_encoder(""), models + "//wav2vec2_fp32_8s.onnx");

  // VELMORA_W2V_ONNX naming a regular file wins, returned as given; naming a
  // directory or nothing, it is ignored here.
  touch(dir / "given/custom.bin");
  // The file type is checked for the variable's value but not for a listed name: "given" is a
  // directory and is passed over, yet the fallback that wins is itself a directory called
  // wav2vec2_fp32_8s.onnx.
  for (const auto& [value, want] : std::vector<std::pair<std::string, std::string>>{
           {dir / "given/custom.bin", dir / "given/custom.bin"},
           {dir / "given", models + "//wav2vec2_fp32_8s.onnx"},
           {dir / "given/missing.onnx", models + "//wav2vec2_fp32_8s.onnx"},
           {"", models + "//wav2vec2_fp32_8s.onnx"}}) {
    setenv("VELMORA_W2V_ONNX", value.c_str(), 1);
    EXPECT_EQ(be_find_w2v_encoder(""), want) << value;
  }
}

// Names near an encoder's that are none.
const char* const kDecoys[] = {"notes.txt",          "w2v.onnx",           "audio_encoder_fp16_window_trunk.onnx",
                               "wav2vec2_fp32.onnx", "my_a2x_w2v.onnx",    "audio_encoder_fp32.onnx.part",
                               "a2x_w2v.onnx.bak",   "audio_encoder.onnx", "wav2vec2_8s.onnx.txt"};

TEST_F(Assets, FirstListedEncoderOfARootWins) {
  // A root of decoys alone is passed over, whatever order it lists them in,
  // for the encoder of the next root.
  const std::string models = dir / "models";
  setenv("VELMORA_MODELS_ROOT", models.c_str(), 1);
  // The decoys share the root with "lumeth2-resources" as a subfolder, so that entry is listed and
  // has to be passed over too.
  for (const char* name : kDecoys) touch(models + "/" + name);
  touch(models + "/lumeth2-resources/wav2vec2_int8.onnx");
  EXPECT_EQ(be_find_w2v_encoder(""), models + "/lumeth2-resources/wav2vec2_int8.onnx");

  // Several encoders among the decoys: the one the directory listing yields
  // first wins, whatever its name, not the first or last by name.
  const Strings encoders = {"audio_encoder_fp32.onnx", "wav2vec2_int8.onnx", "audio_encoder_fp16.onnx",
                            "a2x_w2v.onnx", "wav2vec2_fp32_8s.onnx"};
  for (const std::string& name : encoders) touch(models + "/" + name);
  // The order of readdir depends on the file system, so the expected name is read from the folder
  // itself instead of being written down here. Nothing may be added to or removed from the folder
  // between this listing and the search.
  std::string first;
  DIR* d = opendir(models.c_str());
  ASSERT_NE(d, nullptr);
  while (const dirent* e = readdir(d)) {
    if (std::find(encoders.begin(), encoders.end(), e->d_name) != encoders.end()) {
      // Copied at once, because the entry's storage may be reused by the next readdir and is gone
      // after closedir.
      first = e->d_name;
      break;
    }
  }
  closedir(d);
  // Without this check an empty name would turn the expectation below into the bare folder path.
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(be_find_w2v_encoder(""), models + "/" + first);
}

// Each step adds a pair in a place of higher rank and leaves the earlier ones, so each result
// proves precedence. The last step makes the two variables useless and must fall back to the first
// pair.
TEST_F(Assets, PairSearchOrder) {
  const std::string models = dir / "models", near = dir / "near", beside = dir / "beside";
  setenv("VELMORA_MODELS_ROOT", models.c_str(), 1);
  std::string trunk, head;
  EXPECT_FALSE(be_find_window_pair(trunk, head, ""));

  touch(models + "/lumeth2-resources/" + kLegacy[0]);
  touch(models + "/lumeth2-resources/" + kLegacy[1]);
  ASSERT_TRUE(be_find_window_pair(trunk, head, ""));
  EXPECT_EQ(trunk, models + "/lumeth2-resources/" + kLegacy[0]);

  // W2V_ONNX's directory comes before the roots, whether or not its file exists.
  touch(beside + "/" + kIndex0[0]);
  touch(beside + "/" + kIndex0[1]);
  setenv("W2V_ONNX", (beside + "/missing.onnx").c_str(), 1);
  ASSERT_TRUE(be_find_window_pair(trunk, head, ""));
  EXPECT_EQ(trunk, beside + "/" + kIndex0[0]);

  // VELMORA_W2V_ONNX's directory comes first, even when it names a directory.
  touch(near + "/sub/" + kLegacy[0]);
  touch(near + "/sub/" + kLegacy[1]);
  // Everything before the last '/' is the directory: ".../near/sub/" gives ".../near/sub", so the
  // pair is looked for inside sub and not in near.
  setenv("VELMORA_W2V_ONNX", (near + "/sub/").c_str(), 1);
  ASSERT_TRUE(be_find_window_pair(trunk, head, ""));
  // A legacy pair wins here over the index 0 pair in beside: the order of directories outranks the
  // order of names, which counts only within one directory.
  EXPECT_EQ(head, near + "/sub/" + kLegacy[1]);

  // Values without '/' are skipped.
  setenv("VELMORA_W2V_ONNX", "a2x_w2v.onnx", 1);
  setenv("W2V_ONNX", "a2x_w2v.onnx", 1);
  ASSERT_TRUE(be_find_window_pair(trunk, head, ""));
  EXPECT_EQ(trunk, models + "/lumeth2-resources/" + kLegacy[0]);
}

TEST_F(Assets, FullWindowStep) {
  const std::string models = dir / "models";
  setenv("VELMORA_MODELS_ROOT", models.c_str(), 1);
  struct Case {
    const char* what;
    std::optional<std::string> before;
    bool encoderPresent;
    std::optional<std::string> after;
  };
  const std::string found = models + "/a2x_w2v.onnx";
  // Only an unset or empty variable is filled. When nothing is found, unset must stay unset and
  // empty must stay empty, so the step may not write "" as a result. A value that names no file is
  // kept even though an encoder could be found.
  const std::vector<Case> cases = {
      {"unset, found", std::nullopt, true, found},
      {"empty, found", "", true, found},
      {"unset, nothing found", std::nullopt, false, std::nullopt},
      {"empty, nothing found", "", false, ""},
      {"set to no file: never examined", "/nowhere/x.onnx", true, "/nowhere/x.onnx"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.encoderPresent) {
      touch(found);
    } else {
      // The cases share one folder, so a file from the case before has to go. Where there is none,
      // unlink fails and changes nothing.
      unlink(found.c_str());
    }
    setOrUnset("W2V_ONNX", k.before);
    testing::internal::CaptureStderr();
    be_asset_env_full_window();
    // This half is silent even when it finds nothing; the warning belongs to the pair step.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(env("W2V_ONNX"), k.after);
  }
}

TEST_F(Assets, WindowPairStep) {
  const std::string models = dir / "models";
  // The "own" folder is not a search root and no variable points the search there, so these two
  // files can only be reached through the values set below.
  const std::string usableT = dir / "own/t.onnx", usableH = dir / "own/h.onnx";
  touch(usableT);
  touch(usableH);
  setenv("VELMORA_MODELS_ROOT", models.c_str(), 1);
  const std::string foundT = models + "/" + kIndex0[0], foundH = models + "/" + kIndex0[1];
  struct Case {
    const char* what;
    std::optional<std::string> win, head;
    bool pairPresent;
    std::optional<std::string> winAfter, headAfter;
    bool warns;
  };
  // One unusable value replaces both: a usable trunk is given up with its missing head, so the two
  // variables end up naming one pair. The warning depends on the values first and the search
  // second: with both usable there is none, even if the search would find nothing.
  const std::vector<Case> cases = {
      {"both usable: kept", usableT, usableH, true, usableT, usableH, false},
      {"both usable, nothing to find: kept silently", usableT, usableH, false, usableT, usableH, false},
      {"head unset: both replaced", usableT, std::nullopt, true, foundT, foundH, false},
      {"head empty: both replaced", usableT, "", true, foundT, foundH, false},
      {"head missing: both replaced", usableT, dir / "own/gone.onnx", true, foundT, foundH, false},
      {"unset, found", std::nullopt, std::nullopt, true, foundT, foundH, false},
      {"unset, nothing found: warning", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, true},
      {"unusable, nothing found: left as they were", usableT, dir / "own/gone.onnx", false, usableT,
       dir / "own/gone.onnx", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.pairPresent) {
      touch(foundT);
      touch(foundH);
    } else {
      unlink(foundT.c_str());
      unlink(foundH.c_str());
    }
    setOrUnset("LE_A2X_W2V_WIN_ONNX", k.win);
    setOrUnset("LE_A2X_W2V_HEAD_ONNX", k.head);
    testing::internal::CaptureStderr();
    be_asset_env_window_pair();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), k.warns ? kFallback : "");
    EXPECT_EQ(env("LE_A2X_W2V_WIN_ONNX"), k.winAfter);
    EXPECT_EQ(env("LE_A2X_W2V_HEAD_ONNX"), k.headAfter);
  }
}

// The full-window half runs first, so the encoder it installs makes its own directory the
// next place the pair is looked for, before the search roots.
TEST_F(Assets, EncoderFoundByTheFirstPartLeadsTheSecond) {
  const std::string models = dir / "models", home = dir / "home/.velmora/models";
  setenv("VELMORA_MODELS_ROOT", models.c_str(), 1);
  touch(home + "/a2x_w2v.onnx");
  touch(home + "/" + kLegacy[0]);
  touch(home + "/" + kLegacy[1]);
  // An index 0 pair in an earlier root than HOME. A pair step that went straight to the roots
  // would take it; the legacy pair beside the encoder wins only because W2V_ONNX now points there.
  touch(models + "/lumeth2-resources/" + kIndex0[0]);
  touch(models + "/lumeth2-resources/" + kIndex0[1]);
  be_asset_env_full_window();
  // No encoder lies under models, so the search runs on to the HOME root, the last one.
  EXPECT_EQ(env("W2V_ONNX"), home + "/a2x_w2v.onnx");
  be_asset_env_window_pair();
  EXPECT_EQ(env("LE_A2X_W2V_WIN_ONNX"), home + "/" + kLegacy[0]);
  EXPECT_EQ(env("LE_A2X_W2V_HEAD_ONNX"), home + "/" + kLegacy[1]);
  // Installed values hold for the next open: nothing is searched again.
  unlink((models + "/lumeth2-resources/" + kIndex0[0]).c_str());
  testing::internal::CaptureStderr();
  be_asset_env_full_window();
  be_asset_env_window_pair();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(env("LE_A2X_W2V_WIN_ONNX"), home + "/" + kLegacy[0]);
}

TEST(AssetModule, DirectoryOfTheLoadedFile) {
  // Linked into this test program, the plug-in's code lives in the program.
  char self[PATH_MAX] = {};
  // readlink does not end its result with a NUL. The buffer starts zeroed and its last byte is
  // held back, so the text is terminated at any length.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string exe = self;
  // Both sides are resolved before they are compared, because the loader may name the program by a
  // relative path or through a link. realpath allocates each result, hence the two free calls.
  char* a = realpath(be_module_dir().c_str(), nullptr);
  char* b = realpath(exe.substr(0, exe.rfind('/')).c_str(), nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_STREQ(a, b);
  free(a);
  free(b);
}

}  // namespace
