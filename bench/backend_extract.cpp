// The plug-in's container extraction and its exported SHA-256 on a 256 MiB
// container of 8 members, each against an outside baseline in the same run:
//   extraction  vs  a plain copy of the same bytes through one 8 MiB buffer
//                   (stdio read and write, as the extraction does);
//   SHA-256     vs  the sha256sum program (scalar) over the same file,
//                   and, printed only, Python's hashlib (which may use the
//                   processor's SHA instructions).
// Times are CPU times (user + system), the best of the repetitions; the
// baselines' are the child process's, best of five runs.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "be/be.h"
#include "container.h"
#include "ratio.h"

namespace {

constexpr size_t kMembers = 8;
constexpr size_t kMemberBytes = 32u << 20;  // 8 x 32 MiB = 256 MiB
constexpr double kMiB = 1024.0 * 1024.0;

std::string g_dir, g_container;
uint64_t g_bytes;

void put16(std::string& s, uint16_t v) { s.append({char(v & 255), char(v >> 8)}); }
void put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

bool makeContainer() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/be_bench_extract.XXXXXX";
  if (!mkdtemp(tmpl.data())) return false;
  g_dir = tmpl;
  g_container = g_dir + "/avatar.imx";
  std::string head = "IMX";
  head.push_back('\0');
  put16(head, 2);
  put16(head, kMembers);
  std::vector<std::string> names;
  size_t tableBytes = 0;
  for (size_t i = 0; i < kMembers; ++i) {
    names.push_back("members/part_" + std::to_string(i) + ".bin");
    tableBytes += 2 + names.back().size() + 16;
  }
  uint64_t at = head.size() + tableBytes;
  for (const std::string& n : names) {
    put16(head, static_cast<uint16_t>(n.size()));
    head += n;
    put64(head, at);
    put64(head, kMemberBytes);
    at += kMemberBytes;
  }
  FILE* f = std::fopen(g_container.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size();
  std::vector<uint32_t> chunk(kMemberBytes / 4);
  uint32_t x = 2463534242u;
  for (size_t m = 0; ok && m < kMembers; ++m) {
    for (uint32_t& w : chunk) x ^= x << 13, x ^= x >> 17, x ^= x << 5, w = x;
    ok = std::fwrite(chunk.data(), 1, kMemberBytes, f) == kMemberBytes;
  }
  ok = std::fclose(f) == 0 && ok;
  g_bytes = at;
  return ok;
}

void BM_Extract(benchmark::State& st) {
  const std::string dest = g_dir + "/extracted";
  for (auto _ : st) {
    if (be_extract_container(g_container.c_str(), dest.c_str()) != 0) st.SkipWithError("extraction failed");
    st.PauseTiming();
    be_remove_tree(dest);
    st.ResumeTiming();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * g_bytes));
}

// The same bytes in one piece, read and written through one 8 MiB buffer.
void BM_PlainCopy(benchmark::State& st) {
  const std::string dest = g_dir + "/copy.bin";
  std::vector<char> buf(kBeCopyBuffer);
  for (auto _ : st) {
    FILE* in = std::fopen(g_container.c_str(), "rb");
    FILE* out = std::fopen(dest.c_str(), "wb");
    size_t n;
    while (in && out && (n = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
      if (std::fwrite(buf.data(), 1, n, out) != n) st.SkipWithError("short write");
    }
    if (in) std::fclose(in);
    if (!out || std::fclose(out) != 0) st.SkipWithError("copy failed");
    st.PauseTiming();
    std::remove(dest.c_str());
    st.ResumeTiming();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * g_bytes));
}

// The file read through one 8 MiB buffer into the streaming interface.
void BM_Sha256File(benchmark::State& st) {
  std::vector<char> buf(kBeCopyBuffer);
  uint8_t digest[32];
  for (auto _ : st) {
    FILE* in = std::fopen(g_container.c_str(), "rb");
    velmora_sha256_ctx ctx;
    velmora_sha256_init(&ctx);
    size_t n;
    while (in && (n = std::fread(buf.data(), 1, buf.size(), in)) > 0) velmora_sha256_update(&ctx, buf.data(), n);
    if (in) std::fclose(in);
    velmora_sha256_final(&ctx, digest);
    benchmark::DoNotOptimize(digest);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * g_bytes));
}

BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond);

// CPU time (user + system) of one run of argv in a child, in milliseconds;
// NaN when it cannot run or fails.
double childCpuMs(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid < 0) return NAN;
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (!std::freopen("/dev/null", "w", stdout)) _exit(127);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return NAN;
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

double bestOf(int runs, const std::vector<std::string>& argv) {
  double best = NAN;
  for (int i = 0; i < runs; ++i) {
    const double t = childCpuMs(argv);
    if (std::isnan(t)) return NAN;
    if (std::isnan(best) || t < best) best = t;
  }
  return best;
}

// Best of three hashlib runs over the file in 8 MiB reads, CPU milliseconds
// of the hashing loop alone (interpreter start-up excluded).
double hashlibMs() {
  std::vector<double> ms(1);
  const bool ran = le::bench::pythonNumbers("import hashlib,sys,time\n"
                                            "best=1e30\n"
                                            "for _ in range(3):\n"
                                            "  c=time.process_time(); h=hashlib.sha256()\n"
                                            "  with open(sys.argv[1],'rb') as f:\n"
                                            "    while b:=f.read(8388608): h.update(b)\n"
                                            "  best=min(best,time.process_time()-c)\n"
                                            "print(best*1e3)",
                                            g_container, ms);
  return ran ? ms[0] : NAN;
}

}  // namespace

int main(int argc, char** argv) {
  if (!makeContainer()) {
    std::fprintf(stderr, "cannot write the benchmark container under %s\n", g_dir.c_str());
    return 1;
  }
  const double sha256sum = bestOf(5, {"sha256sum", g_container});
  const double hashlib = hashlibMs();
  const int rc = le::bench::runWithRatios(argc, argv, [&] {
    using le::bench::times;
    using le::bench::timeRatio;
    const double mib = g_bytes / kMiB;
    auto rate = [&](double ms) { return mib / (ms / 1e3); };
    std::printf("container: %.0f MiB in %zu members\n", mib, kMembers);
    for (const char* name : {"BM_Extract", "BM_PlainCopy", "BM_Sha256File"}) {
      if (times().count(name)) std::printf("%-14s %8.1f MiB/s\n", name, rate(times()[name]));
    }
    std::printf("ratio extraction / plain copy throughput: %.3f (target >= 0.9)\n",
                timeRatio("BM_PlainCopy", "BM_Extract"));
    if (std::isnan(sha256sum)) {
      std::printf("baseline sha256sum could not run\n");
    } else {
      times()["sha256sum"] = sha256sum;
      std::printf("baseline sha256sum, best of 5: %.1f MiB/s\n", rate(sha256sum));
      std::printf("ratio velmora_sha256 / sha256sum throughput: %.3f (target >= 0.9)\n",
                  timeRatio("sha256sum", "BM_Sha256File"));
    }
    if (std::isnan(hashlib)) {
      std::printf("baseline hashlib could not run (%s)\n", le::bench::pythonPath().c_str());
    } else {
      times()["hashlib"] = hashlib;
      std::printf("baseline hashlib.sha256, best of 3: %.1f MiB/s\n", rate(hashlib));
      std::printf("ratio velmora_sha256 / hashlib throughput: %.3f (no target)\n",
                  timeRatio("hashlib", "BM_Sha256File"));
    }
  });
  be_remove_tree(g_dir);
  return rc;
}
