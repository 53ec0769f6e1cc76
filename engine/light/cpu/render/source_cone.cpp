/*
 * Cuts an ONNX model in two at a boundary value by selecting and copying protobuf wire fields.
 * Both builders mark the source cone through walkCone, turn the marks into a per-node drop list,
 * trim Constant nodes and initializers left unread, and pass a GraphCut to cutGraph, which writes
 * the result. Marks match nodes by position, so these steps rely on the same graph order. The
 * GraphProto fields tested are 1 node, 5 initializer, 11 input, 12 output and 13 value_info.
 */
#include "render/source_cone.h"

#include <string>

#include "render/onnx_wire.h"

namespace le {

namespace {

const std::string kSource = "P_rgb";

// ValueInfoProto {name; TypeProto {Tensor {FLOAT; shape}}}: dimension j is
// dims[j] when dims is given and that value is above 0, else "le_hoist_d{j}".
std::vector<uint8_t> boundaryValueInfo(const std::string& name, const int64_t* dims, size_t rank) {
  std::vector<uint8_t> shape, dim;
  for (size_t j = 0; j < rank; ++j) {
    dim.clear();
    // Tag 0x08 is dim_value as a varint, so a size of 12 becomes the bytes 08 0C; otherwise field
    // 2, dim_param, gives each axis its own name, as a shared name would declare equal sizes.
    if (dims && dims[j] > 0) {
      dim.push_back(0x08);
      appendVarint(dim, static_cast<uint64_t>(dims[j]));
    } else {
      appendLengthDelimited(dim, 2, "le_hoist_d" + std::to_string(j));
    }
    appendLengthDelimited(shape, 1, dim);
  }
  // Element type 1 is FLOAT. Messages are built from the inside out because each length prefix
  // needs the finished size.
  std::vector<uint8_t> tensor = {0x08, 0x01}, type, info;
  appendLengthDelimited(tensor, 2, shape);
  appendLengthDelimited(type, 1, tensor);
  appendLengthDelimited(info, 1, name);
  appendLengthDelimited(info, 2, type);
  return info;
}

// The names of the graph's inputs (11) or outputs (12).
NameSet declaredNames(ByteView graph, int field) {
  NameSet names;
  WireReader r(graph);
  WireField f;
  while (nextField(r, f))
    if (f.is(field, 2)) names.insert(stringField(f.payload(), 1));
  return names;
}

// Leaves out of the cut what nothing in it uses: marks in `drop` every kept
// Constant node whose outputs no other kept node reads and `used` (the graph
// inputs and outputs the cut keeps) does not name, and returns the names of
// the initializers to keep: those read or named so. ONNX Runtime warns at
// every load about each initializer, Constant nodes included, that no node
// reads.
NameSet keepOnlyWhatIsRead(const std::vector<GraphNode>& nodes, std::vector<uint8_t>& drop, NameSet used) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (drop[i] || nodes[i].opType == "Constant") continue;
    const std::vector<std::string> reads = nodeReads(nodes[i]);  // subgraphs read the graph's values too
    used.insert(reads.begin(), reads.end());
  }
  // Runs after all other reads are collected, since a Constant's readers come later in graph
  // order.
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (drop[i] || nodes[i].opType != "Constant") continue;
    bool read = false;
    for (const auto& o : nodes[i].outputs) read = read || used.count(o);
    if (!read) drop[i] = 1;
  }
  // The set also holds node outputs and graph inputs, which does not matter because cutGraph looks
  // up only initializer names in it.
  return used;
}

// Steps shared by both builders: the graph, its index and the cone's marks.
bool walkCone(const std::vector<uint8_t>& model, const std::string& boundary, std::vector<GraphNode>& nodes,
              std::vector<uint8_t>& inCone, std::string& reason) {
  const ByteView graph = modelGraph(model);
  if (graph.empty()) {
    reason = "no graph";
    return false;
  }
  NameSet initializers, inputs;
  indexGraph(graph, nodes, initializers, inputs);
  if (!inputs.count(kSource)) {
    reason = "no P_rgb input";
    return false;
  }
  return walkSourceCone(nodes, initializers, inputs, boundary, inCone, reason);
}

}  // namespace

size_t findSourceConeBoundary(const std::vector<uint8_t>& model, std::string& boundary) {
  boundary.clear();
  const ByteView graph = modelGraph(model);
  if (graph.empty()) return 0;
  size_t count = 0;
  std::vector<std::string> inputs;
  WireReader r(graph);
  WireField f;
  while (nextField(r, f)) {
    if (!f.is(1, 2) || stringField(f.payload(), 4) != "Concat") continue;
    inputs.clear();
    appendStringFields(f.payload(), 1, inputs);
    bool readsSource = false;
    for (const auto& in : inputs) readsSource = readsSource || in == kSource;
    if (!readsSource) continue;
    std::string out = stringField(f.payload(), 2);
    if (out.empty()) continue;
    ++count;
    boundary = std::move(out);
  }
  // With two matches boundary holds the later one, so it is cleared instead of naming an arbitrary
  // cut.
  if (count != 1) boundary.clear();
  return count;
}

bool sourceInputDims(const std::vector<uint8_t>& model, std::vector<int64_t>& dims) {
  dims.clear();
  const ByteView graph = modelGraph(model);
  WireReader r(graph);
  WireField f;
  while (nextField(r, f)) {
    if (!f.is(11, 2) || stringField(f.payload(), 1) != kSource) continue;
    const ByteView tensor = firstLengthDelimited(firstLengthDelimited(f.payload(), 2), 1);
    if (tensor.empty()) return false;
    WireReader shape(firstLengthDelimited(tensor, 2));
    WireField dim;
    while (nextField(shape, dim)) {
      if (!dim.is(1, 2)) continue;
      // Stays -1 when the dimension has only a name, so a shape of 1, 3, H, W yields 1, 3, -1, -1.
      int64_t value = -1;
      WireReader d(dim.payload());
      WireField v;
      while (nextField(d, v))
        if (v.is(1, 0)) value = static_cast<int64_t>(v.varint);
      dims.push_back(value);
    }
    return true;
  }
  return false;
}

bool buildSourceConePrep(const std::vector<uint8_t>& model, const std::string& boundary, std::vector<uint8_t>& prep,
                         std::string& reason) {
  std::vector<GraphNode> nodes;
  std::vector<uint8_t> inCone;
  if (!walkCone(model, boundary, nodes, inCone, reason)) return false;
  if (nodes.empty()) {
    reason = "empty cone";
    return false;
  }
  // Drops every node at first, then brings back the cone and, for the moment, every Constant;
  // keepOnlyWhatIsRead removes the ones the cone does not read.
  std::vector<uint8_t> drop(nodes.size(), 1);
  bool retained = false;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (inCone[i] || nodes[i].opType == "Constant") {
      drop[i] = 0;
      retained = true;
    }
  }
  if (!retained) {
    reason = "empty cone";
    return false;
  }
  const NameSet initializers = keepOnlyWhatIsRead(nodes, drop, {kSource, boundary});
  GraphCut cut;
  cut.dropNode = &drop;
  cut.keepInitializers = &initializers;
  cut.onlySourceInput = true;
  // The model's own outputs go, so the boundary, declared below as field 12, is the single output;
  // null boundaryDims give its axes the names le_hoist_d0 to le_hoist_d3.
  cut.dropOutputs = true;
  cut.boundary = &boundary;
  cut.boundaryRank = 4;
  cut.boundaryField = 12;
  cutGraph(model, cut, prep);
  return true;
}

bool buildSourceConePerFrame(const std::vector<uint8_t>& model, const std::string& boundary, const int64_t* dims,
                             size_t rank, std::vector<uint8_t>& perFrame, std::string& reason) {
  std::vector<GraphNode> nodes;
  std::vector<uint8_t> inCone;
  if (!walkCone(model, boundary, nodes, inCone, reason)) return false;
  const ByteView graph = modelGraph(model);
  // Declared names count as uses: a Constant or initializer can feed an output directly, and an
  // initializer can supply an input's default, so dropping either would change the graph's
  // interface.
  NameSet used = declaredNames(graph, 12);
  for (const auto& name : declaredNames(graph, 11))
    if (name != kSource) used.insert(name);
  used.insert(boundary);
  // The cone marks double as the drop list, and this call adds unread Constants to them. An
  // initializer read on both sides of the cut is kept in both graphs.
  const NameSet initializers = keepOnlyWhatIsRead(nodes, inCone, std::move(used));
  GraphCut cut;
  cut.dropNode = &inCone;
  cut.keepInitializers = &initializers;
  cut.dropSourceInput = true;
  cut.boundary = &boundary;
  cut.boundaryDims = dims;
  cut.boundaryRank = rank;
  cut.boundaryField = 11;
  cutGraph(model, cut, perFrame);
  return true;
}

void cutGraph(const std::vector<uint8_t>& model, const GraphCut& cut, std::vector<uint8_t>& out) {
  // Must outlive the rebuild, because pieces holds views into it, not copies.
  std::vector<uint8_t> declared;
  if (cut.boundary && cut.boundaryField != 0) {
    declared = boundaryValueInfo(*cut.boundary, cut.boundaryDims, cut.boundaryRank);
    std::vector<uint8_t> field;
    appendLengthDelimited(field, static_cast<uint32_t>(cut.boundaryField), declared);
    declared.swap(field);
  }
  // Built aside and then moved in, so `out` may be `model` itself.
  out = rebuildModelGraphPieces(ByteView(model), [&](ByteView graph, std::vector<ByteView>& pieces) {
    size_t node = 0;
    WireReader r(graph);
    WireField f;
    while (nextField(r, f)) {
      bool keep = true;
      if (f.is(1, 2)) {
        keep = !(cut.dropNode && node < cut.dropNode->size() && (*cut.dropNode)[node]);
        // Dropped nodes count too, or later marks would fall on the wrong nodes.
        ++node;
      } else if (f.is(11, 2)) {
        const bool source = stringField(f.payload(), 1) == kSource;
        keep = cut.onlySourceInput ? source && !cut.dropSourceInput : !(cut.dropSourceInput && source);
      } else if (f.is(12, 2)) {
        keep = !cut.dropOutputs;
      } else if (f.is(5, 2)) {
        keep = !cut.keepInitializers || cut.keepInitializers->count(stringField(f.payload(), 8));
      } else if (f.is(13, 2)) {
        keep = !(cut.boundary && stringField(f.payload(), 1) == *cut.boundary);
      }
      if (keep) pieces.push_back(f.whole());
    }
    // Repeated protobuf fields are ordered by appearance and need not be adjacent, so appending
    // here makes the boundary the last input or output.
    if (!declared.empty()) pieces.emplace_back(declared);
  });
}

}  // namespace le
