#include "bundle/container.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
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
constexpr std::string_view kLockSuffix = ".lock";
// An unwrap writes at most this many times the container's size.
constexpr uint64_t kMaxExpansion = 4;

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

// Reads exactly n bytes at offset; false on a short read or an offset past
// what a file offset can hold.
bool readAt(int fd, void* dst, size_t n, uint64_t offset) {
  char* p = static_cast<char*>(dst);
  size_t got = 0;
  while (got < n) {
    const uint64_t at = offset + got;
    if (at > static_cast<uint64_t>(INT64_MAX)) return false;
    const ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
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

// The file a member name lands on, spelled one way: "a//b", "./a/b" and
// "a/b/" all name "a/b".
std::string canonicalName(const std::string& name) {
  std::string out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
    start = end + 1;
  }
  return out;
}

// A member staged under a name no member can have: every name with ".."
// in it is refused, so "<member>..part" never overwrites another member.
std::string stagingName(const std::string& dest) { return dest + "..part"; }

[[noreturn]] void namedTwice(const std::string& container, const std::string& name) {
  throw std::runtime_error(container + ": member '" + printableMemberName(name) +
                           "' is named twice — refusing a malformed container");
}

bool isSyntheticManifest(int fd, const Entry& e, Buffer& buf) {
  if (e.name != "manifest.json" || e.size < 1 || e.size > kSyntheticMax) return false;
  if (!readAt(fd, buf.data(), e.size, e.offset)) return false;
  return std::string_view(buf.data(), e.size).find(kSyntheticTag) != std::string_view::npos;
}

// Renames from to dest unless dest exists (false with errno EEXIST then).
bool placeWithoutReplacing(const std::string& from, const std::string& dest) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE: the stage is ours alone, so a
  // check before the rename is enough.
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return std::rename(from.c_str(), dest.c_str()) == 0;
}

// Copies one member from the container to dest. The bytes go to a new file
// (never through a link or over an existing file) that is then renamed into
// place.
void materialise(int in, const std::string& container, const Entry& e, const std::string& dest, Buffer& buf) {
  const std::string parent = dirName(dest);
  if (!makeDirs(parent)) throw std::runtime_error("cannot create " + parent);
  const std::string part = stagingName(dest);
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + part);
  File out(::fdopen(fd, "wb"));
  if (!out) {
    ::close(fd);
    ::unlink(part.c_str());
    throw std::runtime_error("cannot write " + part);
  }
  uint64_t left = e.size, at = e.offset;
  try {
    while (left > 0) {
      const size_t want = left < buf.size() ? static_cast<size_t>(left) : buf.size();
      if (!readAt(in, buf.data(), want, at))
        throw std::runtime_error(container + ": truncated payload for member " + e.name);
      if (std::fwrite(buf.data(), 1, want, out.get()) != want) {
        throw std::runtime_error("short write materialising " + dest);
      }
      left -= want;
      at += want;
    }
    const bool flushed = std::fflush(out.get()) == 0;
    const bool closed = std::fclose(out.release()) == 0;
    if (!flushed || !closed) throw std::runtime_error("flush failed materialising " + dest);
  } catch (...) {
    out.reset();
    ::unlink(part.c_str());
    throw;
  }
  if (!placeWithoutReplacing(part, dest)) {
    const int err = errno;
    ::unlink(part.c_str());
    if (err == EEXIST) namedTwice(container, e.name);
    throw std::runtime_error("cannot place member " + dest);
  }
}

std::vector<Entry> readTable(RegularFile& f, const std::string& container) {
  unsigned char head[8];
  if (!f.readExact(head, 8) || std::string_view(reinterpret_cast<char*>(head), 4) != std::string_view("IMX\0", 4)) {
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
    if (!f.readExact(len, 2)) {
      throw std::runtime_error(container + ": truncated TOC at member " + std::to_string(i));
    }
    Entry e;
    e.name.resize(u16le(len));
    if (!f.readExact(e.name.data(), e.name.size())) {
      throw std::runtime_error(container + ": truncated member name at " + std::to_string(i));
    }
    unsigned char pos[16];
    if (!f.readExact(pos, 16)) {
      throw std::runtime_error(container + ": truncated TOC offsets at member " + e.name);
    }
    e.offset = u64le(pos);
    e.size = u64le(pos + 8);
    entries.push_back(std::move(e));
  }
  return entries;
}

// Refuses a table before anything is written: unsafe names, payloads past
// the end of the file, a member named twice, and members that add up to more
// than 4 times the container (extents may overlap, so a small file could
// otherwise fill the disk).
void checkTable(const std::vector<Entry>& entries, const std::string& container, uint64_t fileBytes) {
  std::set<std::string> names;
  uint64_t total = 0;
  bool overflow = false;
  for (const Entry& e : entries) {
    if (refusedByContainer(e.name)) {
      throw std::runtime_error(container + ": refusing unsafe member name '" + printableMemberName(e.name) + "'");
    }
    uint64_t end;
    if (__builtin_add_overflow(e.offset, e.size, &end) || end > fileBytes) {
      throw std::runtime_error(container + ": truncated payload for member " + e.name);
    }
    if (!names.insert(canonicalName(e.name)).second) namedTwice(container, e.name);
    overflow = overflow || __builtin_add_overflow(total, e.size, &total);
  }
  uint64_t cap;
  if (__builtin_mul_overflow(fileBytes, kMaxExpansion, &cap)) cap = UINT64_MAX;
  if (overflow || total > cap) {
    throw std::runtime_error(container + ": its members add up to " + (overflow ? "more than 2^64" : std::to_string(total)) +
                             " bytes, more than " + std::to_string(kMaxExpansion) + " times the container's " +
                             std::to_string(fileBytes) + " — refusing to unwrap it");
  }
}

// Unpacks the members of the opened container into the empty directory
// stage.
void unpackInto(RegularFile& in, const std::vector<Entry>& entries, const std::string& container,
                const std::string& stage) {
  Buffer buf;
  for (const Entry& e : entries) {
    if (isSyntheticManifest(in.fd(), e, buf)) continue;
    materialise(in.fd(), container, e, memberPath(stage, e.name), buf);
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

// True when target is a directory whose marker names this very container.
bool unwrapIsCurrent(const std::string& target, const std::string& marker, const std::string& expected) {
  return isDirectory(target) && strip(readMarker(marker)) == expected;
}

// The marker goes to a new file beside it, then replaces it by rename: a
// link planted at the marker's path is replaced, never written through.
void writeMarker(const std::string& marker, const std::string& text) {
  std::string temp = marker + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot write unwrap marker " + marker);
  ::fchmod(fd, 0644);
  File out(::fdopen(fd, "wb"));
  if (!out) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw std::runtime_error("cannot write unwrap marker " + marker);
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), out.get()) == text.size();
  const bool flushed = std::fflush(out.get()) == 0;
  const bool closed = std::fclose(out.release()) == 0;
  if (!written || !flushed || !closed) {
    ::unlink(temp.c_str());
    throw std::runtime_error("short write on unwrap marker " + marker);
  }
  if (std::rename(temp.c_str(), marker.c_str()) != 0) {
    ::unlink(temp.c_str());
    throw std::runtime_error("cannot write unwrap marker " + marker);
  }
}

// An advisory lock on a file beside the unwrap target, so that processes
// unwrapping the same container take turns. Its holder removes the file
// before letting go, so none stays behind; a process that wakes up holding a
// file already removed takes the one now at the path instead.
class UnwrapLock {
 public:
  explicit UnwrapLock(std::string path) : path_(std::move(path)) {
    for (;;) {
      fd_ = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
      struct stat held {}, named {};
      if (fd_ < 0 || ::fstat(fd_, &held) != 0 || !S_ISREG(held.st_mode)) fail();
      int rc;
      while ((rc = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (rc != 0) fail();
      if (::lstat(path_.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) return;
      ::close(fd_);
    }
  }
  ~UnwrapLock() {
    ::unlink(path_.c_str());
    ::close(fd_);
  }
  UnwrapLock(const UnwrapLock&) = delete;
  UnwrapLock& operator=(const UnwrapLock&) = delete;

 private:
  [[noreturn]] void fail() {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot lock " + path_ + " (a regular file this library creates beside the unwrap)");
  }

  std::string path_;
  int fd_ = -1;
};

// The container, opened for reading; the status that the marker records is
// the opened file's, so a container reached through a link is described by
// what is read.
RegularFile openContainer(const std::string& container) {
  try {
    RegularFile f(container);
    if (f.ok()) return f;
  } catch (const std::runtime_error&) {
    throw std::runtime_error("cannot open container " + container + " (not a regular file)");
  }
  if (!pathExists(container)) throw std::runtime_error("cannot stat container " + container);
  throw std::runtime_error("cannot open container " + container);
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
// target that carries a marker (an earlier unwrap's) is ever deleted. Within
// the process a mutex, across processes a lock file beside the target,
// serialise the unwrap from the marker check to the rename.
std::string unwrapContainer(const std::string& container) {
  const std::string target = unwrapTarget(container);
  const std::string marker = markerPath(target);
  std::lock_guard<std::mutex> lock(unwrapMutex());

  RegularFile in = openContainer(container);
  const std::string expected = expectedMarker(container, in.status());
  if (unwrapIsCurrent(target, marker, expected)) return target;
  // A container that the unwrap would refuse is refused before anything is
  // created or written.
  const std::vector<Entry> entries = readTable(in, container);
  checkTable(entries, container, in.size());

  const std::string parent = dirName(target);
  if (!makeDirs(parent)) throw std::runtime_error("cannot create unwrap dir " + parent);
  UnwrapLock fileLock(target + std::string(kLockSuffix));
  // Another process may have finished this very unwrap while this one waited.
  if (unwrapIsCurrent(target, marker, expected)) return target;

  const bool replacing = entryExists(target);
  if (replacing && !isRegularEntry(marker)) {
    throw std::runtime_error(target + " is in the way of unwrapping " + container +
                             " and carries no unwrap marker " + marker +
                             " — refusing to delete what this library did not make");
  }

  const std::string stage = target + ".part";
  removeTree(stage);
  if (::mkdir(stage.c_str(), 0755) != 0) throw std::runtime_error("cannot create unwrap dir " + stage);
  try {
    unpackInto(in, entries, container, stage);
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
  try {
    RegularFile f(path);
    unsigned char head[8];
    if (!f.ok() || !f.readExact(head, 8)) return false;
    return std::string_view(reinterpret_cast<char*>(head), 4) == std::string_view("IMX\0", 4) &&
           u16le(head + 4) == 2;
  } catch (const std::runtime_error&) {
    return false;  // not a regular file
  }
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
