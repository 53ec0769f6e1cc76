// The speech encoder every a2x driver shares: loaded once per process, never
// released. Two forms:
//  - full window: "input_values" float [1, 128000] (8 s) -> "audio_emb"
//    float, 12 layers x 200 frames x 768, layer-major ($W2V_ONNX);
//  - short window: a trunk "input_values" float [1, 32000] (2 s) -> float16
//    [1, 640, LT] channel-major (80-sample steps), and a head "x" float
//    [8, 640] -> "emb" float [8, 12, 768] ($LE_A2X_W2V_WIN_ONNX and
//    $LE_A2X_W2V_HEAD_ONNX, or the pair beside the full-window file).
// With LE_A2X_CUDA=1 every load and run happens on one owner thread.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct le_a2x;

namespace le::a2x {

inline constexpr int kFullSamples = 128000;
inline constexpr int kFullFrames = 200;
inline constexpr int kLayers = 12;
inline constexpr int kDim = 768;
inline constexpr size_t kFullEmbValues = size_t{kLayers} * kFullFrames * kDim;  // 1843200
inline constexpr int kTrunkSamples = 32000;
inline constexpr int kTrunkChannels = 640;
inline constexpr int kHeadFrames = 8;

// The full-window session, loading it from `path` on first use (later calls
// get that session whatever path they name). Throws the load's error.
Ort::Session* get_shared_w2v(const std::string& path, int threads);
// True when the short-window form is loaded; tried once per process, with
// the pair named by the environment or found beside `path`.
bool get_shared_w2v_win(int threads, const std::string& path);
// The driver's full-window session, loading it from the driver's path when
// it has none yet; throws when none loads.
Ort::Session* ensure_w2v8(le_a2x& a);
// The full-window output for 8 s of zeros (1843200 values), computed once.
const float* zero_window_emb(le_a2x& a);

// Runs `job` on the CUDA owner thread when LE_A2X_CUDA is "1" (inline when
// already there), else on the calling thread; rethrows what the job threw.
void le_a2x_on_owner_thread(const std::function<void()>& job);
// A session from a model file; a float16 Gelu fusion this runtime cannot run
// reopens at the basic optimisation level (which stays in `options`).
std::unique_ptr<Ort::Session> open_session(Ort::Env& env, const std::string& path, Ort::SessionOptions& options);
// Adds the CUDA provider for label "w2v" when LE_A2X_CUDA is "1"; on failure
// logs and leaves the options on the CPU.
void append_cuda(Ort::SessionOptions& options, const char* label);

// Runs of the shared networks; outputs are checked to hold what the callers
// index. `window` is modified by nobody but must stay valid during the run.
Ort::Value run_full_window(Ort::Session* session, float* window);
// The trunk output (float16, 640 x LT); LT is set by the first run when the
// graph does not declare it. `lt` receives the value in force.
Ort::Value run_trunk(float* window, int* lt);
Ort::Value run_head(float* rows);

// Process-wide values for tests and diagnostics.
int trunk_lt();
bool short_form_loaded();

namespace testing {
// Replaces how open_session creates a session from a file (empty: the
// runtime's own constructor).
using SessionMaker =
    std::function<std::unique_ptr<Ort::Session>(Ort::Env&, const std::string&, const Ort::SessionOptions&)>;
void set_session_maker(SessionMaker maker);
}  // namespace testing

}  // namespace le::a2x
