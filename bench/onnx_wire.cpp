// Wire walk and head-resize rewrite time on a generated 50 MB model, against
// Python's onnx.load of the same file measured in the same run.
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
#include "ratio.h"

namespace {

std::vector<uint8_t> g_model;

// 2000 initializers of 25 KB, a chain of 20000 Relu nodes with long names, and
// a cubic x2 Resize feeding a Conv at the end of the chain: about 50 MB.
std::vector<uint8_t> makeModel() {
  std::vector<uint8_t> graph;
  std::vector<uint8_t> raw(25000);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 31);
  for (int i = 0; i < 2000; ++i)
    le::appendInitializer(graph, "encoder.block" + std::to_string(i) + ".weight", 1, {25, 250}, raw.data(),
                          raw.size());
  std::string cur = "x";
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
  std::vector<uint8_t> w(3 * 64 * 9 * 4, 0);
  le::appendInitializer(graph, "head_w", 1, {3, 64, 3, 3}, w.data(), w.size());
  std::vector<uint8_t> model = {0x08, 0x08};
  le::appendLengthDelimited(model, 7, graph);
  std::vector<uint8_t> opset;
  le::appendLengthDelimited(opset, 1, std::string(""));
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
    if (!f.is(7, 2)) continue;
    le::WireReader gr(f.payload());
    while (le::nextField(gr, g)) {
      ++fields;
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
    std::vector<le::GraphNode> nodes;
    le::NameSet inits, inputs;
    le::indexGraph(le::modelGraph(g_model), nodes, inits, inputs);
    benchmark::DoNotOptimize(nodes.data());
  }
}

void BM_HeadResizeRewrite(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    std::vector<uint8_t> m = g_model;
    st.ResumeTiming();
    if (le::rewriteHeadCubicResize(m) != 1) st.SkipWithError("rewrite did not apply");
    benchmark::DoNotOptimize(m.data());
  }
}

// The floor of any pass that returns new model bytes: one fresh copy.
void BM_ModelCopy(benchmark::State& st) {
  for (auto _ : st) {
    std::vector<uint8_t> m(g_model.begin(), g_model.end());
    benchmark::DoNotOptimize(m.data());
  }
}

BENCHMARK(BM_ModelCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WireWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexGraph)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeadResizeRewrite)->Unit(benchmark::kMillisecond);

// Best of five onnx.load calls on the file, in milliseconds of process CPU
// time (like the benchmarks' CPU time) and of wall time; false on failure.
bool pythonOnnxLoadMs(const std::string& path, double& cpu, double& wall) {
  std::vector<double> ms(2);
  if (!le::bench::pythonNumbers("import sys,time,onnx\n"
                                "cpu=wall=1e30\n"
                                "for _ in range(5):\n"
                                "  c=time.process_time(); t=time.perf_counter(); m=onnx.load(sys.argv[1])\n"
                                "  wall=min(wall,time.perf_counter()-t); cpu=min(cpu,time.process_time()-c)\n"
                                "assert len(m.graph.node)==20002\n"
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
  const std::string path =
      (std::filesystem::temp_directory_path() / ("le_bench_model_" + std::to_string(::getpid()) + ".onnx")).string();
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(g_model.data()), static_cast<std::streamsize>(g_model.size()));
  }
  double cpu = 0, wall = 0;
  const bool haveBaseline = pythonOnnxLoadMs(path, cpu, wall);
  std::filesystem::remove(path);
  return le::bench::runWithRatios(argc, argv, [&] {
    std::printf("model: %.1f MB\n", g_model.size() / 1e6);
    if (!haveBaseline) {
      std::printf("baseline Python onnx.load could not run (%s)\n", le::bench::pythonPath().c_str());
      return;
    }
    std::printf("baseline Python onnx.load of the same file, best of 5: %.2f ms CPU, %.2f ms wall\n", cpu, wall);
    le::bench::times()["python_onnx_load"] = cpu;
    std::printf("ratio BM_HeadResizeRewrite / BM_ModelCopy CPU time: %.4f\n",
                le::bench::timeRatio("BM_HeadResizeRewrite", "BM_ModelCopy"));
    for (const char* name : {"BM_ModelCopy", "BM_WireWalk", "BM_IndexGraph", "BM_HeadResizeRewrite"})
      std::printf("ratio %s / Python onnx.load CPU time: %.4f\n", name,
                  le::bench::timeRatio(name, "python_onnx_load"));
  });
}
