#include "bundle/image_io.h"

#include "bundle/whole_file.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {
// Largest single allocation the decoder may make on this thread. Every stb
// allocation goes through these, so a crafted file (a chunk length of
// gigabytes in a tiny PNG, a zlib stream that expands without end) fails
// with "outofmem" instead of allocating what it claims. Allocations come
// zeroed: the JPEG decoder does not clear its state, and a scan may name a
// Huffman table no segment defined, which it would read from stale memory.
thread_local size_t t_allocBudget = 0;
void* budgetMalloc(size_t n) { return n > t_allocBudget ? nullptr : std::calloc(1, n); }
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

// stb_image takes a Huffman table's 16 code counts on trust: counts that sum
// past 256 run its table builder and its copy of the symbols past their
// arrays, inside the decoder's state. Such a table is refused before stb
// reads the file. Every FF C4 pair is checked wherever it sits, since stb may
// take any of them for a table marker (it resynchronises on 0xFF); bytes past
// the end read as zeros, as stb reads them.
bool huffmanCountsFit(const std::vector<uint8_t>& file) {
  const size_t n = file.size();
  const auto at = [&](size_t i) -> unsigned { return i < n ? file[i] : 0u; };
  for (size_t m = 0; m + 1 < n; ++m) {
    if (file[m] != 0xFF || file[m + 1] != 0xC4) continue;
    size_t p = m + 2;
    long left = static_cast<long>(at(p) << 8 | at(p + 1)) - 2;
    p += 2;
    while (left > 0) {
      const unsigned q = at(p++);
      if ((q >> 4) > 1 || (q & 15) > 3) break;  // stb refuses this table itself
      unsigned symbols = 0;
      for (int i = 0; i < 16; ++i) symbols += at(p++);
      if (symbols > 256) return false;
      left -= 17 + static_cast<long>(symbols);
      p += symbols;
    }
  }
  return true;
}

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
  if (!opened.ok() || opened.size() > INT_MAX) throw failed();
  std::vector<uint8_t> file(static_cast<size_t>(opened.size()));
  if (!opened.readExact(file.data(), file.size())) throw failed();
  const int fileBytes = static_cast<int>(file.size());
  // A JPEG starts with 0xFF; a PNG never does.
  if (!file.empty() && file[0] == 0xFF && !huffmanCountsFit(file)) {
    stbi__err("bad DHT header", "Corrupt JPEG");
    throw failed();
  }
  // Header first: the size is checked before the decoder allocates for it.
  int hw = 0, hh = 0, channels = 0;
  {
    AllocBudget budget(size_t{1} << 20);
    if (!stbi_info_from_memory(file.data(), fileBytes, &hw, &hh, &channels)) throw failed();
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
    pixels.reset(stbi_load_from_memory(file.data(), fileBytes, &dw, &dh, &channels, 3));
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
