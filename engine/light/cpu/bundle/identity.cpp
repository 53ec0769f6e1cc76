#include "bundle/identity.h"

#include <fcntl.h>
#include <immintrin.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "bundle/members.h"
#include "bundle/whole_file.h"

namespace le {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }


size_t checkedBytes(int count, size_t per, const char* what) {
  if (count < 0) fail(std::string("le::Identity: negative ") + what);
  return static_cast<size_t>(count) * per;  // count < 2^31 and per <= 2^35: no wrap in 64 bits
}

MappedMember mapExact(const std::string& path, size_t bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + path);
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) != bytes) {
    ::close(fd);
    fail("size mismatch " + path);
  }
  MappedMember m;
  if (bytes == 0) {
    ::close(fd);
    return m;
  }
  void* base = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) fail("mmap failed " + path);
  m.base = base;
  m.data = static_cast<const uint16_t*>(base);
  m.bytes = bytes;
  return m;
}

void unmap(MappedMember& m) {
  if (m.base) ::munmap(m.base, m.bytes);
  m = MappedMember{};
}

template <class T>
std::vector<T> readExactArray(const std::string& path, size_t count) {
  static_assert(sizeof(T) == 4);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) fail("cannot open " + path);
  std::vector<T> out(count);
  const size_t got = count ? std::fread(out.data(), 4, count, f) : 0;
  const bool atEnd = std::fgetc(f) == EOF;
  std::fclose(f);
  if (got != count || !atEnd) fail("size mismatch " + path);
  return out;
}

}  // namespace

bool detail::priorWalkPulls(int position, int i, int nt) {
  if (position < 0 || nt <= 0) return true;
  const int d = ((i - position) % nt + nt) % nt;
  return d <= nt / 2;
}

void halfToFloat(const uint16_t* src, float* dst, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
  for (; i < n; ++i) dst[i] = _cvtsh_ss(src[i]);
}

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
    ensureIdentityMembers(m);
    pooled64Map = mapExact(resolveMember(m.dir, "pooled64.f16"), checkedBytes(n, 131072, "NT"));
    const std::string pPath = resolveMember(m.dir, "P.f16");
    const std::string fsPath = resolveMember(m.dir, "fs_red.f16");
    if (opensForReading(pPath)) {
      if (crop <= 0) fail("le::Identity: crop must be positive");
      pMap = mapExact(pPath, checkedBytes(n, static_cast<size_t>(crop) * static_cast<size_t>(crop) * 6, "NT"));
    } else if (!opensForReading(fsPath)) {
      std::string name = "P_hevc.mov";
      manifest_key::quotedScalar(readWholeFile(m.dir + "/manifest.json"), "P_hevc", false, name);
      const std::string hevc = resolveMember(m.dir, name);
      if (opensForReading(hevc)) priorPath = hevc;
    }
    if (opensForReading(fsPath)) fsRedMap = mapExact(fsPath, checkedBytes(n, 524288, "NT"));
    transforms = readExactArray<float>(resolveMember(m.dir, "M.f32"), checkedBytes(n, 6, "NT"));
    rescaleM(m);
  } catch (...) {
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

DriverCursor* Identity::prior() {
  std::lock_guard<std::mutex> lk(priorMutex);
  if (!priorCursor) priorCursor = DriverCursor::openPrior(manifest, 2, 11);
  return priorCursor.get();
}

const uint16_t* Identity::P(int i) {
  if (pMap.data) return pMap.data + static_cast<size_t>(i) * 3 * static_cast<size_t>(crop) * crop;
  DriverCursor* c = prior();
  // Copied out under the cursor's lock: the ring slot may be recycled by the
  // decoder as soon as other threads pull further.
  thread_local std::vector<uint16_t> row;
  row.resize(c->frameBytes / sizeof(uint16_t));
  c->pullAt(i, reinterpret_cast<uint8_t*>(row.data()));
  return row.data();
}

void Identity::walkP(int i) {
  if (!streamedPrior()) return;
  DriverCursor* c = prior();
  if (detail::priorWalkPulls(c->position(), i, n)) {
    int idx = -1;
    c->pullAt(i, &idx);
  }
}

std::string Identity::priorBackend() {
  if (pMap.data) return "mmap P.f16";
  if (!priorPath.empty()) return prior()->label;
  return "none";
}

size_t Identity::priorResidentBytes() { return streamedPrior() ? prior()->residentBytes() : 0; }

uint64_t Identity::priorSeeks() { return streamedPrior() ? prior()->seeks() : 0; }

Drive loadDrive(const Manifest& m) {
  Drive d;
  d.frames = m.frames;
  const size_t rows = checkedBytes(m.frames, 1, "frames");
  d.xs = readExactArray<float>(resolveMember(m.dir, "drive/xs.f32"), rows * 63);
  d.xd = readExactArray<float>(resolveMember(m.dir, "drive/xd.f32"), rows * 63);
  d.si = readExactArray<int32_t>(resolveMember(m.dir, "drive/si.i32"), rows);
  for (int32_t s : d.si)
    if (s < 0 || s >= m.NT) fail("drive: si out of range");
  return d;
}

}  // namespace le
