/*
 * Reads the index of a packed container and unpacks its members into a directory, with helpers
 * that create and remove directory trees. Extraction runs in passes: the index is read and held
 * against the file size, then the names are checked, and only then are folders made and bytes
 * copied, so a container that fails those checks leaves nothing on disk. The index reader hands
 * its open file to the extraction, which seeks in it for each member. In both, running out of
 * memory becomes a status.
 */
#include "container.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The copy buffer comes from std::calloc and must go back through std::free, not delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

uint16_t u16le(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint64_t u64le(const unsigned char* p) {
  uint64_t v = 0;
  // Starts at the most significant byte, p[7]. Bytes 05 01 followed by six zeros give 1 after
  // p[1], then 256 + 5 = 261.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool readExact(FILE* f, void* dst, size_t n) { return n == 0 || std::fread(dst, 1, n, f) == n; }

// Opens a regular file for reading, close-on-exec. The open does not block,
// so a FIFO at the path is refused instead of waiting for a writer.
FILE* openRegularFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  // The type is checked on the open descriptor, so it is that of the very file that will be read.
  // F_SETFL with 0 then drops O_NONBLOCK, needed only for the open.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0) {
    ::close(fd);
    return nullptr;
  }
  FILE* f = ::fdopen(fd, "rb");
  // On success the stream owns the descriptor; only when fdopen fails is it still ours to close.
  if (!f) ::close(fd);
  return f;
}

bool isHeader(const unsigned char head[8]) {
  // memcmp looks at all four bytes, including the NUL at which a string compare would stop.
  return std::memcmp(head, "IMX\0", 4) == 0 && u16le(head + 4) == 2;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Reads the index entries of a container whose header has been read.
int readEntries(FILE* f, unsigned count, uint64_t fileSize, std::vector<be_container_entry>& entries) {
  // The count comes from a 16-bit field, so a false one reserves at most 65535 entries.
  entries.reserve(count);
  // The cap is 4x the file size; a product past 64 bits cannot be reached.
  const uint64_t cap = fileSize > UINT64_MAX / kBeMaxExpansion ? UINT64_MAX : fileSize * kBeMaxExpansion;
  uint64_t total = 0;
  for (unsigned i = 0; i < count; ++i) {
    unsigned char len[2], pos[16];
    be_container_entry e;
    if (!readExact(f, len, 2)) return kBeContainerInvalid;
    e.name.resize(u16le(len));
    if (!readExact(f, e.name.data(), e.name.size()) || !readExact(f, pos, 16)) return kBeContainerInvalid;
    e.offset = u64le(pos);
    e.size = u64le(pos + 8);
    // Subtracting avoids the overflow that offset + size could have. In a file of 100 bytes,
    // offset 90 with size 10 passes and size 11 fails; offset 100 passes only with size 0.
    if (e.offset > fileSize || e.size > fileSize - e.offset) return kBeContainerInvalid;
    if (__builtin_add_overflow(total, e.size, &total) || total > cap) return kBeContainerInvalid;
    entries.push_back(std::move(e));
  }
  return kBeContainerOk;
}

// Copies size bytes from the container's current position to path.
bool copyMember(FILE* in, uint64_t size, const std::string& path, char* buf) {
  FILE* out = std::fopen(path.c_str(), "wbe");
  if (!out) return false;
  bool ok = true;
  while (ok && size > 0) {
    // A member of 20 MiB is copied as 8, 8 and 4 MiB.
    const size_t chunk = size < kBeCopyBuffer ? static_cast<size_t>(size) : kBeCopyBuffer;
    ok = std::fread(buf, 1, chunk, in) == chunk && std::fwrite(buf, 1, chunk, out) == chunk;
    size -= chunk;
  }
  // A write that fails only when the last bytes are flushed fails the member.
  return std::fclose(out) == 0 && ok;
}

}  // namespace

void be_remove_tree(const std::string& dir) {
  // O_NOFOLLOW: a link in place of the directory is never listed through.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  // A directory that cannot be listed may still be empty, so rmdir is tried. On a symbolic link it
  // fails and the link stays.
  if (!d) {
    if (fd >= 0) ::close(fd);
    ::rmdir(dir.c_str());
    return;
  }
  // Names are collected before descending, so a deep tree never holds more
  // than one directory open.
  std::vector<std::string> names;
  try {
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    // Marks the handle as closed; the closedir after the catch is for a listing cut short by an
    // exception.
    d = nullptr;
    for (const std::string& name : names) {
      const std::string child = dir + "/" + name;
      struct stat st {};
      // lstat reports a link to a directory as a link, so it is unlinked and not descended into.
      if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        be_remove_tree(child);
      } else {
        ::unlink(child.c_str());
      }
    }
  } catch (const std::bad_alloc&) {
    // Out of memory: what could not be listed stays.
  }
  if (d) ::closedir(d);
  ::rmdir(dir.c_str());
}

bool be_is_packed_container(const char* path) {
  if (!path || !*path) return false;
  File f(openRegularFile(path));
  unsigned char head[8];
  return f && readExact(f.get(), head, 8) && isHeader(head);
}

int be_read_container_index(const char* path, FILE** file, uint64_t* size, std::vector<be_container_entry>* entries) {
  *file = nullptr;
  *size = 0;
  entries->clear();
  if (!path || !*path) return kBeContainerNoFile;
  FILE* f = openRegularFile(path);
  if (!f) return kBeContainerNoFile;
  *file = f;
  if (::fseeko(f, 0, SEEK_END) != 0) return kBeContainerInvalid;
  const off_t end = ::ftello(f);
  if (end <= 0) return kBeContainerInvalid;
  *size = static_cast<uint64_t>(end);
  std::rewind(f);
  unsigned char head[8];
  if (*size < 8 || !readExact(f, head, 8) || !isHeader(head)) return kBeContainerInvalid;
  int status;
  try {
    status = readEntries(f, u16le(head + 6), *size, *entries);
  } catch (const std::bad_alloc&) {
    status = kBeContainerInvalid;
  }
  // Entries read before the bad one are dropped: callers get a whole index or none.
  if (status != kBeContainerOk) entries->clear();
  return status;
}

bool be_is_safe_member_name(std::string_view name) {
  // The ".." test is wider than path parts: "a..b" is refused as well as "a/../b".
  return !name.empty() && !isSeparator(name.front()) && name.find("..") == std::string_view::npos &&
         !(name.size() >= 2 && name[1] == ':') && name.find('\0') == std::string_view::npos;
}

int be_extract_container(const char* container, const char* dest) {
  if (!container || !*container || !dest || !*dest) return kBeContainerNoFile;
  try {
    FILE* raw = nullptr;
    uint64_t size = 0;
    std::vector<be_container_entry> entries;
    const int status = be_read_container_index(container, &raw, &size, &entries);
    // Takes ownership before the status is looked at, so the early returns close the file too.
    File in(raw);
    if (status != kBeContainerOk) return status;
    for (const be_container_entry& e : entries) {
      if (!be_is_safe_member_name(e.name)) return kBeContainerInvalid;
    }
    if (!be_make_dirs(dest)) return kBeContainerInvalid;
    std::string root = dest;
    if (isSeparator(root.back())) root.pop_back();
    std::unique_ptr<char, FreeDeleter> buf(static_cast<char*>(std::calloc(kBeCopyBuffer, 1)));
    if (!buf) return kBeContainerInvalid;
    for (const be_container_entry& e : entries) {
      const std::string out = root + "/" + e.name;
      // The '/' just inserted guarantees a match, so cut is a valid position.
      const size_t cut = out.find_last_of("/\\");
      if (!be_make_dirs(out.substr(0, cut))) return kBeContainerInvalid;
      if (::fseeko(in.get(), static_cast<off_t>(e.offset), SEEK_SET) != 0) return kBeContainerInvalid;
      if (!copyMember(in.get(), e.size, out, buf.get())) return kBeContainerInvalid;
    }
    return kBeContainerOk;
  } catch (const std::bad_alloc&) {
    return kBeContainerInvalid;
  }
}

bool be_make_dirs(const std::string& path) {
  std::string prefix;
  auto make = [&prefix] {
    // The empty prefix is what stands before the first '/' of an absolute path.
    if (prefix.empty() || prefix == "." || (prefix.size() == 2 && prefix[1] == ':')) return true;
    // In "a//b" the second separator makes "a/" again; EEXIST lets it pass.
    return ::mkdir(prefix.c_str(), 0755) == 0 || errno == EEXIST;
  };
  for (const char c : path) {
    if (!isSeparator(c)) {
      prefix += c;
      continue;
    }
    if (!make()) return false;
    prefix += '/';
  }
  return make();
}
