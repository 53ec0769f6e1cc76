// Where the shared audio-encoder models are found. The core reads their paths
// from W2V_ONNX (the full 8 s window encoder) and the pair
// LE_A2X_W2V_WIN_ONNX / LE_A2X_W2V_HEAD_ONNX (the short-window trunk and
// head); when the host has not set them, open fills them in from a fixed
// search over shared-asset directories. Nothing is cached: the process
// environment is the only memory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The directory holding the plug-in's own file (as the dynamic loader names
// it), without a trailing '/'; empty when the loader gives no path or the
// path has no '/'.
std::string be_module_dir();

// The ordered search roots: six below the module directory (when it is not
// empty), VELMORA_MODELS_ROOT and its "lumeth2-resources" (when set and not
// empty), three fixed system folders, then $HOME/.velmora/models (when HOME
// is set and not empty). Plain concatenations, nothing checked or normalised.
std::vector<std::string> be_asset_roots(const std::string& moduleDir);

// True for a directory entry name that counts as a full-window encoder.
bool be_is_w2v_encoder_name(std::string_view name);

// VELMORA_W2V_ONNX when it names a regular file, else root + "/" + the first
// encoder name that a root's listing yields, else "".
std::string be_find_w2v_encoder(const std::string& moduleDir);

// The file names of a short-window asset id, index 0 first, then the legacy
// name; empty for an unknown id. Trunk index i pairs with head index i.
std::vector<std::string> be_window_pair_names(std::string_view assetId);

// True, with trunk and head set, when dir holds both files of one index as
// regular files (index 0 preferred). The outputs are untouched otherwise.
bool be_find_window_pair_in(const std::string& dir, std::string& trunk, std::string& head);

// The pair from the directory of VELMORA_W2V_ONNX, then of W2V_ONNX (values
// holding a '/'), then from each search root in order.
bool be_find_window_pair(std::string& trunk, std::string& head, const std::string& moduleDir);

// Open's asset step, first half (the full window): an unset or empty W2V_ONNX takes the
// full-window encoder the search finds (left alone when nothing is found).
void be_asset_env_full_window();

// Open's asset step, second half (the pair): unless LE_A2X_W2V_WIN_ONNX and
// LE_A2X_W2V_HEAD_ONNX both name files that open for reading, both take the
// pair the search finds; when none is found a warning goes to standard error
// and the core serves the full window.
void be_asset_env_window_pair();
