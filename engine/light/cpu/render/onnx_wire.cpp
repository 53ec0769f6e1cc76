/*
 * Reads and writes ONNX models directly in protobuf wire format, without a protobuf library. On
 * the reading side nextField cuts a message into fields, and the lookups, tensor readers and graph
 * walks are loops over it that pick fields by number and wire type; malformed input ends in
 * refuse. On the writing side the append functions encode fields into a byte vector from the
 * inside out, since a nested message's length precedes its bytes. The rebuild functions join both
 * sides: they copy a model's fields verbatim and replace its graph. Views point into the caller's
 * bytes, which must outlive them.
 */
#include "render/onnx_wire.h"

#include <cstring>

#include "compute/refuse.h"

namespace le {

namespace {

// At most 10 bytes; the tenth byte contributes its low bit at shift 63.
uint64_t readVarint(const uint8_t*& cur, const uint8_t* end) {
  // Seven bits per byte, lowest group first: the bytes AC 02 give 0x2C + (2 << 7) = 300. Input
  // that ends early, or a tenth byte that still asks for another, is refused.
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (cur >= end) refuse("onnx: bad varint");
    const uint8_t b = *cur++;
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  refuse("onnx: bad varint");
}

// Yields 0 for a cursor at or past the end, so the subtraction cannot turn into a huge unsigned
// size.
size_t remaining(const uint8_t* cur, const uint8_t* end) { return cur < end ? static_cast<size_t>(end - cur) : 0; }

std::string toString(ByteView v) { return v.size ? std::string(reinterpret_cast<const char*>(v.data), v.size) : std::string(); }

template <class T>
T loadLE(const uint8_t* p) {
  // memcpy reads at any alignment. The bytes are taken in the host's order, so this matches the
  // wire format on little-endian machines.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// Reads one field and moves the cursor behind it; returns false at the end of the message. Only
// the member that fits the wire type is set: varint for type 0, data and size for type 2. The
// others keep what an earlier field left there, so callers must check the wire type before using
// them.
bool nextField(WireReader& r, WireField& f) {
  if (r.cur >= r.end) return false;
  const uint8_t* start = r.cur;
  const uint64_t tag = readVarint(r.cur, r.end);
  // The tag carries the field number above three bits of wire type: 0x3A is 58 = 7·8 + 2, field 7
  // with a length-delimited payload.
  f.number = static_cast<int32_t>(static_cast<uint32_t>(tag >> 3));
  f.wireType = static_cast<int32_t>(tag & 7);
  switch (f.wireType) {
    case 0:
      f.varint = readVarint(r.cur, r.end);
      break;
    case 1:
      // Fixed-width values are only stepped over; a caller that wants one reads it from the end of
      // the field's span.
      if (remaining(r.cur, r.end) < 8) refuse("onnx: truncated");
      r.cur += 8;
      break;
    case 2: {
      const uint64_t len = readVarint(r.cur, r.end);
      // The length is compared with the bytes left before the cursor moves, so an oversized length
      // cannot carry the pointer beyond the message.
      if (len > remaining(r.cur, r.end)) refuse("onnx: truncated");
      f.data = r.cur;
      f.size = static_cast<size_t>(len);
      r.cur += f.size;
      break;
    }
    case 5:
      if (remaining(r.cur, r.end) < 4) refuse("onnx: truncated");
      r.cur += 4;
      break;
    default:
      // Types 3 and 4, protobuf's old groups, end here too.
      refuse("onnx: bad wire type");
  }
  // The span covers tag, length and payload, so a field can be copied unchanged without encoding
  // it again.
  f.start = start;
  f.span = static_cast<size_t>(r.cur - start);
  return true;
}

// Field 7 of a ModelProto is its graph; a model without one gives an empty view.
ByteView modelGraph(ByteView model) { return firstLengthDelimited(model, 7); }

// Looks at the first field only, whatever its number, and gives an empty view when that is not
// length-delimited.
ByteView firstPayload(ByteView message) {
  WireReader r(message);
  WireField f;
  if (nextField(r, f) && f.wireType == 2) return f.payload();
  return {};
}

// The first match wins and the rest of the message is not parsed, so damage behind it goes
// unnoticed here.
ByteView firstLengthDelimited(ByteView message, int number) {
  WireReader r(message);
  WireField f;
  while (nextField(r, f))
    if (f.is(number, 2)) return f.payload();
  return {};
}

// A missing field and an empty one both give an empty string.
std::string stringField(ByteView message, int number) { return toString(firstLengthDelimited(message, number)); }

// Keeps the order and also the empty strings, which matters for node inputs: an omitted optional
// input is an empty name that holds its position.
void appendStringFields(ByteView message, int number, std::vector<std::string>& out) {
  WireReader r(message);
  WireField f;
  while (nextField(r, f))
    if (f.is(number, 2)) out.push_back(toString(f.payload()));
}

// Finds the tensor of a node's "value" attribute, the form in which a Constant node carries its
// data. In an AttributeProto field 1 is the name and field 5 the tensor.
ByteView constantValueTensor(ByteView node) {
  WireReader r(node);
  WireField f;
  while (nextField(r, f)) {
    if (!f.is(5, 2)) continue;
    WireReader ar(f.payload());
    WireField a;
    std::string name;
    bool hasT = false;
    ByteView t;
    // Fields may come in any order, so the attribute is read to its end before name and tensor are
    // judged together.
    while (nextField(ar, a)) {
      if (a.is(1, 2)) name = toString(a.payload());
      else if (a.is(5, 2)) hasT = true, t = a.payload();
    }
    if (hasT && name == "value") return t;
  }
  return {};
}

// Unlike readVarint this does not refuse: a last number cut off by the end of the payload is kept
// as far as it was read, and bits beyond the 64th are dropped.
void appendPackedVarints(ByteView payload, std::vector<int64_t>& out) {
  const uint8_t* p = payload.data;
  size_t left = payload.size;
  while (left > 0) {
    uint64_t v = 0;
    unsigned shift = 0;
    for (;;) {
      const uint8_t b = *p++;
      --left;
      if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80) || left == 0) break;
    }
    out.push_back(static_cast<int64_t>(v));
  }
}

// Accepts float_data (field 4), packed or one by one, and raw_data (field 9). Returns false for
// another element type or a tensor without values; out may have been changed by then.
bool readFloatTensor(ByteView tensor, std::vector<float>& out) {
  out.clear();
  uint64_t dataType = 0;
  bool hasRaw = false;
  ByteView raw;
  WireReader r(tensor);
  WireField f;
  while (nextField(r, f)) {
    if (f.is(2, 0)) {
      dataType = f.varint;
    } else if (f.is(4, 5)) {
      // nextField does not keep fixed-width values, so the float is taken from the last four bytes
      // of the field's span.
      if (f.span >= 4) out.push_back(loadLE<float>(f.start + f.span - 4));
    } else if (f.is(4, 2)) {
      for (size_t i = 0; i + 4 <= f.size; i += 4) out.push_back(loadLE<float>(f.data + i));
    } else if (f.is(9, 2)) {
      hasRaw = true;
      raw = f.payload();
    }
  }
  if (dataType != 1) return false;
  if (hasRaw) {
    // Raw data replaces values collected from field 4. Bytes that do not fill a float are ignored:
    // 10 bytes give two values.
    out.assign(raw.size / 4, 0.0f);
    if (!out.empty()) std::memcpy(out.data(), raw.data, out.size() * 4);
  }
  return !out.empty();
}

// Dimensions may be written one per field or packed into one payload, and the two forms may even
// be mixed. A scalar leaves out empty.
void readTensorDims(ByteView tensor, std::vector<int64_t>& out) {
  out.clear();
  WireReader r(tensor);
  WireField f;
  while (nextField(r, f)) {
    if (f.is(1, 0)) out.push_back(static_cast<int64_t>(f.varint));
    else if (f.is(1, 2)) appendPackedVarints(f.payload(), out);
  }
}

// Reads the initializer behind one of a node's inputs as INT64 values. If the input or its tensor
// is not found, out stays untouched. In contrast to readFloatTensor, an INT64 tensor without
// elements succeeds with an empty result.
bool readInt64InputInitializer(const NodeInitializers& node, size_t inputIndex, std::vector<int64_t>& out) {
  if (!node.inputs || !node.tensors || inputIndex >= node.inputs->size()) return false;
  const std::string& name = (*node.inputs)[inputIndex];
  // An empty name stands for an omitted optional input.
  if (name.empty()) return false;
  const auto it = node.tensors->find(name);
  if (it == node.tensors->end()) return false;
  out.clear();
  uint64_t dataType = 0;
  bool hasRaw = false;
  ByteView raw;
  WireReader r(it->second);
  WireField f;
  while (nextField(r, f)) {
    if (f.is(2, 0)) dataType = f.varint;
    else if (f.is(7, 0)) out.push_back(static_cast<int64_t>(f.varint));
    else if (f.is(7, 2)) appendPackedVarints(f.payload(), out);
    else if (f.is(9, 2)) hasRaw = true, raw = f.payload();
  }
  // 7 is ONNX's INT64. The type is checked only after the loop because its field may follow the
  // data.
  if (dataType != 7) return false;
  if (hasRaw) {
    out.assign(raw.size / 8, 0);
    if (!out.empty()) std::memcpy(out.data(), raw.data, out.size() * 8);
  }
  return true;
}

// Appends the graph's nodes in file order, without descending into subgraphs. Payload and whole
// field remain views into the graph's bytes, while operator type and names are copied.
void parseGraphNodes(ByteView graph, std::vector<GraphNodeView>& out) {
  WireReader r(graph);
  WireField f;
  while (nextField(r, f)) {
    if (!f.is(1, 2)) continue;
    GraphNodeView n;
    n.payload = f.payload();
    n.field = f.whole();
    n.opType = stringField(n.payload, 4);
    appendStringFields(n.payload, 1, n.inputs);
    appendStringFields(n.payload, 2, n.outputs);
    out.push_back(std::move(n));
  }
}

// Adds to the sets without clearing them. A name can land in both, because a model may list an
// initializer among its graph inputs as well.
void indexGraph(ByteView graph, std::vector<GraphNode>& nodes, NameSet& initializerNames, NameSet& graphInputNames) {
  parseGraphNodes(graph, nodes);
  WireReader r(graph);
  WireField f;
  while (nextField(r, f)) {
    // The name is field 8 in a tensor but field 1 in a graph input's ValueInfoProto.
    if (f.is(5, 2)) initializerNames.insert(stringField(f.payload(), 8));
    else if (f.is(11, 2)) graphInputNames.insert(stringField(f.payload(), 1));
  }
}

// Succeeds when exactly one reader is recorded for the name and the name is not excluded; on
// failure nodeIndex keeps its old value.
bool soleReader(const ReaderIndex& index, const std::string& name, int64_t& nodeIndex) {
  if (!index.readers) return false;
  const auto it = index.readers->find(name);
  if (it == index.readers->end() || it->second.size() != 1) return false;
  if (index.excluded && index.excluded->count(name)) return false;
  nodeIndex = it->second.front();
  return true;
}

namespace {

// Pushes the graphs of the node's attributes (AttributeProto g and graphs).
void pushAttributeGraphs(ByteView node, std::vector<ByteView>& graphs) {
  WireReader r(node);
  WireField attribute;
  while (nextField(r, attribute)) {
    if (!attribute.is(5, 2)) continue;
    WireReader a(attribute.payload());
    WireField f;
    while (nextField(a, f))
      if (f.is(6, 2) || f.is(11, 2)) graphs.push_back(f.payload());
  }
}

}  // namespace

// Appends the outer names that the graphs in a node's attributes, such as the branches of an If,
// read from their surroundings. Each name is added once per call, but names already in out are not
// compared.
void appendSubgraphReads(ByteView node, std::vector<std::string>& out) {
  std::vector<ByteView> pending;
  pushAttributeGraphs(node, pending);
  if (pending.empty()) return;
  // Names are unique across nested graphs (no subgraph may shadow a name
  // around it), so one set of what the subgraphs define serves them all.
  // Walked with a stack of its own: nesting depth costs no call depth.
  NameSet defined;
  // Reads are only collected during the walk and compared with the definitions at the end, since
  // the graph that defines a name may be visited after one that reads it.
  std::vector<std::string> reads;
  while (!pending.empty()) {
    const ByteView graph = pending.back();
    pending.pop_back();
    WireReader r(graph);
    WireField f;
    while (nextField(r, f)) {
      if (f.is(1, 2)) {
        appendStringFields(f.payload(), 1, reads);
        std::vector<std::string> outputs;
        appendStringFields(f.payload(), 2, outputs);
        defined.insert(outputs.begin(), outputs.end());
        // A nested node can carry graphs of its own; they join the stack and are handled by the
        // same loop.
        pushAttributeGraphs(f.payload(), pending);
      } else if (f.is(5, 2)) {
        defined.insert(stringField(f.payload(), 8));  // initializer
      } else if (f.is(15, 2)) {
        defined.insert(stringField(firstLengthDelimited(f.payload(), 1), 8));  // sparse initializer's values
      } else if (f.is(11, 2)) {
        defined.insert(stringField(f.payload(), 1));
      } else if (f.is(12, 2)) {
        reads.push_back(stringField(f.payload(), 1));  // an output may name a value from outside
      }
    }
  }
  // Whatever no nested graph defines must come from outside; taken removes repetitions while
  // keeping the order of first use.
  NameSet taken;
  for (auto& name : reads)
    if (!name.empty() && !defined.count(name) && taken.insert(name).second) out.push_back(std::move(name));
}

// A node depends on more than its listed inputs, so callers that ask who reads a value need this
// union. Listed inputs are kept as they are, including empty and repeated names.
std::vector<std::string> nodeReads(const GraphNode& node) {
  std::vector<std::string> reads = node.inputs;
  appendSubgraphReads(node.payload, reads);
  return reads;
}

// Marks the nodes that compute tip from "P_rgb", then checks that this cone can be cut out: it may
// depend on nothing else but initializers and constants, and only tip may be used outside. On
// failure reason says why, and inCone may be partly filled.
bool walkSourceCone(const std::vector<GraphNode>& nodes, const NameSet& initializerNames,
                    const NameSet& graphInputNames, const std::string& tip, std::vector<uint8_t>& inCone,
                    std::string& reason) {
  static const std::string kSource = "P_rgb";
  std::unordered_map<std::string, size_t> producer;
  // Maps each value to the node that makes it, so the walk can go from a name back to its
  // producer; empty names are unused outputs.
  for (size_t i = 0; i < nodes.size(); ++i)
    for (const auto& o : nodes[i].outputs)
      if (!o.empty()) producer[o] = i;
  inCone.assign(nodes.size(), 0);

  std::vector<std::string> stack{tip};
  NameSet visited;
  while (!stack.empty()) {
    std::string name = std::move(stack.back());
    stack.pop_back();
    // The walk stops at the source and at initializers, and the visited set keeps a value shared
    // by several nodes from being expanded twice.
    if (name.empty() || name == kSource || initializerNames.count(name) || !visited.insert(name).second) continue;
    const auto p = producer.find(name);
    if (p == producer.end()) {
      // A value without a producer is an outside dependency, so the cone would not be a function
      // of "P_rgb" alone.
      reason = graphInputNames.count(name) ? "cone reads graph input '" + name + "'"
                                           : "cone leaf '" + name + "' has no producer";
      return false;
    }
    const GraphNode& n = nodes[p->second];
    // Constant nodes stay unmarked, so a constant used both inside and outside does not count as
    // an escaping value.
    if (n.opType == "Constant") continue;
    inCone[p->second] = 1;
    for (const auto& in : n.inputs) stack.push_back(in);
    // What a node's subgraphs read belongs to its dependencies too; without it the cone would miss
    // their producers.
    appendSubgraphReads(n.payload, stack);
  }

  // The second half looks from the other side: every node outside the cone is checked for reads of
  // the source or of inner values.
  NameSet coneOutputs;
  for (size_t i = 0; i < nodes.size(); ++i)
    if (inCone[i])
      for (const auto& o : nodes[i].outputs) coneOutputs.insert(o);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (inCone[i]) continue;
    for (const auto& in : nodeReads(nodes[i])) {
      if (in == kSource) {
        reason = "P_rgb is also read outside the cone by " + nodes[i].opType;
        return false;
      }
      // The tip is the cone's result, so reading it outside is expected. If a cone goes P_rgb → a
      // → tip, another node may read tip, but one that reads a is reported as an escape.
      if (in == tip) continue;
      if (coneOutputs.count(in)) {
        reason = "cone value '" + in + "' escapes to " + nodes[i].opType;
        return false;
      }
    }
  }
  return true;
}

// The cast keeps the low seven bits plus the continuation bit: 300 becomes AC 02. Zero still
// writes one byte.
void appendVarint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// The tag is the field number times 8 plus wire type 2. An empty payload is written as a field of
// length 0 rather than left out.
void appendLengthDelimited(std::vector<uint8_t>& out, uint32_t field, const uint8_t* data, size_t size) {
  appendVarint(out, static_cast<uint64_t>(field) * 8 + 2);
  appendVarint(out, size);
  if (size) out.insert(out.end(), data, data + size);
}

namespace {

void appendNameField(std::vector<uint8_t>& attr, const char* name) {
  appendLengthDelimited(attr, 1, reinterpret_cast<const uint8_t*>(name), std::strlen(name));
}

void appendAttributeType(std::vector<uint8_t>& attr, uint8_t type) {
  // A0 01 is the varint 160 = 20·8 + 0, field 20 of an AttributeProto, its type. The type itself
  // must stay below 0x80 to fit one byte.
  attr.push_back(0xA0);
  attr.push_back(0x01);
  attr.push_back(type);
}

// The attributes arrive as finished fields, tags included, and are copied in unchanged. Without a
// domain the node belongs to ONNX's default one.
void appendNodeImpl(std::vector<uint8_t>& graph, const char* opType, const std::vector<std::string>& inputs,
                    const std::string& output, const std::string& name, const std::vector<uint8_t>& attributes,
                    const char* domain) {
  std::vector<uint8_t> node;
  // Only a reservation to avoid regrowth; a low estimate costs time, not correctness.
  size_t est = output.size() + name.size() + std::strlen(opType) + attributes.size() + 32;
  for (const auto& in : inputs) est += in.size() + 4;
  node.reserve(est);
  for (const auto& in : inputs) appendLengthDelimited(node, 1, in);
  appendLengthDelimited(node, 2, output);
  appendLengthDelimited(node, 3, name);
  appendLengthDelimited(node, 4, reinterpret_cast<const uint8_t*>(opType), std::strlen(opType));
  node.insert(node.end(), attributes.begin(), attributes.end());
  if (domain) appendLengthDelimited(node, 7, reinterpret_cast<const uint8_t*>(domain), std::strlen(domain));
  appendLengthDelimited(graph, 1, node);
}

}  // namespace

void appendIntAttribute(std::vector<uint8_t>& node, const char* name, int64_t value) {
  std::vector<uint8_t> attr;
  appendNameField(attr, name);
  // 0x18 is 3·8 + 0, the attribute's integer field; type 2 below is INT. A negative value takes
  // ten bytes, as its 64-bit pattern is written.
  attr.push_back(0x18);
  appendVarint(attr, static_cast<uint64_t>(value));
  appendAttributeType(attr, 2);
  appendLengthDelimited(node, 5, attr);
}

void appendIntsAttribute(std::vector<uint8_t>& node, const char* name, const int64_t* values, size_t count) {
  std::vector<uint8_t> attr;
  appendNameField(attr, name);
  for (size_t i = 0; i < count; ++i) {
    // 0x40 is 8·8 + 0: the list is written unpacked, with a tag before each value. Type 7 below is
    // INTS, so a list without values still has its type.
    attr.push_back(0x40);
    appendVarint(attr, static_cast<uint64_t>(values[i]));
  }
  appendAttributeType(attr, 7);
  appendLengthDelimited(node, 5, attr);
}

// Field 4 holds the string and type 3 is STRING; the attribute's name is fixed to "mode".
void appendModeAttribute(std::vector<uint8_t>& node, const char* value) {
  std::vector<uint8_t> attr;
  appendNameField(attr, "mode");
  appendLengthDelimited(attr, 4, reinterpret_cast<const uint8_t*>(value), std::strlen(value));
  appendAttributeType(attr, 3);
  appendLengthDelimited(node, 5, attr);
}

void appendNode(std::vector<uint8_t>& graph, const char* opType, const std::vector<std::string>& inputs,
                const std::string& output, const std::string& name, const std::vector<uint8_t>& attributes) {
  appendNodeImpl(graph, opType, inputs, output, name, attributes, nullptr);
}

void appendCustomNode(std::vector<uint8_t>& graph, const char* opType, const std::vector<std::string>& inputs,
                      const std::string& output, const std::string& name, const std::vector<uint8_t>& attributes) {
  // The model must import this domain for the node to resolve; the rebuild functions add that
  // import when customOpset is set.
  appendNodeImpl(graph, opType, inputs, output, name, attributes, "com.velmora");
}

// Writes a TensorProto with raw data as field 5 of the graph. The caller must pass as many bytes
// as dims and dataType imply, in little-endian order; nothing here compares them.
void appendInitializer(std::vector<uint8_t>& graph, const std::string& name, int32_t dataType,
                       const std::vector<int64_t>& dims, const uint8_t* raw, size_t size) {
  std::vector<uint8_t> t;
  t.reserve(size + name.size() + dims.size() * 10 + 32);
  for (const int64_t d : dims) {
    // 0x08 is the tag of one dimension and 0x10 below that of the element type; a dimension takes
    // up to ten bytes, which the reservation allows for.
    t.push_back(0x08);
    appendVarint(t, static_cast<uint64_t>(d));
  }
  t.push_back(0x10);
  appendVarint(t, static_cast<uint64_t>(static_cast<int64_t>(dataType)));
  appendLengthDelimited(t, 8, name);
  appendLengthDelimited(t, 9, raw, size);
  appendLengthDelimited(graph, 5, t);
}

// Compares the domain only; the imported version does not matter to the result.
bool modelImportsDomain(ByteView model, const std::string& domain) {
  WireReader r(model);
  WireField f;
  while (nextField(r, f))
    if (f.is(8, 2) && stringField(f.payload(), 1) == domain) return true;
  return false;
}

namespace {

// The opset_import entry {"com.velmora", 1}, as the last field of a model.
void appendCustomOpset(std::vector<uint8_t>& out) {
  static const char kDomain[] = "com.velmora";
  std::vector<uint8_t> entry;
  // The size leaves out the literal's terminating zero byte, which would otherwise become part of
  // the name.
  appendLengthDelimited(entry, 1, reinterpret_cast<const uint8_t*>(kDomain), sizeof kDomain - 1);
  entry.push_back(0x10);
  entry.push_back(0x01);
  appendLengthDelimited(out, 8, entry);
}

}  // namespace

// Replaces the content of the model's first graph with the pieces joined end to end and copies all
// other fields as they are. The pieces must be whole encoded fields, because nothing is written
// between them.
std::vector<uint8_t> rebuildModel(ByteView model, const std::vector<ByteView>& graphPieces, bool customOpset,
                                  size_t margin) {
  const bool addOpset = customOpset && !modelImportsDomain(model, "com.velmora");
  size_t graphSize = 0;
  for (const ByteView& p : graphPieces) graphSize += p.size;
  std::vector<uint8_t> out;
  // The old graph's size is exchanged for the new one; margin is the caller's allowance for the
  // new header and import.
  out.reserve(model.size - modelGraph(model).size + graphSize + margin);
  WireReader r(model);
  WireField f;
  bool replaced = false;
  while (nextField(r, f)) {
    if (!replaced && f.is(7, 2)) {
      appendVarint(out, 7 * 8 + 2);
      // The length must precede the content, which is why the pieces were summed before anything
      // was written.
      appendVarint(out, graphSize);
      for (const ByteView& p : graphPieces) appendBytes(out, p);
      replaced = true;
    } else {
      appendBytes(out, f.whole());
    }
  }
  // Protobuf accepts repeated fields in any position, so the import can simply follow the last
  // field.
  if (addOpset) appendCustomOpset(out);
  return out;
}

// Here the callback writes each new graph into a buffer, and each graph field is rebuilt, not just
// the first.
std::vector<uint8_t> rebuildModelGraphs(ByteView model,
                                        const std::function<void(ByteView graph, std::vector<uint8_t>& out)>& rebuild,
                                        bool customOpset, size_t margin) {
  const bool addOpset = customOpset && !modelImportsDomain(model, "com.velmora");
  std::vector<uint8_t> out, graph;
  out.reserve(model.size + margin);
  WireReader r(model);
  WireField f;
  while (nextField(r, f)) {
    if (f.is(7, 2)) {
      // The buffer is reused between graphs; clearing it keeps its capacity and hands the callback
      // an empty vector.
      graph.clear();
      rebuild(f.payload(), graph);
      appendLengthDelimited(out, 7, graph);
    } else {
      appendBytes(out, f.whole());
    }
  }
  if (addOpset) appendCustomOpset(out);
  return out;
}

// Like rebuildModelGraphs, but the callback returns views, which go straight into the output
// without an intermediate graph buffer. The bytes behind them must stay valid until the callback's
// pieces have been copied.
std::vector<uint8_t> rebuildModelGraphPieces(
    ByteView model, const std::function<void(ByteView graph, std::vector<ByteView>& pieces)>& rebuild,
    bool customOpset, size_t margin) {
  const bool addOpset = customOpset && !modelImportsDomain(model, "com.velmora");
  std::vector<uint8_t> out;
  std::vector<ByteView> pieces;
  out.reserve(model.size + margin);
  WireReader r(model);
  WireField f;
  while (nextField(r, f)) {
    if (!f.is(7, 2)) {
      appendBytes(out, f.whole());
      continue;
    }
    pieces.clear();
    rebuild(f.payload(), pieces);
    size_t size = 0;
    for (const ByteView& p : pieces) size += p.size;
    appendVarint(out, 7 * 8 + 2);
    appendVarint(out, size);
    for (const ByteView& p : pieces) appendBytes(out, p);
  }
  if (addOpset) appendCustomOpset(out);
  return out;
}

}  // namespace le
