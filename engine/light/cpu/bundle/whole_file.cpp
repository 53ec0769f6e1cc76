/*
 * Loads bundle files whole, after an open-and-check step in the RegularFile constructor that each
 * loader goes through. A path that does not open becomes a false return, which readWholeFile turns
 * into an exception, while a wrong kind of file or a short read throws. The size that fstat
 * reports at open fixes how much is read. The two yes/no queries, pathExists and opensForReading,
 * skip the file-kind check.
 */
#include "bundle/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace le {

namespace {

constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a special file";
}

}  // namespace

RegularFile::RegularFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO without a writer (or a device) returns at once.
  const int fd = ::open(path.c_str(), kOpenFlags);
  if (fd < 0) return;
  if (::fstat(fd, &st_) != 0) {
    // close may overwrite errno, so the fstat reason is kept for a caller that looks at it once
    // ok() is false.
    const int err = errno;
    ::close(fd);
    errno = err;
    return;
  }
  // The destructor does not run when a constructor throws, so the descriptor is closed by hand
  // before the refusal.
  if (!S_ISREG(st_.st_mode)) {
    ::close(fd);
    throw std::runtime_error("cannot open " + path + ": it is " + kindOf(st_.st_mode) + ", not a regular file");
  }
  // Reads of a regular file never block; the flag only mattered for the open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  fd_ = fd;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool RegularFile::readExact(void* dst, size_t n) {
  char* p = static_cast<char*>(dst);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd_, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the file ended early, for instance because it shrank after its size was taken.
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

int RegularFile::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

// `count` elements of the opened file into a new buffer that replaces `out`.
template <class Buffer>
void readInto(RegularFile& f, const std::string& path, size_t count, Buffer& out) {
  Buffer data(count, typename Buffer::value_type{});
  if (!f.readExact(data.data(), count * sizeof(typename Buffer::value_type)))
    throw std::runtime_error("short read " + path);
  // Reached only after a full read, so a throw leaves the caller's old contents in place.
  out = std::move(data);
}

}  // namespace

std::string readWholeFile(const std::string& path) {
  std::string data;
  if (!readWholeFileIfOpens(path, data)) throw std::runtime_error("cannot open " + path);
  return data;
}

bool readWholeFileIfOpens(const std::string& path, std::string& out) {
  RegularFile f(path);
  if (!f.ok()) return false;
  readInto(f, path, static_cast<size_t>(f.size()), out);
  return true;
}

bool readFloatFileIfOpens(const std::string& path, std::vector<float>& out, size_t expected) {
  RegularFile f(path);
  if (!f.ok()) return false;
  // Integer division: a 10-byte file counts as 2 floats, and 8 bytes are read.
  const uint64_t count = f.size() / sizeof(float);
  if (expected != 0 && count != expected)
    throw std::runtime_error(path + ": " + std::to_string(count) + " floats, expected " + std::to_string(expected));
  readInto(f, path, static_cast<size_t>(count), out);
  return true;
}

const std::string& regularFilePath(const std::string& path) {
  RegularFile checked(path);
  // This refers to the caller's own string, which must outlive the returned reference.
  return path;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool opensForReading(const std::string& path) {
  const int fd = ::open(path.c_str(), kOpenFlags);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace le
