/*
 * Checks the head config reader and the head weights reader against exact values and exact refusal
 * texts. Config cases splice one altered part into otherwise complete JSON. Weight cases either
 * compare fixture checkpoints bit for bit with raw float files, or wrap a hand-written pickle
 * program in a stored ZIP to reach a chosen refusal. The message about an empty state_dict doubles
 * as a sign of acceptance: the container was read and the program ran, but it stored no tensor.
 */
#include "tessera/head_members.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bundle/test_support.h"
#include "tessera/tessera_test_util.h"

namespace {

using le::tessera::HeadWeights;
using le::tessera::loadHeadPt;
using le::tessera::ServeConfig;
using le::tessera::testing::errorOf;
using le::tessera::testing::storedZip;

// An unset or empty LE_FIXTURE_DIR throws, which GoogleTest reports as a failure of the calling
// test instead of skipping it.
std::vector<uint8_t> fixtureBytes(const std::string& rel) {
  const char* dir = std::getenv("LE_FIXTURE_DIR");
  if (!dir || !*dir) throw std::runtime_error("LE_FIXTURE_DIR is not set");
  const std::string s = le::testing::readFile(std::string(dir) + "/tessera/head/" + rel);
  return {s.begin(), s.end()};
}

// ------------------------------------------------------------------ config

std::string config(const std::string& retrieval, const std::string& temporal = R"("hysteresis":2,"lookahead":1)",
                   const std::string& rest = "") {
  // The rest argument lands inside the outer object after the temporal block, so it has to bring
  // its own leading comma.
  return R"({"retrieval":{)" + retrieval + R"(},"temporal":{)" + temporal + "}" + rest + "}";
}

const std::string kRetrieval = R"("kshort":8,"aperture_tol":0.25,"cut":6,"K":4)";

TEST(HeadConfig, ReadsTheSixSettingsAndKeepsTheFixedOnes) {
  // Leading white space is skipped and the trailing words are ignored, because the parser reads
  // one value and looks no further.
  const ServeConfig c = ServeConfig::fromHeadMemberJson("\n\t " + config(kRetrieval) + " trailing text");
  EXPECT_EQ(c.kshort, 8);
  EXPECT_EQ(c.aperture_tol, 0.25);
  EXPECT_EQ(c.cut, 6);
  EXPECT_EQ(c.K, 4);
  EXPECT_EQ(c.hysteresis, 2);
  EXPECT_EQ(c.lookahead, 1);
  EXPECT_EQ(c.luma_min, 100.0);
  EXPECT_EQ(c.gr_max, 25.0);
  EXPECT_EQ(c.min_teeth_pixels, 32);
  EXPECT_EQ(c.mask_decay, 0.6);
  EXPECT_TRUE(c.lookahead_union);

  // Integers are truncated toward zero: 64.9 gives 64 and -3.7 gives -3. A string or null has the
  // numeric value 0 in the JSON tree, so a quoted 64 reads as 0 and is not refused. The last row
  // is the largest 32-bit value, the upper edge of the range.
  const struct {
    const char* k;
    int want;
  } ks[] = {{"64.9", 64}, {"-3.7", -3}, {"\"64\"", 0}, {"null", 0}, {"-0.5", 0}, {"2147483647", 2147483647}};
  for (const auto& k : ks) {
    const std::string text = config(std::string(R"("kshort":8,"aperture_tol":0.25,"cut":6,"K":)") + k.k);
    EXPECT_EQ(ServeConfig::fromHeadMemberJson(text).K, k.want) << k.k;
  }
  // aperture_tol stays a double, whatever it holds.
  EXPECT_TRUE(std::isnan(
      ServeConfig::fromHeadMemberJson(config(R"("kshort":8,"aperture_tol":nan,"cut":6,"K":4)")).aperture_tol));
}

TEST(HeadConfig, Refusals) {
  const std::string w301 =
      "teeth: tessera_head.v1 config lacks the retrieval/temporal blocks of the v1 schema — refusing to serve "
      "defaults (W3-01)";
  const std::string envelope =
      "teeth: member envelope_clamp_255 != the envelope of record (12/255) — the envelope is a gated quantity";
  // An array at the top or in place of a block has no members to find, so it gets the same W3-01
  // refusal as a missing block. That check precedes the one for single keys: the row with the
  // empty temporal array also lacks retrieval keys. Messages show the truncated value, not the
  // JSON spelling, hence 10000000000 for 1e10.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {config(kRetrieval, R"("hysteresis":2,"lookahead":1)", R"(,"decode":null)"), ""},
      {config(kRetrieval, R"("hysteresis":2,"lookahead":1)", R"(,"decode":{})"), ""},
      {config(kRetrieval, R"("hysteresis":2,"lookahead":1)", R"(,"decode":{"envelope_clamp_255":12.0000005})"), ""},
      {config(kRetrieval, R"("hysteresis":2,"lookahead":1)", R"(,"decode":{"envelope_clamp_255":12.01})"), envelope},
      {config(kRetrieval, R"("hysteresis":2,"lookahead":1)", R"(,"decode":{"envelope_clamp_255":"12"})"), envelope},
      {config(kRetrieval, R"("hysteresis":2,"lookahead":1)", R"(,"decode":{"envelope_clamp_255":nan})"), envelope},
      {R"([{"retrieval":{},"temporal":{}}])", w301},
      {R"({"temporal":{"hysteresis":2,"lookahead":1}})", w301},
      {R"({"retrieval":{"kshort":1},"temporal":[]})", w301},
      {config(R"("kshort":8,"aperture_tol":0.25,"K":4)"), "teeth: member JSON lacks key 'cut'"},
      {config(kRetrieval, R"("hysteresis":2)"), "teeth: member JSON lacks key 'lookahead'"},
      {config(R"("kshort":8,"aperture_tol":0.25,"cut":6,"K":1e10)"),
       "teeth: tessera_head.v1 config 'K' = 10000000000 is not a finite 32-bit integer"},
      {config(R"("kshort":-inf,"aperture_tol":0.25,"cut":6,"K":4)"),
       "teeth: tessera_head.v1 config 'kshort' = -inf is not a finite 32-bit integer"},
      {config(kRetrieval, R"("hysteresis":nan,"lookahead":1)"),
       "teeth: tessera_head.v1 config 'hysteresis' = nan is not a finite 32-bit integer"},
      {"", "teeth: JSON truncated"},
      {R"({"retrieval":{"K":4,})", "teeth: JSON truncated"},
  };
  // In the last row the closing brace after the comma is swallowed as the opening character of a
  // key; the text ends there, and the absent value is reported as truncation.
  for (const auto& k : cases)
    EXPECT_EQ(errorOf([&] { ServeConfig::fromHeadMemberJson(k.text); }), k.message) << k.text;
}

// ------------------------------------------------------------------ weights

// The fixture's weights, float32 in field order (cand then syn).
void expectWeights(const HeadWeights& w, const std::vector<uint8_t>& blob) {
  // The order of this table is the layout of the blob; swapping two entries would compare fields
  // with the wrong bytes.
  const std::vector<float> HeadWeights::*fields[] = {
      &HeadWeights::cand0_weight, &HeadWeights::cand0_bias,  &HeadWeights::cand2_weight, &HeadWeights::cand2_bias,
      &HeadWeights::cand4_weight, &HeadWeights::cand4_bias,  &HeadWeights::syn0_weight,  &HeadWeights::syn0_bias,
      &HeadWeights::syn2_weight,  &HeadWeights::syn2_bias};
  size_t at = 0;
  for (auto f : fields) {
    const std::vector<float>& v = w.*f;
    // ASSERT leaves the function at once, so memcmp below cannot run past a blob that is too
    // short.
    ASSERT_LE(at + v.size() * 4, blob.size());
    // An empty vector takes no bytes in the blob, and its data() may be null, which memcmp must
    // not be given.
    if (v.empty()) continue;
    // Comparing bytes, not floats, tells 0.0 from -0.0 and lets identical NaN patterns match.
    EXPECT_EQ(std::memcmp(v.data(), blob.data() + at, v.size() * 4), 0) << "field at byte " << at;
    at += v.size() * 4;
  }
  // Leftover bytes mean unloaded fields: a 3,489-value head against the 4,082-value blob would
  // stop at byte 13,956 of 16,328.
  EXPECT_EQ(at, blob.size());
}

TEST(HeadWeights, BothHeadsLoadBitExact) {
  const HeadWeights full = loadHeadPt(fixtureBytes("head_4082.pt"));
  EXPECT_EQ(full.params(), 4082);
  EXPECT_EQ(full.cand0_weight.size(), 1008u);
  EXPECT_EQ(full.syn2_bias.size(), 1u);
  expectWeights(full, fixtureBytes("head_4082.f32"));

  // cand.0.bias sits 16 floats into a 32-float storage.
  const HeadWeights small = loadHeadPt(fixtureBytes("head_3489.pt"));
  EXPECT_EQ(small.params(), 3489);
  // A head without syn tensors is valid when all four are absent; lone_syn.pt below covers a
  // partial set.
  EXPECT_TRUE(small.syn0_weight.empty() && small.syn0_bias.empty() && small.syn2_weight.empty() &&
              small.syn2_bias.empty());
  expectWeights(small, fixtureBytes("head_3489.f32"));

  // Two pickles in two folders: the later one runs.
  expectWeights(loadHeadPt(fixtureBytes("two_pickles.pt")), fixtureBytes("head_4082.f32"));

  // Copies share storage: a loaded head outlives its bytes.
  HeadWeights copy = full;
  EXPECT_EQ(copy.cand2_weight, full.cand2_weight);
}

TEST(HeadWeights, FixtureRefusals) {
  const struct {
    const char* file;
    std::string message;
  } cases[] = {
      {"deflated.pt",
       "teeth: head .pt entry is DEFLATEd; torch writes ZIP_STORED — refusing to guess at a compressed member"},
      {"duplicate.pt", "teeth: head .pt names 'cand.0.bias' 2 times — ambiguous"},
      {"bad_shape.pt", "teeth: head 'cand.0.weight' has shape [16,7,3,2,] — not the BlendHead(16) arch"},
      {"lone_syn.pt", "teeth: head .pt lacks 'syn.0.bias'"},
      {"negative_offset.pt", "teeth: head 'cand.0.bias' has a negative storage offset (-4)"},
      {"truncated.pt", "teeth: head .pt has no zip EOCD"},
      {"pickle_frame.pt", "teeth: unsupported pickle opcode 0x95 in head .pt"},
      {"pickle_os_system.pt", "teeth: head .pt calls os system — this reader refuses code it does not model"},
      {"pickle_bomb.pt", "teeth: pickle makes or copies more than 4194304 values — refusing (a copy bomb?)"},
      {"pickle_tuple1_chain.pt", "teeth: pickle nests deeper than 64 levels — refusing"},
      {"pickle_long_binput.pt", "teeth: pickle memo index 4294967295 is beyond the program's length — refusing"},
      {"pickle_truncated.pt", "teeth: pickle truncated"},
  };
  for (const auto& k : cases) EXPECT_EQ(errorOf([&] { loadHeadPt(fixtureBytes(k.file)); }), k.message) << k.file;
}

// A checkpoint holding one pickle program and the given storages.
std::vector<uint8_t> checkpoint(const std::string& program, std::vector<le::tessera::testing::ZipMember> more = {}) {
  // The pickle goes in front of the storages; ZipRefusals relies on it being the first directory
  // entry.
  more.insert(more.begin(), {"archive/data.pkl", program});
  return storedZip(more);
}

// Encodes BINUNICODE: opcode X, a four-byte length, then the bytes, so abc becomes X 03 00 00 00 a
// b c. The length is copied in host order, which requires a little-endian host.
std::string text(const std::string& s) {
  const uint32_t n = static_cast<uint32_t>(s.size());
  return "X" + std::string(reinterpret_cast<const char*>(&n), 4) + s;
}

// {"cand.0.weight": tensor of storage `key` at `offset` with that shape}.
std::string oneTensor(const std::string& key, uint8_t offset, const std::string& shape = "(K\x10K\x07K\x03K\x03t") {
  // The dict and the key wait at the bottom of the stack for SETITEM. The outer mark opens the
  // argument tuple of _rebuild_tensor_v2; the inner one opens the five-part persistent id
  // (storage, class, key, device, count) that BINPERSID consumes.
  std::string p = "}" + text("cand.0.weight") + "ctorch._utils\n_rebuild_tensor_v2\n((" + text("storage") +
                  "ctorch\nFloatStorage\n" + text(key) + text("cpu");
  // The explicit length is needed because the literal contains a zero byte, where a plain C string
  // would end.
  p += std::string("K\0tQ", 4);  // element count 0, TUPLE, BINPERSID
  p += "K";
  p += static_cast<char>(offset);
  p += shape;
  p += ")\x89tRs.";  // strides (), requires_grad False; TUPLE, REDUCE, SETITEM, STOP
  return p;
}

TEST(HeadWeights, PickleRefusals) {
  const std::string proto = "\x80\x02";
  // Rows that expect an empty state_dict are accepted programs that store no tensor. Among the
  // others, text abc cut to 6 bytes announces three characters but holds one. In the row that
  // starts with NN, the mark is set at height 2, then opcode 0x86 folds the two values into one,
  // which leaves the mark above the stack top.
  const struct {
    std::string program;
    std::string message;
  } cases[] = {
      {proto + ".", "teeth: head .pt state_dict is empty"},
      {proto + std::string("}q\0", 3), "teeth: head .pt state_dict is empty"},  // no STOP
      {proto + "Nq\x05h\x03.", "teeth: head .pt state_dict is empty"},  // a slot the memo grew past
      {proto + "cfoo", "teeth: head .pt state_dict is empty"},          // GLOBAL lines end at the end
      {proto + ".garbage\xff", "teeth: head .pt state_dict is empty"},  // after STOP nothing is read
      {std::string("\x94"), "teeth: unsupported pickle opcode 0x94 in head .pt"},
      {std::string("\x8c"), "teeth: unsupported pickle opcode 0x8c in head .pt"},
      {std::string("\x8a"), "teeth: unsupported pickle opcode 0x8a in head .pt"},
      {std::string("\x95"), "teeth: unsupported pickle opcode 0x95 in head .pt"},
      {std::string("\x80"), "teeth: pickle truncated"},
      {std::string("J\x01\x02"), "teeth: pickle truncated"},
      {text("abc").substr(0, 6), "teeth: pickle truncated"},
      {std::string("r\x01\x00"), "teeth: pickle truncated"},
      {std::string("h\0", 2), "teeth: pickle BINGET out of range"},
      {std::string("N\x71\x00j\x01\x00\x00\x00", 8), "teeth: pickle LONG_BINGET out of range"},
      {std::string("N\x71\x09"), "teeth: pickle memo index 9 is beyond the program's length — refusing"},
      {std::string("t"), "teeth: pickle has no MARK for opcode 0x74"},
      {std::string("u"), "teeth: pickle has no MARK for opcode 0x75"},
      {std::string("(N\x86"), "teeth: pickle stack underflow at opcode 0x86"},
      {std::string("NN(\x86t"), "teeth: pickle MARK lies above the stack top at opcode 0x74"},
      {std::string("NR"), "teeth: pickle stack underflow at opcode 0x52"},
      {std::string("Ns"), "teeth: pickle stack underflow at opcode 0x73"},
      {std::string("Q"), "teeth: pickle stack underflow at opcode 0x51"},
      {std::string("NQ"), "teeth: unexpected persistent id in head .pt"},
      {"(" + text("storage") + "NNNt" + "Q", "teeth: unexpected persistent id in head .pt"},
      {"(" + text("storag") + "NNNNtQ", "teeth: unexpected persistent id in head .pt"},
      {"(" + text("storage") + "ctorch\nHalfStorage\n" + text("0") + "NNtQ",
       "teeth: head .pt storage is torch HalfStorage, not torch FloatStorage — refusing to reinterpret it"},
      {"cos\nsystem\n)R", "teeth: head .pt calls os system — this reader refuses code it does not model"},
      {"cbuiltins\neval\n" + text("1") + "\x85R", "teeth: head .pt calls builtins eval — this reader refuses code it does not model"},
      {"ctorch._utils\n_rebuild_tensor_v2\n(NNNtR", "teeth: malformed _rebuild_tensor_v2"},
      {"ctorch._utils\n_rebuild_tensor_v2\nNR", "teeth: malformed _rebuild_tensor_v2"},
      // A tensor whose storage is absent, too small, or reached past its end.
      {oneTensor("9", 0), "teeth: head storage 9 missing"},
      {oneTensor("0", 0, "(K\x10K\x07K\x03K\x03K\x01t"),
       "teeth: head 'cand.0.weight' has shape [16,7,3,3,1,] — not the BlendHead(16) arch"},
      {"}" + text("cand.0.weight") + "N" + "s.", "teeth: head .pt state_dict is empty"},  // not a tensor: dropped
  };
  // These checkpoints hold no storages. The five-dimensional shape still gets the shape message,
  // so the shape is tested before the storage is looked up.
  for (const auto& k : cases)
    EXPECT_EQ(errorOf([&] { loadHeadPt(checkpoint(k.program)); }), k.message)
        << testing::PrintToString(k.program);

  // Storage sizes: 1,008 floats fit exactly; one float short, or an offset
  // that reaches past the end, is too small.
  const std::string floats1008(1008 * 4, '\0');
  // Complaining about the next tensor shows that this one was accepted: 16 x 7 x 3 x 3 = 1,008
  // floats need exactly the 4,032 bytes given.
  EXPECT_EQ(errorOf([&] { loadHeadPt(checkpoint(oneTensor("0", 0), {{"archive/data/0", floats1008}})); }),
            "teeth: head .pt lacks 'cand.0.bias'");
  EXPECT_EQ(errorOf([&] {
              loadHeadPt(checkpoint(oneTensor("0", 0), {{"archive/data/0", floats1008.substr(4)}}));
            }),
            "teeth: head storage 0 too small");
  // Offset 1 plus 1,008 floats needs 1,009, one more than the storage holds.
  EXPECT_EQ(errorOf([&] { loadHeadPt(checkpoint(oneTensor("0", 1), {{"archive/data/0", floats1008}})); }),
            "teeth: head storage 0 too small");
}

// Overwrites a little-endian field, the byte order of ZIP integers: 0xfffffff0 becomes f0 ff ff
// ff. The caller keeps all four bytes inside the buffer.
void poke32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
void poke16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

TEST(HeadWeights, ZipRefusals) {
  const std::vector<uint8_t> good = checkpoint("\x80\x02.", {{"archive/data/0", "abcd"}});
  // Without an archive comment the end record is exactly 22 bytes, so it fills the tail of the
  // file.
  const size_t eocd = good.size() - 22;
  // The directory offset is a four-byte field; two bytes suffice because this archive is far
  // smaller than 64 KiB.
  const size_t cd = good[eocd + 16] | good[eocd + 17] << 8;  // first central header
  using Edit = void (*)(std::vector<uint8_t>&, size_t, size_t);
  // Each edit gets the buffer, the position of the end record and that of the first central
  // header. End record offsets: 10 entry count, 16 directory offset. Central header offsets: 20
  // compressed size, 24 uncompressed size, 28 name length, 42 local header offset. The last row
  // changes the name length in the local header at the start of the file. Values near 2^32 would
  // wrap to small ones if the reader added to them in 32 bits.
  const struct {
    const char* what;
    Edit edit;
    std::string message;
  } cases[] = {
      {"untouched", [](std::vector<uint8_t>&, size_t, size_t) {}, "teeth: head .pt state_dict is empty"},
      {"21 bytes", [](std::vector<uint8_t>& b, size_t, size_t) { b.resize(21); }, "teeth: head .pt is not a zip"},
      {"no end record", [](std::vector<uint8_t>& b, size_t e, size_t) { b[e] = 0; }, "teeth: head .pt has no zip EOCD"},
      {"0 entries", [](std::vector<uint8_t>& b, size_t e, size_t) { poke16(b, e + 10, 0); },
       "teeth: head .pt has no data.pkl"},
      {"directory past the end", [](std::vector<uint8_t>& b, size_t e, size_t) { poke32(b, e + 16, 0xfffffff0u); },
       "teeth: head .pt central directory is malformed"},
      {"bad signature", [](std::vector<uint8_t>& b, size_t, size_t c) { b[c] = 'Z'; },
       "teeth: head .pt central directory is malformed"},
      {"more entries than listed", [](std::vector<uint8_t>& b, size_t e, size_t) { poke16(b, e + 10, 3); },
       "teeth: head .pt central directory is malformed"},
      {"name past the end", [](std::vector<uint8_t>& b, size_t, size_t c) { poke16(b, c + 28, 0xffff); },
       "teeth: head .pt central directory is malformed"},
      {"storage deflated", [](std::vector<uint8_t>& b, size_t, size_t c) {
         // A central header is 46 fixed bytes plus its name, here 16 characters; the sum holds
         // while the entry has no extra field or comment.
         const size_t second = c + 46 + 16;  // after "archive/data.pkl"
         // Offset 10 is the compression method, and 8 means DEFLATE.
         poke16(b, second + 10, 8);
       },
       "teeth: head .pt entry is DEFLATEd; torch writes ZIP_STORED — refusing to guess at a compressed member"},
      {"local header near 2^32", [](std::vector<uint8_t>& b, size_t, size_t c) { poke32(b, c + 42, 0xfffffff0u); },
       "teeth: head .pt local header out of range"},
      {"size near 2^32", [](std::vector<uint8_t>& b, size_t, size_t c) { poke32(b, c + 24, 0xfffffff0u); },
       "teeth: head .pt entry out of range"},
      {"compressed size when uncompressed is 0", [](std::vector<uint8_t>& b, size_t, size_t c) {
         poke32(b, c + 24, 0);
         poke32(b, c + 20, 0xffffffffu);
       },
       "teeth: head .pt entry out of range"},
      {"local name past the end", [](std::vector<uint8_t>& b, size_t, size_t) { poke16(b, 26, 0xffff); },
       "teeth: head .pt entry out of range"},
  };
  for (const auto& k : cases) {
    // A fresh copy per case keeps edits from piling up, so the two positions taken from the good
    // archive stay right.
    std::vector<uint8_t> b = good;
    k.edit(b, eocd, cd);
    EXPECT_EQ(errorOf([&] { loadHeadPt(b); }), k.message) << k.what;
  }
  // The pickle must sit in a folder.
  EXPECT_EQ(errorOf([&] { loadHeadPt(storedZip({{"data.pkl", "\x80\x02."}})); }), "teeth: head .pt has no data.pkl");
  EXPECT_EQ(errorOf([&] { loadHeadPt(storedZip({{"a/data.pk", "\x80\x02."}})); }), "teeth: head .pt has no data.pkl");
  EXPECT_EQ(errorOf([&] { loadHeadPt(storedZip({{"a/data.pkl", "\x80\x02."}})); }),
            "teeth: head .pt state_dict is empty");
}

}  // namespace
