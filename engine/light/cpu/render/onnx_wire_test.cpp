// The protobuf wire reader, writers, tensor readers and graph helpers, at
// byte level.
#include "render/onnx_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "render/head_resize.h"
#include "render/onnx_wire_testing.h"

namespace le {
namespace {

using namespace le::testing;

// Drains a message through nextField and returns the text of the std::runtime_error it ends in, or
// "" when the reader reaches the end normally. One reader and one field are reused for all steps,
// so a bad field after good ones is still reached. Any other exception type passes through and
// fails the calling test.
std::string errorOf(const Bytes& b) {
  WireReader r{ByteView(b)};
  WireField f;
  try {
    while (nextField(r, f)) {
    }
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Each row is a whole message, and the exact text matters because the three errors separate three
// stages: decoding a varint, checking that the bytes are there, and accepting the wire type. The
// low three bits of a tag are the wire type, so 0x0b is field 1 with type 3 and 0x3b is field 7
// with type 3.
TEST(WireReader, MalformedFieldsThrowTheirTexts) {
  // Nine bytes with the high bit set; each row supplies the tenth, which decides the outcome. A
  // tenth byte of 0xff asks for an eleventh and is a bad varint. A tenth byte of 0x01 ends a valid
  // length of 2^64 - 1, so that row must fail as truncated, and a bounds check that adds the
  // length to a pointer or offset could wrap around and miss it.
  const Bytes tenFF = B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  const struct {
    const char* what;
    Bytes bytes;
    // An empty text marks a message that must read through to its end without throwing.
    const char* error;
  } cases[] = {
      {"ten-byte value with high bit on the tenth byte", B({0x08}) + tenFF + B({0xff}), "onnx: bad varint"},
      {"ten-byte tag with high bit on the tenth byte", tenFF + B({0xff, 0x00}), "onnx: bad varint"},
      {"tag cut off", B({0x80}), "onnx: bad varint"},
      {"value cut off", B({0x08, 0x80}), "onnx: bad varint"},
      {"length cut off", B({0x0a}), "onnx: bad varint"},
      {"length past the end", B({0x0a, 0x05, 'a', 'b'}), "onnx: truncated"},
      {"length near 2^64", B({0x0a}) + tenFF + B({0x01}), "onnx: truncated"},
      {"fixed64 short", B({0x09, 1, 2, 3, 4, 5, 6, 7}), "onnx: truncated"},
      {"fixed32 short", B({0x0d, 1, 2, 3}), "onnx: truncated"},
      {"group start", B({0x0b}), "onnx: bad wire type"},
      {"group end", B({0x0c}), "onnx: bad wire type"},
      {"wire type 6", B({0x0e}), "onnx: bad wire type"},
      {"wire type 7", B({0x0f, 0x00}), "onnx: bad wire type"},
      {"bad field after a good one", vi(1, 5) + B({0x3b}), "onnx: bad wire type"},
      {"all fine", vi(1, 5) + ld(2, std::string("xy")) + B({0x1d, 1, 2, 3, 4}), ""},
  };
  // The left side is a std::string, so the texts are compared by content and not by pointer. The
  // row's description is streamed to tell which message failed.
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.bytes), c.error) << c.what;
}

// Reads five fields back to back from one buffer. A wrong span or cursor step in one field would
// shift the start of the next, so the later checks also cover the earlier ones.
TEST(WireReader, FieldsAndSpans) {
  // 10-byte varint: the tenth byte contributes bit 63.
  const Bytes b = B({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}) +
                  B({0x11, 1, 2, 3, 4, 5, 6, 7, 8}) + B({0x1a, 0x02, 'h', 'i'}) + B({0x25, 9, 9, 9, 9}) +
                  // field number above 2^32, truncated to its low 32 bits
                  B({0xf8, 0xff, 0xff, 0xff, 0xff, 0x01, 0x07});
  WireReader r{ByteView(b)};
  WireField f;
  ASSERT_TRUE(nextField(r, f));
  EXPECT_EQ(f.number, 1);
  EXPECT_EQ(f.wireType, 0);
  EXPECT_EQ(f.varint, std::numeric_limits<uint64_t>::max());
  // The field start points into the caller's buffer, which shows that the reader hands out views
  // and that `b` has to outlive `f`.
  EXPECT_EQ(f.start, b.data());
  // One tag byte plus ten varint bytes.
  EXPECT_EQ(f.span, 11u);
  ASSERT_TRUE(nextField(r, f));
  EXPECT_EQ(f.wireType, 1);
  EXPECT_EQ(f.span, 9u);
  // The span of a fixed64 field is its tag plus eight bytes, so its last byte is the final payload
  // byte, 8.
  EXPECT_EQ(f.start[f.span - 1], 8);
  ASSERT_TRUE(nextField(r, f));
  EXPECT_EQ(f.number, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data), f.size), "hi");
  // Tag, length byte and two payload bytes: the span covers the whole field, while `size` counts
  // the payload alone.
  EXPECT_EQ(f.span, 4u);
  ASSERT_TRUE(nextField(r, f));
  EXPECT_EQ(f.wireType, 5);
  EXPECT_EQ(f.span, 5u);
  ASSERT_TRUE(nextField(r, f));
  // The six tag bytes decode to 2^36 - 8. Its low three bits are 0, the varint wire type, and
  // shifting them off leaves 2^33 - 1, whose low 32 bits are all ones, or -1 as int32_t.
  EXPECT_EQ(f.number, static_cast<int32_t>(0xffffffffu));
  EXPECT_EQ(f.varint, 7u);
  EXPECT_FALSE(nextField(r, f));
  // Asking again after the end must stay false, so a caller may call once too often without
  // reading past the buffer.
  EXPECT_FALSE(nextField(r, f));
}

// Covers which field each lookup picks when several share a number, when the wire type differs,
// and when nothing matches.
TEST(WireReader, LookupsSkipOtherWireTypes) {
  const Bytes graph = ld(1, ld(4, std::string("Relu")));
  // A field 7 written as a varint is not a graph.
  const Bytes model = vi(7, 3) + ld(7, graph) + ld(7, ld(1, std::string("second")));
  // Two length-delimited graphs follow the varint; the first one has to be returned.
  const ByteView g = modelGraph(model);
  // The size is asserted first because memcmp below reads that many bytes from both buffers.
  ASSERT_EQ(g.size, graph.size());
  EXPECT_EQ(0, std::memcmp(g.data, graph.data(), g.size));
  EXPECT_TRUE(modelGraph(Bytes{}).empty());
  Bytes empty;
  // An empty model has no graph to rewrite, so the rewrite reports zero and must leave the vector
  // empty.
  EXPECT_EQ(rewriteHeadCubicResize(empty), 0u);
  EXPECT_TRUE(empty.empty());

  const Bytes msg = vi(1, 9) + ld(1, std::string("a")) + ld(2, std::string("b")) + ld(1, std::string("")) +
                    ld(1, std::string("c"));
  // The varint with the same number comes first and is passed over, and the first string wins over
  // the later "" and "c".
  EXPECT_EQ(stringField(ByteView(msg), 1), "a");
  // A missing field also reads as "", so the result cannot tell an absent string from an empty
  // one.
  EXPECT_EQ(stringField(ByteView(msg), 3), "");
  std::vector<std::string> all;
  appendStringFields(ByteView(msg), 1, all);
  // Empty strings are kept in place. Node input lists depend on this, since an input's position
  // gives its meaning and an omitted optional input is written as "".
  EXPECT_EQ(all, (std::vector<std::string>{"a", "", "c"}));
  // Only the very first field is considered: length-delimited fields follow the varint here, yet
  // the result is empty.
  EXPECT_TRUE(firstPayload(ByteView(msg)).empty());  // first field is a varint
  // The field number does not matter to firstPayload. The message is a temporary that lives to the
  // end of the full expression, long enough for its view.
  EXPECT_EQ(firstPayload(ByteView(ld(9, std::string("xyz")))).size, 3u);

  // The first attribute named "value" that carries a t; later fields of one attribute win.
  const Bytes t1 = vi(2, 1), t2 = vi(2, 7);
  // The third attribute is the expected match: its name changes from "x" to "value" and its tensor
  // from t2 to t1, so reading must finish the attribute before judging it. The fourth also matches
  // but comes too late.
  const Bytes node = ld(5, ld(1, std::string("value"))) +  // no t
                     ld(5, ld(1, std::string("other")) + ld(5, t2)) +
                     ld(5, ld(1, std::string("x")) + ld(5, t2) + ld(1, std::string("value")) + ld(5, t1)) +
                     ld(5, ld(1, std::string("value")) + ld(5, t2));
  const ByteView t = constantValueTensor(ByteView(node));
  ASSERT_EQ(t.size, t1.size());
  // t1 and t2 have the same size, so only the bytes show which tensor was picked.
  EXPECT_EQ(0, std::memcmp(t.data, t1.data(), t.size));
}

// Copies the floats in host byte order. Protobuf fixed32 values and ONNX raw_data are
// little-endian, so the fixtures assume a little-endian host.
Bytes floatBytes(std::initializer_list<float> v) {
  Bytes b(v.size() * 4);
  std::memcpy(b.data(), v.begin(), b.size());
  return b;
}

// The rows fix the order of precedence and the accepted type. Data type 1 is float and 11 is
// double; 0x25 is the tag of field 4 with wire type 5, one unpacked float. The packed row puts
// data_type after the data, so the reader cannot rely on field order.
TEST(TensorReaders, FloatTensor) {
  const Bytes fd = floatBytes({1.5f, -2.0f});
  const struct {
    const char* what;
    Bytes tensor;
    bool ok;
    std::vector<float> values;
  } cases[] = {
      {"unpacked float_data", vi(2, 1) + B({0x25}) + floatBytes({1.5f}) + B({0x25}) + floatBytes({-2.0f}), true,
       {1.5f, -2.0f}},
      {"packed float_data", ld(4, fd) + vi(2, 1), true, {1.5f, -2.0f}},
      {"raw_data wins", vi(2, 1) + ld(4, fd) + ld(9, floatBytes({4.0f})), true, {4.0f}},
      {"last raw_data counts", vi(2, 1) + ld(9, floatBytes({4.0f})) + ld(9, floatBytes({5.0f, 6.0f})), true,
       {5.0f, 6.0f}},
      {"7 raw bytes give one float", vi(2, 1) + ld(9, floatBytes({3.0f}) + B({1, 2, 3})), true, {3.0f}},
      {"packed with 3 bytes", vi(2, 1) + ld(4, B({1, 2, 3})), false, {}},
      {"double", vi(2, 11) + ld(9, floatBytes({1.0f, 2.0f})), false, {}},
      {"no data_type", ld(9, floatBytes({1.0f})), false, {}},
      {"empty raw_data replaces float_data", vi(2, 1) + ld(4, fd) + ld(9, Bytes{}), false, {}},
  };
  for (const auto& c : cases) {
    // Starts with a stale value so that a successful read must replace the contents and not append
    // to them.
    std::vector<float> out{9.0f};
    EXPECT_EQ(readFloatTensor(ByteView(c.tensor), out), c.ok) << c.what;
    // On failure only the return value is checked; callers should not count on what `out` holds
    // then.
    if (c.ok) {
      EXPECT_EQ(out, c.values) << c.what;
    }
  }
}

// Both encodings of repeated dims must give the same list, and damaged packed data must end
// quietly instead of throwing.
TEST(TensorReaders, DimsAndPackedVarints) {
  std::vector<int64_t> a, b;
  Bytes packed;
  // -5 is cast to uint64_t and takes ten bytes, because a negative int64 sets the top bits.
  for (uint64_t v : {uint64_t{1}, uint64_t{300}, uint64_t{0}, static_cast<uint64_t>(-5)}) appendVarint(packed, v);
  // The trailing field 8 is not a dimension and must leave the list alone.
  readTensorDims(ByteView(ld(1, packed) + vi(8, 1)), a);
  readTensorDims(ByteView(vi(1, 1) + vi(1, 300) + vi(1, 0) + vi(1, static_cast<uint64_t>(-5))), b);
  EXPECT_EQ(a, (std::vector<int64_t>{1, 300, 0, -5}));
  EXPECT_EQ(a, b);
  // A varint cut off by the payload's end keeps the bits read so far.
  readTensorDims(ByteView(ld(1, B({0x05, 0xac, 0x82}))), a);
  // 0xac gives the low bits 0x2c and 0x82 adds 2 << 7, so the value is 44 + 256 = 300 although the
  // last byte still asks for another. `a` held four values before, so this also shows that the
  // reader clears its output.
  EXPECT_EQ(a, (std::vector<int64_t>{5, 0x2c | (0x02 << 7)}));
  // Overlong varints (more than ten bytes) never shift past 63 bits.
  Bytes longv(14, 0xff);
  // Fifteen bytes in all. The first ten already set all 64 bits; the rest must be consumed as part
  // of the same value, or they would show up as extra dimensions.
  longv.push_back(0x01);
  readTensorDims(ByteView(ld(1, longv)), a);
  EXPECT_EQ(a, (std::vector<int64_t>{-1}));
}

// Each input name stands for one way of storing an int64 tensor, or for one way of not having one.
// Data type 7 is int64 in ONNX, and int64_data happens to be field 7 as well.
TEST(TensorReaders, Int64InputInitializer) {
  Bytes packed;
  appendVarint(packed, 3);
  appendVarint(packed, static_cast<uint64_t>(-2));
  int64_t raw[2] = {1ll << 40, -7};
  Bytes rawb(16);
  std::memcpy(rawb.data(), raw, 16);
  // An int64 tensor without any data is still readable: the call succeeds with an empty list,
  // which callers must tell apart from failure.
  const Bytes neither = vi(2, 7);
  const Bytes unpacked = vi(2, 7) + vi(7, 4) + vi(7, 5);
  const Bytes pk = ld(7, packed) + vi(2, 7);
  // Carries int64_data as well as 19 raw bytes. Raw data wins, and the three bytes after the
  // second whole value are dropped.
  const Bytes withRaw = vi(2, 7) + vi(7, 4) + ld(9, rawb + B({1, 2, 3}));
  const Bytes asFloat = vi(2, 1) + ld(9, rawb);
  // The map holds views only, so the byte vectors above must stay alive and unchanged while it is
  // used.
  std::unordered_map<std::string, ByteView> map{{"neither", ByteView(neither)}, {"unpacked", ByteView(unpacked)},
                                                {"packed", ByteView(pk)},       {"raw", ByteView(withRaw)},
                                                {"float", ByteView(asFloat)}};
  const std::vector<std::string> inputs{"neither", "unpacked", "packed", "raw", "float", "", "absent"};
  const NodeInitializers ni{&inputs, &map};
  std::vector<int64_t> out{99};
  EXPECT_TRUE(readInt64InputInitializer(ni, 0, out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(readInt64InputInitializer(ni, 1, out));
  EXPECT_EQ(out, (std::vector<int64_t>{4, 5}));
  EXPECT_TRUE(readInt64InputInitializer(ni, 2, out));
  EXPECT_EQ(out, (std::vector<int64_t>{3, -2}));
  EXPECT_TRUE(readInt64InputInitializer(ni, 3, out));
  EXPECT_EQ(out, (std::vector<int64_t>{1ll << 40, -7}));
  EXPECT_FALSE(readInt64InputInitializer(ni, 4, out));
  // Reset because the float case above may have changed the list; the next three failures must
  // leave it exactly as it is.
  out = {99};
  // Index 5 is an empty name, 6 is a name with no tensor in the map, and 7 is one past the seven
  // inputs.
  for (size_t i : {5u, 6u, 7u}) {
    EXPECT_FALSE(readInt64InputInitializer(ni, i, out)) << i;
    EXPECT_EQ(out, std::vector<int64_t>{99}) << i;
  }
}

// Compares whole encodings, so a change in field order, in packing or in varint length shows up
// even where a protobuf parser would read the same message.
TEST(Writers, EncodingsAreExact) {
  const struct {
    uint64_t v;
    Bytes enc;
  } varints[] = {{0, B({0})},
                 {127, B({0x7f})},
                 {128, B({0x80, 0x01})},
                 {300, B({0xac, 0x02})},
                 {static_cast<uint64_t>(-1), B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})}};
  // 300 is 0b10'0101100: the low seven bits 0x2c go first with the high bit set, giving 0xac, then
  // the remaining 2.
  for (const auto& c : varints) {
    Bytes out;
    appendVarint(out, c.v);
    EXPECT_EQ(out, c.enc) << c.v;
  }

  Bytes node;
  appendIntAttribute(node, "group", 64);
  // 0x18 is field 3 holding 64 (0x40). The bytes 0xa0 0x01 are the two-byte tag of field 20, the
  // attribute type, where 2 means a single integer.
  EXPECT_EQ(node, ld(5, ld(1, std::string("group")) + B({0x18, 0x40, 0xa0, 0x01, 0x02})));
  node.clear();
  const int64_t ints[2] = {1, -1};
  appendIntsAttribute(node, "pads", ints, 2);
  // The integers are written unpacked, each with its own 0x40 tag for field 8, and the attribute
  // type is 7, a list of integers.
  EXPECT_EQ(node, ld(5, ld(1, std::string("pads")) + B({0x40, 0x01, 0x40}) + B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                                                  0xff, 0xff, 0xff, 0x01}) +
                            B({0xa0, 0x01, 0x07})));
  node.clear();
  appendModeAttribute(node, "edge");
  // The string value sits in field 4 and the attribute type is 3, a string.
  EXPECT_EQ(node, ld(5, ld(1, std::string("mode")) + ld(4, std::string("edge")) + B({0xa0, 0x01, 0x03})));

  Bytes graph, attrs;
  // Attributes are encoded into their own buffer first; appendNode copies those bytes after the op
  // type without encoding them again.
  appendIntAttribute(attrs, "blocksize", 2);
  appendNode(graph, "DepthToSpace", {"a", ""}, "b", "n", attrs);
  // Appends to the graph that already holds the first node. The custom form differs by the domain
  // string in field 7, which must match the domain that the model imports.
  appendCustomNode(graph, "Warp", {"c"}, "d", "m", {});
  EXPECT_EQ(graph, ld(1, ld(1, std::string("a")) + ld(1, std::string("")) + ld(2, std::string("b")) +
                             ld(3, std::string("n")) + ld(4, std::string("DepthToSpace")) + attrs) +
                       ld(1, ld(1, std::string("c")) + ld(2, std::string("d")) + ld(3, std::string("m")) +
                             ld(4, std::string("Warp")) + ld(7, std::string("com.velmora"))));

  Bytes g2;
  const uint8_t raw[4] = {1, 2, 3, 4};
  appendInitializer(g2, "w", 1, {2, -1}, raw, 4);
  // Dimensions are written one field at a time, each under tag 0x08, and -1 takes the full ten
  // bytes. Data type, name and raw data follow in that order.
  EXPECT_EQ(g2, ld(5, B({0x08, 0x02, 0x08}) + B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}) +
                          B({0x10, 0x01}) + ld(8, std::string("w")) + ld(9, B({1, 2, 3, 4}))));
}

TEST(RewriteFrame, KeepsUntouchedBytesAndAddsOpsetOnce) {
  // ir_version written with a non-canonical varint, an unknown field, and a
  // graph whose length prefix is padded.
  const Bytes graph = ld(1, ld(4, std::string("Relu")));
  // The value 8 spread over three bytes where one would do. Decoding and encoding it again would
  // shorten it, so an equal result proves that the bytes were copied.
  const Bytes nonCanonical = B({0x08, 0x88, 0x80, 0x00});
  // The graph is 8 bytes long, so its length is written as 0x88 0x00 instead of 0x08. One padded
  // byte pair is enough only while the graph stays under 128 bytes.
  const Bytes paddedGraph = B({0x3a, static_cast<int>(0x80 | graph.size()), 0x00}) + graph;
  const Bytes opset = ld(8, ld(1, std::string("")) + B({0x10, 0x11}));
  const Bytes model = nonCanonical + B({0xa8, 0x06, 0x05}) + paddedGraph + opset;
  const Bytes newGraph = graph + ld(1, ld(4, std::string("Sigmoid")));
  const Bytes out = rebuildModel(ByteView(model), newGraph);
  // Everything but the graph is unchanged, including the field with number 101; the graph's own
  // prefix comes out in the shortest form.
  EXPECT_EQ(out, nonCanonical + B({0xa8, 0x06, 0x05}) + ld(7, newGraph) + opset);

  const Bytes custom = ld(8, ld(1, std::string("com.velmora")) + B({0x10, 0x01}));
  EXPECT_EQ(rebuildModel(ByteView(model), newGraph, true), out + custom);
  // The domain is already imported with version 5. The rebuild must neither add a second entry nor
  // change that version to 1.
  const Bytes withCustom = model + ld(8, ld(1, std::string("com.velmora")) + B({0x10, 0x05}));
  EXPECT_TRUE(modelImportsDomain(ByteView(withCustom), "com.velmora"));
  EXPECT_EQ(rebuildModel(ByteView(withCustom), newGraph, true),
            out + ld(8, ld(1, std::string("com.velmora")) + B({0x10, 0x05})));
}

TEST(RewriteFrame, PiecesOverEveryGraphField) {
  // Two graph fields, the first with a padded length prefix; each is rebuilt
  // from its own pieces and written back in the shortest form at its place.
  const Bytes g1 = ld(1, ld(4, std::string("Relu"))), g2 = ld(1, ld(4, std::string("Tanh")));
  const Bytes tail = ld(1, ld(4, std::string("Sigmoid")));
  // A field 2 stands between the two graphs, so moving or merging them would change the order of
  // the bytes.
  const Bytes model = B({0x08, 0x08}) + B({0x3a, static_cast<int>(0x80 | g1.size()), 0x00}) + g1 +
                      B({0x12, 0x01, 0x61}) + ld(7, g2);
  int calls = 0;
  const Bytes out = rebuildModelGraphPieces(
      ByteView(model), [&](ByteView graph, std::vector<ByteView>& pieces) {
        ++calls;
        // The old graph is passed on as a view into the model, followed by a view of `tail`. Both
        // must outlive the rebuild, since the pieces are only ranges and own nothing.
        pieces.push_back(graph);
        pieces.emplace_back(tail);
      }, true);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(out, B({0x08, 0x08}) + ld(7, g1 + tail) + B({0x12, 0x01, 0x61}) + ld(7, g2 + tail) +
                     ld(8, ld(1, std::string("com.velmora")) + B({0x10, 0x01})));
  // No pieces: an empty graph.
  EXPECT_EQ(rebuildModelGraphPieces(ByteView(model), [](ByteView, std::vector<ByteView>&) {}),
            B({0x08, 0x08, 0x3a, 0x00, 0x12, 0x01, 0x61, 0x3a, 0x00}));
}

// A node record as indexGraph gives it.
Bytes nodeBytes(const std::string& op, std::vector<std::string> ins, std::vector<std::string> outs) {
  // Inputs and outputs keep their order, and the op type comes last. The result is wrapped as
  // graph field 1, so several results can simply be joined into a graph, and firstPayload takes
  // the wrapper off again.
  Bytes n;
  for (const auto& i : ins) n = n + ld(1, i);
  for (const auto& o : outs) n = n + ld(2, o);
  return ld(1, n + ld(4, op));
}

// Owns the serialized graph together with its index. The nodes hold views into `bytes`, so
// indexing uses the member and not the moved-from parameter, and a copied Graph would still have
// its nodes pointing into the original's buffer.
struct Graph {
  Bytes bytes;
  std::vector<GraphNode> nodes;
  NameSet inits, inputs;
  explicit Graph(Bytes b) : bytes(std::move(b)) { indexGraph(ByteView(bytes), nodes, inits, inputs); }
};

TEST(GraphHelpers, IndexAndSoleReader) {
  // The initializer and the graph input stand between the nodes on purpose: they must not take up
  // node indices.
  const Graph g(nodeBytes("Conv", {"x", "w"}, {"y"}) + ld(5, ld(8, std::string("w"))) +
                ld(11, ld(1, std::string("x"))) + nodeBytes("Relu", {"y"}, {"z"}) + nodeBytes("Add", {"y", "z"}, {"o"}));
  ASSERT_EQ(g.nodes.size(), 3u);
  EXPECT_EQ(g.nodes[1].opType, "Relu");
  EXPECT_EQ(g.nodes[2].inputs, (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(g.inits, NameSet{"w"});
  EXPECT_EQ(g.inputs, NameSet{"x"});
  std::unordered_map<std::string, std::vector<int64_t>> readers;
  for (size_t i = 0; i < g.nodes.size(); ++i)
    for (const auto& in : g.nodes[i].inputs) readers[in].push_back(static_cast<int64_t>(i));
  // "x" has exactly one reader, so nothing but this exclusion can make its lookup fail.
  const NameSet excluded{"x"};
  const ReaderIndex ri{&readers, &excluded};
  int64_t idx = -1;
  EXPECT_TRUE(soleReader(ri, "z", idx));
  EXPECT_EQ(idx, 2);
  idx = -1;
  EXPECT_FALSE(soleReader(ri, "y", idx));   // two readers
  EXPECT_FALSE(soleReader(ri, "x", idx));   // excluded
  EXPECT_FALSE(soleReader(ri, "nope", idx));
  // None of the three failed lookups may write the index.
  EXPECT_EQ(idx, -1);
}

// A node (as a graph field) of one output with a graph attribute: `name` g
// (field 6) = `graph`, the graph's fields; then `more` attribute fields.
Bytes graphNode(const std::string& op, std::vector<std::string> ins, const std::string& out, const char* name,
                const Bytes& graph, const Bytes& more = {}) {
  // `graph` holds bare graph fields, and the attribute's field 6 gives them their wrapper. `more`
  // is added last, inside the same node, so a node can carry a second graph attribute.
  Bytes n;
  for (const auto& i : ins) n = n + ld(1, i);
  return ld(1, n + ld(2, out) + ld(4, op) + ld(5, ld(1, std::string(name)) + ld(6, graph)) + more);
}

TEST(GraphHelpers, SubgraphReads) {
  // A Loop body inside an If branch: its input, initializer and node outputs
  // are its own; what it and the branch read or output beyond them is read
  // from outside, at any depth. A Scan's `graphs` (field 11) counts too.
  const Bytes body = ld(11, ld(1, std::string("iter"))) + ld(5, ld(8, std::string("w_in"))) +
                     nodeBytes("Add", {"iter", "w_in"}, {"s"}) + nodeBytes("Mul", {"s", "outer_b"}, {"m"}) +
                     ld(12, ld(1, std::string("m"))) + ld(12, ld(1, std::string("outer_c")));
  // The Loop's empty input must not be reported, and "t1" is defined by the node before it.
  // "outer_a" is read twice but may appear only once in the result.
  const Bytes branch = nodeBytes("Identity", {"outer_a"}, {"t1"}) + graphNode("Loop", {"", "t1"}, "l", "body", body) +
                       nodeBytes("Neg", {"outer_a"}, {"t2"}) + ld(12, ld(1, std::string("t2"))) +
                       ld(12, ld(1, std::string("outer_d")));
  const Bytes scanBody = nodeBytes("Abs", {"outer_e"}, {"u"}) + ld(12, ld(1, std::string("u")));
  const Bytes node =
      graphNode("If", {"cond"}, "y", "then_branch", branch, ld(5, ld(1, std::string("more")) + ld(11, scanBody)));
  // An entry placed beforehand shows that the function appends and leaves existing contents alone.
  std::vector<std::string> reads = {"kept"};
  appendSubgraphReads(firstPayload(ByteView(node)), reads);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.front(), "kept");
  // The order of the appended names is not fixed by this test, so they are sorted, leaving out the
  // entry that was there first. "cond" is missing from the expected list because it is the If's
  // own input and not a read of its subgraph.
  std::sort(reads.begin() + 1, reads.end());
  EXPECT_EQ(reads, (std::vector<std::string>{"kept", "outer_a", "outer_b", "outer_c", "outer_d", "outer_e"}));
  // A node without graph attributes reads nothing more than its inputs.
  reads.clear();
  appendSubgraphReads(firstPayload(ByteView(nodeBytes("Add", {"a", "b"}, {"c"}))), reads);
  EXPECT_TRUE(reads.empty());
}

// Each row builds a small graph and walks back from "tip". Rows that fail differ in the rule they
// break, and the reason text names the value or the reading node.
TEST(GraphHelpers, SourceCone) {
  const Bytes input = ld(11, ld(1, std::string("kp")));
  // Reads "a" from the surrounding graph and outputs its own "local"; only "a" may count as a read
  // of the node that holds it.
  const Bytes readsAbs = nodeBytes("Abs", {"a"}, {"local"}) + ld(12, ld(1, std::string("local")));
  const struct {
    const char* what;
    Bytes graph;
    bool ok;
    // One byte per node in graph order. A Constant that feeds the cone stays 0: in the first row
    // "tip" leads to Mul, then to Conv and the Constant, giving {1, 0, 1, 0}. Add reads "tip" from
    // outside, which is allowed for the tip alone.
    std::vector<uint8_t> cone;
    std::string reason;
  } cases[] = {
      {"clean cone", nodeBytes("Conv", {"P_rgb", "w"}, {"a"}) + nodeBytes("Constant", {}, {"c"}) +
                         nodeBytes("Mul", {"a", "c"}, {"tip"}) + nodeBytes("Add", {"tip", "kp"}, {"o"}) +
                         ld(5, ld(8, std::string("w"))) + input,
       true, {1, 0, 1, 0}, ""},
      {"reads a graph input", nodeBytes("Mul", {"P_rgb", "kp"}, {"tip"}) + input, false, {},
       "cone reads graph input 'kp'"},
      {"leaf without producer", nodeBytes("Mul", {"P_rgb", "ghost"}, {"tip"}), false, {},
       "cone leaf 'ghost' has no producer"},
      {"P_rgb read outside", nodeBytes("Relu", {"P_rgb"}, {"tip"}) + nodeBytes("Sigmoid", {"P_rgb"}, {"s"}), false,
       {}, "P_rgb is also read outside the cone by Sigmoid"},
      {"inner value escapes", nodeBytes("Relu", {"P_rgb"}, {"a"}) + nodeBytes("Neg", {"a"}, {"tip"}) +
                                  nodeBytes("Abs", {"a"}, {"o"}),
       false, {}, "cone value 'a' escapes to Abs"},
      {"tip from a Constant", nodeBytes("Constant", {}, {"tip"}) + nodeBytes("Relu", {"P_rgb"}, {"o"}), false, {},
       "P_rgb is also read outside the cone by Relu"},
      // Values read inside an If branch are read by the If.
      {"tip read in a subgraph",
       nodeBytes("Relu", {"P_rgb"}, {"tip"}) +
           graphNode("If", {"c"}, "o", "then_branch", nodeBytes("Abs", {"tip"}, {"l"})),
       true, {1, 0}, ""},
      {"inner value read in a subgraph",
       nodeBytes("Relu", {"P_rgb"}, {"a"}) + nodeBytes("Neg", {"a"}, {"tip"}) +
           graphNode("If", {"c"}, "o", "then_branch", readsAbs),
       false, {}, "cone value 'a' escapes to If"},
      {"P_rgb read in a subgraph",
       nodeBytes("Relu", {"P_rgb"}, {"tip"}) +
           graphNode("If", {"c"}, "o", "then_branch", nodeBytes("Abs", {"P_rgb"}, {"l"})),
       false, {}, "P_rgb is also read outside the cone by If"},
      // An If inside the cone: its branch's own values are no leaves, what
      // it reads from outside is walked.
      {"cone node with a subgraph",
       nodeBytes("Relu", {"P_rgb"}, {"a"}) + nodeBytes("Constant", {}, {"c"}) +
           graphNode("If", {"c"}, "tip", "then_branch", nodeBytes("Neg", {"a"}, {"n"}) + readsAbs),
       true, {1, 0, 1}, ""},
      {"cone node's subgraph reads a graph input",
       nodeBytes("Relu", {"P_rgb"}, {"a"}) + nodeBytes("Constant", {}, {"c"}) +
           graphNode("If", {"c"}, "tip", "then_branch", nodeBytes("Add", {"a", "kp"}, {"l"})) + input,
       false, {}, "cone reads graph input 'kp'"},
  };
  for (const auto& c : cases) {
    const Graph g(c.graph);
    std::vector<uint8_t> cone;
    // A marker text, so that a successful walk can be shown to leave the reason unwritten.
    std::string reason = "untouched";
    EXPECT_EQ(walkSourceCone(g.nodes, g.inits, g.inputs, "tip", cone, reason), c.ok) << c.what;
    // The mask has one entry per node even when the walk fails, but its values are compared only
    // on success.
    EXPECT_EQ(cone.size(), g.nodes.size()) << c.what;
    if (c.ok) {
      EXPECT_EQ(cone, c.cone) << c.what;
      EXPECT_EQ(reason, "untouched") << c.what;
    } else {
      EXPECT_EQ(reason, c.reason) << c.what;
    }
  }
}

}  // namespace
}  // namespace le
