// IMX v2 containers and bundle paths. A container is never read in place: the
// first open unwraps it into an ordinary bundle directory beside it (or under
// LE_IMX_UNWRAP_ROOT), and a marker file next to that directory records which
// container it was made from, so later opens reuse it.
//
// Layout (little-endian, packed): "IMX\0", u16 version 2, u16 member count N,
// then N entries of u16 name length L, L name bytes, u64 offset, u64 size.
#pragma once

#include <string>

namespace le {

// True when path names a regular file (links followed) whose first 8 bytes
// are "IMX\0" and version 2. Never throws.
bool isImxV2File(const std::string& path);

// The bundle directory to read for path: a plain directory as it is, a
// container (with or without its ".imx" suffix) unwrapped once. A path that is
// neither comes back unchanged for the caller to fail on. Throws the unwrap's
// std::runtime_error messages.
std::string resolveBundlePath(const std::string& path);

namespace imx {

// Where container C unwraps to: R + "/" + B, with R = LE_IMX_UNWRAP_ROOT (when
// set and not empty) or C's directory, and B = C's last component without
// ".imx", with ".lebundle" appended unless already there.
std::string unwrapTarget(const std::string& container);

// The marker file beside an unwrap directory.
std::string markerPath(const std::string& target);

// Unwraps container C into unwrapTarget(C) unless the marker there says the
// directory was made from this very container (same name, size, modification
// time and inode); returns the directory. Serialised by a process-wide mutex.
// A target directory without marker is never deleted: the unwrap refuses.
std::string unwrapContainer(const std::string& container);

}  // namespace imx

}  // namespace le
