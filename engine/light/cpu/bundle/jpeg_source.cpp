/*
 * Serves a directory of numbered JPEG files as a sequence of equally sized RGB24 frames. One
 * counter holds the next frame: read decodes that file from disk and then advances the counter,
 * while rewind and seek only move it. Nothing is cached between reads, so a frame is decoded again
 * each time it is reached.
 */
#include "bundle/jpeg_source.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "bundle/image_io.h"

namespace le::driver {

namespace {

class JpgDirSource final : public Source {
 public:
  JpgDirSource(std::string dir, int frames, int width, int height)
      : dir_(std::move(dir)), frames_(frames), width_(width), height_(height) {}

  int frames() const override { return frames_; }
  int width() const override { return width_; }
  int height() const override { return height_; }

  bool read(uint8_t* dst) override {
    if (next_ >= frames_) return false;
    char name[32];
    std::snprintf(name, sizeof name, "/frame_%06d.jpg", next_);
    const std::string path = dir_ + name;
    int w = 0, h = 0;
    // The size is refused from the file's header, before its pixels are
    // decoded; frames are never rescaled.
    const image_io::DecodedPixels pixels = image_io::decodeRGB(path, &w, &h, [&](int fw, int fh) {
      if (fw != width_ || fh != height_)
        throw std::runtime_error("le_driver: " + path + " is " + std::to_string(fw) + "x" + std::to_string(fh) +
                                 ", the manifest says " + std::to_string(width_) + "x" + std::to_string(height_) +
                                 " — refusing");
    });
    // The copy length comes from the declared size, so it matches the decoded buffer only because
    // the callback has already refused other sizes.
    std::memcpy(dst, pixels.get(), frameBytes());
    // Advanced only after the decode and copy succeed, so a read that throws leaves the position
    // on the same frame.
    ++next_;
    return true;
  }

  void rewind() override { next_ = 0; }

  void seek(int i) override {
    if (i < 0 || i >= frames_) throw std::runtime_error("le_driver: seek outside the member");
    next_ = i;
  }

  std::string describe() const override { return "jpg/stb"; }
  size_t residentBytes() const override { return 0; }

 private:
  std::string dir_;
  int frames_;
  int width_, height_;
  int next_ = 0;
};

}  // namespace

std::unique_ptr<Source> openJpgDir(const std::string& dir, int frames, int width, int height) {
  return std::make_unique<JpgDirSource>(dir, frames, width, height);
}

}  // namespace le::driver
