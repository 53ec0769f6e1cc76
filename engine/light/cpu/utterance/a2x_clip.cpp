// Whole-clip a2x deltas: a whole clip through a driver's networks in one call,
// without touching its stream. The speech encoder always runs in its
// full-window form here (8 s windows every 100 frames, each seeing the whole
// clip); context vectors come in bands of 24 frames, which, unlike the
// stream's, run on past the end of the positional table; the decoder starts
// from the silence-primed state.
#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "le/le_a2x.h"
#include "utterance/a2x.h"
#include "utterance/c_boundary.h"
#include "utterance/speech_window.h"
#include "utterance/w2v_shared.h"

namespace le::a2x {

namespace {

constexpr int kClipBand = 24;

int clipDeltas(le_a2x& a, const float* pcm, int64_t n, float* deltas) {
  const int t = static_cast<int>((n + 639) / kSamplesPerFrame);
  const size_t frames = static_cast<size_t>(t);

  // Features: frames 0-199 from the window at 0, every later frame from the
  // window in which it lies at a position from 100 to 199.
  std::vector<float> feat(frames * kFeatFrame, 0.0f);
  std::vector<uint8_t> done(frames, 0);
  std::vector<float> window(kFullSamples);
  for (int w = 0; w < t; w += 100) {
    speech::clip_window(pcm, n, int64_t{kSamplesPerFrame} * w, window.data(), window.size());
    Ort::Value out = run_full_window(ensure_w2v8(a), window.data());
    const float* emb = out.GetTensorData<float>();
    for (int i = w == 0 ? 0 : 50; i < kFullFrames && w + i < t; ++i) {
      const size_t f = static_cast<size_t>(w + i);
      if (done[f]) continue;
      store_full_frame(emb, i, feat.data() + f * kFeatFrame);
      done[f] = 1;
    }
  }

  // Context vectors (and width values) in bands of 24 frames.
  const size_t h = static_cast<size_t>(a.h);
  std::vector<float> ctx(frames * h);
  if (a.width) a.clip_wn.assign(frames, 0.0f);
  for (int x = 0; x < t; x += kClipBand) {
    const int c1 = std::min(x + kClipBand, t);
    const int e = static_cast<int>(std::min<int64_t>(int64_t{c1} + a.lookahead, t));
    const int s = std::max(0, x - a.left_ctx);
    std::vector<Ort::Value> outs = run_encoder(a, feat.data() + static_cast<size_t>(s) * kFeatFrame, s, e - s, true);
    const float* rows = outs[0].GetTensorData<float>();
    std::memcpy(ctx.data() + static_cast<size_t>(x) * h, rows + static_cast<size_t>(x - s) * h,
                static_cast<size_t>(c1 - x) * h * sizeof(float));
    if (outs.size() > 1) {
      const float* wn = outs[1].GetTensorData<float>();
      std::copy(wn + (x - s), wn + (c1 - s), a.clip_wn.begin() + x);
    }
  }

  // Decoder, from the primed state when there is one.
  std::vector<float> prev = a.primed_prev.empty() ? std::vector<float>(kKeypoints, 0.0f) : a.primed_prev;
  std::vector<float> state = a.primed_state.empty() ? std::vector<float>(h, 0.0f) : a.primed_state;
  for (size_t f = 0; f < frames; ++f) {
    decoder_step(a, ctx.data() + f * h, prev, state, deltas + f * kKeypoints);
  }
  return t;
}

}  // namespace

}  // namespace le::a2x

// ---- exported whole-clip calls ------------------------------------------------

using le::a2x::set_last_error;

extern "C" {

LE_API int le_a2x_deltas(le_a2x* a2x, const float* pcm, int n, float* deltas, int max_frames) {
  return le::a2x::guarded<int>("le_a2x_deltas", -1, [&] {
    if (!a2x) {
      set_last_error("le_a2x_deltas: NULL handle");
      return -1;
    }
    if (n <= 0) return 0;
    if ((int64_t{n} + 639) / 640 > max_frames) return -2;
    if (!pcm || !deltas) {
      set_last_error("le_a2x_deltas: NULL samples/deltas");
      return -1;
    }
    return le::a2x::clipDeltas(*a2x, pcm, n, deltas);
  });
}

LE_API int le_a2x_deltas_wn(le_a2x* a2x, const float* pcm, int n, float* deltas, float* wn, int max_frames) {
  return le::a2x::guarded<int>("le_a2x_deltas_wn", -1, [&] {
    if (!a2x) {
      set_last_error("le_a2x_deltas_wn: NULL handle");
      return -1;
    }
    if (!a2x->width) {
      set_last_error("le_a2x_deltas_wn: encoder declares no wn output");
      return -3;
    }
    if (n > 0 && !wn) {
      set_last_error("le_a2x_deltas_wn: NULL wn");
      return -1;
    }
    const int r = le_a2x_deltas(a2x, pcm, n, deltas, max_frames);
    if (r > 0) {
      const size_t have = std::min(static_cast<size_t>(r), a2x->clip_wn.size());
      std::copy(a2x->clip_wn.begin(), a2x->clip_wn.begin() + static_cast<ptrdiff_t>(have), wn);
      std::fill(wn + have, wn + r, 0.0f);
    }
    return r;
  });
}

}  // extern "C"
