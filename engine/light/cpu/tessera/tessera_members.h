// The four tessera members of a bundle (bank track, bank sidecar, head
// weights, head config): which files a bundle declares and has (the
// carriage), the one arming predicate (all four present, else refused), and
// the loader that reads and cross-checks them into one record. Also the two
// records the teeth pass consumes: the geometry stamp and the donor bank.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace le {

struct Manifest;

namespace tessera {

// The teeth geometry, in pixels. Twelve int32 in this order and nothing else:
// the C interface passes it as twelve int32 values.
struct GeometryStamp {
  int32_t canvas_w = 0, canvas_h = 0;    // the image the stamp is made for
  int32_t window_x0 = 0, window_y0 = 0;  // mouth window corner on the canvas
  int32_t window_w = 0, window_h = 0;    // mouth window size
  int32_t pad = 0;                       // border around the window on every side
  int32_t band_r0 = 0, band_r1 = 0;      // teeth band rows [r0, r1), window coordinates
  int32_t band_c0 = 0, band_c1 = 0;      // teeth band columns [c0, c1), window coordinates
  int32_t shift_margin = 0;              // how far the stored band reaches beyond the band

  static constexpr int kFields = 12;

  // Returns when the stamp is coherent, else throws one std::runtime_error
  // "teeth: GeometryStamp incoherent:" naming every violated rule. Sums are
  // evaluated in 64 bits, so no field near the int32 limits wraps a check.
  void validate() const;

  // Stored patch of one donor: (r1 - r0 + 2 margin) rows by (c1 - c0 + 2
  // margin) columns, in 64 bits.
  int64_t bandH() const { return int64_t{band_r1} - band_r0 + 2 * int64_t{shift_margin}; }
  int64_t bandW() const { return int64_t{band_c1} - band_c0 + 2 * int64_t{shift_margin}; }
};
static_assert(std::is_standard_layout_v<GeometryStamp> && std::is_trivially_copyable_v<GeometryStamp>);
static_assert(sizeof(GeometryStamp) == 12 * sizeof(int32_t));

// The field names in stamp order.
const char* const* stampFieldNames();

// "{canvas_w=512, canvas_h=512, ..., shift_margin=3}".
std::string stampToString(const GeometryStamp& s);

// The stamp as twelve int32 in field order, and back.
GeometryStamp stampFromInts(const int32_t* v);
void stampToInts(const GeometryStamp& s, int32_t* v);

// The donor bank as the teeth pass takes it.
struct BankData {
  std::vector<uint8_t> rgb;    // n_donors patches in donor order, each bandH x bandW x 3 bytes
  std::vector<double> cent;    // (x, y) per donor: x column, y row
  double c_canon[2] = {0, 0};  // canonical (x, y)
  std::vector<double> aperture;
  GeometryStamp geometry;
  int32_t n_donors = 0;
};

}  // namespace tessera

inline constexpr int kTesseraSlots = 4;

// The slot keys in slot order: "bank_track", "bank_sidecar", "head_weights",
// "head_config" (static, NUL-terminated).
const char* const* tesseraSlotKeys();
int tesseraSlotCount();

// One member file name per slot; defaults "tessera_bank.v1.mp4",
// "tessera_bank.v1.json", "tessera_head.v1.pt", "tessera_head.v1.json".
struct TesseraSlots {
  TesseraSlots();
  std::array<std::string, kTesseraSlots> names;
  const std::string& operator[](int slot) const { return names[static_cast<size_t>(slot)]; }
  std::string& operator[](int slot) { return names[static_cast<size_t>(slot)]; }
};

// What a bundle declares and has.
struct TesseraCarriage {
  TesseraSlots members;                            // member file name in use per slot
  std::array<std::string, kTesseraSlots> paths;    // resolved path per slot ("" for an unsafe name)
  bool complete = false;                           // missing is empty: armed
  std::vector<std::string> missing;                // slot keys that cannot be opened, slot order
  bool declared = false;                           // the manifest holds a "tessera" object

  // The path of the slot whose key equals `key` exactly; any other key throws
  // "teeth: no such member slot '<key>'".
  std::string path(const std::string& key) const;
};

// The refusal of an incomplete carriage; `missing` copies the carriage's.
class MissingTesseraMember : public std::runtime_error {
 public:
  MissingTesseraMember(const std::string& message, std::vector<std::string> missingSlots);
  ~MissingTesseraMember() override;
  std::vector<std::string> missing;
};

// All four members loaded and checked against each other.
struct TesseraAttachInputs {
  int32_t n_donors = 0;              // 1..1024
  std::vector<int32_t> track_order;  // track frame i belongs to donor track_order[i]; a permutation
  std::vector<double> cent;          // 2 x n_donors
  double c_canon[2] = {0, 0};
  std::vector<double> aperture;      // n_donors
  tessera::GeometryStamp geometry;
  std::vector<uint8_t> head_pt;      // the whole head-weights member
  std::string head_json;             // the whole head-config member
  std::string manifest_json;         // the whole manifest
  std::string bank_track_path;
  std::string bank_container;        // default "mp4"
  std::string bank_codec;            // may be empty
  std::string bank_pix_fmt;          // never empty in a loaded record
  std::string bank_packing;          // default "rgb24_frames"
  int32_t band_w = 0;                // stored patch width
  int32_t band_h = 0;                // stored patch height
};

// The carriage of the bundle at `dir` (a directory or an IMX v2 container). A
// missing or malformed manifest is no error (default names, declared false);
// a member name that would leave the bundle (absolute, "..", NUL) gets an
// empty path and counts as missing. Throws only what resolveBundlePath throws.
TesseraCarriage tesseraCarriage(const std::string& dir);
TesseraCarriage tesseraCarriage(const Manifest& manifest);

// Returns for a complete carriage, else throws MissingTesseraMember.
void requireTesseraMembers(const TesseraCarriage& carriage);

// Reads and checks all four members; throws std::runtime_error (the
// MissingTesseraMember refusal when a member is missing) naming what is wrong.
TesseraAttachInputs loadTesseraMembers(const std::string& dir);
TesseraAttachInputs loadTesseraMembers(const Manifest& manifest);

// Copies in.n_donors patches of band_h x band_w x 3 bytes from src (track
// order) to dst (donor order). Every track_order entry is checked before any
// byte is written. The buffers must not overlap.
void reorderTrackToDonor(const TesseraAttachInputs& in, const uint8_t* src, uint8_t* dst);

}  // namespace le
