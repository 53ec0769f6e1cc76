#include "render/warp_rewrite.h"

#include <unordered_map>

#include "render/graph_rewrites.h"
#include "render/onnx_wire.h"
#include "render/source_cone.h"

namespace le {

namespace {

using Readers = std::unordered_map<std::string, std::vector<size_t>>;

bool isTipOp(const std::string& op) { return op == "GridSample" || op == "GridSampleFast"; }
bool isRecombination(const std::string& op) { return op == "Mul" || op == "Sub" || op == "Add"; }

// Node indices per value name, once per reading input; empty names are no value.
Readers readersOf(const std::vector<GraphNode>& nodes) {
  Readers readers;
  for (size_t i = 0; i < nodes.size(); ++i)
    for (const auto& in : nodes[i].inputs)
      if (!in.empty()) readers[in].push_back(i);
  return readers;
}

NameSet graphOutputNames(ByteView graph) {
  NameSet names;
  WireReader r(graph);
  WireField f;
  while (nextField(r, f))
    if (f.is(12, 2)) names.insert(stringField(f.payload(), 1));
  return names;
}

// Marks the tip, the Slices that read its first output and every Mul, Sub or
// Add that reads a value of the block, however far downstream; returns the
// block's values (the outputs of the nodes it marked, the tip's included).
// A node already marked is not taken again.
NameSet markBlock(const std::vector<GraphNode>& nodes, const Readers& readers, size_t tip,
                  std::vector<uint8_t>& marked) {
  NameSet values;
  const std::string warped = nodes[tip].outputs.empty() ? std::string() : nodes[tip].outputs[0];
  std::vector<size_t> work{tip};
  marked[tip] = 1;
  while (!work.empty()) {
    const size_t n = work.back();
    work.pop_back();
    for (const auto& out : nodes[n].outputs) {
      if (out.empty() || !values.insert(out).second) continue;
      const auto it = readers.find(out);
      if (it == readers.end()) continue;
      for (const size_t reader : it->second) {
        if (marked[reader]) continue;
        const std::string& op = nodes[reader].opType;
        if (isRecombination(op) || (op == "Slice" && out == warped)) {
          marked[reader] = 1;
          work.push_back(reader);
        }
      }
    }
  }
  return values;
}

// Marks every unmarked node none of whose outputs is still needed: read by
// an unmarked node or among `kept`. A node without (named) outputs goes too.
void markDead(const std::vector<GraphNode>& nodes, const NameSet& kept, std::vector<uint8_t>& marked) {
  std::unordered_map<std::string, size_t> liveReads;
  std::unordered_map<std::string, std::vector<size_t>> producers;
  for (size_t i = 0; i < nodes.size(); ++i) {
    for (const auto& o : nodes[i].outputs)
      if (!o.empty()) producers[o].push_back(i);
    if (marked[i]) continue;
    for (const auto& in : nodes[i].inputs)
      if (!in.empty()) ++liveReads[in];
  }
  auto dead = [&](size_t i) {
    for (const auto& o : nodes[i].outputs) {
      if (o.empty()) continue;
      if (kept.count(o)) return false;
      const auto it = liveReads.find(o);
      if (it != liveReads.end() && it->second > 0) return false;
    }
    return true;
  };
  std::vector<size_t> work;
  for (size_t i = 0; i < nodes.size(); ++i)
    if (!marked[i]) work.push_back(i);
  while (!work.empty()) {
    const size_t n = work.back();
    work.pop_back();
    if (marked[n] || !dead(n)) continue;
    marked[n] = 1;
    for (const auto& in : nodes[n].inputs) {
      if (in.empty()) continue;
      --liveReads[in];
      const auto p = producers.find(in);
      if (p != producers.end())
        for (const size_t q : p->second)
          if (!marked[q]) work.push_back(q);
    }
  }
}

}  // namespace

size_t findWarpBlock(const std::vector<uint8_t>& model, WarpBlock* out, std::string& reason) {
  reason.clear();
  if (!out) {
    reason = "no out param";
    return 0;
  }
  *out = WarpBlock{};
  const ByteView graph = modelGraph(model);
  if (graph.empty()) {
    reason = "no graph";
    return 0;
  }
  std::string boundary;
  if (findSourceConeBoundary(model, boundary) != 1 || boundary.empty()) {
    reason = std::string("not one Concat consuming ") + "P_rgb";
    return 0;
  }

  std::vector<GraphNodeView> nodes;
  parseGraphNodes(graph, nodes);
  size_t tip = nodes.size();
  for (size_t i = 0; i < nodes.size(); ++i) {
    const GraphNodeView& n = nodes[i];
    if (!isTipOp(n.opType) || n.inputs.size() < 2 || n.inputs[0] != boundary) continue;
    if (tip != nodes.size()) {
      reason = "two GridSamples on the cone's tip";
      return 0;
    }
    tip = i;
  }
  if (tip == nodes.size()) {
    reason = "no GridSample consuming '" + boundary + "'";
    return 0;
  }
  if (nodes[tip].opType == "GridSample" && !isRewritableGridSample(nodes[tip].payload)) {
    reason = "the fused GridSample is not bilinear/border/align_corners=0";
    return 0;
  }
  if (nodes[tip].outputs.empty() || nodes[tip].outputs[0].empty()) {
    reason = "the fused GridSample has no output";
    return 0;
  }
  const std::string& warped = nodes[tip].outputs[0];

  std::vector<uint8_t> marked(nodes.size(), 0);
  const NameSet block = markBlock(nodes, readersOf(nodes), tip, marked);

  NameSet produced;
  for (const auto& n : nodes)
    for (const auto& o : n.outputs)
      if (!o.empty()) produced.insert(o);
  NameSet exits;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (marked[i]) continue;
    for (const auto& in : nodes[i].inputs)
      if (in != warped && block.count(in)) exits.insert(in);
  }
  for (const auto& o : graphOutputNames(graph))
    if (block.count(o)) exits.insert(o);
  if (exits.size() != 1) {
    reason = "the recombination has " + std::to_string(exits.size()) + " exits, not 1";
    return 0;
  }

  out->exit = *exits.begin();
  out->grid = nodes[tip].inputs[1];
  out->boundary = boundary;
  if (!produced.count(out->grid)) {
    reason = "the grid has no producer";
    return 0;
  }
  size_t count = 0;
  for (const uint8_t m : marked) count += m;
  out->nodes = count;
  return count;
}

size_t rewriteWarpBlockToCustomOp(std::vector<uint8_t>& model, std::string& reason) {
  WarpBlock block;
  if (findWarpBlock(model, &block, reason) == 0) return 0;

  const ByteView graph = modelGraph(model);
  std::vector<GraphNode> nodes;
  NameSet initializers, inputs;
  indexGraph(graph, nodes, initializers, inputs);
  std::vector<uint8_t> marked;
  if (!walkSourceCone(nodes, initializers, inputs, block.boundary, marked, reason)) return 0;

  size_t tip = nodes.size();
  for (size_t i = nodes.size(); i-- > 0;) {
    if (isTipOp(nodes[i].opType) && !nodes[i].inputs.empty() && nodes[i].inputs[0] == block.boundary) {
      tip = i;
      break;
    }
  }
  if (tip == nodes.size()) {
    reason = "the GridSample moved between passes";
    return 0;
  }
  markBlock(nodes, readersOf(nodes), tip, marked);
  NameSet kept = graphOutputNames(graph);
  kept.insert(block.grid);
  markDead(nodes, kept, marked);
  // A node that stays and reads the sampled planes themselves would be left
  // reading a value nothing produces any more.
  const std::string warped = nodes[tip].outputs.empty() ? std::string() : nodes[tip].outputs[0];
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (marked[i]) continue;
    for (const auto& in : nodes[i].inputs) {
      if (!warped.empty() && in == warped) {
        reason = "the warped value '" + warped + "' is also read by " + nodes[i].opType + " outside the block";
        return 0;
      }
    }
  }
  size_t removed = 0;
  for (const uint8_t m : marked) removed += m;

  std::vector<uint8_t> warpNode;
  appendCustomNode(warpNode, "WarpDirector", {"P_rgb", block.grid}, block.exit, "le_warp_director", {});
  std::vector<ByteView> pieces;
  size_t node = 0;
  WireReader r(graph);
  WireField f;
  while (nextField(r, f)) {
    if (f.is(1, 2)) {
      if (node == tip) pieces.emplace_back(warpNode);
      if (!marked[node++]) pieces.push_back(f.whole());
    } else if (!(f.is(13, 2) && stringField(f.payload(), 1) == block.boundary)) {
      pieces.push_back(f.whole());
    }
  }
  model = rebuildModel(ByteView(model), pieces, true, warpNode.size() + 64);
  return removed;
}

}  // namespace le
