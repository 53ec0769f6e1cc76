/*
 * Locates the four files of a tessera bundle, decides whether they can all be opened, loads them
 * into one cross-checked record, and copies decoded track frames into donor order. tesseraCarriage
 * takes file names from the manifest or the defaults and probes each path; requireTesseraMembers
 * turns a gap into an exception; loadTesseraMembers runs both before it reads any member. The
 * probing step tolerates a bad manifest, while the loading step refuses it. Slot numbers index the
 * key, name and path arrays alike, so those tables must keep the same order. reorderTrackToDonor
 * works later on the loaded record and checks it again.
 */
#include "tessera/tessera_members.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "bundle/checked_size.h"
#include "bundle/container.h"
#include "bundle/manifest.h"
#include "bundle/members.h"
#include "bundle/whole_file.h"
#include "compute/refuse.h"
#include "tessera/json.h"

namespace le {

namespace {

using tessera::GeometryStamp;
using tessera::json::JVal;

constexpr int kMaxDonors = 1024;
// These must agree with the positions in kSlotKeys and kDefaultNames, since the loader picks paths
// by number while the manifest is searched by key.
constexpr int kSidecarSlot = 1, kWeightsSlot = 2, kConfigSlot = 3, kTrackSlot = 0;

const char* const kSlotKeys[kTesseraSlots] = {"bank_track", "bank_sidecar", "head_weights", "head_config"};
const char* const kDefaultNames[kTesseraSlots] = {"tessera_bank.v1.mp4", "tessera_bank.v1.json",
                                                  "tessera_head.v1.pt", "tessera_head.v1.json"};
// Must stay in the order of fieldsOf: readStamp and stampToString pair name i with field i, so
// swapping two names would silently swap two values.
const char* const kStampFields[GeometryStamp::kFields] = {
    "canvas_w", "canvas_h", "window_x0", "window_y0", "window_w", "window_h",
    "pad",      "band_r0",  "band_r1",   "band_c0",   "band_c1",  "shift_margin"};

// The stamp's fields in order, for reading and printing.
std::array<int32_t*, GeometryStamp::kFields> fieldsOf(GeometryStamp& s) {
  // The pointers lead into the caller's stamp and are valid only while it lives. They are
  // non-const, which is why functions that take a const stamp work on a copy.
  return {&s.canvas_w, &s.canvas_h, &s.window_x0, &s.window_y0, &s.window_w,     &s.window_h,
          &s.pad,      &s.band_r0,  &s.band_r1,   &s.band_c0,   &s.band_c1,      &s.shift_margin};
}

// D/manifest.json, else D/meta.json, whichever opens first; "" when neither.
std::string findManifestFile(const std::string& dir) {
  // The choice rests on opening alone: a manifest.json that opens but does not parse still wins,
  // and meta.json is then not tried.
  for (const char* name : {"manifest.json", "meta.json"}) {
    std::string path = dir + "/" + name;
    if (opensForReading(path)) return path;
  }
  return {};
}

// Catches the reader's exception to put "teeth: " in front of its text. There is no return after
// the catch, so this relies on refuse not returning.
std::string readTeethFile(const std::string& path) {
  try {
    return readWholeFile(path);
  } catch (const std::runtime_error& e) {
    refuse(std::string("teeth: ") + e.what());
  }
}

JVal parseJsonText(const std::string& text, const std::string& subject) {
  try {
    return tessera::json::parse(text);
  } catch (const std::runtime_error& e) {
    refuse("teeth: " + subject + " is not readable JSON: " + e.what());
  }
}

// Falls back when the object is null, the key is absent or the value is not a string. A string
// that is present but empty is returned as it is, so an empty manifest value hides the sidecar's
// value.
std::string jsonStr(const JVal* obj, const char* key, const std::string& fallback) {
  const JVal* v = obj ? obj->find(key) : nullptr;
  return v && v->isStr() ? v->str : fallback;
}

double jsonNum(const JVal& obj, const char* key, const std::string& subject) {
  const JVal* v = obj.find(key);
  if (!v || !v->isNum()) refuse("teeth: " + subject + " lacks numeric '" + key + "'");
  return v->num;
}

// A JSON number truncated toward zero into int32; non-finite and
// out-of-range values are refused, naming the key.
int32_t jsonInt32(const JVal& obj, const char* key, const std::string& subject) {
  const double v = jsonNum(obj, key, subject);
  long long t = 0;
  if (!tessera::json::truncatedIn(v, INT32_MIN, INT32_MAX, &t))
    refuse("teeth: " + subject + " '" + key + "' = " + tessera::json::truncatedText(v) +
           " is not a finite 32-bit integer");
  // The cast cannot lose anything, because the check above bounds t to the int32 range.
  return static_cast<int32_t>(t);
}

GeometryStamp readStamp(const JVal& obj, const std::string& subject) {
  GeometryStamp s;
  const auto fields = fieldsOf(s);
  for (int i = 0; i < GeometryStamp::kFields; ++i) *fields[static_cast<size_t>(i)] = jsonInt32(obj, kStampFields[i], subject);
  return s;
}

// Goes through the int arrays so that a difference in any of the twelve fields counts.
bool sameStamp(const GeometryStamp& a, const GeometryStamp& b) {
  int32_t x[GeometryStamp::kFields], y[GeometryStamp::kFields];
  tessera::stampToInts(a, x);
  tessera::stampToInts(b, y);
  return std::equal(x, x + GeometryStamp::kFields, y);
}

int slotOfKey(const std::string& key) {
  for (int i = 0; i < kTesseraSlots; ++i)
    if (key == kSlotKeys[i]) return i;
  return -1;
}

}  // namespace

namespace tessera {

const char* const* stampFieldNames() { return kStampFields; }

std::string stampToString(const GeometryStamp& s) {
  GeometryStamp copy = s;
  const auto fields = fieldsOf(copy);
  std::string out = "{";
  for (int i = 0; i < GeometryStamp::kFields; ++i) {
    if (i) out += ", ";
    out += kStampFields[i];
    out += "=" + std::to_string(*fields[static_cast<size_t>(i)]);
  }
  return out + "}";
}

// Reads exactly GeometryStamp::kFields values from v and does not check them; validate() is a
// separate step.
GeometryStamp stampFromInts(const int32_t* v) {
  GeometryStamp s;
  const auto fields = fieldsOf(s);
  for (size_t i = 0; i < fields.size(); ++i) *fields[i] = v[i];
  return s;
}

void stampToInts(const GeometryStamp& s, int32_t* v) {
  GeometryStamp copy = s;
  const auto fields = fieldsOf(copy);
  for (size_t i = 0; i < fields.size(); ++i) v[i] = *fields[i];
}

void GeometryStamp::validate() const {
  using I = int64_t;
  std::string bad;
  // Collects violations instead of stopping at the first, so one exception lists them all. Each
  // text is preceded by a space and followed by a semicolon.
  auto rule = [&bad](bool violated, const char* text) {
    if (violated) bad += std::string(" ") + text + ";";
  };
  rule(window_w < 1 || window_h < 1, "window dims must be positive");
  // Widening the first operand makes the whole sum 64-bit. With window_x0 = 2147483647 and
  // window_w = 1, a 32-bit sum would overflow before the comparison.
  rule(window_x0 < 0 || I{window_x0} + window_w > canvas_w, "window x-range escapes canvas");
  rule(window_y0 < 0 || I{window_y0} + window_h > canvas_h, "window y-range escapes canvas");
  // Rows are half-open, so band_r1 may equal window_h but band_r0 must be below band_r1. The
  // column rule works the same way.
  rule(band_r0 < 0 || band_r0 >= band_r1 || band_r1 > window_h, "band rows escape window");
  rule(band_c0 < 0 || band_c0 >= band_c1 || band_c1 > window_w, "band cols escape window");
  rule(shift_margin < 0 || pad < 1, "pad/shift_margin must be positive");
  // The patch is the window plus pad on both sides, and the stored band is the band plus
  // shift_margin on both sides; the second must lie within the first. With window_h 8, pad 4, rows
  // 2 to 6 and margin 2, the start 2 + 4 is at least 2, and the end 6 + 4 + 2 = 12 is within 8 + 2
  // * 4 = 16.
  rule(I{band_r0} + pad < shift_margin || I{band_r1} + pad + shift_margin > I{window_h} + 2 * I{pad},
       "stored band rows escape patch");
  rule(I{band_c0} + pad < shift_margin || I{band_c1} + pad + shift_margin > I{window_w} + 2 * I{pad},
       "stored band cols escape patch");
  if (!bad.empty()) refuse("teeth: GeometryStamp incoherent:" + bad);
}

}  // namespace tessera

const char* const* tesseraSlotKeys() { return kSlotKeys; }
int tesseraSlotCount() { return kTesseraSlots; }

TesseraSlots::TesseraSlots() {
  for (int i = 0; i < kTesseraSlots; ++i) names[static_cast<size_t>(i)] = kDefaultNames[i];
}

// Returns an empty string, without throwing, for a slot whose declared name was rejected. Only an
// unknown key is refused.
std::string TesseraCarriage::path(const std::string& key) const {
  const int slot = slotOfKey(key);
  if (slot < 0) refuse("teeth: no such member slot '" + key + "'");
  return paths[static_cast<size_t>(slot)];
}

MissingTesseraMember::MissingTesseraMember(const std::string& message, std::vector<std::string> missingSlots)
    : std::runtime_error(message), missing(std::move(missingSlots)) {}

MissingTesseraMember::~MissingTesseraMember() = default;

// Starts from the default names, lets the manifest override them slot by slot, then resolves and
// probes each one. Manifest trouble is swallowed here so that a caller can ask what a bundle has
// without handling a refusal; loadTesseraMembers is strict about the same file.
TesseraCarriage tesseraCarriage(const std::string& dir) {
  const std::string bundle = resolveBundlePath(dir);
  TesseraCarriage c;

  std::string text;
  const std::string manifestPath = findManifestFile(bundle);
  if (!manifestPath.empty()) {
    try {
      text = readWholeFile(manifestPath);
    } catch (const std::runtime_error&) {
      // An unreadable manifest is treated like an absent one: the text stays empty and parsing is
      // skipped.
      text.clear();
    }
  }
  if (!text.empty()) {
    try {
      const JVal root = tessera::json::parse(text);
      const JVal* block = root.find("tessera");
      if (block && block->isObj()) {
        // Set as soon as the block is an object, even if it names no members, because it records
        // that the bundle claims teeth and not that the claim holds.
        c.declared = true;
        const JVal* members = block->find("members");
        if (members && members->isObj())
          for (int i = 0; i < kTesseraSlots; ++i) {
            const JVal* name = members->find(kSlotKeys[i]);
            // Slots are overridden one at a time. A manifest that names only head_config leaves
            // the other three at their defaults, and an empty or non-string name is ignored.
            if (name && name->isStr() && !name->str.empty()) c.members[i] = name->str;
          }
      }
    } catch (const std::runtime_error&) {
      // A manifest the reader cannot parse declares nothing.
    }
  }

  for (int i = 0; i < kTesseraSlots; ++i) {
    std::string path;
    try {
      path = resolveMember(bundle, c.members[i]);
    } catch (const std::runtime_error&) {
      path.clear();  // a name that would leave the bundle: the slot stays missing
    }
    c.paths[static_cast<size_t>(i)] = path;
    // The empty test comes first so that a rejected name is not probed. Walking the slots by index
    // is what keeps the missing list in slot order.
    if (path.empty() || !opensForReading(path)) c.missing.emplace_back(kSlotKeys[i]);
  }
  c.complete = c.missing.empty();
  return c;
}

// Only the directory is taken from the manifest object; the manifest file is found and parsed
// again from there.
TesseraCarriage tesseraCarriage(const Manifest& manifest) { return tesseraCarriage(manifest.dir); }

// Tests the complete flag, not the list, so a default-constructed carriage is refused too, with an
// empty list of names.
void requireTesseraMembers(const TesseraCarriage& carriage) {
  if (carriage.complete) return;
  std::string msg = "missing teeth member(s): ";
  for (size_t i = 0; i < carriage.missing.size(); ++i) {
    // The carriage is a plain struct that a caller can fill by hand, so a key that names no slot
    // is printed with an empty file name instead of indexing with -1.
    const int slot = slotOfKey(carriage.missing[i]);
    if (i) msg += ", ";
    msg += carriage.missing[i] + " (" + printableMemberName(slot >= 0 ? carriage.members[slot] : "") + ")";
  }
  // Clamped so that an overlong hand-filled list cannot make the carried count negative. With
  // three slots missing the text says "carries 1 of 4".
  const size_t missing = std::min<size_t>(carriage.missing.size(), kTesseraSlots);
  msg += " — carries " + std::to_string(kTesseraSlots - static_cast<int>(missing)) + " of 4";
  if (carriage.declared) msg += " and declares a manifest.tessera block the members do not keep";
  msg +=
      ". ONE predicate (owner ruling 2026-09-06): all four members present = ARMED on every plane; any missing = "
      "REFUSED on every plane. The borrow is a SWITCH, not a gradient — there is no rendering mode that proceeds "
      "without them (lumeth-2 IS borrowed teeth). Re-stage the bundle with the bank builder.";
  throw MissingTesseraMember(msg, carriage.missing);
}

// Runs from cheap to detailed: presence, file contents, format, geometry, donor count, array
// lengths, then entries. Later steps depend on earlier ones, as the array loops index up to a
// count that has already been bounded and matched. The record is returned only when every check
// has passed.
TesseraAttachInputs loadTesseraMembers(const std::string& dir) {
  const std::string bundle = resolveBundlePath(dir);
  const TesseraCarriage carriage = tesseraCarriage(bundle);
  requireTesseraMembers(carriage);

  const std::string manifestPath = findManifestFile(bundle);
  // The carriage can be complete without a manifest, because default names suffice there; loading
  // is where its absence becomes a refusal.
  if (manifestPath.empty())
    refuse(bundle +
           " carries no manifest.json or meta.json — the compose descriptor (unified.pi) the pass places its "
           "window by lives there, and placing a borrow window without it is guessing.");

  TesseraAttachInputs in;
  in.manifest_json = readTeethFile(manifestPath);
  in.head_json = readTeethFile(carriage.paths[kConfigSlot]);
  const std::string weights = readTeethFile(carriage.paths[kWeightsSlot]);
  in.head_pt.assign(weights.begin(), weights.end());
  // Only the path of the track is recorded. The video is not read or decoded here, so its frame
  // count is not compared with n_donors.
  in.bank_track_path = carriage.paths[kTrackSlot];
  const std::string sidecarText = readTeethFile(carriage.paths[kSidecarSlot]);

  const std::string& S = carriage.members[kSidecarSlot];
  const JVal side = parseJsonText(sidecarText, S);
  const JVal manifest = parseJsonText(in.manifest_json, manifestPath);

  const std::string format = jsonStr(&side, "format", "");
  // Checked before the other sidecar keys, so an unknown format is reported as such and not as
  // some missing field.
  if (format != "tessera_bank.v1")
    refuse(S + " declares format '" + format +
           "', not 'tessera_bank.v1' — this reader does not know that generation and will not guess at its keys.");

  const JVal* geometry = side.find("geometry");
  if (!geometry || !geometry->isObj()) refuse(S + " carries no `geometry` stamp");
  in.geometry = readStamp(*geometry, S + ".geometry");

  const JVal* block = manifest.find("tessera");
  // A "tessera" value that is not an object is treated as absent. Later lookups through block
  // accept null and use their fallbacks.
  if (block && !block->isObj()) block = nullptr;
  // The sidecar's stamp is the one kept. The manifest's copy is optional, but when it is an object
  // it must be readable and agree in all twelve fields.
  if (const JVal* stated = block ? block->find("geometry") : nullptr; stated && stated->isObj()) {
    const GeometryStamp m = readStamp(*stated, "manifest.tessera.geometry");
    if (!sameStamp(m, in.geometry))
      refuse("teeth geometry DISAGREES between the manifest and the bank sidecar — manifest " +
             tessera::stampToString(m) + " vs " + S + " " + tessera::stampToString(in.geometry) +
             "; refusing to place a window on a rectangle the two halves of the bundle do not agree on.");
  }

  const int64_t bandH = in.geometry.bandH(), bandW = in.geometry.bandW();
  if (!(bandW > 0 && bandH > 0))
    refuse("teeth stamp yields a non-positive stored patch (" + std::to_string(bandW) + "x" + std::to_string(bandH) +
           ")");
  // A stored patch is one frame of the bank track: no larger than a frame
  // may be (which also keeps each side an int32 and the bank's byte count
  // for kMaxDonors patches a 64-bit count).
  static_assert(kMaxImagePixels <= INT64_MAX / 3 / kMaxDonors);
  // Runs after the positivity check and before the narrowing below, which depends on both bounds.
  if (!frameFits(bandW, bandH))
    refuse("teeth stamp yields a stored patch (" + std::to_string(bandW) + "x" + std::to_string(bandH) +
           ") of more than the " + std::to_string(kMaxImagePixels) + " pixels a frame may hold — refusing");
  in.band_w = static_cast<int32_t>(bandW);
  in.band_h = static_cast<int32_t>(bandH);

  const int32_t n = jsonInt32(side, "n_donors", S);
  const std::string ns = std::to_string(n);
  // The lower bound comes before the conversion to size_t further down, where a negative count
  // would turn into a huge one.
  if (n <= 0) refuse(S + " says n_donors=" + ns);
  if (n > kMaxDonors)
    refuse(S + " carries n_donors=" + ns + ", over the owner's cap of " + std::to_string(kMaxDonors) +
           " (ruling 2026-08-28). This reader REFUSES rather than capping: the selector is the bank's BUILD-time cap "
           "selector, and a second one here would change which donors reach the mouth while every count-based "
           "check stayed green. Rebuild the bank.");
  in.n_donors = n;

  const JVal* order = side.find("track_order");
  const JVal* cent = side.find("cent");
  const JVal* aperture = side.find("aperture");
  const JVal* canon = side.find("c_canon");
  if (!order || !order->isArr() || !cent || !cent->isArr() || !aperture || !aperture->isArr() || !canon ||
      !canon->isArr())
    refuse(S + " lacks one of track_order/cent/aperture/c_canon as an array");
  const size_t count = static_cast<size_t>(n);
  // Equal lengths are what let the loops below index all three arrays with one counter.
  if (order->arr.size() != count || cent->arr.size() != count || aperture->arr.size() != count)
    refuse(S + " says n_donors=" + ns + " but carries track_order=" + std::to_string(order->arr.size()) +
           ", cent=" + std::to_string(cent->arr.size()) + ", aperture=" + std::to_string(aperture->arr.size()) +
           " — a count mismatch silently mis-orders the donors.");
  if (canon->arr.size() != 2) refuse(S + " c_canon is not a pair");

  // Entries that are all in range, free of repeats and as many as the donors must form a
  // permutation. With three donors, 2, 0, 1 passes, while 0, 1, 1 is refused at index 2 because 1
  // was already seen.
  std::vector<bool> seen(count, false);
  in.track_order.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const double e = order->arr[i].num;
    long long v = 0;
    if (!tessera::json::truncatedIn(e, 0, n - 1, &v))
      refuse(S + " track_order[" + std::to_string(i) + "]=" + tessera::json::truncatedText(e) + " is outside [0," +
             ns + ")");
    if (seen[static_cast<size_t>(v)])
      refuse(S + " track_order is not a permutation (reference " + std::to_string(v) +
             " appears twice) — the inverse permutation would leave a reference slot never written and the pass "
             "would blend uninitialised memory into a real mouth.");
    seen[static_cast<size_t>(v)] = true;
    in.track_order[i] = static_cast<int32_t>(v);
  }

  // Stored as x and y side by side: donor i has x at 2 * i and y at 2 * i + 1, so donor 3 uses
  // entries 6 and 7.
  in.cent.resize(2 * count);
  for (size_t i = 0; i < count; ++i) {
    const JVal& pair = cent->arr[i];
    if (!pair.isArr() || pair.arr.size() != 2) refuse(S + " cent[" + std::to_string(i) + "] is not an (x,y) pair");
    in.cent[2 * i] = pair.arr[0].num;
    in.cent[2 * i + 1] = pair.arr[1].num;
  }
  in.aperture.resize(count);
  for (size_t i = 0; i < count; ++i) in.aperture[i] = aperture->arr[i].num;
  in.c_canon[0] = canon->arr[0].num;
  in.c_canon[1] = canon->arr[1].num;

  in.bank_container = jsonStr(block, "bank_container", "mp4");
  in.bank_packing = jsonStr(block, "bank_packing", "rgb24_frames");
  const JVal* codec = side.find("codec");
  if (codec && !codec->isObj()) codec = nullptr;
  // The manifest's value wins over the sidecar's codec object. The codec name may end up empty,
  // but an empty pixel format is refused just below.
  in.bank_codec = jsonStr(block, "bank_codec", jsonStr(codec, "codec", ""));
  in.bank_pix_fmt = jsonStr(block, "bank_pix_fmt", jsonStr(codec, "pix_fmt", ""));
  if (in.bank_pix_fmt.empty())
    refuse(bundle + ": neither manifest.tessera.bank_pix_fmt nor " + S +
           ".codec.pix_fmt states the reference track's pixel format. A decoder handed no format negotiates one, "
           "and the one it settles on is 4:2:0 — lossy chroma on reference pixels IS the borrow degrading. "
           "Refusing rather than letting it guess.");
  return in;
}

TesseraAttachInputs loadTesseraMembers(const Manifest& manifest) { return loadTesseraMembers(manifest.dir); }

// Repeats checks the loader has already made, because the record is a plain struct and may have
// been changed or filled elsewhere. The size of either buffer cannot be checked here: both must
// hold n_donors frames.
void reorderTrackToDonor(const TesseraAttachInputs& in, const uint8_t* src, uint8_t* dst) {
  if (!src || !dst) refuse("teeth: null band buffer");
  if (in.n_donors < 0 || static_cast<size_t>(in.n_donors) != in.track_order.size())
    refuse("teeth: track_order does not match n_donors");
  if (in.band_w <= 0 || in.band_h <= 0) refuse("teeth: zero reference stride");
  const size_t n = in.track_order.size();
  const size_t frame = static_cast<size_t>(in.band_w) * static_cast<size_t>(in.band_h) * 3;
  // Dividing avoids the overflow that computing n * frame would risk. Once this passes, each
  // offset used in the copy fits in size_t.
  if (n > 0 && frame > SIZE_MAX / n) refuse("teeth: reference bank too large to address");

  // A complete pass before the copy, so a bad entry leaves dst unchanged. Without the duplicate
  // check, one donor would be written twice and another left with old bytes.
  std::vector<bool> seen(n, false);
  for (size_t i = 0; i < n; ++i) {
    const int32_t d = in.track_order[i];
    if (d < 0 || static_cast<size_t>(d) >= n)
      refuse("teeth: track_order[" + std::to_string(i) + "]=" + std::to_string(d) + " is outside [0," +
             std::to_string(n) + ")");
    if (seen[static_cast<size_t>(d)])
      refuse("teeth: track_order is not a permutation (reference " + std::to_string(d) + " appears twice)");
    seen[static_cast<size_t>(d)] = true;
  }
  // The source is read in sequence and the destination jumps. With track_order 2, 0, 1, frame 0
  // lands at offset 2 * frame, frame 1 at 0 and frame 2 at 1 * frame.
  for (size_t i = 0; i < n; ++i)
    std::memcpy(dst + static_cast<size_t>(in.track_order[i]) * frame, src + i * frame, frame);
}

}  // namespace le
