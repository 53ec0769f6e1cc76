// A window of speech samples as the speech encoders take it (the a2x
// driver's shared encoder, the face-coefficient model's encoder): cut from
// the audio, zero-padded past its end, normalised to zero mean and unit
// variance.
#pragma once

#include <cstddef>
#include <cstdint>

namespace le::speech {

// Zero mean, unit variance, in place (sums in double, in sample order).
void normalise_window(float* x, size_t n);

// A window of `len` samples cut from a whole clip of n samples: the clip's
// samples from `first` on (none at or past n) at its start, zeros after, then
// normalise_window over all of it.
void clip_window(const float* pcm, int64_t n, int64_t first, float* window, size_t len);

}  // namespace le::speech
