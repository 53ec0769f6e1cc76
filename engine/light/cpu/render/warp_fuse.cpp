/*
 * Works on the serialized model in two phases: it first decides what can be folded, then copies
 * the graph field by field with some nodes left out or replaced. rewriteWarpFuse indexes the graph
 * in a FuseGraph, finds the one warp node and asks judgeGrid, judgeExit and keypointSub, which
 * change nothing in the model. The judges hand back node positions, and the copy loop counts node
 * fields in the same order to find those nodes again. Names, constants and copied pieces are views
 * into the old bytes, so the model must not be modified until the new bytes have been built.
 */
#include "render/warp_fuse.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "render/head_resize.h"
#include "render/onnx_wire.h"

namespace le {

namespace {

// Compared exactly with the node's domain. A WarpDirector under another domain is passed over as
// if it were absent.
constexpr const char* kDomain = "com.velmora";

// What the three parts look up: the nodes, the constants (initializers,
// then the value tensors of Constant nodes) and the graph outputs. The few
// producers and readers the parts ask about are found by scanning the nodes.
struct FuseGraph {
  // Positions in this vector identify nodes throughout the pass, so it must keep the graph's order
  // and stay unchanged after construction.
  std::vector<GraphNodeView> nodes;
  std::unordered_map<std::string, ByteView> constants;
  NameSet graphOutputs;

  explicit FuseGraph(ByteView graph) {
    parseGraphNodes(graph, nodes);
    WireReader r(graph);
    WireField f;
    while (nextField(r, f)) {
      // In GraphProto, field 5 is an initializer, whose name is field 8, and field 12 is an
      // output, whose name is field 1. The 2 is the length-delimited wire type.
      if (f.is(5, 2)) constants[stringField(f.payload(), 8)] = f.payload();
      else if (f.is(12, 2)) graphOutputs.insert(stringField(f.payload(), 1));
    }
    // Runs after the initializers are stored, so a Constant node with the same output name
    // replaces the initializer. A Constant without a tensor value is left out, and its output then
    // counts as not constant.
    for (const GraphNodeView& n : nodes) {
      if (n.opType != "Constant" || n.outputs.empty()) continue;
      const ByteView t = constantValueTensor(n.payload);
      if (!t.empty()) constants[n.outputs[0]] = t;
    }
  }

  bool constant(const std::string& name) const { return constants.count(name) > 0; }

  // The producing node of `name` (the last one) when it has op type `op`.
  const GraphNodeView* producedBy(const std::string& name, const char* op, size_t* at = nullptr) const {
    // ONNX writes an omitted optional input or output as an empty name. Without this test, an
    // omitted input could match a node's omitted output.
    if (name.empty()) return nullptr;
    for (size_t i = nodes.size(); i-- > 0;) {
      const auto& outs = nodes[i].outputs;
      if (std::find(outs.begin(), outs.end(), name) == outs.end()) continue;
      // The search stops at the last writer of the name even when its type is wrong, so an earlier
      // node of the wanted type is not returned.
      if (nodes[i].opType != op) return nullptr;
      if (at) *at = i;
      return &nodes[i];
    }
    return nullptr;
  }

  // The only reader of `name`; a graph output has none.
  bool onlyReader(const std::string& name, int64_t& node) const {
    // The index holds just the queried name, which is what soleReader needs here. A node that
    // reads the name through two inputs is listed twice.
    std::unordered_map<std::string, std::vector<int64_t>> readers;
    if (!name.empty()) {
      std::vector<int64_t>& list = readers[name];
      for (size_t i = 0; i < nodes.size(); ++i)
        for (const auto& in : nodes[i].inputs)
          if (in == name) list.push_back(static_cast<int64_t>(i));
    }
    return soleReader(ReaderIndex{&readers, &graphOutputs}, name, node);
  }

  // False covers both a name that is not constant and a tensor that readFloatTensor does not
  // accept, so callers give one reason for both.
  bool floats(const std::string& name, std::vector<float>& out) const {
    const auto it = constants.find(name);
    return it != constants.end() && readFloatTensor(it->second, out);
  }

  bool int64s(const GraphNodeView& node, size_t input, std::vector<int64_t>& out) const {
    return readInt64InputInitializer(NodeInitializers{&node.inputs, &constants}, input, out);
  }
};

// The ints of the first attribute named `name`; false when there is none.
bool intsAttribute(ByteView node, const char* name, std::vector<int64_t>& out) {
  WireReader r(node);
  WireField f;
  while (nextField(r, f)) {
    // In NodeProto, field 5 is an attribute. Inside it, field 1 is the name and field 8 holds the
    // ints, either one varint per entry or packed into one block; both forms are collected in
    // order.
    if (!f.is(5, 2)) continue;
    std::string attrName;
    std::vector<int64_t> values;
    WireReader ar(f.payload());
    WireField a;
    while (nextField(ar, a)) {
      if (a.is(1, 2)) attrName.assign(reinterpret_cast<const char*>(a.data), a.size);
      else if (a.is(8, 0)) values.push_back(static_cast<int64_t>(a.varint));
      else if (a.is(8, 2)) appendPackedVarints(a.payload(), values);
    }
    // Compared after the whole attribute has been read, because protobuf fields may come in any
    // order and the ints can precede the name. A matching attribute without ints gives true and an
    // empty list.
    if (attrName == name) {
      out = std::move(values);
      return true;
    }
  }
  return false;
}

// Accepts whole factors from 1 to 64 inclusive: 2 passes, while 2.5, 0.5 and 128 fail. NaN fails
// the comparisons. The range also makes the later cast to int64_t exact.
bool integralFactor(float s) { return s >= 1.0f && s <= 64.0f && s == std::floor(s); }

// What the fused node takes from the grid build.
struct GridFold {
  // Filled step by step while judging, so the values may be used only when judgeGrid returned an
  // empty string.
  size_t add = 0, transpose = 0, resize = 0;
  std::string flow, base;
  int64_t upH = 0, upW = 0;
};

// Returns the first failing test's text, or "" with `fold` filled.
std::string judgeGrid(const FuseGraph& g, size_t warpAt, bool verify, GridFold& fold) {
  // The caller has already checked that the warp node has two inputs.
  const std::string& grid = g.nodes[warpAt].inputs[1];
  const GraphNodeView* add = g.producedBy(grid, "Add", &fold.add);
  if (!add || add->inputs.size() != 2) return "the grid is not an Add";
  const bool c0 = g.constant(add->inputs[0]), c1 = g.constant(add->inputs[1]);
  // Equal flags mean two constants, which leaves no flow, or none, which leaves no base grid.
  // Either operand may be the constant, since Add is commutative.
  if (c0 == c1) return "the grid Add does not take exactly one constant";
  fold.base = add->inputs[c0 ? 0 : 1];
  const std::string& flow = add->inputs[c0 ? 1 : 0];

  std::vector<float> base;
  if (!g.floats(fold.base, base)) return "the base grid is not FLOAT";
  std::vector<int64_t> dims;
  readTensorDims(g.constants.at(fold.base), dims);
  // A leading dimension of 1 broadcasts like [H,W,2], so [1,H,W,2] is accepted and [2,H,W,2] is
  // not.
  const bool hw2 = (dims.size() == 3 && dims[2] == 2) || (dims.size() == 4 && dims[0] == 1 && dims[3] == 2);
  if (!hw2) return "the base grid is not [H,W,2]";

  const GraphNodeView* transpose = g.producedBy(flow, "Transpose", &fold.transpose);
  if (!transpose) return "the grid Add does not read a Transpose";
  std::vector<int64_t> perm;
  // An absent perm is refused as well, because Transpose then reverses the dimensions instead of
  // moving the channels last.
  if (!intsAttribute(transpose->payload, "perm", perm) || perm != std::vector<int64_t>{0, 2, 3, 1})
    return "the Transpose is not NCHW->NHWC";
  const GraphNodeView* resize =
      transpose->inputs.empty() ? nullptr : g.producedBy(transpose->inputs[0], "Resize", &fold.resize);
  if (!resize) return "the Transpose does not read a Resize";

  const ResizeAttributes attrs = readResizeAttributes(resize->payload);
  if (attrs.mode != "linear") return "the Resize is not linear";
  // An absent mode is accepted because half_pixel is the ONNX default.
  if (!attrs.coordinateTransformationMode.empty() && attrs.coordinateTransformationMode != "half_pixel")
    return "the Resize is not half_pixel";
  if (attrs.antialias) return "the Resize antialiases";
  std::vector<float> scales;
  // Resize inputs are X, roi, scales and sizes. Requiring exactly three excludes sizes, and the
  // roi slot must then carry an empty name.
  if (resize->inputs.size() != 3 || resize->inputs[2].empty() || !g.floats(resize->inputs[2], scales) ||
      scales.size() != 4)
    return "the Resize does not take constant scales (and no sizes)";
  if (!resize->inputs[1].empty()) return "the Resize takes an roi";
  if (scales[0] != 1.0f || scales[1] != 1.0f || !integralFactor(scales[2]) || !integralFactor(scales[3]))
    return "the Resize scales are not [1,1,integral,integral]";
  fold.upH = static_cast<int64_t>(scales[2]);
  fold.upW = static_cast<int64_t>(scales[3]);

  // Outside verify mode the three nodes are deleted, so another reader of one of their outputs
  // would lose its producer. In verify mode they stay and extra readers do no harm.
  if (!verify) {
    int64_t reader = -1;
    const std::string upsampled = resize->outputs.empty() ? std::string() : resize->outputs[0];
    if (!g.onlyReader(upsampled, reader) || static_cast<size_t>(reader) != fold.transpose)
      return "the Resize output has another reader";
    if (!g.onlyReader(flow, reader) || static_cast<size_t>(reader) != fold.add)
      return "the Transpose output has another reader";
    if (!g.onlyReader(grid, reader) || static_cast<size_t>(reader) != warpAt) return "the grid has another reader";
  }
  fold.flow = resize->inputs[0];
  return "";
}

struct ExitFold {
  size_t slice = 0, clip = 0;
  std::string output;  // the Clip's first output
};

std::string judgeExit(const FuseGraph& g, const std::string& warped, ExitFold& fold) {
  // The single-reader tests apply in both modes, because the Slice and the Clip are removed in
  // verify mode too.
  int64_t at = -1;
  if (!g.onlyReader(warped, at) || g.nodes[static_cast<size_t>(at)].opType != "Slice")
    return "the warp output is not read by one Slice";
  fold.slice = static_cast<size_t>(at);
  const GraphNodeView& slice = g.nodes[fold.slice];
  std::vector<int64_t> starts, ends, axes, steps;
  if (slice.inputs.size() < 3 || !g.int64s(slice, 1, starts) || !g.int64s(slice, 2, ends))
    return "the Slice bounds are not constant";
  // The axis must be written as 1. The equivalent -3 on a 4-D tensor is refused, as is an omitted
  // axes input.
  if (slice.inputs.size() < 4 || !g.int64s(slice, 3, axes) || axes != std::vector<int64_t>{1})
    return "the Slice is not on axis 1";
  if (slice.inputs.size() > 4 && !slice.inputs[4].empty() &&
      (!g.int64s(slice, 4, steps) || steps != std::vector<int64_t>{1}))
    return "the Slice steps are not 1";
  // Slice clamps an end to the dimension, so on three channels an end of 3 or 100 keeps them all
  // and the node can go. An end of 2 would drop a channel.
  if (starts != std::vector<int64_t>{0} || ends.size() != 1 || ends[0] < 3)
    return "the Slice is not [0, >=3) on the 3-channel output (not an identity)";

  const std::string sliced = slice.outputs.empty() ? std::string() : slice.outputs[0];
  if (!g.onlyReader(sliced, at) || g.nodes[static_cast<size_t>(at)].opType != "Clip")
    return "the Slice is not read by one Clip";
  fold.clip = static_cast<size_t>(at);
  const GraphNodeView& clip = g.nodes[fold.clip];
  std::vector<float> lo, hi;
  // -0.0f compares equal to 0.0f, so signbit is needed to refuse a lower bound of negative zero.
  if (clip.inputs.size() != 3 || !g.floats(clip.inputs[1], lo) || !g.floats(clip.inputs[2], hi) ||
      lo.size() != 1 || hi.size() != 1 || lo[0] != 0.0f || std::signbit(lo[0]) || hi[0] != 1.0f)
    return "the Clip is not (0, 1)";
  fold.output = clip.outputs.empty() ? std::string() : clip.outputs[0];
  return "";
}

// Sub(constant [1, 1, H, W, C] of H*W*C floats, a value that is not constant).
bool keypointSub(const FuseGraph& g, const GraphNodeView& n) {
  // Field 7 is the node's domain. It must be empty, the default ONNX domain, so a custom operator
  // that is also called Sub is left alone.
  if (n.opType != "Sub" || !stringField(n.payload, 7).empty() || n.inputs.size() != 2 || n.outputs.size() != 1)
    return false;
  if (!g.constant(n.inputs[0]) || g.constant(n.inputs[1])) return false;
  const ByteView tensor = g.constants.at(n.inputs[0]);
  std::vector<int64_t> dims;
  readTensorDims(tensor, dims);
  if (dims.size() != 5 || dims[0] != 1 || dims[1] != 1) return false;
  int64_t count = 1;
  // The dimensions come from the file, so an overflowing product is refused. For [1,1,16,64,3] the
  // count is 3072, and the tensor must hold exactly that many floats.
  for (size_t i = 2; i < 5; ++i)
    if (__builtin_mul_overflow(count, dims[i], &count)) return false;
  std::vector<float> values;
  return readFloatTensor(tensor, values) && static_cast<int64_t>(values.size()) == count;
}

}  // namespace

size_t rewriteWarpFuse(std::vector<uint8_t>& model, bool verify, WarpFuseCensus* census, std::string& reason) {
  reason.clear();
  WarpFuseCensus c;
  // Shared exit for refusals. It reports the census as filled so far, and `model` has not been
  // assigned at any point where it is called.
  auto refuse = [&](std::string text) -> size_t {
    reason = std::move(text);
    if (census) *census = c;
    return 0;
  };
  const ByteView graph = modelGraph(model);
  if (graph.empty()) return refuse("no graph");
  const FuseGraph g(graph);

  // The node count stands for "not found yet", since no valid index can equal it.
  size_t warpAt = g.nodes.size();
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    if (g.nodes[i].opType != "WarpDirector" || stringField(g.nodes[i].payload, 7) != kDomain) continue;
    if (warpAt != g.nodes.size()) return refuse("more than one WarpDirector");
    warpAt = i;
  }
  if (warpAt == g.nodes.size() || g.nodes[warpAt].inputs.size() != 2 || g.nodes[warpAt].outputs.size() != 1)
    return refuse("no com.velmora::WarpDirector(P_rgb, grid) in this graph (the warp node did not fire)");
  const GraphNodeView& warp = g.nodes[warpAt];

  std::vector<uint8_t> remove(g.nodes.size(), 0), subs(g.nodes.size(), 0);
  GridFold grid;
  c.gridReason = judgeGrid(g, warpAt, verify, grid);
  if (c.gridReason.empty()) {
    // In verify mode the grid nodes remain because their result is still an input of the fused
    // node; gridFused is set either way.
    if (!verify) {
      remove[grid.add] = remove[grid.transpose] = remove[grid.resize] = 1;
      c.removed += 3;
    }
    c.gridFused = 1;
  }
  ExitFold exit;
  c.exitReason = judgeExit(g, warp.outputs[0], exit);
  if (c.exitReason.empty()) {
    remove[exit.slice] = remove[exit.clip] = 1;
    c.removed += 2;
    c.exitFused = 1;
  }
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    if (keypointSub(g, g.nodes[i])) {
      subs[i] = 1;
      ++c.subs;
    }
  }
  if (c.subs == 0) c.subsReason = "no Sub(const [1,1,H,W,C], tensor)";
  if (!c.gridFused && !c.exitFused && c.subs == 0)
    return refuse("nothing to fuse: grid (" + c.gridReason + "), exit (" + c.exitReason + "), subs (" +
                  c.subsReason + ")");

  NameSet dropped;
  for (size_t i = 0; i < g.nodes.size(); ++i)
    if (remove[i])
      for (const auto& o : g.nodes[i].outputs) dropped.insert(o);
  // The fused node writes the Clip's output name directly. Downstream readers need no change, and
  // the warp node's former output no longer exists.
  if (c.exitFused) dropped.insert(warp.outputs[0]);

  // Every replacement node is built before the pieces point into them.
  std::unordered_map<size_t, std::vector<uint8_t>> replaced;
  if (c.gridFused || c.exitFused) {
    // References to unordered_map elements survive later insertions, so `node` and the views taken
    // below stay valid while the Sub nodes are added.
    std::vector<uint8_t>& node = replaced[warpAt];
    const std::string& output = c.exitFused ? exit.output : warp.outputs[0];
    std::vector<uint8_t> attrs;
    if (c.gridFused) {
      std::vector<std::string> inputs{warp.inputs[0], grid.flow, grid.base};
      if (verify) inputs.push_back(warp.inputs[1]);
      appendIntAttribute(attrs, "up_h", grid.upH);
      appendIntAttribute(attrs, "up_w", grid.upW);
      appendIntAttribute(attrs, "clip", c.exitFused);
      appendIntAttribute(attrs, "verify", verify ? 1 : 0);
      appendCustomNode(node, "WarpDirectorFused", inputs, output, "le_warp_director_fused", attrs);
    } else {
      // With the exit alone, the node keeps both original warp inputs and carries no upsampling
      // attributes.
      appendIntAttribute(attrs, "clip", 1);
      appendCustomNode(node, "WarpDirectorFused", warp.inputs, output, "le_warp_director_fused", attrs);
    }
  }
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    if (!subs[i]) continue;
    const GraphNodeView& n = g.nodes[i];
    // The output name is kept so that readers still find it; only the node name changes, for
    // example /kp/Sub to /kp/Sub_khwc.
    appendCustomNode(replaced[i], "SubBcastKHWC", n.inputs, n.outputs[0], stringField(n.payload, 3) + "_khwc", {});
  }

  std::vector<ByteView> pieces;
  size_t extra = 0, node = 0;
  WireReader r(graph);
  WireField f;
  while (nextField(r, f)) {
    if (f.is(1, 2)) {
      // Counted before the skip, so a removed node still advances the index and later nodes stay
      // matched to their flags.
      const size_t i = node++;
      if (i < remove.size() && remove[i]) continue;
      const auto it = replaced.find(i);
      if (it != replaced.end()) {
        pieces.emplace_back(it->second);
        extra += it->second.size();
      } else {
        pieces.push_back(f.whole());
      }
    } else if (!(f.is(13, 2) && dropped.count(stringField(f.payload(), 1)))) {
      // Other fields are copied as they are, except value_info entries of dropped names, which
      // would describe values that no node writes.
      pieces.push_back(f.whole());
    }
  }
  // The new bytes are built from views into the old ones and then assigned. From here on, `g`,
  // `warp` and `pieces` must not be read.
  model = rebuildModel(ByteView(model), pieces, false, extra + 64);
  if (census) *census = c;
  // A grid folded in verify mode alone removes nothing and replaces no Sub,
  // yet the warp node was rewritten: 0 would report an unchanged model.
  return std::max<size_t>(c.removed + static_cast<size_t>(c.subs), 1);
}

}  // namespace le
