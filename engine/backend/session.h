// One open plug-in session and the operations of both tables over it.
//
// A session drives one avatar context of the core with one of two audio
// producers: the core's utterance engine (which makes speech, idle and
// return-to-rest frames itself), or the direct path, where the plug-in feeds
// the core's streaming audio-to-motion driver, renders each frame it yields
// and serves the bundle's drive frames while no speech is pending.
//
// Nothing here takes a lock: the host serialises the calls on one session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "be/be.h"
#include "core_calls.h"

// Back-end statuses.
inline constexpr int32_t kBeOk = 0;
inline constexpr int32_t kBeNullArgument = 1;
inline constexpr int32_t kBeUnpackFailed = 3;
inline constexpr int32_t kBeEngineCreateFailed = 4;
inline constexpr int32_t kBeNoResources = 5;
inline constexpr int32_t kBeShortBuffer = 7;
inline constexpr int32_t kBeEngineFailed = 8;
inline constexpr int32_t kBeNoAudioEngine = 10;

// Renderer statuses the renderer operations give directly.
inline constexpr int32_t kBeRendererOk = 0;
inline constexpr int32_t kBeRendererNoFrame = 1;
inline constexpr int32_t kBeRendererBadArgument = 2;
inline constexpr int32_t kBeRendererNoAudioEngine = 10;

// Back-end status 0..13 to renderer status.
inline constexpr int kBeStatusMapSize = 14;
extern const uint32_t be_renderer_status_map[kBeStatusMapSize];
int32_t be_renderer_status(int32_t backend_status);

// Stream constants fixed by the interface.
inline constexpr int32_t kBeSampleRate = 16000;
inline constexpr int32_t kBeSamplesPerFrame = 640;
inline constexpr int32_t kBeFps = 25;
inline constexpr int kBeKeypointFloats = 63;
inline constexpr const char* kBeEngineName = "lumeth2-light";

struct be_session {
  le_ctx* ctx = nullptr;  // never NULL in a live session
  le_a2x* a2x = nullptr;  // direct path driver, NULL when its creation failed
  le_utt* utt = nullptr;  // set exactly when use_utterance is
  bool use_utterance = false;

  // Utterance producer: audio pushed while the engine warms up, and the ends
  // of input that arrived meanwhile, each as the count of held samples that
  // precede it (non-decreasing), so every end reaches the engine after the
  // audio it closed.
  std::vector<int16_t> pending_audio;
  std::vector<size_t> pending_ends;

  int32_t width = 0;
  int32_t height = 0;
  int32_t nt = 0;
  int32_t drive_frames = 0;
  int32_t idle_counter = 0;

  // Direct path: audio_pushed (A) and input_finished (F) make the states
  // idle (A clear), speaking (A set, F clear) and draining (both set).
  bool audio_pushed = false;
  bool input_finished = false;
  int32_t frames_pulled = 0;
  std::vector<int16_t> replay_audio;  // pushed while draining

  std::vector<uint8_t> rgba_scratch;  // width x height x 4 once a frame was rendered
  std::string temp_dir;               // extraction directory of a container, else empty
};

// ---- Open (back-end and renderer) -----------------------------------------
int32_t be_open(const char* path, const char* text, uint64_t text_len, const be_open_opts* opts, be_session** out);
int32_t be_renderer_open(const be_renderer_host* host, const char* path, const char* text, const char* options,
                         be_session** out);

// ---- Audio, frames, information, teardown ------------------------------------
int32_t be_push(be_session* s, const int16_t* samples, uint64_t n);
int32_t be_pull(be_session* s, int32_t drive_index, uint8_t* dst, uint64_t dst_len, be_frame_info* info);
int32_t be_get_info(be_session* s, be_backend_info* out);
void be_destroy(be_session* s);

int32_t be_renderer_push(be_session* s, const int16_t* samples, uint64_t n);
int32_t be_renderer_pull(be_session* s, uint8_t* dst, uint64_t dst_len, be_renderer_frame* out);
int32_t be_renderer_flush(be_session* s);
int32_t be_renderer_get_info(be_session* s, be_renderer_info* out);
int32_t be_renderer_interrupt(be_session* s);
void be_renderer_close(be_session* s);
int32_t be_renderer_unsupported(void* any);
