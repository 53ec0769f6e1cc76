// Whole-file reads for small bundle files (manifest, marker, lip template).
#pragma once

#include <string>

namespace le {

// The whole file, read by its size. Throws std::runtime_error
// "cannot open <path>" or "short read <path>".
std::string readWholeFile(const std::string& path);

// Like readWholeFile, but returns false and leaves `out` alone when the file
// does not open for reading.
bool readWholeFileIfOpens(const std::string& path, std::string& out);

// True when the path's status can be read (it exists).
bool pathExists(const std::string& path);

// True when opening the path read-only succeeds (the file is closed at once).
bool opensForReading(const std::string& path);

}  // namespace le
