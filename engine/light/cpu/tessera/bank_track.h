// The bank track: the donor patches stored as the frames of one MP4 video
// (one frame per donor, in track order). Decoded from memory into the
// donor-order RGB bank of BankData::rgb.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace le::tessera {

// n_donors frames of stored_h x stored_w RGB24 from the MP4 in [data, data +
// len), frame k written to donor slot trackOrder[k]. The result is n_donors x
// stored_h x stored_w x 3 bytes. The stream decides codec and pixel format;
// only the MP4/MOV demuxer is used and no other file or URL is opened. Throws
// std::runtime_error ("reference bank ...", "bank track ...") on every
// refusal, with every FFmpeg object released.
std::vector<uint8_t> decodeBankTrack(const uint8_t* data, size_t len, int n_donors, int stored_h, int stored_w,
                                     const std::vector<int32_t>& trackOrder);

// "libavcodec <version built against> / <configuration of the linked library>".
std::string bankDecoderBuild();

}  // namespace le::tessera

namespace le::tessera::detail {

// The in-memory reader behind the decoder's I/O callbacks.
struct MemoryReader {
  const uint8_t* data = nullptr;
  int64_t size = 0;
  int64_t pos = 0;
};

// The I/O callbacks: read copies up to `size` bytes (FFmpeg's end-of-file
// error at the end); seek answers AVSEEK_SIZE with the data size, moves to a
// target in [0, size] and returns it, else returns -1 and stays.
int bankTrackRead(void* reader, uint8_t* buf, int size);
int64_t bankTrackSeek(void* reader, int64_t offset, int whence);

}  // namespace le::tessera::detail
