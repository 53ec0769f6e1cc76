/*
 * Fills a Manifest from a bundle's manifest.json by scanning the raw text for keys instead of
 * building a JSON tree. loadManifest reads the file and looks up each scalar field through
 * scalarValuePos, which throws when a key has several equally good matches. The canvas size must
 * be read and checked before the paste-space stamp, because the stamp may fall back to it. A
 * requested output height is handled last: chooseOutput compares the published size with the
 * native canvas and then overwrites it.
 */
#include "bundle/manifest.h"

#include <locale.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "bundle/checked_size.h"
#include "bundle/container.h"
#include "bundle/members.h"
#include "bundle/whole_file.h"

namespace le {

namespace manifest_key {

namespace {

// The cast matters because std::isspace is undefined for negative values, which a plain char can
// hold for non-ASCII bytes.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

size_t skipSpace(const std::string& text, size_t i) {
  while (i < text.size() && isSpace(text[i])) ++i;
  return i;
}

// Index of the quote that closes the string opened at `open`, or npos.
size_t closingQuote(const std::string& text, size_t open) {
  // A backslash skips itself and the character after it, so an escaped quote does not end the
  // string. When such a skip runs past the end of the text, the result is npos.
  size_t j = open + 1;
  while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
  return j < text.size() ? j : std::string::npos;
}

std::string ambiguous(const char* key, const std::vector<KeyHit>& hits) {
  std::string list;
  for (const KeyHit& h : hits) {
    if (!list.empty()) list += ", ";
    list += "byte " + std::to_string(h.pos);
  }
  return "manifest: key \"" + std::string(key) + "\" is AMBIGUOUS — " + std::to_string(hits.size()) +
         " scalar occurrences (" + list +
         "). A loader that picks one silently installs a number nobody checks. Rename the colliding key "
         "(a nested block must not reuse a name the bundle loader reads: NT/frame_count, H, W, "
         "crop/crop_size, amount, sigma, ksize, frames, M_src_w/paste_source_width, "
         "M_src_h/paste_source_height), or produce the bundle with the legacy manifest layout.";
}

}  // namespace

// Finds the key in one pass and returns its hits in file order. A quoted string counts as a key
// only when a colon follows it, so a string value that happens to equal the key is ignored. Names
// are compared as written, without resolving escapes. Each hit records where the value starts, the
// bracket depth around the key, and whether the value is something other than an object or array.
std::vector<KeyHit> keyHits(const std::string& text, const char* key) {
  if (key == nullptr) throw std::logic_error("manifest_key::keyHits: null key");
  const std::string_view want(key);
  std::vector<KeyHit> hits;
  long long depth = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == '"') {
      const size_t close = closingQuote(text, i);
      // An unterminated string ends the scan, and the hits found before it are still returned.
      if (close == std::string::npos) break;
      const size_t colon = skipSpace(text, close + 1);
      if (colon < text.size() && text[colon] == ':' &&
          std::string_view(text).substr(i + 1, close - i - 1) == want) {
        const size_t pos = skipSpace(text, colon + 1);
        const bool scalar = pos < text.size() && text[pos] != '[' && text[pos] != '{';
        // When the text ends right after the colon, pos equals text.size() and scalar is false.
        // The clamp keeps the depth count within int for any nesting.
        hits.push_back({pos, static_cast<int>(std::clamp<long long>(depth, INT_MIN, INT_MAX)), scalar});
      }
      // Jumping over the whole string keeps brackets inside it from changing the depth; a value
      // such as "a{b" counts as text only.
      i = close + 1;
      continue;
    }
    ++i;
  }
  return hits;
}

// Prefers the key at depth 1, directly inside the outermost object, over nested ones. For {"H":
// 720, "x": {"H": 5}} it returns the position of 720; without the outer H it returns that of 5.
// Two matches at depth 1, or several nested ones and none at depth 1, throw instead of picking
// one. Returns npos when there is no scalar match.
size_t scalarValuePos(const std::string& text, const char* key) {
  std::vector<KeyHit> scalars, top;
  for (const KeyHit& h : keyHits(text, key)) {
    if (!h.scalar) continue;
    scalars.push_back(h);
    if (h.depth == 1) top.push_back(h);
  }
  if (top.size() == 1) return top.front().pos;
  if (top.size() > 1) throw std::runtime_error(ambiguous(key, top));
  if (scalars.size() == 1) return scalars.front().pos;
  if (scalars.size() > 1) throw std::runtime_error(ambiguous(key, scalars));
  return std::string::npos;
}

// Returns false and leaves out untouched when the key is absent, its value is not a string, or the
// string is empty and allowEmpty is off. An ambiguous key still throws, from scalarValuePos.
bool quotedScalar(const std::string& text, const char* key, bool allowEmpty, std::string& out) {
  const size_t pos = scalarValuePos(text, key);
  if (pos == static_cast<size_t>(-1) || pos >= text.size() || text[pos] != '"') return false;
  const size_t end = text.find('"', pos + 1);
  if (end == std::string::npos || (end == pos + 1 && !allowEmpty)) return false;
  out = text.substr(pos + 1, end - pos - 1);
  return true;
}

}  // namespace manifest_key

namespace {

using manifest_key::scalarValuePos;

// Marks a number as not given: numberOrAlias treats a key holding exactly this value as if it were
// missing.
constexpr double kAbsent = -1e300;

// Created once, on first use, and kept for the life of the process. Parsing with it makes the
// decimal point a dot whatever locale the process has set; under a comma locale plain strtod would
// read "0.5" as 0.
locale_t posixLocale() {
  static const locale_t loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// The decimal number at pos (strtod in the POSIX locale); 0 when none.
double numberAt(const std::string& text, size_t pos, bool* read = nullptr) {
  if (read) *read = false;
  if (pos >= text.size()) return 0.0;
  const char* start = text.c_str() + pos;
  char* end = nullptr;
  const double v = ::strtod_l(start, &end, posixLocale());
  if (read) *read = end != start;
  return v;
}

std::string formatted(const char* fmt, double v) {
  // "%f" prints the largest double with 309 digits before the point and 6 after it, about 317
  // characters with a sign, so 512 bytes hold any value.
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// Integer fields take the number truncated toward zero; a value that has no
// int (non-finite or out of range) is refused rather than converted.
int toInt(double v, const std::string& key) {
  if (!std::isfinite(v)) {
    throw std::runtime_error("manifest: \"" + key + "\" is not a finite number (" + formatted("%g", v) + ")");
  }
  // Truncating before the range test lets 2147483647.9 through as INT_MAX, while 2147483648 is
  // refused. Converting an out-of-range double to int would be undefined.
  const double t = std::trunc(v);
  if (t < static_cast<double>(INT_MIN) || t > static_cast<double>(INT_MAX)) {
    throw std::runtime_error("manifest: \"" + key + "\" is out of range (" + formatted("%g", v) + ")");
  }
  return static_cast<int>(t);
}

size_t requiredScalarText(const std::string& text, const char* key) {
  const size_t pos = scalarValuePos(text, key);
  if (pos == std::string::npos) throw std::runtime_error(std::string("manifest: missing key ") + key);
  return pos;
}

double requiredNumber(const std::string& text, const char* key) {
  return numberAt(text, requiredScalarText(text, key));
}

std::string requiredString(const std::string& text, const char* key) {
  const size_t pos = requiredScalarText(text, key);
  const size_t open = text.find('"', pos);
  const size_t close = open == std::string::npos ? open : text.find('"', open + 1);
  if (close == std::string::npos) throw std::runtime_error(std::string("manifest: bad string ") + key);
  return text.substr(open + 1, close - open - 1);
}

// The key's number unless absent or the absent value, else the alias's.
std::optional<double> numberOrAlias(const std::string& text, const char* key, const char* alias) {
  // The alias is looked up only when the key gives nothing, so the key wins in a manifest that
  // carries both.
  for (const char* k : {key, alias}) {
    const size_t pos = scalarValuePos(text, k);
    if (pos == std::string::npos) continue;
    const double v = numberAt(text, pos);
    if (v != kAbsent) return v;
  }
  return std::nullopt;
}

int numberWithAlias(const std::string& text, const char* key, const char* alias) {
  const std::string both = std::string(key) + "/" + alias;
  const std::optional<double> v = numberOrAlias(text, key, alias);
  if (!v) throw std::runtime_error("manifest: missing key " + both);
  return toInt(*v, both);
}

// Unlike requiredNumber, this checks that digits were really read, so a value that is not a number
// throws instead of counting as 0.
double requiredNumberIn(const std::string& block, const char* key, const std::string& where) {
  const size_t pos = scalarValuePos(block, key);
  bool read = false;
  const double v = pos == std::string::npos ? 0.0 : numberAt(block, pos, &read);
  if (!read) throw std::runtime_error(where + " carries no numeric \"" + key + "\"");
  return v;
}

// The text of the key's one depth-1 object (or array) value; "" when absent.
std::string objectBlock(const std::string& text, const char* key, const std::string& where) {
  // Only keys at depth 1 count here, so the same name deeper inside another block is neither
  // returned nor treated as a duplicate.
  std::vector<manifest_key::KeyHit> top;
  for (const manifest_key::KeyHit& h : manifest_key::keyHits(text, key)) {
    if (h.depth == 1) top.push_back(h);
  }
  if (top.empty()) return {};
  if (top.size() > 1) {
    throw std::runtime_error(where + ": key \"" + key + "\" occurs " + std::to_string(top.size()) +
                             " times — refusing to guess which output was published");
  }
  const std::string notObject = where + ": \"" + key + "\" is not a JSON object";
  const size_t start = top.front().pos;
  if (top.front().scalar || start >= text.size()) throw std::runtime_error(notObject);
  // The scan starts on the opening bracket, so depth returns to 0 at its partner. The returned
  // text includes both brackets, which puts the block's own keys at depth 1 again; chooseOutput
  // relies on this when it searches the result with objectBlock.
  long long depth = 0;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = manifest_key::closingQuote(text, i);
      if (i == std::string::npos) break;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return text.substr(start, i - start + 1);
    }
  }
  throw std::runtime_error(notObject);
}

// Needs m.dir, m.W and m.H to be set already, for the messages and for the fallback. Width and
// height count only as a pair: with just one of them present, the stamp is treated as absent.
void readPasteSpaceStamp(const std::string& text, Manifest& m) {
  const std::optional<double> w = numberOrAlias(text, "M_src_w", "paste_source_width");
  const std::optional<double> h = numberOrAlias(text, "M_src_h", "paste_source_height");
  if (w && h) {
    m.mSrcW = toInt(*w, "M_src_w/paste_source_width");
    m.mSrcH = toInt(*h, "M_src_h/paste_source_height");
  } else {
    const char* ok = std::getenv("LUMETH2_MSRC_MISSING_OK");
    // Only the exact value "1" enables the fallback; unset or anything else refuses the bundle.
    if (!ok || std::strcmp(ok, "1") != 0) {
      throw std::runtime_error(
          m.dir + "/manifest.json declares no paste-space stamp (M_src_w/M_src_h, aka "
                  "paste_source_width/height) — the canvas is " +
          std::to_string(m.W) + "x" + std::to_string(m.H) +
          ", so M cannot be placed: absence is not evidence that M was authored at that size. "
          "Re-stamp the bundle (models/lumeth-2/inference/backfill_msrc), or set "
          "LUMETH2_MSRC_MISSING_OK=1 to restore the legacy assumption.");
    }
    std::fprintf(stderr,
                 "[le] WARNING LUMETH2_MSRC_MISSING_OK=1: %s/manifest.json carries no paste-space stamp; "
                 "ASSUMING M was authored on this %dx%d canvas. If it was not, the face pastes "
                 "off-target (vx#144) and nothing will say so.\n",
                 m.dir.c_str(), m.W, m.H);
    m.mSrcW = m.W;
    m.mSrcH = m.H;
  }
  if (m.mSrcW < 1 || m.mSrcH < 1) {
    throw std::runtime_error("manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)");
  }
}

// Frames of the canvas, the crop and every output are decoded and allocated
// whole: none may be larger than the library's frame bound.
void checkFrameSize(int w, int h, const std::string& what) {
  if (!frameFits(w, h))
    throw std::runtime_error("manifest: " + what + " " + std::to_string(w) + "x" + std::to_string(h) + " is more than the " +
                             std::to_string(kMaxImagePixels) + " pixels a frame may hold");
}

// Rejects NaN and infinity first, then fractions, then magnitudes above INT_MAX, so a value that
// passes can be cast to int without loss.
bool isWholeInt(double v) {
  return std::isfinite(v) && v == std::trunc(v) && std::fabs(v) <= static_cast<double>(INT_MAX);
}

// Switches m to the published output whose short side is `asked`, or leaves
// the native canvas (with a warning) when the bundle publishes none.
void chooseOutput(const std::string& text, int asked, Manifest& m) {
  const std::string manifestPath = m.dir + "/manifest.json";
  const std::string where = manifestPath + " outputs." + std::to_string(asked);
  const std::string outputs = objectBlock(text, "outputs", manifestPath);
  // Outputs are keyed by their short side as text, so asking for 720 looks up "720" inside the
  // outputs object. An empty entry means that either level is absent.
  const std::string entry = outputs.empty() ? outputs : objectBlock(outputs, std::to_string(asked).c_str(), where);
  if (entry.empty()) {
    std::fprintf(stderr,
                 "[le] WARNING output height %d was asked for, but %s/manifest.json publishes no "
                 "outputs.%d — serving the bundle's native %dx%d canvas\n",
                 asked, m.dir.c_str(), asked, m.W, m.H);
    return;
  }

  const double wd = requiredNumberIn(entry, "width", where);
  const double hd = requiredNumberIn(entry, "height", where);
  // For an asked height of 720, 1280x720 and 720x1280 both pass; 1281x720 fails for its odd width
  // and 1280x700 for its short side.
  if (!isWholeInt(wd) || !isWholeInt(hd) || std::min(wd, hd) != asked || wd < 1 ||
      std::fmod(wd, 2.0) != 0 || std::fmod(hd, 2.0) != 0) {
    throw std::runtime_error(where + " declares " + formatted("%f", wd) + "x" + formatted("%f", hd) +
                             " — it must be an even WxH whose short side is the key it is published under");
  }
  const int w = static_cast<int>(wd), h = static_cast<int>(hd);
  checkFrameSize(w, h, "outputs." + std::to_string(asked));
  // Comparing cross products tests the aspect exactly, with no division to round. For a native
  // 1920x1080 canvas and a 1280x720 output, 1080 * 1280 and 720 * 1920 are both 1,382,400. The
  // 64-bit casts keep the products from overflowing int.
  if (static_cast<int64_t>(m.H) * w != static_cast<int64_t>(h) * m.W) {
    throw std::runtime_error(where + " is " + std::to_string(w) + "x" + std::to_string(h) + ", not the native " +
                             std::to_string(m.W) + "x" + std::to_string(m.H) +
                             " canvas's aspect — the paste would stretch the face");
  }

  std::string name;
  const size_t pos = scalarValuePos(entry, "driver_mp4");
  if (pos != std::string::npos && entry[pos] == '"') {
    const size_t close = entry.find('"', pos + 1);
    if (close != std::string::npos) name = entry.substr(pos + 1, close - pos - 1);
  }
  // The member must be a plain file name: an empty one, one starting with a dot, or one containing
  // either kind of slash is refused before it is resolved against the bundle directory.
  if (name.empty() || name.front() == '.' || name.find_first_of("/\\") != std::string::npos) {
    throw std::runtime_error(where + " names no usable driver_mp4 member (\"" + name + "\")");
  }
  if (!opensForReading(resolveMember(m.dir, name))) {
    throw std::runtime_error(where + " publishes " + name + " and it is not in " + m.dir +
                             " — this output was asked for and its driver is missing. REFUSING to create a session.");
  }

  std::fprintf(stderr, "[le] output %dx%d (outputs.%d: %s) — the bundle's native canvas is %dx%d\n", w, h, asked,
               name.c_str(), m.W, m.H);
  // Assigned only after all the checks have passed. mSrcW and mSrcH are left alone, because they
  // describe the size M was authored at and not the output being served.
  m.W = w;
  m.H = h;
  m.outputHeight = asked;
  m.driverMp4 = name;
}

}  // namespace

Manifest loadManifest(const std::string& path, int outputHeight) {
  const std::string dir = resolveBundlePath(path);
  const std::string text = readWholeFile(dir + "/manifest.json");
  if (requiredString(text, "format") != "le-bundle-v0") throw std::runtime_error("not an le-bundle-v0: " + dir);

  Manifest m;
  m.dir = dir;
  m.agent = requiredString(text, "agent");
  m.NT = numberWithAlias(text, "NT", "frame_count");
  m.H = toInt(requiredNumber(text, "H"), "H");
  m.W = toInt(requiredNumber(text, "W"), "W");
  m.crop = numberWithAlias(text, "crop", "crop_size");
  m.unsharp.amount = static_cast<float>(requiredNumber(text, "amount"));
  m.unsharp.sigma = static_cast<float>(requiredNumber(text, "sigma"));
  m.unsharp.ksize = toInt(requiredNumber(text, "ksize"), "ksize");
  m.frames = toInt(requiredNumber(text, "frames"), "frames");
  if (m.frames < 0) throw std::runtime_error("manifest: \"frames\" must not be negative (" + std::to_string(m.frames) + ")");
  // These limits must hold before readPasteSpaceStamp runs, since its fallback copies W and H.
  if (m.NT < 1 || m.H < 1 || m.W < 1 || m.crop < 1) throw std::runtime_error("manifest: bad dims");
  checkFrameSize(m.W, m.H, "canvas");
  checkFrameSize(m.crop, m.crop, "crop");

  readPasteSpaceStamp(text, m);
  readWholeFileIfOpens(resolveMember(dir, "lip_template.v1.json"), m.lipTemplateJson);

  // 0 asks for the native canvas, so the outputs block is not looked at.
  if (outputHeight == 0) return m;
  if (outputHeight < 0) {
    throw std::runtime_error("loadManifest: output height must be >= 0 (asked for " + std::to_string(outputHeight) + ")");
  }
  // The native short side, such as 1080 for 1920x1080, is already what the manifest describes, so
  // it needs no entry under outputs.
  if (outputHeight == std::min(m.H, m.W)) return m;
  chooseOutput(text, outputHeight, m);
  return m;
}

}  // namespace le
