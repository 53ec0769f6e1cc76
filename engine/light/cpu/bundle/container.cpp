#include "bundle/container.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "bundle/members.h"
#include "bundle/whole_file.h"

namespace le {

namespace {

constexpr std::string_view kMarkerSuffix = ".imx_unwrapped";
constexpr std::string_view kMarkerTag = "imx-unwrapped.v2";
constexpr std::string_view kSyntheticTag = "_imx_synthetic_manifest";
constexpr uint64_t kSyntheticMax = 4194304;  // 4 MiB
constexpr size_t kCopyBuffer = 8388608;      // 8 MiB

std::mutex& unwrapMutex() {
  static std::mutex mu;
  return mu;
}

std::string trimTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string baseName(const std::string& path) {
  const std::string t = trimTrailingSlashes(path);
  const size_t slash = t.rfind('/');
  return slash == std::string::npos ? t : t.substr(slash + 1);
}

std::string dirName(const std::string& path) {
  const std::string t = trimTrailingSlashes(path);
  const size_t slash = t.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return t.substr(0, slash);
}

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool entryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isRegularEntry(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Deletes a path without following symbolic links: a directory with all it
// holds, anything else unlinked. Errors are ignored; a missing path is left.
void removeTree(const std::string& path) {
  if (!entryExists(path)) return;
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        ::remove(p);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

// Creates a directory and its missing parents (0755). True when the path is a
// directory afterwards; "", "." and "/" count as made.
bool makeDirs(const std::string& path) {
  if (path.empty() || path == "." || path == "/") return true;
  if (isDirectory(path)) return true;
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/' && path[i - 1] != '/') ::mkdir(path.substr(0, i).c_str(), 0755);
  }
  ::mkdir(path.c_str(), 0755);
  return isDirectory(path);
}

std::string strip(const std::string& s) {
  constexpr const char* kBlank = " \t\r\n";
  const size_t b = s.find_first_not_of(kBlank);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

uint16_t u16le(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint64_t u64le(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool readExact(FILE* f, void* dst, size_t n) { return std::fread(dst, 1, n, f) == n; }

bool seekTo(FILE* f, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// The copy buffer, left uninitialised: it is always filled before use.
struct Buffer {
  std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  char* data() { return bytes.get(); }
  size_t size() const { return kCopyBuffer; }
};

struct Entry {
  std::string name;
  uint64_t offset;
  uint64_t size;
};

// The container's unsafe-name rule: empty, leading "/" or backslash, ".."
// anywhere, or a NUL byte. It is stricter than isSafeMemberName.
bool refusedByContainer(const std::string& name) {
  return name.empty() || name.front() == '/' || name.front() == '\\' ||
         name.find("..") != std::string::npos || name.find('\0') != std::string::npos ||
         !isSafeMemberName(name);
}

bool isSyntheticManifest(FILE* f, const Entry& e, Buffer& buf) {
  if (e.name != "manifest.json" || e.size < 1 || e.size > kSyntheticMax) return false;
  if (!seekTo(f, e.offset) || !readExact(f, buf.data(), e.size)) return false;
  return std::string_view(buf.data(), e.size).find(kSyntheticTag) != std::string_view::npos;
}

// Copies one member from the container to dest through dest + ".part".
void materialise(FILE* in, const std::string& container, const Entry& e, const std::string& dest,
                 Buffer& buf) {
  const std::string parent = dirName(dest);
  if (!makeDirs(parent)) throw std::runtime_error("cannot create " + parent);
  if (!seekTo(in, e.offset)) throw std::runtime_error(container + ": cannot seek to member " + e.name);
  const std::string part = dest + ".part";
  File out(std::fopen(part.c_str(), "wbe"));
  if (!out) throw std::runtime_error("cannot write " + part);
  uint64_t left = e.size;
  while (left > 0) {
    const size_t want = left < buf.size() ? static_cast<size_t>(left) : buf.size();
    const size_t got = std::fread(buf.data(), 1, want, in);
    if (got == 0) throw std::runtime_error(container + ": truncated payload for member " + e.name);
    if (std::fwrite(buf.data(), 1, got, out.get()) != got) {
      throw std::runtime_error("short write materialising " + dest);
    }
    left -= got;
  }
  const bool flushed = std::fflush(out.get()) == 0;
  const bool closed = std::fclose(out.release()) == 0;
  if (!flushed || !closed) throw std::runtime_error("flush failed materialising " + dest);
  if (std::rename(part.c_str(), dest.c_str()) != 0) {
    ::unlink(part.c_str());
    throw std::runtime_error("cannot place member " + dest);
  }
}

std::vector<Entry> readTable(FILE* f, const std::string& container) {
  unsigned char head[8];
  if (!readExact(f, head, 8) || std::string_view(reinterpret_cast<char*>(head), 4) != std::string_view("IMX\0", 4)) {
    throw std::runtime_error(container + ": not an IMX\\0 container");
  }
  const unsigned version = u16le(head + 4);
  if (version != 2) {
    throw std::runtime_error(container + ": unsupported IMX container version " + std::to_string(version));
  }
  const unsigned count = u16le(head + 6);
  std::vector<Entry> entries;
  entries.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    unsigned char len[2];
    if (!readExact(f, len, 2)) {
      throw std::runtime_error(container + ": truncated TOC at member " + std::to_string(i));
    }
    Entry e;
    e.name.resize(u16le(len));
    if (!readExact(f, e.name.data(), e.name.size())) {
      throw std::runtime_error(container + ": truncated member name at " + std::to_string(i));
    }
    unsigned char pos[16];
    if (!readExact(f, pos, 16)) {
      throw std::runtime_error(container + ": truncated TOC offsets at member " + e.name);
    }
    e.offset = u64le(pos);
    e.size = u64le(pos + 8);
    entries.push_back(std::move(e));
  }
  return entries;
}

// Unpacks every member of the container into the empty directory stage.
void unpackInto(const std::string& container, const std::string& stage) {
  File in(std::fopen(container.c_str(), "rbe"));
  if (!in) throw std::runtime_error("cannot open container " + container);
  const std::vector<Entry> entries = readTable(in.get(), container);
  Buffer buf;
  for (const Entry& e : entries) {
    if (refusedByContainer(e.name)) {
      throw std::runtime_error(container + ": refusing unsafe member name '" + printableMemberName(e.name) + "'");
    }
    if (isSyntheticManifest(in.get(), e, buf)) continue;
    materialise(in.get(), container, e, memberPath(stage, e.name), buf);
  }
}

std::string expectedMarker(const std::string& container, const struct stat& st) {
  const long long mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return std::string(kMarkerTag) + " " + baseName(container) + " " + std::to_string(st.st_size) + " " +
         std::to_string(mtimeNs) + " " + std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// The marker's text, or "" when it cannot be read.
std::string readMarker(const std::string& marker) {
  std::string text;
  try {
    readWholeFileIfOpens(marker, text);
  } catch (const std::runtime_error&) {
    text.clear();
  }
  return text;
}

void writeMarker(const std::string& marker, const std::string& text) {
  File out(std::fopen(marker.c_str(), "wbe"));
  if (!out) throw std::runtime_error("cannot write unwrap marker " + marker);
  const bool written = std::fwrite(text.data(), 1, text.size(), out.get()) == text.size();
  const bool flushed = std::fflush(out.get()) == 0;
  const bool closed = std::fclose(out.release()) == 0;
  if (!written || !flushed || !closed) throw std::runtime_error("short write on unwrap marker " + marker);
}

}  // namespace

namespace imx {

std::string unwrapTarget(const std::string& container) {
  const char* root = std::getenv("LE_IMX_UNWRAP_ROOT");
  const std::string dir = root && *root ? trimTrailingSlashes(root) : dirName(container);
  std::string base = baseName(container);
  if (endsWith(base, ".imx")) base.resize(base.size() - 4);
  if (!endsWith(base, ".lebundle")) base += ".lebundle";
  return dir + "/" + base;
}

std::string markerPath(const std::string& target) { return target + std::string(kMarkerSuffix); }

// The members are unpacked into target + ".part" and that directory is
// renamed into place, so a target directory is only ever complete. Only a
// target that carries a marker (an earlier unwrap's) is ever deleted.
std::string unwrapContainer(const std::string& container) {
  const std::string target = unwrapTarget(container);
  const std::string marker = markerPath(target);
  std::lock_guard<std::mutex> lock(unwrapMutex());

  struct stat st {};
  if (::lstat(container.c_str(), &st) != 0) throw std::runtime_error("cannot stat container " + container);
  const std::string expected = expectedMarker(container, st);

  if (isDirectory(target) && strip(readMarker(marker)) == expected) return target;
  const bool replacing = entryExists(target);
  if (replacing && !isRegularEntry(marker)) {
    throw std::runtime_error(target + " is in the way of unwrapping " + container +
                             " and carries no unwrap marker " + marker +
                             " — refusing to delete what this library did not make");
  }

  const std::string stage = target + ".part";
  removeTree(stage);
  if (!makeDirs(stage)) throw std::runtime_error("cannot create unwrap dir " + stage);
  try {
    unpackInto(container, stage);
    // The old target goes first, then the marker is written while no target
    // exists, then the complete stage takes the target's place: at every step
    // a target on disk is either complete or flagged by a marker.
    if (replacing) removeTree(target);
    writeMarker(marker, expected);
    if (std::rename(stage.c_str(), target.c_str()) != 0) {
      ::unlink(marker.c_str());
      throw std::runtime_error("cannot place unwrap dir " + target);
    }
  } catch (...) {
    removeTree(stage);
    throw;
  }
  std::fprintf(stderr, "[le] unwrapped %s -> %s\n", container.c_str(), target.c_str());
  return target;
}

}  // namespace imx

bool isImxV2File(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  File f(std::fopen(path.c_str(), "rbe"));
  unsigned char head[8];
  if (!f || !readExact(f.get(), head, 8)) return false;
  return std::string_view(reinterpret_cast<char*>(head), 4) == std::string_view("IMX\0", 4) && u16le(head + 4) == 2;
}

std::string resolveBundlePath(const std::string& path) {
  if (path.empty()) return path;
  if (isDirectory(path) && !entryExists(trimTrailingSlashes(path) + std::string(kMarkerSuffix))) return path;
  if (endsWith(path, ".imx") && isImxV2File(path)) return imx::unwrapContainer(path);
  const std::string withSuffix = trimTrailingSlashes(path) + ".imx";
  if (isImxV2File(withSuffix)) return imx::unwrapContainer(withSuffix);
  if (isImxV2File(path)) return imx::unwrapContainer(path);
  return path;
}

}  // namespace le
