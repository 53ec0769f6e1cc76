// Running a session: audio in, frames out, the end of input, barge-in,
// stream geometry and teardown, for both tables.
#include <climits>
#include <cstring>
#include <vector>

#include "container.h"
#include "rgb_copy.h"
#include "session.h"

namespace {

uint64_t pixels(const be_session* s) {
  const uint64_t w = s->width > 0 ? static_cast<uint64_t>(s->width) : 0;
  const uint64_t h = s->height > 0 ? static_cast<uint64_t>(s->height) : 0;
  return w * h;
}

// R: the bytes of a frame handed to the host.
uint64_t frameBytes(const be_session* s) { return pixels(s) * 3; }

void zeroInfo(be_frame_info* info) {
  if (info) std::memset(info, 0, sizeof *info);
}

void fillInfo(be_frame_info* info, const be_session* s, int32_t index, int32_t kind) {
  if (!info) return;
  std::memset(info, 0, sizeof *info);
  info->index = index;
  info->bytes = static_cast<int32_t>(frameBytes(s));
  info->kind = kind;
  info->valid = 1;
}

// ---- Utterance producer ------------------------------------------------------

// Hands n held samples to the engine in pieces its count can carry.
void pushToEngine(le_utt* utt, const int16_t* samples, size_t n) {
  while (n > 0) {
    const size_t piece = n < static_cast<size_t>(INT32_MAX) ? n : static_cast<size_t>(INT32_MAX);
    le_utt_push_audio(utt, samples, static_cast<int32_t>(piece));
    samples += piece;
    n -= piece;
  }
}

// The engine is ready: the held audio goes over in order, each held end of
// input right after the audio it closed.
void handOverPending(be_session* s) {
  size_t from = 0;
  for (const size_t end : s->pending_ends) {
    pushToEngine(s->utt, s->pending_audio.data() + from, end - from);
    le_utt_end_utterance(s->utt);
    from = end;
  }
  pushToEngine(s->utt, s->pending_audio.data() + from, s->pending_audio.size() - from);
  s->pending_audio.clear();
  s->pending_ends.clear();
}

// Held audio of an engine whose warm-up failed can never be rendered.
void dropPending(be_session* s) {
  s->pending_audio.clear();
  s->pending_ends.clear();
}

// Releases held audio once the engine answers ready (1); drops it when the
// engine failed (neither 0, warming, nor 1). Returns the engine's answer.
int settlePending(be_session* s) {
  const int ready = le_utt_ready(s->utt);
  if (ready == 1) handOverPending(s);
  else if (ready != 0) dropPending(s);
  return ready;
}

int32_t pushUtterance(be_session* s, const int16_t* samples, uint64_t n) {
  if (!s->utt) return kBeNoAudioEngine;
  const int ready = settlePending(s);
  if (ready == 0) {
    s->pending_audio.insert(s->pending_audio.end(), samples, samples + n);
    return kBeOk;
  }
  if (ready != 1) return kBeEngineFailed;
  return le_utt_push_audio(s->utt, samples, static_cast<int32_t>(n)) == 1 ? kBeOk : kBeEngineFailed;
}

int32_t pullUtterance(be_session* s, uint8_t* dst, uint64_t dstLen, be_frame_info* info) {
  if (!s->pending_audio.empty()) settlePending(s);
  le_utt_frame_info engine{};
  const int got = s->utt ? le_utt_pull_frame(s->utt, dst, static_cast<size_t>(dstLen), &engine) : 0;
  if (!info) return kBeOk;
  if (got == 1) fillInfo(info, s, engine.source_index, engine.kind);
  else zeroInfo(info);
  return kBeOk;
}

// ---- Direct path ---------------------------------------------------------------

// The samples as floats of full scale 1.0, pushed to the driver in pieces
// its count can carry. False when the driver refused a piece.
bool pushToDriver(le_a2x* a2x, const int16_t* samples, size_t n) {
  std::vector<float> f(n);
  for (size_t i = 0; i < n; ++i) f[i] = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
  for (size_t at = 0; at < n;) {
    const size_t piece = n - at < static_cast<size_t>(INT32_MAX) ? n - at : static_cast<size_t>(INT32_MAX);
    if (le_a2x_push(a2x, f.data() + at, static_cast<int>(piece)) < 1) return false;
    at += piece;
  }
  return true;
}

int32_t pushDirect(be_session* s, const int16_t* samples, uint64_t n) {
  if (!s->a2x) return kBeNoAudioEngine;
  if (s->input_finished) {
    s->replay_audio.insert(s->replay_audio.end(), samples, samples + n);
    return kBeOk;
  }
  if (!pushToDriver(s->a2x, samples, static_cast<size_t>(n))) return kBeEngineFailed;
  s->audio_pushed = true;
  return kBeOk;
}

// The session's scratch is resized only when the frame size changed.
uint8_t* rgbaScratch(be_session* s) {
  const uint64_t q = pixels(s) * 4;
  if (s->rgba_scratch.size() != q) s->rgba_scratch.resize(static_cast<size_t>(q));
  return s->rgba_scratch.data();
}

int32_t deliver(be_session* s, uint8_t* dst, be_frame_info* info, int32_t index, int32_t kind) {
  be_rgba_to_rgb(s->rgba_scratch.data(), dst, static_cast<size_t>(pixels(s)));
  fillInfo(info, s, index, kind);
  return kBeOk;
}

int32_t pullIdle(be_session* s, int32_t driveIndex, uint8_t* dst, be_frame_info* info) {
  int32_t index = driveIndex;
  if (index < 0) {
    // Unsigned steps: the counter wraps instead of overflowing.
    const uint32_t counter = static_cast<uint32_t>(s->idle_counter);
    index = s->drive_frames < 1 ? 0 : static_cast<int32_t>(counter % static_cast<uint32_t>(s->drive_frames));
    s->idle_counter = static_cast<int32_t>(counter + 1);
  }
  uint8_t* scratch = rgbaScratch(s);
  if (le_render_drive_rgba(s->ctx, index, scratch, s->rgba_scratch.size()) == 0) return kBeEngineFailed;
  return deliver(s, dst, info, index, 0);
}

// The drained driver takes the audio held since the end of input as its next
// utterance; that pull delivers no frame.
int32_t startReplay(be_session* s, be_frame_info* info) {
  std::vector<int16_t> held;
  held.swap(s->replay_audio);
  bool pushed = false;
  try {
    pushed = pushToDriver(s->a2x, held.data(), held.size());
  } catch (...) {
  }
  if (!pushed) {
    // The held audio is lost: say so rather than wait for its frames.
    s->audio_pushed = false;
    return kBeEngineFailed;
  }
  zeroInfo(info);
  return kBeOk;
}

int32_t pullDirect(be_session* s, int32_t driveIndex, uint8_t* dst, be_frame_info* info) {
  if (s->a2x && s->audio_pushed) {
    int index = 0;
    float source[64];
    float driven[64];
    if (le_a2x_pull(s->a2x, &index, source, driven, 1) >= 1) {
      ++s->frames_pulled;
      uint8_t* scratch = rgbaScratch(s);
      if (le_render_kp_rgba(s->ctx, index, source, driven, scratch, s->rgba_scratch.size()) == 0)
        return kBeEngineFailed;
      return deliver(s, dst, info, index, 1);
    }
    if (!s->input_finished) {
      zeroInfo(info);  // the driver waits for more audio
      return kBeOk;
    }
    const int total = le_a2x_total(s->a2x);
    if (total >= 0 && s->frames_pulled < total) return kBeEngineFailed;
    le_a2x_reset(s->a2x, 0, 1, 1);
    s->input_finished = false;
    s->frames_pulled = 0;
    if (!s->replay_audio.empty()) return startReplay(s, info);
    s->audio_pushed = false;
  }
  return pullIdle(s, driveIndex, dst, info);
}

// ---- Shared steps ----------------------------------------------------------------

// Audio of 1 to INT32_MAX samples for the session's producer: 0, 8 or 10.
int32_t feed(be_session* s, const int16_t* samples, uint64_t n) {
  try {
    return s->use_utterance ? pushUtterance(s, samples, n) : pushDirect(s, samples, n);
  } catch (...) {
    return kBeEngineFailed;
  }
}

// The end of the current input.
int32_t endOfInput(be_session* s) {
  try {
    if (s->use_utterance) {
      if (!s->utt) return kBeOk;
      if (!s->pending_audio.empty() && settlePending(s) == 0) {
        // Still warming: the end waits behind the audio it closes.
        s->pending_ends.push_back(s->pending_audio.size());
        return kBeOk;
      }
      le_utt_end_utterance(s->utt);
      return kBeOk;
    }
    if (s->a2x && s->audio_pushed && !s->input_finished) {
      le_a2x_finish(s->a2x);
      s->input_finished = true;
    }
    return kBeOk;
  } catch (...) {
    return kBeEngineFailed;
  }
}

}  // namespace

// ---- Back-end table ------------------------------------------------------------------

int32_t be_push(be_session* s, const int16_t* samples, uint64_t n) {
  if (!s || (!samples && n > 0)) return kBeNullArgument;
  if (n == 0) return endOfInput(s);
  // The core takes a 32-bit count; a larger one is refused, not cut short.
  if (n > static_cast<uint64_t>(INT32_MAX)) return kBeEngineFailed;
  return feed(s, samples, n);
}

int32_t be_pull(be_session* s, int32_t drive_index, uint8_t* dst, uint64_t dst_len, be_frame_info* info) {
  if (!s) return kBeNullArgument;
  if (!dst || dst_len < frameBytes(s)) {
    zeroInfo(info);
    return kBeShortBuffer;
  }
  try {
    return s->use_utterance ? pullUtterance(s, dst, dst_len, info) : pullDirect(s, drive_index, dst, info);
  } catch (...) {
    return kBeEngineFailed;
  }
}

int32_t be_get_info(be_session* s, be_backend_info* out) {
  if (!s || !out) return kBeNullArgument;
  std::memset(out, 0, sizeof *out);
  std::strncpy(out->name, kBeEngineName, sizeof out->name);
  out->width = s->width;
  out->height = s->height;
  out->sample_rate = kBeSampleRate;
  out->samples_per_frame = kBeSamplesPerFrame;
  out->nt = s->nt;
  out->fps = kBeFps;
  return kBeOk;
}

void be_destroy(be_session* s) {
  if (!s) return;
  // The engine first: its threads use the context.
  if (s->utt) le_utt_destroy(s->utt);
  if (s->a2x) le_a2x_destroy(s->a2x);
  le_destroy(s->ctx);
  if (!s->temp_dir.empty()) be_remove_tree(s->temp_dir);
  delete s;
}

// ---- Renderer table ------------------------------------------------------------------

int32_t be_renderer_push(be_session* s, const int16_t* samples, uint64_t n) {
  if (n == 0) return kBeRendererOk;
  if (!s || !samples) return kBeRendererBadArgument;
  if (n > static_cast<uint64_t>(INT32_MAX)) return be_renderer_status(kBeEngineFailed);
  return be_renderer_status(feed(s, samples, n));
}

int32_t be_renderer_pull(be_session* s, uint8_t* dst, uint64_t dst_len, be_renderer_frame* out) {
  be_frame_info local{};
  const int32_t status = be_pull(s, -1, dst, dst_len, &local);
  if (status != kBeOk) return be_renderer_status(status);
  if (local.bytes == 0) return kBeRendererNoFrame;
  if (out) {
    std::memset(out, 0, sizeof *out);
    out->size = sizeof(be_renderer_frame);
    out->index = static_cast<uint32_t>(local.index);
    out->kind = static_cast<uint32_t>(local.kind);
    out->valid = 1;
    out->bytes = static_cast<uint32_t>(local.bytes);
  }
  return kBeRendererOk;
}

int32_t be_renderer_flush(be_session* s) {
  if (!s) return kBeRendererBadArgument;
  return be_renderer_status(endOfInput(s));
}

int32_t be_renderer_get_info(be_session* s, be_renderer_info* out) {
  if (!s || !out) return kBeRendererBadArgument;
  out->size = sizeof(be_renderer_info);
  out->width = static_cast<uint32_t>(s->width);
  out->height = static_cast<uint32_t>(s->height);
  out->fps = kBeFps;
  out->constant = 1000;
  out->samples_per_frame = kBeSamplesPerFrame;
  out->one = 1;
  return kBeRendererOk;
}

int32_t be_renderer_interrupt(be_session* s) {
  if (!s) return kBeRendererBadArgument;
  if (s->use_utterance && s->utt) {
    le_utt_interrupt(s->utt);
  } else if (s->a2x) {
    le_a2x_reset(s->a2x, 0, 1, 1);
    s->frames_pulled = 0;
    s->audio_pushed = false;
    s->input_finished = false;
    s->replay_audio.clear();
  }
  s->pending_audio.clear();
  s->pending_ends.clear();
  return kBeRendererOk;
}

void be_renderer_close(be_session* s) { be_destroy(s); }
