// A frame source delivers the frames of one bundle member (driver video or
// warp prior) in order, one read at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace le::driver {

// Not thread-safe: a cursor calls read, rewind and seek from its decoder
// thread only, and the other operations while it builds itself (and
// residentBytes from that same decoder thread, which publishes the figure).
class Source {
 public:
  virtual ~Source() = default;

  // Number of frames in the member (NT).
  virtual int frames() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // Bytes of one delivered frame; packed RGB24 (width x height x 3) unless a
  // source with another layout says otherwise.
  virtual size_t frameBytes() const;
  // Decodes the next frame into dst (frameBytes() bytes) and advances; false
  // when the member has no further frame. Failures throw std::runtime_error.
  virtual bool read(uint8_t* dst) = 0;
  // Back to frame 0.
  virtual void rewind() = 0;
  // Makes frame i the next one read delivers; i outside [0, frames()) throws.
  virtual void seek(int i) = 0;
  // Short text naming the source kind and decoder, for logs and labels.
  virtual std::string describe() const = 0;
  // Estimate of the memory the source holds beyond one frame.
  virtual size_t residentBytes() const = 0;
};

}  // namespace le::driver
