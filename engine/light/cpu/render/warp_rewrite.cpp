#include "render/warp_rewrite.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "render/graph_rewrites.h"
#include "render/onnx_wire.h"
#include "render/source_cone.h"

namespace le {

namespace {

using NameViews = std::unordered_set<std::string_view>;

bool isTipOp(const std::string& op) { return op == "GridSample" || op == "GridSampleFast"; }
bool isRecombination(const std::string& op) { return op == "Mul" || op == "Sub" || op == "Add"; }

NameSet graphOutputNames(ByteView graph) {
  NameSet names;
  WireReader r(graph);
  WireField f;
  while (nextField(r, f))
    if (f.is(12, 2)) names.insert(stringField(f.payload(), 1));
  return names;
}

// Marks the tip, the Slices that read its first output and every Mul, Sub or
// Add that reads a value of the block, however far downstream, in passes over
// the nodes until one marks nothing (one pass and a check in a graph in
// topological order); returns the block's values, the outputs of the nodes it
// marked. A node already marked is not taken again. Empty names are no value.
NameViews markBlock(const std::vector<GraphNode>& nodes, size_t tip, std::vector<uint8_t>& marked) {
  NameViews values;
  auto take = [&](size_t i) {
    marked[i] = 1;
    for (const auto& o : nodes[i].outputs)
      if (!o.empty()) values.insert(o);
  };
  const std::string_view warped = nodes[tip].outputs.empty() ? std::string_view() : nodes[tip].outputs[0];
  take(tip);
  for (bool more = true; more;) {
    more = false;
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (marked[i]) continue;
      const bool slice = nodes[i].opType == "Slice";
      if (!slice && !isRecombination(nodes[i].opType)) continue;
      for (const auto& in : nodes[i].inputs) {
        if (slice ? (!warped.empty() && in == warped) : values.count(in) > 0) {
          take(i);
          more = true;
          break;
        }
      }
    }
  }
  return values;
}

// Marks every unmarked node none of whose outputs is still needed (read by an
// unmarked node, in a subgraph too, or in `kept`), and every node without
// named outputs, until nothing changes. Sweeps run from the last node back,
// so that in a graph in topological order a whole dead chain goes in one
// sweep. reads[i] is nodeReads of node i.
void markDead(const std::vector<GraphNode>& nodes, const std::vector<std::vector<std::string>>& reads,
              const NameSet& kept, std::vector<uint8_t>& marked) {
  std::unordered_map<std::string_view, size_t> liveReads;
  for (size_t i = 0; i < nodes.size(); ++i)
    if (!marked[i])
      for (const auto& in : reads[i])
        if (!in.empty()) ++liveReads[in];
  auto dead = [&](size_t i) {
    for (const auto& o : nodes[i].outputs) {
      if (o.empty()) continue;
      if (kept.count(o)) return false;
      const auto it = liveReads.find(o);
      if (it != liveReads.end() && it->second > 0) return false;
    }
    return true;
  };
  for (bool more = true; more;) {
    more = false;
    for (size_t i = nodes.size(); i-- > 0;) {
      if (marked[i] || !dead(i)) continue;
      marked[i] = 1;
      more = true;
      for (const auto& in : reads[i])
        if (!in.empty()) --liveReads[in];
    }
  }
}

// Steps of the block search after the boundary is known, over the graph's nodes.
size_t searchBlock(ByteView graph, const std::vector<GraphNode>& nodes, const std::string& boundary, WarpBlock& out,
                   std::string& reason, size_t& tipOut) {
  size_t tip = nodes.size();
  for (size_t i = 0; i < nodes.size(); ++i) {
    const GraphNode& n = nodes[i];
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
  const NameViews block = markBlock(nodes, tip, marked);
  NameViews exits;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (marked[i]) continue;
    for (const auto& in : nodes[i].inputs)
      if (in != warped && block.count(in)) exits.insert(in);
  }
  const NameSet outputs = graphOutputNames(graph);
  for (const auto& o : outputs)
    if (block.count(o)) exits.insert(o);
  if (exits.size() != 1) {
    reason = "the recombination has " + std::to_string(exits.size()) + " exits, not 1";
    return 0;
  }

  out.exit = std::string(*exits.begin());
  out.grid = nodes[tip].inputs[1];
  out.boundary = boundary;
  bool produced = false;
  for (const auto& n : nodes)
    for (const auto& o : n.outputs) produced = produced || (!o.empty() && o == out.grid);
  if (!produced) {
    reason = "the grid has no producer";
    return 0;
  }
  size_t count = 0;
  for (const uint8_t m : marked) count += m;
  out.nodes = count;
  tipOut = tip;
  return count;
}

// The common start of both operations: the graph and its one boundary.
bool findBoundary(const std::vector<uint8_t>& model, ByteView& graph, std::string& boundary, std::string& reason) {
  graph = modelGraph(model);
  if (graph.empty()) {
    reason = "no graph";
    return false;
  }
  if (findSourceConeBoundary(model, boundary) != 1 || boundary.empty()) {
    reason = std::string("not one Concat consuming ") + "P_rgb";
    return false;
  }
  return true;
}

}  // namespace

size_t findWarpBlock(const std::vector<uint8_t>& model, WarpBlock* out, std::string& reason) {
  reason.clear();
  if (!out) {
    reason = "no out param";
    return 0;
  }
  *out = WarpBlock{};
  ByteView graph;
  std::string boundary;
  if (!findBoundary(model, graph, boundary, reason)) return 0;
  std::vector<GraphNodeView> nodes;
  parseGraphNodes(graph, nodes);
  size_t tip = 0;
  return searchBlock(graph, nodes, boundary, *out, reason, tip);
}

size_t rewriteWarpBlockToCustomOp(std::vector<uint8_t>& model, std::string& reason) {
  // The block search as findWarpBlock makes it, over the one parse of the graph.
  reason.clear();
  ByteView graph;
  std::string boundary;
  if (!findBoundary(model, graph, boundary, reason)) return 0;
  std::vector<GraphNode> nodes;
  NameSet initializers, inputs;
  indexGraph(graph, nodes, initializers, inputs);
  WarpBlock block;
  size_t found = 0;
  if (searchBlock(graph, nodes, boundary, block, reason, found) == 0) return 0;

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
  markBlock(nodes, tip, marked);
  const NameSet outputs = graphOutputNames(graph);
  NameSet kept = outputs;
  kept.insert(block.grid);
  std::vector<std::vector<std::string>> reads;
  for (const GraphNode& n : nodes) reads.push_back(nodeReads(n));
  markDead(nodes, reads, kept, marked);
  // Every value a removed node produced is gone but the exit, which the new
  // node produces: a node that stays and reads one (the sampled planes, the
  // cone's boundary), in a subgraph too, or a graph output that names one,
  // would be left without a producer.
  const std::string warped = nodes[tip].outputs.empty() ? std::string() : nodes[tip].outputs[0];
  NameViews removedValues;
  for (size_t i = 0; i < nodes.size(); ++i)
    if (marked[i])
      for (const auto& o : nodes[i].outputs)
        if (!o.empty() && o != block.exit) removedValues.insert(o);
  const auto what = [&](const std::string& name) {
    return (name == warped ? "the warped value '" : name == block.boundary ? "the boundary '" : "the value '") + name +
           "'";
  };
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (marked[i]) continue;
    for (const auto& in : reads[i]) {
      if (removedValues.count(in)) {
        reason = what(in) + " is also read by " + nodes[i].opType + " outside the block";
        return 0;
      }
    }
  }
  for (const auto& o : outputs) {
    if (removedValues.count(o)) {
      reason = what(o) + " is a graph output";
      return 0;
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
