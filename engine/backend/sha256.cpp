// The exported streaming SHA-256 over the core's block transform.
#include <cstring>

#include "be/be.h"
#include "render/sha256_block.h"

extern "C" {

BE_API void velmora_sha256_init(velmora_sha256_ctx* ctx) {
  std::memcpy(ctx->state, le::sha256::kInit, sizeof ctx->state);
  ctx->bit_count = 0;
  ctx->buffered = 0;
}

BE_API void velmora_sha256_update(velmora_sha256_ctx* ctx, const void* data, size_t n) {
  // Leaves before any pointer is used, so data may be null when n is 0.
  if (n == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  ctx->bit_count += static_cast<uint64_t>(n) * 8;
  if (ctx->buffered != 0) {
    const size_t room = 64 - ctx->buffered;
    // Strictly less, so a block that becomes exactly full is compressed at once; buffered
    // therefore stays within 0 to 63 between calls, which leaves final room for its 0x80 byte.
    if (n < room) {
      std::memcpy(ctx->block + ctx->buffered, p, n);
      ctx->buffered += n;
      return;
    }
    std::memcpy(ctx->block + ctx->buffered, p, room);
    le::sha256::compressBlocks(ctx->state, ctx->block, 1);
    ctx->buffered = 0;
    p += room;
    n -= room;
  }
  // Whole blocks straight from the caller's bytes; only the tail is copied.
  le::sha256::compressBlocks(ctx->state, p, n / 64);
  const size_t rest = n % 64;
  if (rest) std::memcpy(ctx->block, p + (n - rest), rest);
  ctx->buffered = rest;
}

BE_API void velmora_sha256_final(velmora_sha256_ctx* ctx, uint8_t out[32]) {
  ctx->block[ctx->buffered++] = 0x80;
  // The last 8 bytes of the closing block hold the bit length. A tail of 55 bytes becomes 56 with
  // the 0x80 and still fits; 56 becomes 57, so this block is zero-filled and compressed and the
  // length goes into another.
  if (ctx->buffered > 56) {
    std::memset(ctx->block + ctx->buffered, 0, 64 - ctx->buffered);
    le::sha256::compressBlocks(ctx->state, ctx->block, 1);
    ctx->buffered = 0;
  }
  std::memset(ctx->block + ctx->buffered, 0, 56 - ctx->buffered);
  // Most significant byte first, as the digest words below are written, whatever the host's byte
  // order.
  for (int i = 0; i < 8; ++i) ctx->block[56 + i] = static_cast<uint8_t>(ctx->bit_count >> (56 - 8 * i));
  le::sha256::compressBlocks(ctx->state, ctx->block, 1);
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(ctx->state[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(ctx->state[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(ctx->state[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(ctx->state[i]);
  }
}

BE_API void velmora_sha256(const void* data, size_t n, uint8_t out[32]) {
  velmora_sha256_ctx ctx;
  velmora_sha256_init(&ctx);
  velmora_sha256_update(&ctx, data, n);
  velmora_sha256_final(&ctx, out);
}

}  // extern "C"
