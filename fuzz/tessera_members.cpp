// The tessera carriage and loader over an arbitrary manifest and sidecar (the
// input split at its first NUL byte), in a bundle that holds the other
// members under their default names. A load gives a record the teeth pass
// can trust (1..1024 donors, a permutation, a positive patch) and the C
// interface agrees with it; a refusal is a runtime error in the loader's own
// words.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_scratch.h"
#include "le/le_tessera.h"
#include "tessera/tessera_members.h"

namespace {

const std::string& bundleDir() {
  static const ScratchDir scratch("le_fuzz_tessera");
  static const bool members = [] {
    writeFile(scratch.path() + "/tessera_bank.v1.mp4", "mp4", 3);
    writeFile(scratch.path() + "/tessera_head.v1.pt", "PK", 2);
    writeFile(scratch.path() + "/tessera_head.v1.json", "{}", 2);
    return true;
  }();
  (void)members;
  return scratch.path();
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = bundleDir();
  const uint8_t* nul = size ? static_cast<const uint8_t*>(std::memchr(data, 0, size)) : nullptr;
  const size_t manifestLen = nul ? static_cast<size_t>(nul - data) : size;
  writeFile(dir + "/manifest.json", data, manifestLen);
  writeFile(dir + "/tessera_bank.v1.json", nul ? nul + 1 : data, nul ? size - manifestLen - 1 : 0);

  const le::TesseraCarriage c = le::tesseraCarriage(dir);
  for (const std::string& p : c.paths)
    if (!p.empty() && !startsWith(p, dir + "/")) __builtin_trap();

  char err[512] = "";
  le_tessera_members* handle = le_tessera_members_open(dir.c_str(), err, sizeof err);
  try {
    const le::TesseraAttachInputs in = le::loadTesseraMembers(dir);
    if (!handle) __builtin_trap();
    if (in.n_donors < 1 || in.n_donors > 1024 || in.track_order.size() != static_cast<size_t>(in.n_donors))
      __builtin_trap();
    std::vector<bool> seen(in.track_order.size());
    for (int32_t v : in.track_order) {
      if (v < 0 || v >= in.n_donors || seen[static_cast<size_t>(v)]) __builtin_trap();
      seen[static_cast<size_t>(v)] = true;
    }
    if (in.band_w < 1 || in.band_h < 1 || in.band_w != in.geometry.bandW() || in.band_h != in.geometry.bandH())
      __builtin_trap();
    if (in.cent.size() != 2 * in.track_order.size() || in.aperture.size() != in.track_order.size()) __builtin_trap();
    if (in.bank_pix_fmt.empty()) __builtin_trap();
    const int64_t bytes = le_tessera_members_band_bytes(handle);
    if (bytes != int64_t{in.band_w} * in.band_h * 3 * in.n_donors || bytes <= 0) __builtin_trap();
    if (bytes <= (1 << 20)) {
      std::vector<uint8_t> src(static_cast<size_t>(bytes), 7), dst(static_cast<size_t>(bytes), 0);
      if (le_tessera_members_reorder(handle, src.data(), dst.data(), err, sizeof err) != 0 || dst != src)
        __builtin_trap();
    }
    try {
      in.geometry.validate();
    } catch (const std::runtime_error& e) {
      if (!startsWith(e.what(), "teeth: GeometryStamp incoherent:")) __builtin_trap();
    }
  } catch (const std::runtime_error& e) {
    const std::string msg = e.what();
    if (handle || msg.compare(0, sizeof err - 1, err) != 0) __builtin_trap();
    // Sidecar messages start with the sidecar's member name, which the
    // manifest may change.
    if (!startsWith(msg, "teeth") && !startsWith(msg, c.members[1]) && !startsWith(msg, "missing teeth") &&
        !startsWith(msg, dir))
      __builtin_trap();
  }
  le_tessera_members_close(handle);
  return 0;
}
