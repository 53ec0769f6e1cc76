/*
 * Tests manifest reading on two levels: the key scanner on literal text, and loadManifest on
 * manifests written into temporary directories. The loader tests are mostly tables: a valid list
 * of fields is altered for each case, rendered to manifest.json and loaded. The outcome is
 * compared either with the exact refusal text or with the resulting fields and the stderr output.
 * Expected messages carry a {dir} placeholder, filled in once the case has its directory. Field
 * values are spliced in as raw text, so a case can hold malformed JSON as easily as valid JSON.
 */
#include "bundle/manifest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bundle/test_support.h"

namespace le {
namespace {

using manifest_key::KeyHit;
using manifest_key::keyHits;
using manifest_key::scalarValuePos;
using testing::TempDir;
using testing::errorOf;
using testing::writeFile;

// Equals the size_t(-1) that scalarValuePos returns when it finds no scalar.
constexpr size_t kNone = static_cast<size_t>(-1);

// ---- key scanner -----------------------------------------------------------

TEST(ManifestKeys, HitsRecordValuePositionDepthAndKind) {
  struct Case {
    std::string text;
    const char* key;
    std::vector<KeyHit> hits;
  };
  const std::vector<Case> cases = {
      {R"({"NT": 4})", "NT", {{7, 1, true}}},
      {"{\"NT\" \n\t:\r\n  4}", "NT", {{13, 1, true}}},
      {R"({"a": {"NT": [1]}, "NT": {"x": 1}})", "NT", {{13, 2, false}, {25, 1, false}}},
      {R"({"s": "\"NT\": 5 {", "NT": 1})", "NT", {{27, 1, true}}},
      {R"({"s": "NT", "t": ["NT", "NT"]})", "NT", {}},
      {R"({"N\u0054": 1})", "NT", {}},
      {"{\"NT\":   ", "NT", {{9, 1, false}}},
      {R"({"x": "unterminated, "NT": 1)", "NT", {}},
      {R"(]]"NT":1)", "NT", {{7, -2, true}}},
      {R"({"outputs": {"720": {"width": 2}}})", "720", {{20, 2, false}}},
  };
  for (const Case& c : cases) {
    const std::vector<KeyHit> got = keyHits(c.text, c.key);
    // Stops the test on a size mismatch, because the loop below indexes c.hits by the size of got.
    ASSERT_EQ(got.size(), c.hits.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].pos, c.hits[i].pos) << c.text;
      EXPECT_EQ(got[i].depth, c.hits[i].depth) << c.text;
      EXPECT_EQ(got[i].scalar, c.hits[i].scalar) << c.text;
    }
  }
  EXPECT_THROW(keyHits("{}", nullptr), std::logic_error);
}

// Rebuilds the full refusal text. The list and count cover only the candidates still competing, so
// a nested occurrence is left out when top-level ones already collide.
std::string ambiguousText(const char* key, const std::string& list, int count) {
  return std::string("manifest: key \"") + key + "\" is AMBIGUOUS — " + std::to_string(count) +
         " scalar occurrences (" + list +
         "). A loader that picks one silently installs a number nobody checks. Rename the colliding key (a nested "
         "block must not reuse a name the bundle loader reads: NT/frame_count, H, W, crop/crop_size, amount, sigma, "
         "ksize, frames, M_src_w/paste_source_width, M_src_h/paste_source_height), or produce the bundle with the "
         "legacy manifest layout.";
}

TEST(ManifestKeys, ScalarChoiceRefusesAmbiguity) {
  struct Case {
    std::string text;
    size_t pos;         // expected position when no error
    std::string error;  // expected AMBIGUOUS text
  };
  // One top-level scalar beats nested ones, so W at byte 6 wins over the nested 64. With no
  // top-level scalar a lone nested one is used, but two nested ones are refused. In the fourth
  // text the top-level values at bytes 6 and 29 collide and the nested 3 is not listed. A W that
  // holds an object is no candidate, which lets the nested 5 at byte 27 win.
  const std::vector<Case> cases = {
      {R"({"W": 1920, "unified": {"W": 64}})", 6, ""},
      {R"({"unified": {"W": 64}, "H": 2})", 18, ""},
      {R"({"a": {"W": 1}, "b": {"W": 2}})", 0, ambiguousText("W", "byte 12, byte 27", 2)},
      {R"({"W": 1, "u": {"W": 3}, "W": 2})", 0, ambiguousText("W", "byte 6, byte 29", 2)},
      {R"({"W": {"x": 1}, "u": {"W": 5}})", 27, ""},
      {R"({"H": 1})", kNone, ""},
      {R"({"W": [1, 2]})", kNone, ""},
  };
  for (const Case& c : cases) {
    // An empty error marks a case that must succeed; pos is not looked at in the refusal cases.
    if (c.error.empty()) {
      EXPECT_EQ(scalarValuePos(c.text, "W"), c.pos) << c.text;
    } else {
      EXPECT_EQ(errorOf([&] { scalarValuePos(c.text, "W"); }), c.error) << c.text;
    }
  }
}

// ---- loadManifest ----------------------------------------------------------

using Fields = std::vector<std::pair<std::string, std::string>>;  // key, raw JSON value

// A complete manifest that loads without a warning. It uses the first spelling of each aliased
// key, so alias cases have to remove or blank that spelling before adding the other one.
Fields baseFields() {
  return {{"format", "\"le-bundle-v0\""}, {"agent", "\"anna\""}, {"NT", "4"},       {"H", "1080"},
          {"W", "1920"},                  {"M_src_w", "1920"},   {"M_src_h", "1080"}, {"crop", "512"},
          {"amount", "1.25"},             {"sigma", "2.5"},      {"ksize", "11"},     {"frames", "8"}};
}

// Writes the fields in list order without escaping or validating them. Only the opening brace is
// present before the first field, so a size above 1 means a comma is due. The text ends in a
// newline, the closing brace and a newline, and PublishedOutputs relies on that ending to insert
// extra text.
std::string render(const Fields& fields) {
  std::string text = "{";
  for (const auto& [k, v] : fields) text += (text.size() > 1 ? ",\n \"" : "\n \"") + k + "\": " + v;
  return text + "\n}\n";
}

// Works on its own copy of the list: a value replaces the first field with that key or is appended
// when there is none, and nullopt removes the field. Removing an absent key changes nothing.
Fields with(Fields f, const std::string& key, std::optional<std::string> value) {
  for (auto it = f.begin(); it != f.end(); ++it) {
    if (it->first != key) continue;
    if (value) {
      it->second = *value;
    } else {
      f.erase(it);
    }
    // Returning at once is needed after the erase, which invalidates the iterator, and it also
    // limits the edit to the first match.
    return f;
  }
  if (value) f.emplace_back(key, *value);
  return f;
}

// Sets an environment variable for one scope. A null value unsets it, so a setting inherited from
// the shell cannot change a case. The destructor unsets the variable rather than restoring an
// earlier value. The name pointer is kept, not copied, so it must outlive the object.
struct EnvVar {
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() { unsetenv(name_); }
  const char* name_;
};

TEST(LoadManifest, ReadsEveryField) {
  TempDir dir;
  writeFile(dir / "manifest.json", render(baseFields()));
  const Manifest m = loadManifest(dir.path(), 0);
  EXPECT_EQ(m.dir, dir.path());
  EXPECT_EQ(m.agent, "anna");
  EXPECT_EQ(m.NT, 4);
  EXPECT_EQ(m.H, 1080);
  EXPECT_EQ(m.W, 1920);
  EXPECT_EQ(m.mSrcW, 1920);
  EXPECT_EQ(m.mSrcH, 1080);
  EXPECT_EQ(m.crop, 512);
  EXPECT_FLOAT_EQ(m.unsharp.amount, 1.25f);
  EXPECT_FLOAT_EQ(m.unsharp.sigma, 2.5f);
  EXPECT_EQ(m.unsharp.ksize, 11);
  EXPECT_EQ(m.frames, 8);
  EXPECT_EQ(m.lipTemplateJson, "");
  EXPECT_EQ(m.outputHeight, 0);
  EXPECT_EQ(m.driverMp4, "");

  // The template is expected back byte for byte, trailing newline included, and its absence above
  // was not an error but an empty string.
  writeFile(dir / "lip_template.v1.json", "{\"lip\": [1, 2]}\n");
  EXPECT_EQ(loadManifest(dir.path(), 0).lipTemplateJson, "{\"lip\": [1, 2]}\n");
}

TEST(LoadManifest, FieldCasesAndRefusals) {
  const std::string stampMissing =
      "{dir}/manifest.json declares no paste-space stamp (M_src_w/M_src_h, aka paste_source_width/height) — the "
      "canvas is 1920x1080, so M cannot be placed: absence is not evidence that M was authored at that size. "
      "Re-stamp the bundle (models/lumeth-2/inference/backfill_msrc), or set LUMETH2_MSRC_MISSING_OK=1 to restore "
      "the legacy assumption.";
  // Half a stamp counts as a missing one: M_src_w stays while the height is removed under both of
  // its names. The second removal does nothing with today's base fields, but keeps the case valid
  // if they gain the alias.
  const Fields noStampH = with(with(baseFields(), "M_src_h", std::nullopt), "paste_source_height", std::nullopt);
  // An empty error means the load must succeed, and only then is check called. A null msrcOk runs
  // the case with the variable unset, which differs from setting it to an empty string.
  struct Case {
    const char* what;
    Fields fields;
    std::string error;  // "{dir}" stands for the bundle directory
    std::function<void(const Manifest&)> check = nullptr;
    const char* msrcOk = nullptr;  // LUMETH2_MSRC_MISSING_OK
  };
  const Fields b = baseFields();
  // A value of -1e300 reads as absent where an alias can supply the number, so NT falls through to
  // frame_count 5, while W, which has no alias, is refused as out of range. Fractions truncate,
  // 10.9 becoming 10. The pixel limit is inclusive: 8192 x 8192 is exactly 67108864 and passes,
  // while a crop of 8193 x 8193 is 67125249 and fails. A missing stamp is tolerated only when the
  // variable is exactly "1"; "true", "11" and the empty string still refuse.
  const std::vector<Case> cases = {
      {"NT truncates", with(b, "NT", "10.9"), "", [](const Manifest& m) { EXPECT_EQ(m.NT, 10); }},
      {"frame_count alias", with(with(b, "NT", std::nullopt), "frame_count", "7"), "",
       [](const Manifest& m) { EXPECT_EQ(m.NT, 7); }},
      {"NT absent value", with(with(b, "NT", "-1e300"), "frame_count", "5"), "",
       [](const Manifest& m) { EXPECT_EQ(m.NT, 5); }},
      {"crop_size alias", with(with(b, "crop", std::nullopt), "crop_size", "256"), "",
       [](const Manifest& m) { EXPECT_EQ(m.crop, 256); }},
      {"paste_source aliases",
       with(with(with(with(b, "M_src_w", std::nullopt), "M_src_h", "-1e300"), "paste_source_width", "640"),
            "paste_source_height", "360"),
       "", [](const Manifest& m) { EXPECT_EQ(std::make_pair(m.mSrcW, m.mSrcH), std::make_pair(640, 360)); }},
      {"nested W ignored", with(b, "unified", R"({"W": 64, "H": 64})"), "",
       [](const Manifest& m) { EXPECT_EQ(m.W, 1920); }},
      {"only nested W", with(with(b, "W", std::nullopt), "unified", R"({"W": 640})"), "",
       [](const Manifest& m) { EXPECT_EQ(m.W, 640); }},
      {"string W reads 0", with(b, "W", "\"wide\""), "manifest: bad dims"},
      {"NT 0", with(b, "NT", "0"), "manifest: bad dims"},
      {"H negative", with(b, "H", "-3"), "manifest: bad dims"},
      {"crop 0", with(b, "crop", "0"), "manifest: bad dims"},
      {"NT missing", with(b, "NT", std::nullopt), "manifest: missing key NT/frame_count"},
      {"crop missing", with(b, "crop", std::nullopt), "manifest: missing key crop/crop_size"},
      {"H missing", with(b, "H", std::nullopt), "manifest: missing key H"},
      {"W missing", with(b, "W", std::nullopt), "manifest: missing key W"},
      {"amount missing", with(b, "amount", std::nullopt), "manifest: missing key amount"},
      {"sigma missing", with(b, "sigma", std::nullopt), "manifest: missing key sigma"},
      {"ksize missing", with(b, "ksize", std::nullopt), "manifest: missing key ksize"},
      {"frames missing", with(b, "frames", std::nullopt), "manifest: missing key frames"},
      {"format missing", with(b, "format", std::nullopt), "manifest: missing key format"},
      {"agent missing", with(b, "agent", std::nullopt), "manifest: missing key agent"},
      {"format v1", with(b, "format", "\"le-bundle-v1\""), "not an le-bundle-v0: {dir}"},
      {"format number", with(b, "format", "0"), "not an le-bundle-v0: {dir}"},
      {"agent unquoted", with(with(b, "agent", std::nullopt), "agent", "7"), "manifest: bad string agent"},
      {"NT inf", with(b, "NT", "inf"), "manifest: \"NT/frame_count\" is not a finite number (inf)"},
      {"NT nan", with(b, "NT", "nan"), "manifest: \"NT/frame_count\" is not a finite number (nan)"},
      {"H 1e300", with(b, "H", "1e300"), "manifest: \"H\" is out of range (1e+300)"},
      {"W -1e300", with(b, "W", "-1e300"), "manifest: \"W\" is out of range (-1e+300)"},
      {"crop 3e9", with(b, "crop", "3e9"), "manifest: \"crop/crop_size\" is out of range (3e+09)"},
      {"ksize huge", with(b, "ksize", "-1e10"), "manifest: \"ksize\" is out of range (-1e+10)"},
      {"frames negative", with(b, "frames", "-2"), "manifest: \"frames\" must not be negative (-2)"},
      // Frames are decoded and allocated whole: at most 2^26 pixels each.
      {"canvas of 2^26 pixels", with(with(b, "W", "8192"), "H", "8192"), "",
       [](const Manifest& m) { EXPECT_EQ(m.W, 8192); }},
      {"canvas over 2^26 pixels", with(with(b, "W", "16000"), "H", "16000"),
       "manifest: canvas 16000x16000 is more than the 67108864 pixels a frame may hold"},
      {"crop over 2^26 pixels", with(b, "crop", "8193"),
       "manifest: crop 8193x8193 is more than the 67108864 pixels a frame may hold"},
      {"frames infinite", with(b, "frames", "-infinity"), "manifest: \"frames\" is not a finite number (-inf)"},
      {"stamp inf", with(b, "M_src_w", "inf"), "manifest: \"M_src_w/paste_source_width\" is not a finite number (inf)"},
      {"stamp 0", with(b, "M_src_w", "0"), "manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)"},
      {"stamp half missing", noStampH, stampMissing},
      {"stamp missing, variable true", noStampH, stampMissing, nullptr, "true"},
      {"stamp missing, variable 11", noStampH, stampMissing, nullptr, "11"},
      {"stamp missing, variable empty", noStampH, stampMissing, nullptr, ""},
      {"stamp missing, variable 1", noStampH, "",
       [](const Manifest& m) { EXPECT_EQ(std::make_pair(m.mSrcW, m.mSrcH), std::make_pair(1920, 1080)); }, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    writeFile(dir / "manifest.json", render(c.fields));
    // Has to be in place before the load, and stays alive until the end of this iteration so that
    // the next case starts with the variable unset.
    EnvVar env("LUMETH2_MSRC_MISSING_OK", c.msrcOk);
    std::string expected = c.error;
    // Replacing one occurrence is enough here, as no message in this table names the directory
    // twice.
    if (const size_t at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, dir.path());
    if (expected.empty()) {
      ::testing::internal::CaptureStderr();
      const Manifest m = loadManifest(dir.path(), 0);
      const std::string log = ::testing::internal::GetCapturedStderr();
      if (c.check) c.check(m);
      // Among the cases that succeed, a set variable means the assumption was used and must be
      // announced on stderr. The others must load silently.
      if (c.msrcOk) {
        EXPECT_EQ(log, "[le] WARNING LUMETH2_MSRC_MISSING_OK=1: " + dir.path() +
                           "/manifest.json carries no paste-space stamp; ASSUMING M was authored on this 1920x1080 "
                           "canvas. If it was not, the face pastes off-target (vx#144) and nothing will say so.\n");
      } else {
        EXPECT_EQ(log, "");
      }
    } else {
      EXPECT_EQ(errorOf([&] { loadManifest(dir.path(), 0); }), expected);
    }
  }
}

TEST(LoadManifest, DuplicateKeysAreAmbiguousWithBytePositions) {
  TempDir dir;
  const std::string text =
      R"({"format": "le-bundle-v0", "agent": "a", "NT": 4, "NT": 5, "u": {"NT": 6}, "H": 8, "W": 8})";
  writeFile(dir / "manifest.json", text);
  // Each search string includes the value, which tells the two top-level keys apart. Adding 6
  // skips the four bytes of the quoted key, the colon and the space, and so lands on the digit.
  // The nested NT is missing from the expected list because the top-level pair already collides.
  const size_t first = text.find("\"NT\": 4") + 6, second = text.find("\"NT\": 5") + 6;
  EXPECT_EQ(errorOf([&] { loadManifest(dir.path(), 0); }),
            ambiguousText("NT", "byte " + std::to_string(first) + ", byte " + std::to_string(second), 2));
}

TEST(LoadManifest, MissingManifestNamesThePath) {
  TempDir dir;
  EXPECT_EQ(errorOf([&] { loadManifest(dir.path(), 0); }), "cannot open " + dir.path() + "/manifest.json");
}

TEST(LoadManifest, PublishedOutputs) {
  // Has the same 16:9 shape as the native canvas: 1280 x 1080 and 720 x 1920 are both 1382400.
  const std::string entry720 = R"({"width": 1280, "height": 720, "driver_mp4": "driver_720.mp4"})";
  auto outputs = [](const std::string& key, const std::string& entry) { return "{\"" + key + "\": " + entry + "}"; };
  // All three arguments are raw JSON text, so the caller supplies the quotes around a file name
  // and can pass inf or a bare number instead.
  auto entry = [](const std::string& w, const std::string& h, const std::string& mp4) {
    return "{\"width\": " + w + ", \"height\": " + h + ", \"driver_mp4\": " + mp4 + "}";
  };
  const std::string where = "{dir}/manifest.json outputs.720";
  // An output that is not published is no error: the load falls back to the native canvas and says
  // so. This differs from a published entry that is broken, which is refused.
  const std::string noOutputsWarning =
      "[le] WARNING output height 720 was asked for, but {dir}/manifest.json publishes no outputs.720 — serving the "
      "bundle's native 1920x1080 canvas\n";
  // The size appears in std::to_string form for doubles, with six decimals, as in
  // 1280.000000x721.000000.
  auto declares = [&](const std::string& wh) {
    return where + " declares " + wh + " — it must be an even WxH whose short side is the key it is published under";
  };
  // The name is quoted as it stands in the manifest text, without decoding escapes, so a JSON name
  // with a doubled backslash shows both. A value that is not a string shows up as an empty name.
  auto unusable = [&](const std::string& name) {
    return where + " names no usable driver_mp4 member (\"" + name + "\")";
  };
  // The defaults describe the native canvas with no chosen output, so a fallback case needs to
  // give only its log.
  struct Case {
    const char* what;
    int asked;
    std::optional<std::string> outputsValue;  // raw value of "outputs", or none
    std::string error = "";
    std::string log = "";
    int W = 1920, H = 1080, outputHeight = 0;
    std::string driverMp4 = "";
    std::string extra = "";  // appended raw to the manifest (a second "outputs")
  };
  // Asking for 1080 matches the native short side, so outputs is not used and nothing is logged.
  // An array under outputs leads to the fallback warning, but a scalar or an unterminated object
  // is refused. A duplicate outputs block or entry is refused even when the second one is empty.
  // The last case keeps the 16:9 shape, so it is the pixel count, 15360 x 8640 = 132710400, that
  // fails.
  const std::vector<Case> cases = {
      {"native short side", 1080, outputs("720", entry720), "", ""},
      {"chosen output", 720, outputs("720", entry720), "",
       "[le] output 1280x720 (outputs.720: driver_720.mp4) — the bundle's native canvas is 1920x1080\n", 1280, 720,
       720, "driver_720.mp4"},
      {"no outputs block", 720, std::nullopt, "", noOutputsWarning},
      {"no such entry", 720, outputs("480", entry720), "", noOutputsWarning},
      {"outputs as array", 720, "[" + outputs("720", entry720) + "]", "", noOutputsWarning},
      {"odd height", 720, outputs("720", entry("1280", "721", "\"driver_720.mp4\"")),
       declares("1280.000000x721.000000")},
      {"short side mismatch", 720, outputs("720", entry("1280", "800", "\"driver_720.mp4\"")),
       declares("1280.000000x800.000000")},
      {"fractional width", 720, outputs("720", entry("1280.5", "720", "\"driver_720.mp4\"")),
       declares("1280.500000x720.000000")},
      {"infinite width", 720, outputs("720", entry("inf", "720", "\"driver_720.mp4\"")), declares("infx720.000000")},
      {"huge width", 720, outputs("720", entry("1e300", "720", "\"driver_720.mp4\"")),
       declares(std::string(std::to_string(1e300)) + "x720.000000")},
      {"aspect", 720, outputs("720", entry("960", "720", "\"driver_720.mp4\"")),
       where + " is 960x720, not the native 1920x1080 canvas's aspect — the paste would stretch the face"},
      {"width missing", 720, outputs("720", R"({"height": 720})"), where + " carries no numeric \"width\""},
      {"height not a number", 720, outputs("720", R"({"width": 1280, "height": "x"})"),
       where + " carries no numeric \"height\""},
      {"dot name", 720, outputs("720", entry("1280", "720", "\".driver.mp4\"")), unusable(".driver.mp4")},
      {"slash name", 720, outputs("720", entry("1280", "720", "\"sub/driver.mp4\"")), unusable("sub/driver.mp4")},
      {"backslash name", 720, outputs("720", entry("1280", "720", R"("a\\b.mp4")")), unusable("a\\\\b.mp4")},
      {"empty name", 720, outputs("720", entry("1280", "720", "\"\"")), unusable("")},
      {"numeric name", 720, outputs("720", entry("1280", "720", "5")), unusable("")},
      {"driver missing", 720, outputs("720", entry("1280", "720", "\"gone.mp4\"")),
       where + " publishes gone.mp4 and it is not in {dir} — this output was asked for and its driver is missing. "
               "REFUSING to create a session."},
      {"two outputs blocks", 720, outputs("720", entry720),
       "{dir}/manifest.json: key \"outputs\" occurs 2 times — refusing to guess which output was published", "", 1920,
       1080, 0, "", ",\n \"outputs\": {}"},
      {"two entries", 720, "{\"720\": " + entry720 + ", \"720\": {}}",
       where + ": key \"720\" occurs 2 times — refusing to guess which output was published"},
      {"outputs scalar", 720, "7", "{dir}/manifest.json: \"outputs\" is not a JSON object"},
      {"entry scalar", 720, outputs("720", "\"x\""), where + ": \"720\" is not a JSON object"},
      {"outputs unterminated", 720, "{\"720\": {\"width\": 1280", "{dir}/manifest.json: \"outputs\" is not a JSON object"},
      {"negative", -1, std::nullopt, "loadManifest: output height must be >= 0 (asked for -1)"},
      {"output over 2^26 pixels", 8640, outputs("8640", entry("15360", "8640", "\"driver_720.mp4\"")),
       "manifest: outputs.8640 15360x8640 is more than the 67108864 pixels a frame may hold"},
  };
  // Replaces every placeholder, since the missing-driver message names the directory twice. The
  // directory itself must not contain {dir}, or the loop would not end.
  auto fill = [](std::string s, const std::string& dir) {
    for (size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, dir);
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string text = render(c.outputsValue ? with(baseFields(), "outputs", *c.outputsValue) : baseFields());
    // Inserts before the newline that precedes the last closing brace, so the extra text follows
    // the last value directly. That is why extra begins with its own comma, and how a duplicate
    // key gets in that with would have replaced.
    if (!c.extra.empty()) text.insert(text.rfind('}') - 1, c.extra);
    writeFile(dir / "manifest.json", text);
    // Present in each case, so only a case that names another file can meet a missing driver. The
    // three bytes are no video, which shows that loading does not depend on decodable content.
    writeFile(dir / "driver_720.mp4", "mp4");
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf([&] { loadManifest(dir.path(), c.asked); }), fill(c.error, dir.path()));
      // Refusal cases end here, without comparing what was written to stderr.
      continue;
    }
    ::testing::internal::CaptureStderr();
    const Manifest m = loadManifest(dir.path(), c.asked);
    // Compares the whole output, so a case with an empty log also proves that nothing was printed.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), fill(c.log, dir.path()));
    EXPECT_EQ(m.W, c.W);
    EXPECT_EQ(m.H, c.H);
    EXPECT_EQ(m.outputHeight, c.outputHeight);
    EXPECT_EQ(m.driverMp4, c.driverMp4);
  }
}

}  // namespace
}  // namespace le
