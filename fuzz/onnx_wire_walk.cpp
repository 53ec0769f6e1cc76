// nextField walks, lookups, tensor readers and graph helpers on arbitrary bytes.
#include <string>
#include <unordered_map>
#include <vector>

#include "onnx_fuzz_common.h"

using namespace le;

// Feeds arbitrary bytes to the ONNX wire readers, first as one message and then as each
// length-delimited payload found at its top level. Malformed input may make a reader throw, and
// every such error goes through requireWireError. What the readers do return is checked for
// consistency, from tensor values up to the node graph and its source cone. Last, the same bytes
// drive the writers, whose output must read back exactly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  const ByteView all(bytes);
  try {
    fuzz::walk(all, 6);
  } catch (const std::runtime_error& e) {
    fuzz::requireWireError(e);
  }

  // Every reader on the whole input and on the payloads of its fields.
  std::vector<ByteView> messages{all};
  // A throw part way keeps the payloads gathered so far, so they are still tested below. The cap
  // of 64 counts the whole input.
  try {
    WireReader r(all);
    WireField f;
    while (nextField(r, f) && messages.size() < 64)
      if (f.wireType == 2) messages.push_back(f.payload());
  } catch (const std::runtime_error& e) {
    fuzz::requireWireError(e);
  }
  for (const ByteView m : messages) {
    // One try per message: a throw skips the remaining checks for this message only.
    try {
      std::vector<float> floats;
      std::vector<int64_t> ints;
      std::vector<std::string> strings;
      (void)modelGraph(m);
      (void)firstPayload(m);
      (void)stringField(m, 8);
      appendStringFields(m, 1, strings);
      (void)constantValueTensor(m);
      if (readFloatTensor(m, floats)) fuzz::require(!floats.empty(), "true float read is non-empty");
      readTensorDims(m, ints);
      std::unordered_map<std::string, ByteView> tensors{{"t", m}};
      const std::vector<std::string> inputs{"", "t", "missing"};
      const NodeInitializers ni{&inputs, &tensors};
      // The 42 is a marker: a refused read must leave the vector at one element.
      std::vector<int64_t> got{42};
      fuzz::require(!readInt64InputInitializer(ni, 0, got) && got.size() == 1, "empty input name");
      fuzz::require(!readInt64InputInitializer(ni, 2, got) && got.size() == 1, "unknown input");
      fuzz::require(!readInt64InputInitializer(ni, 3, got) && got.size() == 1, "index past inputs");
      (void)readInt64InputInitializer(ni, 1, got);

      std::vector<GraphNode> nodes;
      NameSet inits, graphInputs;
      indexGraph(m, nodes, inits, graphInputs);
      std::unordered_map<std::string, std::vector<int64_t>> readers;
      // Indices go in by node order, once per use: if node 3 reads x twice, x maps to {3, 3}.
      for (size_t i = 0; i < nodes.size(); ++i)
        for (const auto& in : nodes[i].inputs) readers[in].push_back(static_cast<int64_t>(i));
      const ReaderIndex ri{&readers, &graphInputs};
      for (const auto& n : nodes) {
        // The payload must be the tail of its field, both ending on the same byte.
        fuzz::require(n.field.data <= n.payload.data && n.payload.data + n.payload.size == n.field.data + n.field.size,
                      "node payload inside its field");
        int64_t idx = -7;
        for (const auto& in : n.inputs)
          if (soleReader(ri, in, idx)) fuzz::require(idx >= 0 && static_cast<size_t>(idx) < nodes.size(), "reader");
      }
      std::vector<uint8_t> inCone;
      std::string reason;
      const std::string tip = nodes.empty() || nodes.back().outputs.empty() ? "tip" : nodes.back().outputs[0];
      if (!walkSourceCone(nodes, inits, graphInputs, tip, inCone, reason))
        fuzz::require(!reason.empty(), "cone failure has a reason");
      // Holds whether the walk succeeded or failed.
      fuzz::require(inCone.size() == nodes.size(), "cone mask sized to the nodes");
    } catch (const std::runtime_error& e) {
      fuzz::requireWireError(e);
    }
  }

  // The packed reader never throws and yields at most one value per byte.
  std::vector<int64_t> packed;
  // Outside any try, so a throw here would escape the harness.
  appendPackedVarints(all, packed);
  fuzz::require(packed.size() <= size, "packed count");

  // Writers round-trip through the reader.
  std::vector<uint8_t> out;
  uint64_t v = 0;
  // Little-endian: bytes 01 02 give v = 0x0201 = 513.
  for (size_t i = 0; i < size && i < 8; ++i) v |= static_cast<uint64_t>(data[i]) << (8 * i);
  appendVarint(out, v << 3 | 0);
  appendVarint(out, v);
  // The shift leaves 29 bits, the widest field number protobuf allows.
  appendLengthDelimited(out, static_cast<uint32_t>(v >> 35), data, size);
  WireReader r(ByteView(out.data(), out.size()));
  WireField f;
  try {
    fuzz::require(nextField(r, f) && f.wireType == 0 && f.varint == v, "varint round trip");
    fuzz::require(nextField(r, f) && f.wireType == 2 && f.size == size, "length-delimited round trip");
    fuzz::require(!nextField(r, f), "nothing after");
  } catch (const std::runtime_error&) {
    fuzz::require(false, "writer output reads back");
  }
  return 0;
}
