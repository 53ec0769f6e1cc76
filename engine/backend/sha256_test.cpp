/*
 * Checks the exported SHA-256 functions against known digests, with each message hashed in one
 * call and the shorter ones also cut into pieces of many sizes. The expected digests come from a
 * built-in table and from files under the directory that LE_FIXTURE_DIR names, which has to be
 * set. The core's own digest is held to the same values. A second test reads the context's fields
 * directly to pin what init, update and final leave in them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "be/be.h"
#include "bundle/test_support.h"
#include "render/sha256.h"

namespace {

using le::testing::readFile;

std::string hex(const uint8_t d[32]) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) s += k[d[i] >> 4], s += k[d[i] & 15];
  return s;
}

std::string oneShot(const std::string& m) {
  uint8_t d[32];
  velmora_sha256(m.data(), m.size(), d);
  return hex(d);
}

// The message fed in pieces: the sizes repeat until the message is used up.
std::string pieces(const std::string& m, const std::vector<size_t>& sizes) {
  velmora_sha256_ctx ctx;
  velmora_sha256_init(&ctx);
  size_t at = 0;
  // The sizes are used in rotation and the last piece is clipped to what is left. A zero size
  // makes an empty update, but at least one size must be nonzero or the loop would not advance. An
  // empty message gets no update at all.
  for (size_t i = 0; at < m.size(); i = (i + 1) % sizes.size()) {
    const size_t n = std::min(sizes[i], m.size() - at);
    velmora_sha256_update(&ctx, m.data() + at, n);
    at += n;
  }
  uint8_t d[32];
  velmora_sha256_final(&ctx, d);
  return hex(d);
}

struct Message {
  std::string name, bytes, digest;
};

// The FIPS 180-4 / NIST examples, then the generator's random messages with
// digests from hashlib.
std::vector<Message> messages() {
  std::vector<Message> all = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  const std::string dir = std::string(std::getenv("LE_FIXTURE_DIR")) + "/sha256/";
  std::istringstream lines(readFile(dir + "digests.txt"));
  std::string name, digest;
  while (lines >> name >> digest) all.push_back({name, readFile(dir + name + ".bin"), digest});
  return all;
}

TEST(Sha256, DigestsInOneCallAndInPieces) {
  const std::vector<std::vector<size_t>> splits = {
      {1}, {63, 1}, {64, 64}, {55, 1}, {0, 7, 0}, {127}, {64}, {65536},
  };
  // A fixed seed keeps the random splits the same on each run.
  std::mt19937 rng(29);
  const std::vector<Message> all = messages();
  // Five messages are built in, so at least six must come from digests.txt; a short list fails
  // here instead of quietly testing less.
  ASSERT_GT(all.size(), 10u);
  for (const Message& m : all) {
    SCOPED_TRACE(m.name + " (" + std::to_string(m.bytes.size()) + " bytes)");
    EXPECT_EQ(oneShot(m.bytes), m.digest);
    // The core's digest compiles the same block transform.
    EXPECT_EQ(le::sha256Hex(reinterpret_cast<const uint8_t*>(m.bytes.data()), m.bytes.size()), m.digest);
    if (m.bytes.size() > 200000) continue;  // a byte at a time is enough on the short ones
    for (const auto& s : splits) EXPECT_EQ(pieces(m.bytes, s), m.digest) << "split " << s[0];
    std::vector<size_t> random(9);
    for (size_t& n : random) n = rng() % 200;
    EXPECT_EQ(pieces(m.bytes, random), m.digest) << "random split";
  }
}

TEST(Sha256, ContextState) {
  velmora_sha256_ctx ctx;
  // Filled with junk first, so the checks below pass only if init really writes the fields.
  std::memset(&ctx, 0xAB, sizeof ctx);
  velmora_sha256_init(&ctx);
  EXPECT_EQ(ctx.state[0], 0x6a09e667u);
  EXPECT_EQ(ctx.bit_count, 0u);
  EXPECT_EQ(ctx.buffered, 0u);
  const std::string m(100, 'x');
  velmora_sha256_update(&ctx, m.data(), m.size());
  // 100 bytes are 800 bits; one block of 64 is compressed and 36 bytes wait in the buffer.
  EXPECT_EQ(ctx.bit_count, 800u);
  EXPECT_EQ(ctx.buffered, 36u);

  // An update of zero bytes changes nothing, with or without data.
  velmora_sha256_ctx before;
  std::memcpy(&before, &ctx, sizeof ctx);
  velmora_sha256_update(&ctx, nullptr, 0);
  velmora_sha256_update(&ctx, m.data(), 0);
  EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0);

  // Final on a context that absorbed nothing: the empty message.
  velmora_sha256_ctx fresh;
  velmora_sha256_init(&fresh);
  uint8_t d[32];
  velmora_sha256_final(&fresh, d);
  EXPECT_EQ(hex(d), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Init starts the next message on the same context.
  velmora_sha256_init(&fresh);
  velmora_sha256_update(&fresh, "abc", 3);
  velmora_sha256_final(&fresh, d);
  EXPECT_EQ(hex(d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
