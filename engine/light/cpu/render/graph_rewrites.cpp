/*
 * Edits an ONNX model as serialized bytes, without building a parsed model. A node predicate reads
 * the wire fields of one node; a first walk counts the matches, and a second walk, made only when
 * there are some, writes a new buffer with those nodes changed. Both walks use the same predicate,
 * so the returned count is the number of nodes rewritten. The new bytes replace the caller's
 * vector only once complete, so an error thrown on the way leaves the model as it was.
 */
#include "render/graph_rewrites.h"

#include <cstring>
#include <functional>
#include <string>

namespace le {

namespace {

// Written by rewriteGridSampleToFast and matched by graphHasBakedGridSampleFast, so a model that
// was just rewritten answers true to the query.
constexpr const char* kCustomDomain = "com.velmora";

bool equals(ByteView v, const char* s) {
  const size_t n = std::strlen(s);
  // A zero length matches without calling memcmp, so the data pointer of an empty view is not
  // used.
  return v.size == n && (n == 0 || std::memcmp(v.data, s, n) == 0);
}

bool defaultDomain(ByteView v) { return v.size == 0 || equals(v, "ai.onnx"); }

// Calls fn(node) for every node field of every graph field of the model,
// in order, until it returns true; returns whether it did.
bool anyNode(ByteView model, const std::function<bool(ByteView node)>& fn) {
  WireReader mr(model);
  WireField mf;
  while (nextField(mr, mf)) {
    // Field 7 of the model is a graph and field 1 of a graph is a node; wire type 2 means
    // length-delimited. The walk goes no deeper, so nodes in subgraphs held by attributes are not
    // visited.
    if (!mf.is(7, 2)) continue;
    WireReader gr(mf.payload());
    WireField gf;
    while (nextField(gr, gf))
      if (gf.is(1, 2) && fn(gf.payload())) return true;
  }
  return false;
}

size_t countNodes(ByteView model, bool (*test)(ByteView)) {
  size_t n = 0;
  anyNode(model, [&](ByteView node) {
    n += test(node) ? 1 : 0;
    // Returning false keeps anyNode going to the end, so no match is missed.
    return false;
  });
  return n;
}

// Rebuilds every graph: nodes that pass `test` are rebuilt from their fields
// in order without those numbered `drop` (whatever their wire type), then
// `tail` is appended; every other field is copied byte for byte. The model
// is reserved `margin` bytes beyond its size, each graph `graphMargin`.
std::vector<uint8_t> rewriteNodes(ByteView model, bool (*test)(ByteView), std::initializer_list<int32_t> drop,
                                  const std::vector<uint8_t>& tail, bool customOpset, size_t margin,
                                  size_t graphMargin) {
  return rebuildModelGraphs(
      model,
      [&](ByteView graph, std::vector<uint8_t>& out) {
        out.reserve(graph.size + graphMargin);
        WireReader gr(graph);
        WireField gf;
        std::vector<uint8_t> node;
        while (nextField(gr, gf)) {
          if (!gf.is(1, 2) || !test(gf.payload())) {
            appendBytes(out, gf.whole());
            continue;
          }
          node.clear();
          WireReader nr(gf.payload());
          WireField nf;
          while (nextField(nr, nf)) {
            bool dropped = false;
            for (int32_t d : drop) dropped = dropped || nf.number == d;
            if (!dropped) appendBytes(node, nf.whole());
          }
          node.insert(node.end(), tail.begin(), tail.end());
          // The length prefix is written anew, because dropping and appending fields changes the
          // node's size.
          appendLengthDelimited(out, 1, node);
        }
      },
      customOpset, margin);
}

// For example {4, "Gemm"} becomes the tag byte 0x22 (4 * 8 + 2), the length 4 and the four
// letters.
std::vector<uint8_t> stringFields(std::initializer_list<std::pair<uint32_t, const char*>> fields) {
  std::vector<uint8_t> out;
  for (const auto& [number, text] : fields)
    appendLengthDelimited(out, number, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
  return out;
}

}  // namespace

// A repeated name or op type overwrites the earlier one, but domains accumulate: one foreign
// domain rejects the node even if a default one follows.
bool isStudentBlendMatMul(ByteView node) {
  size_t inputs = 0;
  ByteView name, opType;
  bool attributes = false, domainOk = true;
  WireReader r(node);
  WireField f;
  while (nextField(r, f)) {
    if (f.is(1, 2)) ++inputs;
    else if (f.is(3, 2)) name = f.payload();
    else if (f.is(4, 2)) opType = f.payload();
    else if (f.is(5, 2)) attributes = true;
    else if (f.is(7, 2)) domainOk = domainOk && defaultDomain(f.payload());
  }
  return inputs == 2 && equals(name, "/s2/blend") && equals(opType, "MatMul") && !attributes && domainOk;
}

bool isRewritableGridSample(ByteView node) {
  ByteView opType;
  // Mode and padding start false, so a node that leaves them out is refused; align_corners starts
  // true because its ONNX default is 0.
  bool domainOk = true, modeOk = false, paddingOk = false, alignOk = true;
  WireReader r(node);
  WireField f;
  while (nextField(r, f)) {
    if (f.is(4, 2)) {
      opType = f.payload();
    } else if (f.is(7, 2)) {
      domainOk = domainOk && defaultDomain(f.payload());
    } else if (f.is(5, 2)) {
      // Within one attribute the last name, s and i fields count.
      ByteView name, s;
      bool hasS = false, hasI = false;
      uint64_t i = 0;
      WireReader ar(f.payload());
      WireField af;
      while (nextField(ar, af)) {
        if (af.is(1, 2)) name = af.payload();
        else if (af.is(4, 2)) s = af.payload(), hasS = true;
        else if (af.is(3, 0)) i = af.varint, hasI = true;
      }
      // Flags are assigned, not combined, so the last attribute of a name decides: align_corners 1
      // then 0 passes.
      if (equals(name, "mode")) modeOk = hasS && (equals(s, "bilinear") || equals(s, "linear"));
      else if (equals(name, "padding_mode")) paddingOk = hasS && equals(s, "border");
      else if (equals(name, "align_corners")) alignOk = !hasI || i == 0;
    }
  }
  return equals(opType, "GridSample") && domainOk && modeOk && paddingOk && alignOk;
}

size_t normaliseStudentBlend(std::vector<uint8_t>& model) {
  const size_t n = countNodes(ByteView(model), isStudentBlendMatMul);
  if (n == 0) return 0;
  // Name, inputs and outputs stay. With two inputs and no attributes, Gemm scales by 1, transposes
  // nothing and adds nothing, which for two matrices is the MatMul product.
  model = rewriteNodes(ByteView(model), isStudentBlendMatMul, {4, 7}, stringFields({{4, "Gemm"}}), false, 16, 16 * n);
  return n;
}

size_t rewriteGridSampleToFast(std::vector<uint8_t>& model) {
  const size_t n = countNodes(ByteView(model), isRewritableGridSample);
  if (n == 0) return 0;
  // Field 5 goes too, as the predicate has already pinned the sampling attributes. The tail takes
  // 29 bytes (2 + 14 and 2 + 11), within the 64 reserved per node.
  model = rewriteNodes(ByteView(model), isRewritableGridSample, {4, 5, 7},
                       stringFields({{4, "GridSampleFast"}, {7, kCustomDomain}}), true, 64, 64 * n);
  return n;
}

bool graphHasBakedGridSampleFast(const std::vector<uint8_t>& model) {
  return anyNode(ByteView(model), [](ByteView node) {
    ByteView opType, domain;
    WireReader r(node);
    WireField f;
    while (nextField(r, f)) {
      if (f.is(4, 2)) opType = f.payload();
      else if (f.is(7, 2)) domain = f.payload();
    }
    return equals(opType, "GridSampleFast") && equals(domain, kCustomDomain);
  });
}

}  // namespace le
