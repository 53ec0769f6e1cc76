/*
 * Opens the identity members of a bundle and serves its per-frame warp prior, and loads the drive
 * arrays. The Identity constructor first makes sure that a prior exists, then maps the half-float
 * members and reads the transforms, checking file sizes against the manifest. The prior comes
 * either from the mapped P.f16 or from a decoded stream whose cursor is opened on first use and
 * shared between threads. Callers of P, walkP and the statistics methods need not know which one
 * is in use, but the lifetime of the pointer from P differs.
 */
#include "bundle/identity.h"

#include <fcntl.h>
#include <immintrin.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "bundle/checked_size.h"
#include "bundle/members.h"
#include "bundle/whole_file.h"

namespace le {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// A size (of a member, in bytes or values) from manifest numbers: a negative
// factor or a product past 64 bits is refused before anything is opened.
size_t sizeFrom(const char* what, std::initializer_list<int64_t> factors) {
  const std::optional<uint64_t> size = checkedProduct(factors);
  if (!size || *size > SIZE_MAX) {
    std::string list;
    for (int64_t f : factors) list += (list.empty() ? "" : " x ") + std::to_string(f);
    fail(std::string("le::Identity: the size of ") + what + " (" + list + ") is negative or overflows — refusing");
  }
  return static_cast<size_t>(*size);
}

// Opens a member that must hold exactly `bytes` bytes: "cannot open" when it
// does not open, "size mismatch" when its size differs (checked before any
// allocation or mapping).
RegularFile openExact(const std::string& path, size_t bytes) {
  RegularFile f(path);
  if (!f.ok()) fail("cannot open " + path);
  if (f.size() != bytes) fail("size mismatch " + path);
  return f;
}

// Maps a member read-only. An empty member returns with null pointers, because mmap rejects a
// length of 0. The mapping stays valid after the file descriptor is closed, so the result does not
// depend on f.
MappedMember mapExact(const std::string& path, size_t bytes) {
  RegularFile f = openExact(path, bytes);
  MappedMember m;
  if (bytes == 0) return m;
  void* base = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, f.fd(), 0);
  if (base == MAP_FAILED) fail("mmap failed " + path);
  m.base = base;
  m.data = static_cast<const uint16_t*>(base);
  m.bytes = bytes;
  return m;
}

// Resetting the member makes a second call do nothing.
void unmap(MappedMember& m) {
  if (m.base) ::munmap(m.base, m.bytes);
  m = MappedMember{};
}

// Reads count 4-byte values. The file size is compared first, so the vector is allocated only when
// the file really holds that much; the assertion keeps the literal 4 true for T.
template <class T>
std::vector<T> readExactArray(const std::string& path, size_t count, const char* what) {
  static_assert(sizeof(T) == 4);
  RegularFile f = openExact(path, sizeFrom(what, {static_cast<int64_t>(count), 4}));
  std::vector<T> out(count);
  char probe;
  // All values read and nothing after them (the file may have changed).
  if (!f.readExact(out.data(), count * 4) || ::read(f.fd(), &probe, 1) != 0) fail("size mismatch " + path);
  return out;
}

}  // namespace

// Tells whether to pull frame i, using the forward distance on a loop of nt frames; a distance
// above half the loop counts as behind. With nt 10 and position 8, frame 1 is 3 ahead and is
// pulled; from position 3 it is 8 ahead and is not. Adding nt corrects the negative remainder C++
// gives when i is below position.
bool detail::priorWalkPulls(int position, int i, int nt) {
  if (position < 0 || nt <= 0) return true;
  const int d = ((i - position) % nt + nt) % nt;
  return d <= nt / 2;
}

// Converts eight values at a time with unaligned loads, then the rest singly: 19 values take two
// blocks and three single steps. The CPU must support AVX and F16C.
void halfToFloat(const uint16_t* src, float* dst, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
  for (; i < n; ++i) dst[i] = _cvtsh_ss(src[i]);
}

// Throws unless the bundle can supply a prior. P.f16 or fs_red.f16 alone is enough; otherwise a
// raw prior under another name, no P_hevc entry, or a P_hevc file that is absent each get their
// own message.
void ensureIdentityMembers(const Manifest& m) {
  const std::string text = readWholeFile(m.dir + "/manifest.json");
  std::string raw = "P.f16";
  manifest_key::quotedScalar(text, "P_rgb", true, raw);
  const bool haveP = pathExists(resolveMember(m.dir, "P.f16"));
  const bool haveFs = pathExists(resolveMember(m.dir, "fs_red.f16"));
  if (haveP || haveFs) return;
  if (raw != "P.f16" && pathExists(resolveMember(m.dir, raw)))
    fail("this bundle's manifest names its raw warp prior '" + raw +
         "' (P_rgb) but le::Identity maps the welded name P.f16 and would find nothing — it maps NOTHING silently "
         "and Identity::P(si) is then an offset from a null pointer. REFUSING rather than rendering off a prior "
         "nothing will read.");
  std::string hevc;
  if (!manifest_key::quotedScalar(text, "P_hevc", false, hevc))
    fail("this bundle carries neither " + raw +
         " nor fs_red.f16, and its manifest names no P_hevc member to play one from — the renderer has no warp "
         "prior and le::Identity would hand it a null pointer. REFUSING to create a session.");
  const std::string path = resolveMember(m.dir, hevc);
  if (!pathExists(path))
    fail("this bundle's manifest names P_hevc '" + hevc + "' and the file is not there (" + path +
         ") — the renderer has no warp prior. REFUSING to create a session.");
}

Identity::Identity(const Manifest& m) : n(m.NT), crop(m.crop), manifest(m) {
  try {
    // A prior frame is crop x crop pixels: no larger than any frame may be.
    if (crop > 0 && !frameFits(crop, crop))
      fail("le::Identity: crop " + std::to_string(crop) + " makes a frame of more than " +
           std::to_string(kMaxImagePixels) + " pixels — refusing");
    ensureIdentityMembers(m);
    // The factors give bytes, not values: 131072 bytes are 65536 halves a frame.
    pooled64Map = mapExact(resolveMember(m.dir, "pooled64.f16"), sizeFrom("pooled64.f16", {n, 131072}));
    const std::string pPath = resolveMember(m.dir, "P.f16");
    const std::string fsPath = resolveMember(m.dir, "fs_red.f16");
    if (opensForReading(pPath)) {
      // mapExact makes no mapping for 0 bytes, so a crop of 0 would leave pMap empty and P without
      // mapped data.
      if (crop <= 0) fail("le::Identity: crop must be positive");
      pMap = mapExact(pPath, sizeFrom("P.f16", {n, crop, crop, 6}));
    } else if (!opensForReading(fsPath)) {
      // Reached only when neither raw member opens. priorPath is set only if the movie opens for
      // reading; otherwise it stays empty and priorBackend reports "none".
      std::string name = "P_hevc.mov";
      manifest_key::quotedScalar(readWholeFile(m.dir + "/manifest.json"), "P_hevc", false, name);
      const std::string hevc = resolveMember(m.dir, name);
      if (opensForReading(hevc)) priorPath = hevc;
    }
    if (opensForReading(fsPath)) fsRedMap = mapExact(fsPath, sizeFrom("fs_red.f16", {n, 524288}));
    transforms = readExactArray<float>(resolveMember(m.dir, "M.f32"), sizeFrom("M.f32", {n, 6}), "M.f32");
    // Must follow the read of M.f32, since it scales transforms in place.
    rescaleM(m);
  } catch (...) {
    // A destructor does not run for an object whose constructor threw, so the mappings made so far
    // are released here.
    release();
    throw;
  }
}

Identity::~Identity() { release(); }

void Identity::release() {
  priorCursor.reset();  // joins the prior's decoder thread
  unmap(pooled64Map);
  unmap(pMap);
  unmap(fsRedMap);
}

// Scales each 2x3 transform from the space it was authored in to the manifest's W x H: the first
// three values by the width ratio, the next three by the height ratio. From 1280x720 to 1920x1080
// both ratios are 1.5. Equal sizes return early and leave the floats untouched.
void Identity::rescaleM(const Manifest& m) {
  if (m.mSrcW <= 0 || m.mSrcH <= 0)
    fail("le::Identity: manifest carries no paste-space stamp (M_src_w/M_src_h) — refusing to paste M without "
         "knowing the space it was authored in");
  if (m.mSrcW == m.W && m.mSrcH == m.H) return;
  const double sx = static_cast<double>(m.W) / m.mSrcW, sy = static_cast<double>(m.H) / m.mSrcH;
  for (size_t f = 0; f + 6 <= transforms.size(); f += 6) {
    for (int k = 0; k < 3; ++k) {
      transforms[f + k] = static_cast<float>(static_cast<double>(transforms[f + k]) * sx);
      transforms[f + 3 + k] = static_cast<float>(static_cast<double>(transforms[f + 3 + k]) * sy);
    }
  }
}

// Opens the cursor once, under the mutex, so threads calling together get the same one. Identity
// keeps ownership, and an open that throws leaves the pointer empty for the next call to try
// again.
DriverCursor* Identity::prior() {
  std::lock_guard<std::mutex> lk(priorMutex);
  if (!priorCursor) priorCursor = DriverCursor::openPrior(manifest, 2, 11);
  return priorCursor.get();
}

// A mapped frame stays valid as long as the Identity. A streamed one lies in a buffer of the
// calling thread and is overwritten by that thread's next streamed P call, on any Identity.
const uint16_t* Identity::P(int i) {
  // The index is not checked, so i must be within 0 to n-1. With crop 32 a frame is 3072 values,
  // and frame 2 starts at value 6144.
  if (pMap.data) return pMap.data + static_cast<size_t>(i) * 3 * static_cast<size_t>(crop) * crop;
  DriverCursor* c = prior();
  // Copied out under the cursor's lock: the ring slot may be recycled by the
  // decoder as soon as other threads pull further.
  thread_local std::vector<uint16_t> row;
  row.resize(c->frameBytes / sizeof(uint16_t));
  c->pullAt(i, reinterpret_cast<uint8_t*>(row.data()));
  return row.data();
}

// Moves a streamed prior along to frame i without copying it out; a frame judged to be behind is
// skipped, not sought.
void Identity::walkP(int i) {
  if (!streamedPrior()) return;
  DriverCursor* c = prior();
  if (detail::priorWalkPulls(c->position(), i, n)) {
    int idx = -1;
    c->pullAt(i, &idx);
  }
}

// For a streamed prior this opens the cursor if needed, so asking for the name can start decoding
// or throw.
std::string Identity::priorBackend() {
  if (pMap.data) return "mmap P.f16";
  if (!priorPath.empty()) return prior()->label;
  return "none";
}

size_t Identity::priorResidentBytes() { return streamedPrior() ? prior()->residentBytes() : 0; }

uint64_t Identity::priorSeeks() { return streamedPrior() ? prior()->seeks() : 0; }

// Loads 63 floats a frame for xs and xd and one index a frame for si.
Drive loadDrive(const Manifest& m) {
  Drive d;
  d.frames = m.frames;
  // Sizes are compared before anything is allocated: a manifest that
  // declares billions of frames over small members fails at once.
  const size_t rows = sizeFrom("the drive", {m.frames});
  const size_t values = sizeFrom("the drive", {m.frames, 63});
  d.xs = readExactArray<float>(resolveMember(m.dir, "drive/xs.f32"), values, "drive/xs.f32");
  d.xd = readExactArray<float>(resolveMember(m.dir, "drive/xd.f32"), values, "drive/xd.f32");
  d.si = readExactArray<int32_t>(resolveMember(m.dir, "drive/si.i32"), rows, "drive/si.i32");
  // P uses such an index without a check, so values outside 0 to NT-1 are refused at load time.
  for (int32_t s : d.si)
    if (s < 0 || s >= m.NT) fail("drive: si out of range");
  return d;
}

}  // namespace le
