// The plug-in's own reader of packed IMX v2 containers: a session opened on
// a container gets a private copy of its members in a fresh directory, which
// goes away with the session.
//
// Layout (little-endian): "IMX\0", u16 version 2, u16 member count N, then N
// index entries of u16 name length L, L name bytes, u64 offset, u64 size.
// Member data lies anywhere in the file; ranges may overlap.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// Statuses of the index reader and of the extraction.
inline constexpr int kBeContainerOk = 0;
inline constexpr int kBeContainerNoFile = 1;   // no usable path: NULL, empty, a directory, unopenable
inline constexpr int kBeContainerInvalid = 2;  // not a valid container, unsafe, or an I/O failure

// Extraction streams every member through one buffer of this size.
inline constexpr size_t kBeCopyBuffer = 8388608;

// The bytes all members may add up to, as a multiple of the container's
// size: overlapping members must not turn a small file into a full disk.
inline constexpr uint64_t kBeMaxExpansion = 4;

struct be_container_entry {
  std::string name;
  uint64_t offset;
  uint64_t size;
};

// True when path names a file whose first 8 bytes are "IMX\0" and version 2
// (the member count is not looked at). A directory is never a container.
bool be_is_packed_container(const char* path);

// Reads the index of the container at path into entries (emptied first) and
// its size into *size (0 until known). Every entry must lie inside the file,
// and the entry sizes together may not exceed kBeMaxExpansion times the file
// size. Whatever the status, *file receives the open container (or NULL) and
// the caller closes it.
int be_read_container_index(const char* path, FILE** file, uint64_t* size, std::vector<be_container_entry>* entries);

// True when a member name may be joined under the destination: not empty, no
// leading '/' or '\', no ".." anywhere, no ':' as second character, no NUL.
bool be_is_safe_member_name(std::string_view name);

// Extracts every member of the container into dest (created as needed),
// member "a/b" to dest + "/a/b". Names are all checked before anything is
// created. Returns 0, 1 (a path NULL or empty, or the index reader's 1) or 2.
// Files written before a failure stay; the caller removes dest.
int be_extract_container(const char* container, const char* dest);

// Creates each directory along path (mode 0755), '/' and '\' both counting as
// separators; "", "." and drive prefixes such as "C:" are skipped. False as
// soon as one creation fails other than by the name existing already.
bool be_make_dirs(const std::string& path);

// Removes dir and everything under it, depth first, never following a
// symbolic link (a link is unlinked, its target left alone). Errors are
// ignored. Only for directories the plug-in created itself.
void be_remove_tree(const std::string& dir);
