// Bundle member names: the one place where a member name becomes a path, and
// the short-name to long-name aliases of the two bundle naming generations.
#pragma once

#include <string>
#include <string_view>

namespace le {

// True when `name` may be joined under a bundle directory: it is not absolute
// (no leading "/"), has no ".." path component and holds no NUL byte. Every
// member name that comes from a manifest or a container goes through this
// check (via memberPath) before it touches the file system.
bool isSafeMemberName(std::string_view name);

// The name for messages, with each NUL byte spelled "\0".
std::string printableMemberName(std::string_view name);

// dir + "/" + name (plain concatenation, dir is not normalised). Throws
// std::runtime_error naming the member and the bundle when the name fails
// isSafeMemberName, so no avatar file can point outside its bundle.
std::string memberPath(std::string_view dir, std::string_view name);

// The long alias of a short member name, or an empty string when it has none:
// the fixed table, then director graphs "model_<A>[_<B>].onnx" ->
// "render_model.batch<A>[.<B>].onnx", then drive arrays "drive/<stem><ext>" ->
// "idle_loop/<long stem><ext>".
std::string memberAlias(std::string_view name);

// Path of the file to open for member `name` of the bundle directory `dir`:
// the short name when it opens for reading, else its alias when that opens,
// else the short name (so a reader's "cannot open" message names it). A name
// without alias is returned without touching the file system. Throws only for
// an unsafe name (see memberPath).
std::string resolveMember(const std::string& dir, const std::string& name);

}  // namespace le
