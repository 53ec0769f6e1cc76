// Read-ahead cursor over a frame source: a decoder thread of its own fills a
// ring of decoded frames ahead of the consumer and keeps the last ones handed
// out for re-reads. Frame numbers run 0..frames-1 and wrap to 0 (an endless
// loop over the member).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bundle/source.h"

namespace le {

struct Manifest;

class DriverCursor {
 public:
  struct Impl;

  // Takes ownership of source and starts the decoder thread. lookAhead below
  // 1 is taken as 1, history below 0 as 0.
  DriverCursor(std::unique_ptr<driver::Source> source, int lookAhead, int history);
  // Stops and joins the decoder thread, then frees the ring and the source.
  ~DriverCursor();
  DriverCursor(const DriverCursor&) = delete;
  DriverCursor& operator=(const DriverCursor&) = delete;

  static std::unique_ptr<DriverCursor> over(std::unique_ptr<driver::Source> source, int lookAhead,
                                            int history);

  // The bundle's driver video: a chosen output's member, else the JPEG
  // frame directory when populated (unless LE_DRIVER_PREFER_MP4 is "1" and
  // the MP4 exists), else the MP4 member; refuses a bundle with neither.
  static std::unique_ptr<DriverCursor> open(const Manifest& m, int lookAhead, int history);
  // The bundle's HEVC warp prior ("P_hevc.mov" or the member named by the
  // manifest key "P_hevc").
  static std::unique_ptr<DriverCursor> openPrior(const Manifest& m, int lookAhead, int history);
  // The MP4 member open would play, or "" when it would play the JPEG
  // directory or finds no MP4. Opens nothing.
  static std::string mp4MemberPath(const Manifest& m);

  // Each pull blocks until its frame is decoded. Calls from any number of
  // threads are served one at a time. A pointer into the ring stays valid
  // through the next `history` hand-outs (or forward skips) by any caller.
  // After a decoder failure every pull and seek throws the stored text.

  // The frame at position(): copies frameBytes bytes to dst, returns its number.
  int pull(uint8_t* dst);
  const uint8_t* pull(int* idx);
  // Same; the entry is handed out for writing and is never served again from
  // the ring (a later request for that frame decodes it anew).
  uint8_t* pullMut(int* idx);
  // Frame si: copies it to dst and returns si.
  int pullAt(int si, uint8_t* dst);
  const uint8_t* pullAt(int si, int* idx);
  uint8_t* pullMutAt(int si, int* idx);
  // Positions to frame i without waiting for it.
  void seek(int i);

  // The frame the next pull takes.
  int position() const;
  // Repositions of the source so far.
  uint64_t seeks() const;
  // Ring memory plus the source's own estimate; takes no lock.
  size_t residentBytes() const;

 private:
  std::unique_ptr<Impl> impl;

 public:
  const int frames;
  const int width;
  const int height;
  const size_t frameBytes;
  const std::string label;
};

}  // namespace le
