/*
 * Turns member names into paths inside a bundle and finds which of two naming generations is on
 * disk. resolveMember builds the short path through memberPath, which refuses unsafe names, then
 * asks memberAlias for the long name and probes the files only if there is one. The alias path
 * passes through the same check.
 */
#include "bundle/members.h"

#include <stdexcept>

#include "bundle/whole_file.h"

namespace le {

namespace {

struct Alias {
  std::string_view shortName;
  std::string_view longName;
};

constexpr Alias kAliases[] = {
    {"P.f16", "source_frames.f16"},
    {"P_hevc.mov", "source_frames.hevc"},
    {"a2x_enc_stream.onnx", "audio_motion_encoder.onnx"},
    {"a2x_dec.onnx", "audio_motion_decoder.onnx"},
    {"M.f32", "paste_transform.f32"},
    {"mask_512.u8", "paste_mask.u8"},
    {"pooled64.f16", "pooled_features.f16"},
    {"fs_red.f16", "feature_synth.f16"},
    {"xs_target.bin", "target_keypoints.bin"},
};

// Matched against the part between "drive/" and the first dot.
constexpr Alias kDriveStems[] = {
    {"xs", "source_keypoints"},
    {"xd", "driven_keypoints"},
    {"si", "source_index"},
};

}  // namespace

// A raw NUL would cut the message short for readers of what(), which returns a C string.
std::string printableMemberName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

bool isSafeMemberName(std::string_view name) {
  if (!name.empty() && name.front() == '/') return false;
  if (name.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  // Using <= also examines the component after a final slash. The loop still ends, because the
  // last component sets start to size + 1.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string memberPath(std::string_view dir, std::string_view name) {
  if (!isSafeMemberName(name)) {
    throw std::runtime_error("bundle member name '" + printableMemberName(name) +
                             "' is unsafe (absolute path, \"..\" component or NUL byte) — "
                             "refusing to resolve it outside the bundle " + std::string(dir));
  }
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir).append("/").append(name);
  return path;
}

std::string memberAlias(std::string_view name) {
  for (const Alias& a : kAliases) {
    if (name == a.shortName) return std::string(a.longName);
  }

  constexpr std::string_view kModel = "model_", kOnnx = ".onnx";
  // The strict size test rejects "model_.onnx" and keeps prefix and suffix from overlapping.
  if (name.size() > kModel.size() + kOnnx.size() && name.starts_with(kModel) &&
      name.ends_with(kOnnx)) {
    const std::string_view mid =
        name.substr(kModel.size(), name.size() - kModel.size() - kOnnx.size());
    // Only the first underscore splits: "b2_x_y" gives "b2" and "x_y". A trailing underscore adds
    // nothing.
    const size_t us = mid.find('_');
    std::string alias = "render_model.batch";
    alias += mid.substr(0, us);
    if (us != std::string_view::npos && us + 1 < mid.size()) {
      alias += '.';
      alias += mid.substr(us + 1);
    }
    alias += kOnnx;
    return alias;
  }

  constexpr std::string_view kDrive = "drive/";
  if (name.starts_with(kDrive)) {
    const std::string_view rest = name.substr(kDrive.size());
    const size_t dot = rest.find('.');
    const std::string_view stem = rest.substr(0, dot);
    // Without a dot, substr(npos) would throw, so the extension is left empty.
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : rest.substr(dot);
    std::string alias = "idle_loop/";
    // An unknown stem is kept, so "drive/xsx.f32" becomes "idle_loop/xsx.f32".
    std::string_view mapped = stem;
    for (const Alias& s : kDriveStems) {
      if (stem == s.shortName) mapped = s.longName;
    }
    alias.append(mapped).append(ext);
    return alias;
  }
  return {};
}

std::string resolveMember(const std::string& dir, const std::string& name) {
  std::string primary = memberPath(dir, name);
  const std::string alias = memberAlias(name);
  if (alias.empty() || opensForReading(primary)) return primary;
  const std::string second = memberPath(dir, alias);
  return opensForReading(second) ? second : primary;
}

}  // namespace le
