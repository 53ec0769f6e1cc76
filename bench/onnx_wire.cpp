// Wire walk and the load-time passes (head resize, source-cone split, warp
// block and warp fuse rewrites) on a generated 50 MB model, against a plain
// copy of its bytes and Python's onnx.load of the same file measured in the
// same run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "render/head_resize.h"
#include "render/onnx_wire.h"
#include "render/source_cone.h"
#include "render/warp_fuse.h"
#include "render/warp_rewrite.h"
#include "ratio.h"

namespace {

// Writes a synthetic ONNX model as raw protobuf bytes, then times walking it, indexing its graph
// and rewriting it. main fills both global models before any benchmark runs; the benchmarks leave
// them unchanged, and passes that edit in place get a fresh copy each iteration. The same bytes
// also go to a temporary file that Python loads, and its CPU time joins the benchmark times so
// that ratios can be taken against it. The passes depend on the generated graph's structure: if a
// change to it stops one from applying, its benchmark reports an error instead of a time.
std::vector<uint8_t> g_model;

// Made once in main, so the time of BM_WarpFuse leaves out the rewrite that has to come before it.
std::vector<uint8_t> g_warped;  // g_model after the warp block rewrite

// Returns a complete attribute field of a node, tag and length included, so several attributes can
// be joined by appending their bytes.
std::vector<uint8_t> stringAttribute(const char* name, const char* value) {
  std::vector<uint8_t> attr, field;
  le::appendLengthDelimited(attr, 1, std::string(name));
  le::appendLengthDelimited(attr, 4, std::string(value));
  // The attribute's type, field 20 as a varint: 20 << 3 = 160 is encoded as A0 01, and 3 means a
  // string.
  attr.insert(attr.end(), {0xA0, 0x01, 0x03});
  le::appendLengthDelimited(field, 5, attr);
  return field;
}

template <class T>
void appendTensor(std::vector<uint8_t>& graph, const std::string& name, int32_t type, std::vector<int64_t> dims,
                  const std::vector<T>& values) {
  // The bytes are stored as they lie in memory. Nothing here checks that type fits T (1 for float,
  // 7 for int64) or that the dims multiply to the number of values; the caller must keep them in
  // step.
  le::appendInitializer(graph, name, type, dims, reinterpret_cast<const uint8_t*>(values.data()),
                        values.size() * sizeof(T));
}

// The director's warp block at 256 x 256: the source cone Pad -> Conv ->
// Concat(P_rgb, ...), the grid Add(Transpose(Resize(flow)), base), the
// GridSample, its Slices and recombination, the exit Slice and Clip, and a
// keypoint Sub whose result is the flow.
void appendWarpBlock(std::vector<uint8_t>& graph) {
  const int64_t H = 256, W = 256;
  // ONNX lists the begin pads of all four axes, then the end pads: one pixel on each side of
  // height and width. The 3x3 Conv, which has no padding of its own, then gives 256 + 2 - 2 = 256
  // again.
  appendTensor<int64_t>(graph, "warp_pads", 7, {8}, {0, 0, 1, 1, 0, 0, 1, 1});
  // Nine filters over three channels. Joined to the three of P_rgb they make the 12 channels that
  // the Slices below cut up.
  appendTensor(graph, "warp_planes_w", 1, {9, 3, 3, 3}, std::vector<float>(9 * 3 * 9, 0.5f));
  appendTensor(graph, "warp_base", 1, {H, W, 2}, std::vector<float>(H * W * 2, 0.25f));
  appendTensor(graph, "kp_coords", 1, {1, 1, H / 2, W / 2, 2}, std::vector<float>(H / 2 * W / 2 * 2, 0.0f));
  appendTensor<float>(graph, "warp_scales", 1, {4}, {1, 1, 2, 2});
  // One-element tensors that serve as the starts, ends and axes of the Slices; as the last input,
  // i1 names axis 1, the channels.
  for (int64_t i : {0, 1, 3, 6, 9, 12}) appendTensor<int64_t>(graph, "i" + std::to_string(i), 7, {1}, {i});
  appendTensor<float>(graph, "clip_lo", 1, {}, {0.0f});
  appendTensor<float>(graph, "clip_hi", 1, {}, {1.0f});
  appendTensor<float>(graph, "weight", 1, {}, {0.125f});

  // Nodes are appended in dependency order, since ONNX requires each input to be produced before
  // the node that uses it.
  le::appendNode(graph, "Pad", {"P_rgb", "warp_pads"}, "warp_padded", "/warp/Pad", stringAttribute("mode", "edge"));
  le::appendNode(graph, "Conv", {"warp_padded", "warp_planes_w"}, "warp_d2", "/warp/Conv", {});
  std::vector<uint8_t> axis;
  le::appendIntAttribute(axis, "axis", 1);
  le::appendNode(graph, "Concat", {"P_rgb", "warp_d2"}, "warp_planes", "/warp/Concat", axis);
  le::appendNode(graph, "Sub", {"kp_coords", "kp_driving"}, "flow", "/kp/Sub", {});
  std::vector<uint8_t> resize = stringAttribute("mode", "linear");
  const std::vector<uint8_t> ctm = stringAttribute("coordinate_transformation_mode", "half_pixel");
  resize.insert(resize.end(), ctm.begin(), ctm.end());
  le::appendNode(graph, "Resize", {"flow", "", "warp_scales"}, "flow_up", "/grid/Resize", resize);
  // GridSample wants the coordinate pair on the last axis, so the channel axis moves there.
  const int64_t perm[4] = {0, 2, 3, 1};
  std::vector<uint8_t> permAttr;
  le::appendIntsAttribute(permAttr, "perm", perm, 4);
  le::appendNode(graph, "Transpose", {"flow_up"}, "flow_nhwc", "/grid/Transpose", permAttr);
  le::appendNode(graph, "Add", {"flow_nhwc", "warp_base"}, "warp_grid", "/grid/Add", {});
  std::vector<uint8_t> gs = stringAttribute("mode", "bilinear");
  const std::vector<uint8_t> pad = stringAttribute("padding_mode", "border");
  gs.insert(gs.end(), pad.begin(), pad.end());
  le::appendIntAttribute(gs, "align_corners", 0);
  le::appendNode(graph, "GridSample", {"warp_planes", "warp_grid"}, "warp_sampled", "/warp/GridSample", gs);
  // Neighbouring bounds make one slice: k = 1 takes channels 3 to 6, the first three that the Conv
  // made. a0 is the sampled P_rgb.
  const int64_t bounds[5] = {0, 3, 6, 9, 12};
  for (int k = 0; k < 4; ++k)
    le::appendNode(graph, "Slice",
                   {"warp_sampled", "i" + std::to_string(bounds[k]), "i" + std::to_string(bounds[k + 1]), "i1"},
                   "a" + std::to_string(k), "/warp/Slice" + std::to_string(k), {});
  // The chain computes a0 - w * a1 - w * a2 + w * a3 in separate nodes. With w = 0.125, a0 = 0.5,
  // a1 = a2 = 0.4 and a3 = 0.8 it goes 0.45, 0.4 and back to 0.5.
  le::appendNode(graph, "Mul", {"weight", "a1"}, "t1", "/warp/Mul1", {});
  le::appendNode(graph, "Sub", {"a0", "t1"}, "d1", "/warp/Sub1", {});
  le::appendNode(graph, "Mul", {"weight", "a2"}, "t2", "/warp/Mul2", {});
  le::appendNode(graph, "Sub", {"d1", "t2"}, "d2", "/warp/Sub2", {});
  le::appendNode(graph, "Mul", {"weight", "a3"}, "t3", "/warp/Mul3", {});
  le::appendNode(graph, "Add", {"t3", "d2"}, "warp_out", "/warp/Add", {});
  // Takes channels 0 to 3, which is all that warp_out has, so the values pass through unchanged to
  // the Clip.
  le::appendNode(graph, "Slice", {"warp_out", "i0", "i3", "i1"}, "warp_exit", "/exit/Slice", {});
  le::appendNode(graph, "Clip", {"warp_exit", "clip_lo", "clip_hi"}, "rgb", "/exit/Clip", {});
}

std::vector<uint8_t> floatInput(const std::string& name) {
  // Element type 1, float, in field 1. No shape is written, so the same helper serves inputs and
  // outputs of any rank.
  std::vector<uint8_t> tensor = {0x08, 0x01}, type, info;
  le::appendLengthDelimited(type, 1, tensor);
  le::appendLengthDelimited(info, 1, name);
  le::appendLengthDelimited(info, 2, type);
  return info;
}

// 2000 initializers of 25 KB, a chain of 20000 Relu nodes with long names, a
// cubic x2 Resize feeding a Conv at the end of the chain, and a warp block
// over the inputs "P_rgb" and "kp_driving": about 50 MB.
std::vector<uint8_t> makeModel() {
  std::vector<uint8_t> graph;
  // 25 * 250 floats of 4 bytes, matching the dims below; 2000 such tensors make up the 50 MB.
  std::vector<uint8_t> raw(25000);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 31);
  for (int i = 0; i < 2000; ++i)
    le::appendInitializer(graph, "encoder.block" + std::to_string(i) + ".weight", 1, {25, 250}, raw.data(),
                          raw.size());
  std::string cur = "x";
  // Each output name becomes the next node's input, giving one unbroken chain. With the Resize and
  // Conv after it and the 20 nodes of the warp block, the graph has 20022 nodes, the number the
  // Python baseline asserts.
  for (int i = 0; i < 20000; ++i) {
    const std::string out = "/encoder/block" + std::to_string(i) + "/Relu_output_0";
    le::appendNode(graph, "Relu", {cur}, out, "/encoder/block" + std::to_string(i) + "/Relu", {});
    cur = out;
  }
  std::vector<uint8_t> attrs, a;
  le::appendLengthDelimited(a, 1, std::string("coordinate_transformation_mode"));
  le::appendLengthDelimited(a, 4, std::string("half_pixel"));
  le::appendLengthDelimited(attrs, 5, a);
  le::appendModeAttribute(attrs, "cubic");
  le::appendNode(graph, "Resize", {cur, "", "scales"}, "up", "/head/Resize", attrs);
  attrs.clear();
  le::appendNode(graph, "Conv", {"up", "head_w"}, "y", "/head/Conv", attrs);
  const float scales[4] = {1, 1, 2, 2};
  le::appendInitializer(graph, "scales", 1, {4}, reinterpret_cast<const uint8_t*>(scales), sizeof scales);
  // Three filters over 64 channels of 3x3 floats, 6912 bytes; only the shape matters here, so the
  // weights are zero.
  std::vector<uint8_t> w(3 * 64 * 9 * 4, 0);
  le::appendInitializer(graph, "head_w", 1, {3, 64, 3, 3}, w.data(), w.size());
  appendWarpBlock(graph);
  // Fields 11 and 12 of the graph are its inputs and outputs. P_rgb and kp_driving are separate
  // inputs, so the part that depends on P_rgb alone can be split from the rest.
  for (const char* in : {"x", "P_rgb", "kp_driving"}) le::appendLengthDelimited(graph, 11, floatInput(in));
  for (const char* out : {"y", "rgb"}) le::appendLengthDelimited(graph, 12, floatInput(out));
  std::vector<uint8_t> model = {0x08, 0x08};
  le::appendLengthDelimited(model, 7, graph);
  std::vector<uint8_t> opset;
  le::appendLengthDelimited(opset, 1, std::string(""));
  // Tag 0x10 is field 2 as a varint, the version, so the model declares opset 19.
  opset.push_back(0x10);
  opset.push_back(19);
  le::appendLengthDelimited(model, 8, opset);
  return model;
}

// Every field of the model, its graph and each node and initializer.
size_t walkAll(const std::vector<uint8_t>& model) {
  size_t fields = 0;
  le::WireReader r{le::ByteView(model)};
  le::WireField f, g, n;
  while (le::nextField(r, f)) {
    ++fields;
    // Field 7 with wire type 2 is the graph; the model's other fields are counted but not entered.
    if (!f.is(7, 2)) continue;
    le::WireReader gr(f.payload());
    while (le::nextField(gr, g)) {
      ++fields;
      // In this graph each length-delimited field is a message (a node, initializer, input or
      // output), so its payload can be walked as fields. That would not hold for plain text such
      // as a graph name.
      if (g.wireType != 2) continue;
      le::WireReader nr(g.payload());
      while (le::nextField(nr, n)) ++fields;
    }
  }
  return fields;
}

void BM_WireWalk(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(walkAll(g_model));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * g_model.size()));
}

void BM_IndexGraph(benchmark::State& st) {
  for (auto _ : st) {
    // Declared inside the loop, so each iteration indexes into empty containers and pays for their
    // allocation.
    std::vector<le::GraphNode> nodes;
    le::NameSet inits, inputs;
    le::indexGraph(le::modelGraph(g_model), nodes, inits, inputs);
    benchmark::DoNotOptimize(nodes.data());
  }
}

void BM_HeadResizeRewrite(benchmark::State& st) {
  for (auto _ : st) {
    // The pass edits its argument, so each iteration needs an untouched model; the pause keeps the
    // 50 MB copy out of the time.
    st.PauseTiming();
    std::vector<uint8_t> m = g_model;
    st.ResumeTiming();
    // Exactly one Resize should match, the cubic one before the head Conv; the warp block's Resize
    // is linear.
    if (le::rewriteHeadCubicResize(m) != 1) st.SkipWithError("rewrite did not apply");
    benchmark::DoNotOptimize(m.data());
  }
}

void BM_SourceConePrep(benchmark::State& st) {
  std::string boundary, reason;
  // The search runs once, outside the timed loop. An error set here, before the loop starts, makes
  // the loop run no iterations.
  if (le::findSourceConeBoundary(g_model, boundary) != 1) st.SkipWithError("no boundary");
  std::vector<uint8_t> out;
  for (auto _ : st) {
    if (!le::buildSourceConePrep(g_model, boundary, out, reason)) st.SkipWithError(reason.c_str());
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_SourceConePerFrame(benchmark::State& st) {
  std::string boundary, reason;
  if (le::findSourceConeBoundary(g_model, boundary) != 1) st.SkipWithError("no boundary");
  // The shape of the Concat result in the warp block: 3 channels of P_rgb plus 9 from the Conv, at
  // 256 x 256. It must follow any change to H, W or the filter count there.
  const int64_t dims[4] = {1, 12, 256, 256};
  std::vector<uint8_t> out;
  for (auto _ : st) {
    if (!le::buildSourceConePerFrame(g_model, boundary, dims, 4, out, reason)) st.SkipWithError(reason.c_str());
    benchmark::DoNotOptimize(out.data());
  }
}

// Rewrites of a copy made outside the timed region.
template <class Pass>
void rewriteCopies(benchmark::State& st, const std::vector<uint8_t>& model, Pass pass) {
  for (auto _ : st) {
    st.PauseTiming();
    std::vector<uint8_t> m = model;
    st.ResumeTiming();
    std::string reason;
    // A pass returns how many rewrites it made, so 0 means that it did not apply.
    if (pass(m, reason) == 0) st.SkipWithError(reason.c_str());
    benchmark::DoNotOptimize(m.data());
  }
}

void BM_WarpBlockRewrite(benchmark::State& st) { rewriteCopies(st, g_model, le::rewriteWarpBlockToCustomOp); }

void BM_WarpFuse(benchmark::State& st) {
  rewriteCopies(st, g_warped, [](std::vector<uint8_t>& m, std::string& reason) {
    le::WarpFuseCensus census;
    const size_t n = le::rewriteWarpFuse(m, false, &census, reason);
    // A partial fusion is turned into 0, which rewriteCopies reports as an error, so a time is
    // never shown for less work than intended.
    return census.gridFused && census.exitFused && census.subs == 1 ? n : 0;
  });
}

// The floor of any pass that returns new model bytes: one fresh copy.
void BM_ModelCopy(benchmark::State& st) {
  for (auto _ : st) {
    std::vector<uint8_t> m(g_model.begin(), g_model.end());
    benchmark::DoNotOptimize(m.data());
  }
}

// Looked up by name for the ratios, so each must be spelled like its registration below.
constexpr const char* kPasses[] = {"BM_HeadResizeRewrite", "BM_SourceConePrep", "BM_SourceConePerFrame",
                                   "BM_WarpBlockRewrite", "BM_WarpFuse"};

BENCHMARK(BM_ModelCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WireWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexGraph)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeadResizeRewrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SourceConePrep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SourceConePerFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarpBlockRewrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarpFuse)->Unit(benchmark::kMillisecond);

// Best of five onnx.load calls on the file, in milliseconds of process CPU
// time (like the benchmarks' CPU time) and of wall time; false on failure.
bool pythonOnnxLoadMs(const std::string& path, double& cpu, double& wall) {
  // Two slots for the two numbers that the script prints, CPU first.
  std::vector<double> ms(2);
  // The assert ties the script to the node count of makeModel; change both together, or the script
  // fails and no baseline is printed.
  if (!le::bench::pythonNumbers("import sys,time,onnx\n"
                                "cpu=wall=1e30\n"
                                "for _ in range(5):\n"
                                "  c=time.process_time(); t=time.perf_counter(); m=onnx.load(sys.argv[1])\n"
                                "  wall=min(wall,time.perf_counter()-t); cpu=min(cpu,time.process_time()-c)\n"
                                "assert len(m.graph.node)==20022\n"
                                "print(cpu*1e3, wall*1e3)",
                                path, ms)) {
    return false;
  }
  cpu = ms[0], wall = ms[1];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  g_model = makeModel();
  // The rewrite works in place, so it gets a copy and g_model stays as generated for the other
  // benchmarks.
  g_warped = g_model;
  std::string reason;
  if (le::rewriteWarpBlockToCustomOp(g_warped, reason) == 0) {
    std::fprintf(stderr, "the generated model has no warp block: %s\n", reason.c_str());
    return 1;
  }
  // The process id keeps runs at the same time from writing to one file.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("le_bench_model_" + std::to_string(::getpid()) + ".onnx")).string();
  {
    // The block ends the stream's life, which flushes and closes the file before Python opens it.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(g_model.data()), static_cast<std::streamsize>(g_model.size()));
  }
  double cpu = 0, wall = 0;
  // Runs before the benchmarks, so the two do not compete for the machine, and the file can be
  // removed straight away.
  const bool haveBaseline = pythonOnnxLoadMs(path, cpu, wall);
  std::filesystem::remove(path);
  return le::bench::runWithRatios(argc, argv, [&] {
    std::printf("model: %.1f MB\n", g_model.size() / 1e6);
    // Returning here also drops the ratios to BM_ModelCopy, which do not need Python.
    if (!haveBaseline) {
      std::printf("baseline Python onnx.load could not run (%s)\n", le::bench::pythonPath().c_str());
      return;
    }
    std::printf("baseline Python onnx.load of the same file, best of 5: %.2f ms CPU, %.2f ms wall\n", cpu, wall);
    // Entered in milliseconds, the unit the benchmarks are registered with, so timeRatio can treat
    // it like one of them.
    le::bench::times()["python_onnx_load"] = cpu;
    for (const char* name : kPasses)
      std::printf("ratio %s / BM_ModelCopy CPU time: %.4f\n", name, le::bench::timeRatio(name, "BM_ModelCopy"));
    for (const char* name : {"BM_ModelCopy", "BM_WireWalk", "BM_IndexGraph"})
      std::printf("ratio %s / Python onnx.load CPU time: %.4f\n", name,
                  le::bench::timeRatio(name, "python_onnx_load"));
    for (const char* name : kPasses)
      std::printf("ratio %s / Python onnx.load CPU time: %.4f\n", name,
                  le::bench::timeRatio(name, "python_onnx_load"));
  });
}
