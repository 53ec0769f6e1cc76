#include "bundle/image_io.h"

#include "bundle/whole_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace {
// Largest single allocation the decoder may make on this thread. Every stb
// allocation goes through these, so a crafted file (a chunk length of
// gigabytes in a tiny PNG, a zlib stream that expands without end) fails
// with "outofmem" instead of allocating what it claims.
thread_local size_t t_allocBudget = 0;
void* budgetMalloc(size_t n) { return n > t_allocBudget ? nullptr : std::malloc(n); }
void* budgetRealloc(void* p, size_t n) { return n > t_allocBudget ? nullptr : std::realloc(p, n); }

// Sets the budget for one step of a decode and clears it afterwards.
struct AllocBudget {
  explicit AllocBudget(size_t bytes) { t_allocBudget = bytes; }
  ~AllocBudget() { t_allocBudget = 0; }
};
}  // namespace

// stb_image with its JPEG and PNG decoders only, private to this file so that
// no other copy in the process can stand in for it. The side limit backs up
// the pixel limit checked from the header before decoding.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_MAX_DIMENSIONS 16384
#define STBI_MALLOC(n) budgetMalloc(n)
#define STBI_REALLOC(p, n) budgetRealloc(p, n)
#define STBI_FREE(p) std::free(p)
#include <stb_image.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace le {

namespace image_io {

void FreeDecoded::operator()(uint8_t* p) const { stbi_image_free(p); }

const char* lastFailureReason() { return stbi_failure_reason(); }

namespace {
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
}  // namespace

DecodedPixels decodeRGB(const std::string& path, int* w, int* h,
                        const std::function<void(int w, int h)>& checkSize) {
  const auto failed = [&] { return std::runtime_error("decode failed: " + path); };
  // Opened without blocking and only as a regular file: a FIFO or a folder
  // fails like any file that cannot be decoded.
  std::optional<RegularFile> maybe;
  try {
    maybe.emplace(path);
  } catch (const std::runtime_error&) {
    throw failed();
  }
  RegularFile& opened = *maybe;
  if (!opened.ok()) throw failed();
  const uint64_t fileBytes = opened.size();
  std::unique_ptr<FILE, FileCloser> file(::fdopen(opened.fd(), "rb"));
  if (!file) throw failed();
  opened.release();  // the FILE owns the descriptor now
  // Header first: the size is checked before the decoder allocates for it.
  int hw = 0, hh = 0, channels = 0;
  {
    AllocBudget budget(size_t{1} << 20);
    if (!stbi_info_from_file(file.get(), &hw, &hh, &channels)) throw failed();
  }
  if (checkSize) checkSize(hw, hh);
  if (hw <= 0 || hh <= 0 || static_cast<int64_t>(hw) * hh > kMaxImagePixels) throw failed();
  int dw = 0, dh = 0;
  DecodedPixels pixels;
  {
    // One allocation holds at most a padded 16-bit RGBA copy of the image
    // (PNG) or a plane of coefficients (JPEG), or the compressed data, which
    // is no larger than the file.
    const uint64_t image = static_cast<uint64_t>(hw + 16) * static_cast<uint64_t>(hh + 16) * 8;
    AllocBudget budget(static_cast<size_t>(image + 2 * static_cast<uint64_t>(fileBytes) + (1u << 20)));
    pixels.reset(stbi_load_from_file(file.get(), &dw, &dh, &channels, 3));
  }
  if (!pixels || dw != hw || dh != hh) throw failed();
  *w = dw;
  *h = dh;
  return pixels;
}

}  // namespace image_io

std::vector<uint8_t> loadImageRGB(const std::string& path, int* w, int* h) {
  int dw = 0, dh = 0;
  const image_io::DecodedPixels pixels = image_io::decodeRGB(path, &dw, &dh, nullptr);
  const uint8_t* p = pixels.get();
  std::vector<uint8_t> out(p, p + static_cast<size_t>(dw) * static_cast<size_t>(dh) * 3);
  *w = dw;
  *h = dh;
  return out;
}

void writePNG(const std::string& path, const uint8_t* rgb, int w, int h) {
  const auto failed = [&] { return std::runtime_error("png write failed: " + path); };
  if (!rgb || w <= 0 || h <= 0 || w > INT32_MAX / 3) throw failed();
  if (!stbi_write_png(path.c_str(), w, h, 3, rgb, w * 3)) throw failed();
}

}  // namespace le
