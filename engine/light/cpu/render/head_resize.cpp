/*
 * Replaces a lone cubic x2 Resize by an edge Pad, a depthwise 5x5 Conv and a DepthToSpace that
 * compute the same interpolation. rewriteHeadCubicResize indexes the graph's nodes and constants,
 * finds the Resize, derives the channel count from the Conv reading its output and checks it
 * against constants upstream. The kernels come from cubicTapWeights, and the new nodes are spliced
 * in where the Resize stood. All checks run before the model is changed, so a return of 0 leaves
 * its bytes as they were.
 */
#include "render/head_resize.h"

#include <cstring>
#include <unordered_map>

namespace le {

namespace {

// Bounds the weight buffer: at 400 bytes a channel the limit comes to 400 MiB.
constexpr int64_t kMaxChannels = 1048576;

// The has flags tell an absent value from a zero one. The view s points into the node's bytes, so
// an Attribute must not outlive them.
struct Attribute {
  std::string name;
  bool hasS = false, hasI = false, hasF = false, hasInts = false;
  ByteView s;
  uint64_t i = 0;
  float f = 0;
};

Attribute readAttribute(ByteView attr) {
  Attribute a;
  WireReader r(attr);
  WireField f;
  while (nextField(r, f)) {
    if (f.is(1, 2)) a.name.assign(reinterpret_cast<const char*>(f.data), f.size);
    else if (f.is(4, 2)) a.hasS = true, a.s = f.payload();
    else if (f.is(3, 0)) a.hasI = true, a.i = f.varint;
    else if (f.is(2, 5)) {
      a.hasF = true;
      // The float is the last four bytes of the field, after its tag. Copying avoids an unaligned
      // read; the bytes are taken in host order, which must be little-endian like the wire.
      std::memcpy(&a.f, f.start + f.span - 4, 4);
    } else if (f.number == 8 && (f.wireType == 0 || f.wireType == 2)) {
      // Accepts one varint per entry as well as a packed block. The values are not kept, as
      // callers ask only whether there are any.
      a.hasInts = true;
    }
  }
  return a;
}

template <class Fn>
void forEachAttribute(ByteView node, Fn&& fn) {
  WireReader r(node);
  WireField f;
  while (nextField(r, f))
    if (f.is(5, 2)) fn(readAttribute(f.payload()));
}

std::string str(ByteView v) { return std::string(reinterpret_cast<const char*>(v.data), v.size); }

}  // namespace

// A value of the wrong type is ignored and leaves the default in place; of repeated attributes the
// last usable one wins.
ResizeAttributes readResizeAttributes(ByteView node) {
  ResizeAttributes out;
  forEachAttribute(node, [&](const Attribute& a) {
    if (a.name == "mode") {
      if (a.hasS) out.mode = str(a.s);
    } else if (a.name == "coordinate_transformation_mode") {
      if (a.hasS) out.coordinateTransformationMode = str(a.s);
    } else if (a.name == "keep_aspect_ratio_policy") {
      if (a.hasS) out.keepAspectRatioPolicy = str(a.s);
    } else if (a.name == "cubic_coeff_a") {
      if (a.hasF) out.hasCubicCoeffA = true, out.cubicCoeffA = a.f;
    } else if (a.name == "axes") {
      if (a.hasInts) out.hasAxes = true;
    } else if (a.name == "exclude_outside") {
      if (a.hasI) out.excludeOutside = a.i != 0;
    } else if (a.name == "antialias") {
      if (a.hasI) out.antialias = a.i != 0;
    }
  });
  return out;
}

// Weights of the four neighbours for a position t (0 to 1) past the second one. For t = 0.75 the
// distances are 1.75, 0.75, 0.25 and 1.25, and with a = -0.75 the weights are about -0.035, 0.262,
// 0.879 and -0.105.
void cubicTapWeights(double t, double a, double out[4]) {
  const double d[4] = {t + 1, t, 1 - t, 2 - t};
  double sum = 0;
  for (int i = 0; i < 4; ++i) {
    const double x = d[i];
    out[i] = x <= 1 ? ((a + 2) * x - (a + 3)) * x * x + 1 : ((x - 5) * x + 8) * x * a - 4 * a;
    sum += out[i];
  }
  for (int i = 0; i < 4; ++i) out[i] /= sum;
}

size_t rewriteHeadCubicResize(std::vector<uint8_t>& model) {
  const ByteView graph = modelGraph(model);
  if (graph.empty()) return 0;
  std::vector<GraphNode> nodes;
  NameSet initNames, inputNames;
  indexGraph(graph, nodes, initNames, inputNames);

  // Tensors by name, from initializers and Constant nodes. The views point into the model's bytes
  // and hold only until the model is replaced at the end.
  std::unordered_map<std::string, ByteView> constants;
  {
    WireReader r(graph);
    WireField f;
    while (nextField(r, f))
      if (f.is(5, 2)) constants[stringField(f.payload(), 8)] = f.payload();
  }
  for (const auto& n : nodes) {
    if (n.opType != "Constant" || n.outputs.size() != 1) continue;
    const ByteView t = constantValueTensor(n.payload);
    if (!t.empty()) constants[n.outputs[0]] = t;
  }
  std::unordered_map<std::string, std::vector<size_t>> readers;
  std::unordered_map<std::string, size_t> producer;
  for (size_t i = 0; i < nodes.size(); ++i) {
    // A node that reads a tensor through two inputs is listed twice, so a list of size 1 means a
    // single use.
    for (const auto& in : nodes[i].inputs)
      if (!in.empty()) readers[in].push_back(i);
    for (const auto& out : nodes[i].outputs)
      if (!out.empty()) producer[out] = i;
  }

  // Exactly one cubic half-pixel x2 Resize.
  size_t j = 0, found = 0;
  ResizeAttributes attrs;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const GraphNode& n = nodes[i];
    if (n.opType != "Resize" || !stringField(n.payload, 7).empty()) continue;
    const ResizeAttributes a = readResizeAttributes(n.payload);
    if (a.mode != "cubic" || a.coordinateTransformationMode != "half_pixel") continue;
    if (a.excludeOutside || a.antialias || a.hasAxes) continue;
    if (!a.keepAspectRatioPolicy.empty() && a.keepAspectRatioPolicy != "stretch") continue;
    // Inputs are X, roi and scales: roi must be left empty, and a fourth input, sizes, rules the
    // node out.
    if (n.inputs.size() != 3 || !n.inputs[1].empty() || n.outputs.size() != 1) continue;
    const auto sc = constants.find(n.inputs[2]);
    if (sc == constants.end()) continue;
    std::vector<float> scales;
    if (!readFloatTensor(sc->second, scales) || scales.size() != 4) continue;
    if (scales[0] != 1.0f || scales[1] != 1.0f || scales[2] != 2.0f || scales[3] != 2.0f) continue;
    // Keeps the first match but goes on counting, so that two matches are refused below.
    if (found++ == 0) j = i, attrs = a;
  }
  if (found != 1) return 0;
  const GraphNode& resize = nodes[j];
  const std::string& x = resize.inputs[0];
  const std::string& y = resize.outputs[0];
  // -0.75 is the ONNX default for cubic_coeff_a.
  const double a = attrs.hasCubicCoeffA ? static_cast<double>(attrs.cubicCoeffA) : -0.75;

  // Channel count from the sole reading Conv: group x weight dim 1.
  const auto rd = readers.find(y);
  if (rd == readers.end() || rd->second.size() != 1) return 0;
  const GraphNode& conv = nodes[rd->second.front()];
  if (conv.opType != "Conv" || conv.inputs.size() < 2) return 0;
  const auto wt = constants.find(conv.inputs[1]);
  if (wt == constants.end()) return 0;
  std::vector<int64_t> wdims;
  readTensorDims(wt->second, wdims);
  if (wdims.size() != 4) return 0;
  int64_t group = 1;
  bool groupSeen = false;
  forEachAttribute(conv.payload, [&](const Attribute& at) {
    // The first group attribute counts. A negative value stays negative through the cast and is
    // refused below.
    if (!groupSeen && at.hasI && at.name == "group") groupSeen = true, group = static_cast<int64_t>(at.i);
  });
  if (group < 1) return 0;
  int64_t channels = 0;
  // A Conv weight is [out, in / group, kH, kW], so group 1 with [64, 32, 3, 3] means 32 input
  // channels.
  if (__builtin_mul_overflow(group, wdims[1], &channels)) return 0;
  if (channels < 1 || channels > kMaxChannels) return 0;
  const size_t C = static_cast<size_t>(channels);

  // A per-channel constant [c, 1, 1] up to four producers above X must agree.
  {
    std::string cur = x;
    for (int step = 0; step < 4; ++step) {
      const auto p = producer.find(cur);
      if (p == producer.end()) break;
      const GraphNode& pn = nodes[p->second];
      bool decided = false;
      for (const auto& in : pn.inputs) {
        const auto c = constants.find(in);
        if (c == constants.end()) continue;
        std::vector<int64_t> dims;
        readTensorDims(c->second, dims);
        if (dims.size() != 3 || dims[1] != 1 || dims[2] != 1) continue;
        if (dims[0] != channels) return 0;
        decided = true;
        break;
      }
      if (decided || pn.inputs.empty()) break;
      // Follows the first input only. Finding no such constant is no objection; the count from the
      // Conv then stands.
      cur = pn.inputs[0];
    }
  }

  std::string base = stringField(resize.payload, 3);
  if (base.empty()) base = "/Resize";
  const std::string prefix = "rz" + std::to_string(j);
  const std::string padsName = prefix + "_pads", weightName = prefix + "_dw_w", padOut = prefix + "_padout",
                    convOut = prefix + "_convout";
  {
    // A clash with an existing name would give a tensor two definitions, so the rewrite is given
    // up instead.
    NameSet used = initNames;
    for (const auto& n : nodes) {
      used.insert(n.inputs.begin(), n.inputs.end());
      used.insert(n.outputs.begin(), n.outputs.end());
    }
    for (const std::string* s : {&padsName, &weightName, &padOut, &convOut})
      if (used.count(*s)) return 0;
  }

  // Weights: output channel 4l + 2i + k holds R_i (x) R_k.
  double rows[2][5] = {};
  {
    double c[4];
    // Output pixel 2p lies at input position p - 0.25, so its taps are p - 2 to p + 1 with t =
    // 0.75. Pixel 2p + 1 lies at p + 0.25 and uses p - 1 to p + 2 with t = 0.25, hence the shift
    // by one in the second row.
    cubicTapWeights(0.75, a, c);
    for (int m = 0; m < 4; ++m) rows[0][m] = c[m];
    cubicTapWeights(0.25, a, c);
    for (int m = 0; m < 4; ++m) rows[1][m + 1] = c[m];
  }
  float kernels[4][25];
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 2; ++k)
      for (int m = 0; m < 5; ++m)
        for (int n = 0; n < 5; ++n) kernels[2 * i + k][5 * m + n] = static_cast<float>(rows[i][m] * rows[k][n]);
  // 400 bytes are four kernels of 25 floats; every input channel gets the same four.
  std::vector<uint8_t> weights(400 * C, 0);
  for (size_t l = 0; l < C; ++l) std::memcpy(weights.data() + 400 * l, kernels, sizeof kernels);
  // Begins for N, C, H and W, then ends. Two pixels on each side make up for what the unpadded 5x5
  // Conv trims, so H and W are kept.
  int64_t pads[8] = {0, 0, 2, 2, 0, 0, 2, 2};

  // The three nodes in the Resize's place; the two initializers close the graph.
  std::vector<uint8_t> replacement, tail;
  {
    std::vector<uint8_t> at;
    appendModeAttribute(at, "edge");
    appendNode(replacement, "Pad", {x, padsName}, padOut, base + "/pad", at);
    at.clear();
    const int64_t ones[2] = {1, 1}, k5[2] = {5, 5}, zeros[4] = {0, 0, 0, 0};
    appendIntsAttribute(at, "dilations", ones, 2);
    appendIntAttribute(at, "group", channels);
    appendIntsAttribute(at, "kernel_shape", k5, 2);
    appendIntsAttribute(at, "pads", zeros, 4);
    appendIntsAttribute(at, "strides", ones, 2);
    appendNode(replacement, "Conv", {padOut, weightName}, convOut, base + "/dwconv", at);
    at.clear();
    appendIntAttribute(at, "blocksize", 2);
    // CRD order sends channel 4l + 2i + k to row offset i and column offset k of output channel l,
    // matching the kernel layout.
    appendModeAttribute(at, "CRD");
    // Reuses the Resize's output name, so the Conv that reads it needs no change.
    appendNode(replacement, "DepthToSpace", {convOut}, y, base + "/d2s", at);
  }
  tail.reserve(400 * C + 512);
  // Data type 7 is INT64 and, for the weights, 1 is FLOAT.
  appendInitializer(tail, padsName, 7, {8}, reinterpret_cast<const uint8_t*>(pads), sizeof pads);
  appendInitializer(tail, weightName, 1, {4 * channels, 1, 5, 5}, weights.data(), weights.size());
  // Swapping releases the memory, which clear() would not, before the model is built a second
  // time.
  std::vector<uint8_t>().swap(weights);

  std::vector<ByteView> pieces;
  {
    // Counts node fields only, so that index runs in step with the position j in nodes.
    size_t index = 0;
    WireReader r(graph);
    WireField f;
    while (nextField(r, f))
      pieces.push_back(f.is(1, 2) && index++ == j ? ByteView(replacement) : f.whole());
  }
  pieces.push_back(ByteView(tail));
  // The pieces are views into the old model, replacement and tail, so all three must stay
  // unchanged until the new bytes are built.
  model = rebuildModel(ByteView(model), pieces, false, 512);
  return 1;
}

}  // namespace le
