// Opening and reading bundle files. Every member is opened without blocking
// and must be a regular file: a FIFO, socket or device planted in an avatar
// file is refused by name instead of stalling the open or the read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace le {

// A file opened read-only that is known to be a regular file.
class RegularFile {
 public:
  // Opens path without blocking. ok() is false when it cannot be opened (it is
  // missing or unreadable). Throws std::runtime_error "cannot open <path>: it
  // is a <kind>, not a regular file" when it names anything else.
  explicit RegularFile(const std::string& path);
  ~RegularFile();
  RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), st_(other.st_) { other.fd_ = -1; }
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Status of the opened file (what is read, links followed).
  const struct stat& status() const { return st_; }
  uint64_t size() const { return static_cast<uint64_t>(st_.st_size); }
  // Reads exactly n bytes at the current position; false on a short read.
  bool readExact(void* dst, size_t n);
  // Hands the descriptor to the caller, who closes it.
  int release();

 private:
  int fd_ = -1;
  struct stat st_ {};
};

// The whole file, read by its size. Throws std::runtime_error
// "cannot open <path>" or "short read <path>", or the RegularFile refusal.
std::string readWholeFile(const std::string& path);

// Like readWholeFile, but returns false and leaves `out` alone when the file
// does not open for reading.
bool readWholeFileIfOpens(const std::string& path, std::string& out);

// The whole file as float32 values (size / 4 of them, a trailing remainder
// ignored), or false with `out` left alone when it does not open. When
// `expected` is not 0, a count other than it throws "<path>: <count> floats,
// expected <expected>" before anything is allocated. Otherwise throws as
// readWholeFile does.
bool readFloatFileIfOpens(const std::string& path, std::vector<float>& out, size_t expected = 0);

// The path itself, once whatever it names has been checked to be a regular
// file, for a library that opens files by name (ONNX Runtime): throws the
// RegularFile refusal for a FIFO, directory, socket or device. A path that
// does not open is returned as is, for the library's own open to report.
const std::string& regularFilePath(const std::string& path);

// True when the path's status can be read (it exists).
bool pathExists(const std::string& path);

// True when opening the path read-only succeeds (the file is closed at once).
// Never blocks, whatever the path names.
bool opensForReading(const std::string& path);

}  // namespace le
