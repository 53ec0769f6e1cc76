// Protobuf wire reader and writer for serialized ONNX models, and the graph
// helpers the model-byte passes share. Readers return views into the
// caller's bytes; writers append to byte vectors. Malformed input throws
// std::runtime_error "onnx: bad varint", "onnx: truncated" or
// "onnx: bad wire type".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace le {

// A pointer and length into someone else's bytes; (nullptr, 0) when empty.
struct ByteView {
  const uint8_t* data = nullptr;
  size_t size = 0;
  ByteView() = default;
  ByteView(const uint8_t* d, size_t n) : data(d), size(n) {}
  explicit ByteView(const std::vector<uint8_t>& v) : data(v.data()), size(v.size()) {}
  bool empty() const { return size == 0; }
};

struct WireReader {
  const uint8_t* cur = nullptr;
  const uint8_t* end = nullptr;
  WireReader() = default;
  explicit WireReader(ByteView m) : cur(m.data), end(m.data + m.size) {}
};

struct WireField {
  int32_t number = 0;
  int32_t wireType = 0;
  uint64_t varint = 0;           // wire type 0 only
  const uint8_t* data = nullptr;  // wire type 2 payload
  size_t size = 0;
  const uint8_t* start = nullptr;  // whole field, tag included
  size_t span = 0;

  ByteView payload() const { return {data, size}; }
  ByteView whole() const { return {start, span}; }
  bool is(int32_t n, int32_t wt) const { return number == n && wireType == wt; }
};

// Reads the next field of the message; false at its end.
bool nextField(WireReader& r, WireField& f);

// Lookups.
ByteView modelGraph(ByteView model);
inline ByteView modelGraph(const std::vector<uint8_t>& model) { return modelGraph(ByteView(model)); }
ByteView firstPayload(ByteView message);
// Payload of the first length-delimited field with this number (empty view when none).
ByteView firstLengthDelimited(ByteView message, int number);
std::string stringField(ByteView message, int number);
void appendStringFields(ByteView message, int number, std::vector<std::string>& out);
ByteView constantValueTensor(ByteView node);

// Tensor readers.
bool readFloatTensor(ByteView tensor, std::vector<float>& out);
void readTensorDims(ByteView tensor, std::vector<int64_t>& out);
// Packed base-128 varints until the payload ends; never throws.
void appendPackedVarints(ByteView payload, std::vector<int64_t>& out);

struct NodeInitializers {
  const std::vector<std::string>* inputs = nullptr;
  const std::unordered_map<std::string, ByteView>* tensors = nullptr;
};
bool readInt64InputInitializer(const NodeInitializers& node, size_t inputIndex, std::vector<int64_t>& out);

// One NodeProto of a graph. `payload` is the node message, `field` the whole
// graph field (tag and length included).
struct GraphNode {
  ByteView payload;
  ByteView field;
  std::string opType;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};
using GraphNodeView = GraphNode;

using NameSet = std::unordered_set<std::string>;

void parseGraphNodes(ByteView graph, std::vector<GraphNodeView>& out);
void indexGraph(ByteView graph, std::vector<GraphNode>& nodes, NameSet& initializerNames, NameSet& graphInputNames);

struct ReaderIndex {
  const std::unordered_map<std::string, std::vector<int64_t>>* readers = nullptr;
  const NameSet* excluded = nullptr;
};
bool soleReader(const ReaderIndex& index, const std::string& name, int64_t& nodeIndex);

// Appends the values that the node's graph attributes (If branches, Loop and
// Scan bodies, at any depth) read from the graphs around them: the names
// their nodes read or their graphs output and nothing inside defines (as a
// graph input, an initializer or a node output). Each name once, empty names
// never; nothing for a node without graph attributes.
void appendSubgraphReads(ByteView node, std::vector<std::string>& out);
// Every value the node reads: its inputs in order, then its subgraphs' reads.
std::vector<std::string> nodeReads(const GraphNode& node);

// Every node that contributes to `tip`, from "P_rgb", initializers and
// Constant nodes; false with a reason when the cone reads another graph input
// or a value nothing produces, or when "P_rgb" or a cone value other than the
// tip is also read outside the cone. Values read inside subgraphs count as
// read by the node that holds them.
bool walkSourceCone(const std::vector<GraphNode>& nodes, const NameSet& initializerNames,
                    const NameSet& graphInputNames, const std::string& tip, std::vector<uint8_t>& inCone,
                    std::string& reason);

// Writers.
void appendVarint(std::vector<uint8_t>& out, uint64_t value);
void appendLengthDelimited(std::vector<uint8_t>& out, uint32_t field, const uint8_t* data, size_t size);
inline void appendLengthDelimited(std::vector<uint8_t>& out, uint32_t field, const std::string& s) {
  appendLengthDelimited(out, field, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline void appendLengthDelimited(std::vector<uint8_t>& out, uint32_t field, const std::vector<uint8_t>& v) {
  appendLengthDelimited(out, field, v.data(), v.size());
}
inline void appendBytes(std::vector<uint8_t>& out, ByteView v) { out.insert(out.end(), v.data, v.data + v.size); }
void appendIntAttribute(std::vector<uint8_t>& node, const char* name, int64_t value);
void appendIntsAttribute(std::vector<uint8_t>& node, const char* name, const int64_t* values, size_t count);
void appendModeAttribute(std::vector<uint8_t>& node, const char* value);
void appendNode(std::vector<uint8_t>& graph, const char* opType, const std::vector<std::string>& inputs,
                const std::string& output, const std::string& name, const std::vector<uint8_t>& attributes);
void appendCustomNode(std::vector<uint8_t>& graph, const char* opType, const std::vector<std::string>& inputs,
                      const std::string& output, const std::string& name, const std::vector<uint8_t>& attributes);
void appendInitializer(std::vector<uint8_t>& graph, const std::string& name, int32_t dataType,
                       const std::vector<int64_t>& dims, const uint8_t* raw, size_t size);

// The rewrite frame: a copy of `model` whose first graph field is replaced by
// a graph made of `graph` (written as field 7 in the shortest form) and every
// other field is carried byte for byte. With `customOpset`, an opset_import
// entry for "com.velmora" version 1 is appended after the last field unless
// the model already imports that domain. The pieces form takes the new graph
// as a list of byte ranges laid end to end, so that kept fields are copied
// once, straight into the new model.
std::vector<uint8_t> rebuildModel(ByteView model, const std::vector<ByteView>& graphPieces, bool customOpset = false,
                                  size_t margin = 256);
inline std::vector<uint8_t> rebuildModel(ByteView model, const std::vector<uint8_t>& graph, bool customOpset = false,
                                         size_t margin = 256) {
  return rebuildModel(model, std::vector<ByteView>{ByteView(graph)}, customOpset, margin);
}
// The same frame over every graph field: `rebuild` writes the new graph for
// each graph field in turn (it is given the old graph's payload and an empty
// vector), and each is written back as field 7 in the shortest form at its
// place. Every other field is carried byte for byte; `customOpset` as above.
std::vector<uint8_t> rebuildModelGraphs(ByteView model,
                                        const std::function<void(ByteView graph, std::vector<uint8_t>& out)>& rebuild,
                                        bool customOpset = false, size_t margin = 256);
// The same over every graph field, without an intermediate graph vector:
// `rebuild` lists the new graph as byte ranges laid end to end (views into
// the old model or into bytes the caller keeps alive until this returns).
std::vector<uint8_t> rebuildModelGraphPieces(
    ByteView model, const std::function<void(ByteView graph, std::vector<ByteView>& pieces)>& rebuild,
    bool customOpset = false, size_t margin = 256);
bool modelImportsDomain(ByteView model, const std::string& domain);

}  // namespace le
