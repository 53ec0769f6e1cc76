// The core library's C calls the plug-in makes: the context, render and
// driver calls from the core's public headers, and the utterance engine's,
// declared here until the core's public header carries them, each exactly
// as the core exports it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "le/le.h"
#include "le/le_a2x.h"

extern "C" {

// ---- Utterance engine ---------------------------------------------------------
typedef struct le_utt le_utt;

typedef struct le_utt_opts {
  const char* motion_dir;
  int32_t threads;
  const char* ep;
  const char* steady_model;
  int32_t eager;
  double end_silence_s;
  int32_t ramp_frames;
  int32_t interrupt_ramp_frames;
} le_utt_opts;

typedef struct le_utt_frame_info {
  uint64_t seq;
  int32_t kind;
  int32_t source_index;
  int32_t ordinal;
} le_utt_frame_info;

LE_API le_utt* le_utt_create(le_ctx* ctx, const le_utt_opts* opts);
LE_API void le_utt_destroy(le_utt* utt);
LE_API const char* le_utt_last_error(void);
LE_API int le_utt_ready(le_utt* utt);
LE_API int le_utt_push_audio(le_utt* utt, const int16_t* pcm, int32_t n);
LE_API void le_utt_end_utterance(le_utt* utt);
LE_API void le_utt_interrupt(le_utt* utt);
LE_API int le_utt_pull_frame(le_utt* utt, uint8_t* rgb, size_t capacity, le_utt_frame_info* info);

}  // extern "C"
