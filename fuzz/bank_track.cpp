// decodeBankTrack over arbitrary tracks: byte 0 is the donor count (0..16),
// bytes 1 and 2 the stored patch height and width (0..64), the next n bytes
// the track order (signed), the rest the MP4. A decode gives exactly
// n x h x w x 3 bytes; a refusal is a runtime error in the decoder's words.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "tessera/bank_track.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
  (void)quiet;
  if (size < 3) return 0;
  const int n = data[0] % 17, h = data[1] % 65, w = data[2] % 65;
  data += 3;
  size -= 3;
  std::vector<int32_t> order;
  for (int i = 0; i < n && size > 0; ++i, ++data, --size) order.push_back(static_cast<int8_t>(*data));
  const std::vector<uint8_t> track(data, data + size);  // exact size: ASan sees any over-read
  try {
    const std::vector<uint8_t> out = le::tessera::decodeBankTrack(track.data(), track.size(), n, h, w, order);
    if (out.size() != static_cast<size_t>(n) * h * w * 3) __builtin_trap();
  } catch (const std::runtime_error& e) {
    const std::string msg = e.what();
    if (msg.rfind("reference bank ", 0) != 0 && msg.rfind("bank track ", 0) != 0 &&
        msg.rfind("no decoder for the reference bank track", 0) != 0)
      __builtin_trap();
  }
  return 0;
}
