/*
 * Finds the audio encoder's ONNX files on disk and publishes their paths to the process through
 * environment variables. One lookup finds the full encoder for W2V_ONNX, the other a matching
 * trunk and head for the two LE_A2X_W2V variables. Both try locations named by the environment
 * first, then walk the ordered folders of be_asset_roots. Calling be_asset_env_full_window before
 * be_asset_env_window_pair matters, since the pair search looks beside W2V_ONNX before it tries
 * those folders.
 */
#include "assets.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "options.h"

namespace {

constexpr const char* kTrunkId = "audio-encoder-fp16-window-trunk";
constexpr const char* kHeadId = "audio-encoder-fp16-window-head";

constexpr const char* kFallbackWarning =
    "[lumeth2-light] VELMORA_AUDIO_ENCODER_WINDOW_FALLBACK: the short-window streaming audio encoder is THE "
    "audio frontend but its trunk/head artifacts were not found (searched the shared-asset dirs + next to "
    "$W2V_ONNX for audio_encoder_fp16_window_{trunk,head}.onnx, legacy w2v_trunk32.onnx/w2v_head32.onnx). "
    "This session serves the LEGACY full-8s audio hop instead (reference quality, 2.8-3.9x the audio hop "
    "latency). Ship the pair beside the shared audio encoder (tools/export_w2v_window) — there is no mode to "
    "select, only bytes to deploy.\n";

// stat follows symbolic links, so a link to a file passes while a folder or a dangling link does
// not.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Actually opening the file also tests permission, which isRegularFile does not.
bool opensForReading(const char* path) {
  FILE* f = std::fopen(path, "rbe");
  if (!f) return false;
  std::fclose(f);
  return true;
}

// The first entry of dir whose name passes the encoder test, in listing order.
std::string firstEncoderIn(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  // A folder that is absent or unreadable counts as holding no encoder, so the caller moves on to
  // the next root.
  if (!d) return {};
  std::string found;
  while (const dirent* e = ::readdir(d)) {
    if (be_is_w2v_encoder_name(e->d_name)) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found.empty() ? found : dir + "/" + found;
}

}  // namespace

// Looks up this function's own address to learn which loaded binary contains it. A path of
// /opt/app/lib/x.so gives /opt/app/lib; a path without a slash gives an empty string.
std::string be_module_dir() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&be_module_dir), &info) == 0 || !info.dli_fname) return {};
  const std::string file = info.dli_fname;
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

// The order is the priority, as callers stop at the first hit. Folders are listed without checking
// that they exist.
std::vector<std::string> be_asset_roots(const std::string& moduleDir) {
  std::vector<std::string> roots;
  // With an empty module folder these suffixes would turn into absolute paths such as /models.
  if (!moduleDir.empty()) {
    for (const char* sub : {"", "/models", "/lumeth2-resources", "/../share/velmora",
                            "/../share/velmora/lumeth2-resources", "/../models"}) {
      roots.push_back(moduleDir + sub);
    }
  }
  if (const char* models = be_nonempty_env("VELMORA_MODELS_ROOT")) {
    roots.emplace_back(models);
    roots.push_back(std::string(models) + "/lumeth2-resources");
  }
  roots.emplace_back("/opt/velmora/models");
  roots.emplace_back("/usr/local/share/velmora");
  roots.emplace_back("/usr/local/share/velmora/lumeth2-resources");
  if (const char* home = be_nonempty_env("HOME")) roots.push_back(std::string(home) + "/.velmora/models");
  return roots;
}

// Window trunk and head names match none of these tests, so half a pair is not taken for the full
// encoder.
bool be_is_w2v_encoder_name(std::string_view name) {
  for (const char* exact : {"a2x_w2v.onnx", "wav2vec2_fp32_8s.onnx", "wav2vec2_int8.onnx", "audio_encoder_fp32.onnx",
                            "audio_encoder_fp16.onnx"}) {
    if (name == exact) return true;
  }
  constexpr std::string_view kOnnx = ".onnx";
  auto framed = [&](std::string_view prefix) {
    return name.size() >= prefix.size() + kOnnx.size() && name.starts_with(prefix) && name.ends_with(kOnnx);
  };
  // wav2vec2_int8.onnx lacks "8s" and passes only through the exact list above.
  return framed("a2x_w2v") || (framed("wav2vec2") && name.find("8s") != std::string_view::npos);
}

std::string be_find_w2v_encoder(const std::string& moduleDir) {
  // A file named here skips the name test but must exist; otherwise the search goes on through the
  // roots.
  if (const char* given = be_nonempty_env("VELMORA_W2V_ONNX"); given && isRegularFile(given)) return given;
  for (const std::string& root : be_asset_roots(moduleDir)) {
    std::string found = firstEncoderIn(root);
    if (!found.empty()) return found;
  }
  return {};
}

// Position links the two lists: entry i of the trunk names belongs with entry i of the head names.
// An unknown id gives an empty list.
std::vector<std::string> be_window_pair_names(std::string_view assetId) {
  if (assetId == kTrunkId) return {"audio_encoder_fp16_window_trunk.onnx", "w2v_trunk32.onnx"};
  if (assetId == kHeadId) return {"audio_encoder_fp16_window_head.onnx", "w2v_head32.onnx"};
  return {};
}

// Both files must come from the same position, so audio_encoder_fp16_window_trunk.onnx beside only
// w2v_head32.onnx is no pair. The outputs are written only on success.
bool be_find_window_pair_in(const std::string& dir, std::string& trunk, std::string& head) {
  const std::vector<std::string> trunks = be_window_pair_names(kTrunkId);
  const std::vector<std::string> heads = be_window_pair_names(kHeadId);
  for (size_t i = 0; i < trunks.size() && i < heads.size(); ++i) {
    std::string t = dir + "/" + trunks[i];
    if (!isRegularFile(t)) continue;
    std::string h = dir + "/" + heads[i];
    if (!isRegularFile(h)) continue;
    trunk = std::move(t);
    head = std::move(h);
    return true;
  }
  return false;
}

bool be_find_window_pair(std::string& trunk, std::string& head, const std::string& moduleDir) {
  for (const char* var : {"VELMORA_W2V_ONNX", "W2V_ONNX"}) {
    const char* v = be_nonempty_env(var);
    if (!v) continue;
    const std::string value = v;
    const size_t slash = value.rfind('/');
    // Only the folder part is used, so the named file itself need not exist. A bare file name has
    // no folder and is passed over.
    if (slash != std::string::npos && be_find_window_pair_in(value.substr(0, slash), trunk, head)) return true;
  }
  for (const std::string& root : be_asset_roots(moduleDir)) {
    if (be_find_window_pair_in(root, trunk, head)) return true;
  }
  return false;
}

void be_asset_env_full_window() {
  if (be_nonempty_env("W2V_ONNX")) return;
  const std::string found = be_find_w2v_encoder(be_module_dir());
  // The overwrite flag replaces a value that be_nonempty_env turned down above. When nothing is
  // found the variable stays as it was.
  if (!found.empty()) ::setenv("W2V_ONNX", found.c_str(), 1);
}

void be_asset_env_window_pair() {
  const char* win = be_nonempty_env("LE_A2X_W2V_WIN_ONNX");
  const char* head = be_nonempty_env("LE_A2X_W2V_HEAD_ONNX");
  // An existing setting is kept only if both files open. If either fails, both variables are
  // replaced together, so trunk and head still match.
  if (win && head && opensForReading(win) && opensForReading(head)) return;
  std::string trunkPath, headPath;
  if (be_find_window_pair(trunkPath, headPath, be_module_dir())) {
    ::setenv("LE_A2X_W2V_WIN_ONNX", trunkPath.c_str(), 1);
    ::setenv("LE_A2X_W2V_HEAD_ONNX", headPath.c_str(), 1);
    return;
  }
  // Reached only when no pair was found; both variables keep their earlier values.
  std::fputs(kFallbackWarning, stderr);
}
