/*
 * Builds one ONNX model from a member model and a structure model whose graph stands in for some
 * nodes with numbered placeholders. After the hash bindings between the two agree, each
 * placeholder is replaced by the member node it indexes, and the member initializers those nodes
 * read are carried across. The pieces are views into the two input buffers until the new model is
 * assembled. That model is checked before it replaces the caller's member, so a failure leaves the
 * member as it was and puts the cause in the reason string.
 */
#include "render/compose_v2_splice.h"

#include <algorithm>
#include <exception>
#include <unordered_set>

#include "render/sha256.h"

namespace le {

namespace {

// Shortens hashes for messages only; comparisons use the full text. A string under 12 characters
// comes back whole.
std::string cut12(const std::string& hash) { return hash.substr(0, 12); }

std::string hashOf(ByteView v) { return sha256Hex(v.data, v.size); }

// field views the encoded node inside the member buffer, so it is valid only while that buffer is
// unchanged. The names are copies.
struct MemberNode {
  ByteView field;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

struct MemberInitializer {
  std::string name;
  ByteView field;
};

// dim_value of each dim of a ValueInfoProto's tensor shape.
std::vector<uint64_t> shapeDims(ByteView valueInfo) {
  std::vector<uint64_t> dims;
  const ByteView shape = firstLengthDelimited(firstLengthDelimited(firstLengthDelimited(valueInfo, 2), 1), 2);
  WireReader r(shape);
  WireField f;
  while (nextField(r, f)) {
    if (!f.is(1, 2)) continue;
    // A dimension without a dim_value, such as a symbolic one, is still pushed, as 0, so the
    // vector's length stays equal to the rank.
    uint64_t value = 0;
    WireReader dr(f.payload());
    WireField d;
    while (nextField(dr, d))
      if (d.is(1, 0)) {
        value = d.varint;
        break;
      }
    dims.push_back(value);
  }
  return dims;
}

// Works in order: check bindings, index the member, resolve placeholders, pick initializers,
// assemble, self-check. canvas and firstDimension are written only once every check has passed.
bool splice(std::vector<uint8_t>& member, const std::vector<uint8_t>& structureBytes, std::string& reason,
            const std::string& expectedSource, int* canvas, int* firstDimension) {
  const ByteView structure(structureBytes);

  // The structure model: its one graph and the member hash it was built for.
  size_t graphCount = 0;
  ByteView sGraph;
  bool hasSource = false;
  std::string sourceHash;
  {
    WireReader r(structure);
    WireField f;
    while (nextField(r, f)) {
      if (f.is(7, 2)) {
        ++graphCount;
        sGraph = f.payload();
      } else if (f.is(14, 2)) {
        std::string key, value;
        WireReader er(f.payload());
        WireField e;
        while (nextField(er, e)) {
          if (e.is(1, 2)) key.assign(reinterpret_cast<const char*>(e.data), e.size);
          else if (e.is(2, 2)) value.assign(reinterpret_cast<const char*>(e.data), e.size);
        }
        // Tested after the whole entry is read, because key and value are separate fields that may
        // arrive in either order.
        if (key == "compose_v2.source_sha256") hasSource = true, sourceHash = value;
      }
    }
  }
  if (graphCount != 1) {
    reason = "compose v2 splice: the structure carries " + std::to_string(graphCount) + " graph fields (one expected)";
    return false;
  }
  if (!hasSource) {
    reason = "compose v2 splice: the structure names no source member (compose_v2.source_sha256)";
    return false;
  }
  if (!expectedSource.empty() && expectedSource != sourceHash) {
    reason = "compose v2 splice: the template says the structure is for member " + cut12(expectedSource) +
             " and the structure itself says " + cut12(sourceHash) +
             " \u2014 refusing a structure whose two bindings disagree";
    return false;
  }
  // Placeholders address member nodes by position, so the indices mean something only for the
  // exact member bytes the structure was built from.
  const std::string memberHash = sha256Hex(member.data(), member.size());
  if (memberHash != sourceHash) {
    reason = "compose v2 structure was built for member " + cut12(sourceHash) + ", not " + cut12(memberHash) +
             " \u2014 refusing to splice a stale structure";
    return false;
  }

  const ByteView mGraph = modelGraph(member);
  if (mGraph.empty()) {
    reason = "compose v2 splice: the member carries no graph";
    return false;
  }
  std::vector<MemberNode> mNodes;
  std::vector<MemberInitializer> mInits;
  {
    WireReader r(mGraph);
    WireField f;
    while (nextField(r, f)) {
      if (f.is(1, 2)) {
        // Nodes are kept in graph order, which makes the vector position the index that a
        // placeholder's k refers to.
        MemberNode n{f.whole(), {}, {}};
        appendStringFields(f.payload(), 1, n.inputs);
        appendStringFields(f.payload(), 2, n.outputs);
        mNodes.push_back(std::move(n));
      } else if (f.is(5, 2)) {
        mInits.push_back({stringField(f.payload(), 8), f.whole()});
      }
    }
  }

  // Structure graph: splice list, names read and produced, insertion points.
  std::vector<ByteView> spliceList;
  NameSet readNames, producedNames, sInitNames, sInputNames;
  size_t structureNodes = 0;
  bool hasInitializers = false, hasFallback = false;
  size_t insertAfterInit = 0, fallback = 0;
  {
    WireReader r(sGraph);
    WireField f;
    while (nextField(r, f)) {
      // Offsets count from the start of the graph payload; the assembly loop below measures them
      // the same way.
      const size_t offset = static_cast<size_t>(f.start - sGraph.data);
      if (f.is(1, 2)) {
        ++structureNodes;
        const PlaceholderNode p = readPlaceholder(f);
        const std::vector<std::string>* ins = &p.inputs;
        const std::vector<std::string>* outs = &p.outputs;
        if (!p.isMemberNode) {
          spliceList.push_back(f.whole());
        } else {
          if (!p.hasK) {
            reason = "compose v2 splice: a MemberNode placeholder carries no `k`";
            return false;
          }
          // The sign test comes first because the cast would turn -1 into a huge index. Comparing
          // outputs as well catches an index that is in range but points at a different node.
          if (p.k < 0 || static_cast<uint64_t>(p.k) >= mNodes.size() ||
              mNodes[static_cast<size_t>(p.k)].outputs != p.outputs) {
            const std::string k = std::to_string(p.k);
            reason = "compose v2 splice: placeholder " + k + " does not name member node " + k;
            return false;
          }
          const MemberNode& m = mNodes[static_cast<size_t>(p.k)];
          spliceList.push_back(m.field);
          // What counts is what the finished graph will read, so the member node's own inputs
          // replace the ones listed on the placeholder.
          ins = &m.inputs;
          outs = &m.outputs;
        }
        readNames.insert(ins->begin(), ins->end());
        producedNames.insert(outs->begin(), outs->end());
      } else if (f.is(5, 2)) {
        sInitNames.insert(stringField(f.payload(), 8));
        // Overwritten by each initializer, so it ends up just past the last one.
        insertAfterInit = offset + f.span;
        hasInitializers = true;
      } else if (f.is(11, 2)) {
        sInputNames.insert(stringField(f.payload(), 1));
      }
      if (f.number > 5 && !hasFallback) hasFallback = true, fallback = offset;
    }
  }

  // Member initializers that the result reads and the structure lacks.
  NameSet available = sInitNames;
  std::vector<ByteView> carry;
  for (const auto& init : mInits) {
    // On a name clash the structure's initializer wins. Member initializers that no node in the
    // result reads are left behind.
    if (readNames.count(init.name) && !sInitNames.count(init.name)) {
      carry.push_back(init.field);
      available.insert(init.name);
    }
  }

  std::vector<std::string> missing;
  // An empty name marks an omitted optional input in ONNX, so it needs no source.
  for (const auto& n : readNames)
    if (!n.empty() && !available.count(n) && !sInputNames.count(n) && !producedNames.count(n)) missing.push_back(n);
  if (!missing.empty()) {
    // Sorting keeps the message independent of set order; at most three names are listed.
    std::sort(missing.begin(), missing.end());
    reason = "compose v2 splice: ";
    for (size_t i = 0; i < missing.size() && i < 3; ++i) reason += (i ? ", '" : "'") + missing[i] + "'";
    reason += " are read but neither member nor structure carries them";
    return false;
  }

  // Carried initializers go after the structure's last one, else before the first field numbered
  // above 5, else at the end. If the last initializer starts at offset 800 and spans 100 bytes,
  // they precede the first field starting at 900 or later.
  const size_t insertAt = hasInitializers ? insertAfterInit : hasFallback ? fallback : sGraph.size;

  std::vector<ByteView> graph;
  graph.reserve(spliceList.size() + carry.size() + 64);
  {
    bool carried = false;
    size_t next = 0;
    WireReader r(sGraph);
    WireField f;
    while (nextField(r, f)) {
      if (!carried && static_cast<size_t>(f.start - sGraph.data) >= insertAt) {
        graph.insert(graph.end(), carry.begin(), carry.end());
        carried = true;
      }
      // spliceList got one entry per node field in this same scan order, so next stays in step
      // with the nodes.
      graph.push_back(f.is(1, 2) ? spliceList[next++] : f.whole());
    }
    // Reached when no field starts at or after the insertion point, for example when an
    // initializer is the graph's last field.
    if (!carried) graph.insert(graph.end(), carry.begin(), carry.end());
  }
  // Must finish before member changes, since the graph pieces still point into it.
  std::vector<uint8_t> model = rebuildModel(structure, graph, false, 64);

  // Self-check on the result.
  const ByteView nGraph = modelGraph(model);
  size_t nodes = 0, left = 0;
  ByteView lip;
  bool lipSeen = false;
  {
    WireReader r(nGraph);
    WireField f;
    while (nextField(r, f)) {
      if (f.is(1, 2)) {
        ++nodes;
        if (readPlaceholder(f).isMemberNode) ++left;
      } else if (!lipSeen && f.is(11, 2) && stringField(f.payload(), 1) == "lip_delivery") {
        lip = f.payload();
        lipSeen = true;
      }
    }
  }
  if (left != 0 || nodes != structureNodes) {
    reason = "compose v2 splice self-check: " + std::to_string(nodes) + " nodes (" + std::to_string(structureNodes) +
             " expected), " + std::to_string(left) + " placeholder(s) left";
    return false;
  }
  const std::vector<uint64_t> dims = lipSeen ? shapeDims(lip) : std::vector<uint64_t>();
  if (!sInputNames.count("lip_delivery") || dims.size() != 4) {
    reason =
        "compose v2 splice self-check: the spliced graph declares no rank-4 lip_delivery input \u2014 not a compose "
        "v2 graph";
    return false;
  }
  // A lip_delivery shape of [2, 3, 256, 256] gives canvas 256 and firstDimension 2.
  if (canvas) *canvas = static_cast<int>(dims.back());
  if (firstDimension) *firstDimension = static_cast<int>(dims.front());
  // The only change to member, made last so that every earlier return leaves it intact.
  member.swap(model);
  return true;
}

}  // namespace

// Decodes any node, placeholder or not; callers test isMemberNode before relying on k.
PlaceholderNode readPlaceholder(const WireField& nodeField) {
  PlaceholderNode p;
  p.field = nodeField.whole();
  std::string opType, domain;
  WireReader r(nodeField.payload());
  WireField f;
  while (nextField(r, f)) {
    if (f.is(1, 2)) p.inputs.emplace_back(reinterpret_cast<const char*>(f.data), f.size);
    else if (f.is(2, 2)) p.outputs.emplace_back(reinterpret_cast<const char*>(f.data), f.size);
    else if (f.is(4, 2)) opType.assign(reinterpret_cast<const char*>(f.data), f.size);
    else if (f.is(7, 2)) domain.assign(reinterpret_cast<const char*>(f.data), f.size);
    else if (f.is(5, 2)) {
      std::string name;
      bool hasI = false;
      uint64_t i = 0;
      WireReader ar(f.payload());
      WireField a;
      while (nextField(ar, a)) {
        if (a.is(1, 2)) name.assign(reinterpret_cast<const char*>(a.data), a.size);
        else if (a.is(3, 0)) hasI = true, i = a.varint;
      }
      // Checked once the attribute is fully read, as name and integer may come in either order. A
      // k without an integer leaves hasK false, so the splice refuses it instead of using index 0.
      if (hasI && name == "k") p.hasK = true, p.k = static_cast<int64_t>(i);
    }
  }
  // Both operator type and domain must match, so a MemberNode from another domain is treated as an
  // ordinary node.
  p.isMemberNode = opType == "MemberNode" && domain == "ai.velmora.compose_v2";
  return p;
}

bool spliceComposeV2(std::vector<uint8_t>& member, const std::vector<uint8_t>& structure, std::string& reason,
                     const std::string& expectedSourceSha256, int* canvas, int* firstDimension,
                     const std::string& expectedStructureSha256) {
  reason.clear();
  if (canvas) *canvas = 0;
  if (firstDimension) *firstDimension = 0;
  // An empty expected hash skips this check; otherwise the structure's bytes are verified before
  // any of them are parsed.
  if (!expectedStructureSha256.empty()) {
    const std::string got = hashOf(ByteView(structure));
    if (got != expectedStructureSha256) {
      reason = "compose v2 structure bytes hash to " + cut12(got) + ", not the " + cut12(expectedStructureSha256) +
               " the template names \u2014 refusing a structure whose own bytes moved";
      return false;
    }
  }
  // Exceptions thrown while parsing become an ordinary false return with a reason, so callers have
  // one failure path.
  try {
    return splice(member, structure, reason, expectedSourceSha256, canvas, firstDimension);
  } catch (const std::exception& e) {
    reason = std::string("compose v2 splice: unreadable protobuf (") + e.what() + ")";
    if (canvas) *canvas = 0;
    if (firstDimension) *firstDimension = 0;
    return false;
  }
}

}  // namespace le
