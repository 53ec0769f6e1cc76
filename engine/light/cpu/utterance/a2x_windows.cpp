// How the a2x stream cuts its audio into speech-encoder windows and turns the
// encoder's outputs into feature frames (12 x 768 values per video frame,
// every value rounded to half precision and back).
//
// Full-window form: 8 s windows (200 frames) every 100 frames; frames 0-199
// come from the window at 0, every later frame f from the window at
// 100 * (f / 100) - 100, where it has 100 to 199 frames of audio before it.
// A window at the live edge is rerun as audio arrives, and a frame is taken
// only once `right` frames of audio follow it.
//
// Short-window form: per block of 8 frames one 2 s trunk window ending
// `trunk_right` frames after the block, and one head run over 8 rows
// interpolated from the trunk at the places the frames would have inside the
// full-window form's window (200 frames over 1598 steps of 80 samples).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "compute/f16.h"
#include "utterance/a2x.h"
#include "utterance/speech_window.h"
#include "utterance/w2v_shared.h"

namespace le::a2x {

namespace {

// dst[i] = src[i] rounded to half precision and back.
void roundHalf(const float* src, float* dst, size_t n) {
  std::vector<uint16_t> bits(n);
  le::simd::f32ToF16(src, bits.data(), n);
  le::simd::f16ToF32(bits.data(), dst, n);
}

// Room in `feat` for frames up to `frames` - 1 (new frames zero).
void growFeat(le_a2x& a, int64_t frames) {
  const int64_t have = static_cast<int64_t>(a.feat.size()) / kFeatFrame;
  if (frames - a.feat_base > have) a.feat.resize(static_cast<size_t>(frames - a.feat_base) * kFeatFrame, 0.0f);
}

}  // namespace

void store_full_frame(const float* emb, int i, float* dst) {
  for (int l = 0; l < kLayers; ++l) {
    roundHalf(emb + (static_cast<size_t>(l) * kFullFrames + i) * kDim, dst + static_cast<size_t>(l) * kDim, kDim);
  }
}

void fill_feat(le_a2x& a, int target) {
  growFeat(a, target);
  const int64_t v = usable_samples(a);
  const int y = audio_frames(a);
  std::vector<float> window(kFullSamples);
  while (a.feat_count < target) {
    const int z = a.fill_pos;
    if (z == a.win_pos && v == a.win_samples && a.finished == a.win_finished) break;  // nothing new to take
    const int64_t first = int64_t{kSamplesPerFrame} * z;
    std::fill(window.begin(), window.end(), 0.0f);
    if (v > first) {
      if (first < a.dropped) behind("8 s window audio");
      const int64_t n = std::min<int64_t>(kFullSamples, v - first);
      std::memcpy(window.data(), a.audio.data() + (first - a.dropped), static_cast<size_t>(n) * sizeof(float));
    }
    speech::normalise_window(window.data(), window.size());
    Ort::Value out = run_full_window(ensure_w2v8(a), window.data());
    const float* emb = out.GetTensorData<float>();

    // Without the end of the audio, a frame is taken once `right` frames follow it.
    const int limit = a.finished ? z + kFullFrames : std::min(z + kFullFrames, std::max(0, y - a.right));
    const int had = a.feat_count;
    for (int i = z == 0 ? 0 : 50; i < kFullFrames; ++i) {
      const int f = z + i;
      if (f < had) continue;
      if (f >= limit) break;
      if (f < a.feat_base) behind("feat frame");
      growFeat(a, int64_t{f} + 1);
      store_full_frame(emb, i, a.feat.data() + static_cast<size_t>(f - a.feat_base) * kFeatFrame);
    }
    a.feat_count = std::max(a.feat_count, std::min(z + kFullFrames, limit));
    a.win_pos = z;
    a.win_samples = v;
    a.win_finished = a.finished;
    if (!a.finished && limit <= z + kFullFrames - 1) break;  // rerun from the same window later
    a.fill_pos = z + 100;
  }
}

void fill_feat_win(le_a2x& a, int target) {
  growFeat(a, target);
  const int64_t v = usable_samples(a);
  std::vector<float> window(kTrunkSamples);
  std::vector<float> rows(size_t{kHeadFrames} * kTrunkChannels);
  while (a.feat_count < target) {
    const int k0 = a.fill_pos;
    const int m = k0 + kHeadFrames;
    const int64_t end = int64_t{kSamplesPerFrame} * (int64_t{k0} + kHeadFrames + a.trunk_right);
    const int64_t begin = end - kTrunkSamples;  // may be negative
    if (end > v && !a.finished) break;          // the block waits for more audio

    std::fill(window.begin(), window.end(), 0.0f);
    const int64_t lo = std::max<int64_t>(0, begin), hi = std::min(v, end);
    if (hi > lo) {
      if (lo < a.dropped) behind("w2v window audio");
      std::memcpy(window.data() + (lo - begin), a.audio.data() + (lo - a.dropped),
                  static_cast<size_t>(hi - lo) * sizeof(float));
    }
    speech::normalise_window(window.data(), window.size());
    int lt = 0;
    Ort::Value trunk = run_trunk(window.data(), &lt);
    const auto* x = static_cast<const uint16_t*>(trunk.GetTensorRawData());

    std::vector<float> row(kTrunkChannels);
    for (int j = 0; j < kHeadFrames; ++j) {
      const int i = k0 + j;
      int base = 0, pos = i;
      if (i > 199) {
        base = 100 * (i / 100 - 1);
        pos = i - base;
      }
      const double t = static_cast<double>(int64_t{640} * base - begin) / 80.0 + pos * 1598.0 / 199.0;
      const double kf = std::floor(t);
      if (kf < 0 || kf >= lt) throw std::runtime_error("w2v_win: trunk pos out of range");
      const int k = static_cast<int>(kf);
      const int k1 = std::min(k + 1, lt - 1);
      const double w = t - kf;
      for (int c = 0; c < kTrunkChannels; ++c) {
        const size_t at = static_cast<size_t>(c) * static_cast<size_t>(lt);
        const double x0 = le::simd::widenF16Scalar(x[at + k]);
        const double x1 = le::simd::widenF16Scalar(x[at + k1]);
        row[c] = static_cast<float>((1.0 - w) * x0 + w * x1);
      }
      roundHalf(row.data(), rows.data() + static_cast<size_t>(j) * kTrunkChannels, kTrunkChannels);
    }

    Ort::Value head = run_head(rows.data());
    if (k0 < a.feat_base) behind("feat block");
    growFeat(a, m);
    roundHalf(head.GetTensorData<float>(), a.feat.data() + static_cast<size_t>(k0 - a.feat_base) * kFeatFrame,
              size_t{kHeadFrames} * kFeatFrame);
    a.fill_pos = a.feat_count = m;
  }
}

}  // namespace le::a2x
