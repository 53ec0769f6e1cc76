/*
 * Opens ONNX Runtime sessions for a speech encoder and runs them on behalf of the drivers, keeping
 * sessions and environment in one process-wide record. The loaders fill that record under its load
 * mutex. The run functions wrap the caller's buffer as a tensor, run one session and check the
 * output's size before handing it back. Both loads and runs pass through le_a2x_on_owner_thread,
 * which either calls the job in place or hands it to a single long-lived thread and waits. The
 * short-window runs throw until get_shared_w2v_win has succeeded, whereas the full window can load
 * itself on demand through ensure_w2v8.
 */
#include "utterance/w2v_shared.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "bundle/whole_file.h"
#include "compute/pool.h"
#include "le/le_a2x.h"
#include "utterance/a2x.h"
#include "utterance/speech_nets.h"

namespace le::a2x {

namespace {

bool cudaRequested() { return speech::env_is("LE_A2X_CUDA", "1"); }

// Process-wide state: allocated once and never freed, so no session is torn
// down while another static's destructor or a detached thread may use it.
struct Shared {
  std::mutex load;  // both forms
  // Taken before `load`: zero_window_emb holds it while ensure_w2v8 may load the encoder. Code
  // holding `load` must not take this one, or two threads could block each other.
  std::mutex zero;  // the zero-window embedding
  Ort::Env* env = nullptr;
  Ort::Session* full = nullptr;
  std::string fullPath;
  Ort::Session* trunk = nullptr;
  Ort::Session* head = nullptr;
  std::string trunkOutput;  // set before shortReady is published
  std::atomic<int> lt{0};   // 0 until known
  bool shortAttempted = false;
  std::atomic<bool> shortReady{false};
  std::vector<float> zeroEmb;
  // open_session reads this without locking, because the loaders here already hold `load` around
  // it; locking there would deadlock.
  testing::SessionMaker maker;
};

Shared& shared() {
  static Shared* s = new Shared;
  return *s;
}

// Takes no lock of its own: both loaders call it with `load` held, which keeps two threads from
// each creating an environment.
Ort::Env& sharedEnv() {
  Shared& s = shared();
  if (!s.env) {
    s.env = new Ort::Env(speech::engine_quiet() ? ORT_LOGGING_LEVEL_ERROR : ORT_LOGGING_LEVEL_WARNING, "le_a2x_w2v");
  }
  return *s.env;
}

Ort::SessionOptions sharedOptions(int threads) {
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(threads >= 1 ? threads : le::pool::threads());
  o.SetInterOpNumThreads(1);
  // Idle worker threads block instead of busy-waiting, so they leave the cores to other work
  // between runs.
  o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  o.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  append_cuda(o, "w2v");
  return o;
}

long long fileSize(const std::string& path) {
  try {
    const le::RegularFile f(path);
    return f.ok() ? static_cast<long long>(f.size()) : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

// "/m/a.onnx" gives "/m" and "a.onnx" gives ".". "/a.onnx" gives an empty string, which still
// works because the caller appends "/" and the file name.
std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

Ort::Value runOne(Ort::Session& session, const char* inName, float* data, const int64_t* shape, size_t rank,
                  const char* outName) {
  Ort::Value out{nullptr};
  le_a2x_on_owner_thread([&] {
    const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    size_t count = 1;
    for (size_t i = 0; i < rank; ++i) count *= static_cast<size_t>(shape[i]);
    // The tensor borrows `data` without copying it, so the buffer must hold the product of the
    // dimensions, for example 8 x 640 = 5120 floats, and outlive the run.
    Ort::Value in = Ort::Value::CreateTensor<float>(mem, data, count, shape, rank);
    const speech::RunTimer timer;
    auto outs = session.Run(Ort::RunOptions{nullptr}, &inName, &in, 1, &outName, 1);
    out = std::move(outs.at(0));
  });
  return out;
}

// The CUDA owner thread: one job at a time, carried out on a thread that
// lives for the rest of the process.
thread_local bool onOwnerThread = false;

struct Owner {
  std::mutex m;
  std::condition_variable cv;
  const std::function<void()>* job = nullptr;
  bool done = false;
  // Held by a caller for its whole handover. There is only one job slot and one `done` flag, so a
  // second caller entering early would overwrite them while the first still waits.
  std::mutex callers;
};

Owner& owner() {
  static Owner* o = [] {
    auto* rec = new Owner;
    std::thread([rec] {
      onOwnerThread = true;
      std::unique_lock<std::mutex> lock(rec->m);
      for (;;) {
        rec->cv.wait(lock, [rec] { return rec->job != nullptr; });
        const std::function<void()>* job = rec->job;
        lock.unlock();
        (*job)();
        lock.lock();
        // Cleared before `done` is announced. Otherwise the next wait would find the old pointer
        // and call a function that lived on the stack of a caller who has since returned.
        rec->job = nullptr;
        rec->done = true;
        rec->cv.notify_all();
      }
    }).detach();
    return rec;
  }();
  return *o;
}

}  // namespace

void le_a2x_on_owner_thread(const std::function<void()>& job) {
  // A job already on the owner thread must run in place: queueing it would make that thread wait
  // for itself.
  if (!cudaRequested() || onOwnerThread) {
    job();
    return;
  }
  Owner& o = owner();
  std::exception_ptr failure;
  // An exception leaving the owner thread's function would terminate the process, so it is
  // captured here and rethrown on the caller's thread once the job is done.
  const std::function<void()> wrapper = [&] {
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
  };
  {
    std::lock_guard<std::mutex> one(o.callers);
    std::unique_lock<std::mutex> lock(o.m);
    // `done` is still true from the previous job. Without this reset the wait below would return
    // at once, and `wrapper` would be destroyed while the owner thread might still be using it.
    o.done = false;
    o.job = &wrapper;
    o.cv.notify_all();
    o.cv.wait(lock, [&o] { return o.done; });
  }
  if (failure) std::rethrow_exception(failure);
}

std::unique_ptr<Ort::Session> open_session(Ort::Env& env, const std::string& path, Ort::SessionOptions& options) {
  const auto make = [&]() -> std::unique_ptr<Ort::Session> {
    le::regularFilePath(path);
    if (shared().maker) return shared().maker(env, path, options);
    return std::make_unique<Ort::Session>(env, path.c_str(), options);
  };
  try {
    return make();
  } catch (const Ort::Exception& e) {
    const std::string text = e.what();
    // Only an error naming both words earns a second attempt; other errors, and a failure of the
    // second attempt, go to the caller.
    if (text.find("Gelu") == std::string::npos || text.find("float16") == std::string::npos) throw;
    std::fprintf(stderr,
                 "[le_a2x] %s: ORT's level-2 Gelu fusion produced a float16 com.microsoft.Gelu this runtime has no "
                 "CPU kernel for; reopening at ORT_ENABLE_BASIC\n",
                 path.c_str());
    options.SetGraphOptimizationLevel(ORT_ENABLE_BASIC);
    return make();
  }
}

void append_cuda(Ort::SessionOptions& options, const char* label) {
  if (!cudaRequested() || std::strcmp(label, "w2v") != 0) return;
  size_t mib = 3072;
  if (const char* v = std::getenv("LE_A2X_CUDA_MEM_MIB")) {
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    // Text that is not a number, zero, negative values and values whose byte count would overflow
    // size_t keep the default. Trailing text is ignored, so "2048x" counts as 2048.
    if (end != v && n > 0 && static_cast<unsigned long long>(n) <= (SIZE_MAX >> 20)) mib = static_cast<size_t>(n);
  }
  // The provider takes its limit as decimal text in bytes: 3072 MiB becomes "3221225472".
  const std::string limit = std::to_string(mib * 1048576);
  const OrtApi& api = Ort::GetApi();
  OrtCUDAProviderOptionsV2* cuda = nullptr;
  try {
    Ort::ThrowOnError(api.CreateCUDAProviderOptions(&cuda));
    const char* keys[] = {"device_id",    "arena_extend_strategy", "gpu_mem_limit", "cudnn_conv_use_max_workspace",
                          "use_tf32",     "use_ep_level_unified_stream"};
    const char* values[] = {"0", "kSameAsRequested", limit.c_str(), "0", "0", "1"};
    // The count must match the length of `keys` and `values`, which are paired by position.
    Ort::ThrowOnError(api.UpdateCUDAProviderOptions(cuda, keys, values, 6));
    options.AppendExecutionProvider_CUDA_V2(*cuda);
    api.ReleaseCUDAProviderOptions(cuda);
    std::fprintf(stderr, "[le_a2x] CUDA EP appended (%s, V2: no-max-workspace, mem<=%zuMiB)\n", label, mib);
  } catch (const std::exception& e) {
    if (cuda) api.ReleaseCUDAProviderOptions(cuda);
    std::fprintf(stderr, "[le_a2x] CUDA EP append failed (%s): %s -- falling back to CPU\n", label, e.what());
  }
}

// The lock is held through the load, so simultaneous first callers wait and share one session.
// `threads` matters only to the call that opens it. A failed load throws before anything is
// stored, so a later call tries again, unlike the short-window form.
Ort::Session* get_shared_w2v(const std::string& path, int threads) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.load);
  if (s.full) return s.full;
  Ort::Env& env = sharedEnv();
  Ort::SessionOptions options = sharedOptions(threads);
  std::unique_ptr<Ort::Session> session;
  le_a2x_on_owner_thread([&] { session = open_session(env, path, options); });
  s.full = session.release();
  s.fullPath = path;
  return s.full;
}

bool get_shared_w2v_win(int threads, const std::string& path) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.load);
  if (s.trunk && s.head) return true;
  if (s.shortAttempted) return false;
  // Set before any work, so missing files or a failed load are final for the process, even if a
  // later call names another path.
  s.shortAttempted = true;

  std::string trunkPath, headPath;
  const char* envTrunk = std::getenv("LE_A2X_W2V_WIN_ONNX");
  const char* envHead = std::getenv("LE_A2X_W2V_HEAD_ONNX");
  // Both variables must be non-empty; one alone is ignored and the search beside `path` applies.
  if (envTrunk && *envTrunk && envHead && *envHead) {
    trunkPath = envTrunk;
    headPath = envHead;
  } else if (!path.empty()) {
    const std::string dir = dirOf(path);
    static const char* const kPairs[][2] = {
        {"audio_encoder_fp16_window_trunk.onnx", "audio_encoder_fp16_window_head.onnx"},
        {"w2v_trunk32.onnx", "w2v_head32.onnx"},
    };
    for (const auto& pair : kPairs) {
      const std::string t = dir + "/" + pair[0], h = dir + "/" + pair[1];
      // A pair counts only when both files open, so a trunk is not combined with the head of the
      // other naming scheme.
      if (le::opensForReading(t) && le::opensForReading(h)) {
        trunkPath = t;
        headPath = h;
        break;
      }
    }
  }
  if (trunkPath.empty()) {
    std::fprintf(stderr,
                 "[le_a2x] short-window audio frontend NOT DEPLOYED on this plane: neither "
                 "LE_A2X_W2V_WIN_ONNX/LE_A2X_W2V_HEAD_ONNX are set nor is the pair beside $W2V_ONNX (%s) as "
                 "audio_encoder_fp16_window_{trunk,head}.onnx (legacy w2v_trunk32.onnx/w2v_head32.onnx). Serving "
                 "the LEGACY 8s window — same reference quality, 2.8-3.9x the audio hop cost. Ship the pair "
                 "beside the encoder.\n",
                 path.c_str());
    return false;
  }

  // Held locally until both sessions are open and inspected. If the head fails, the trunk is freed
  // and the shared pointers stay null.
  std::unique_ptr<Ort::Session> trunk, head;
  try {
    Ort::Env& env = sharedEnv();
    // The same options serve both files, so if the trunk had to fall back to basic optimisation,
    // the head opens at that level too.
    Ort::SessionOptions options = sharedOptions(threads);
    le_a2x_on_owner_thread([&] {
      trunk = open_session(env, trunkPath, options);
      head = open_session(env, headPath, options);
    });
    Ort::AllocatorWithDefaultOptions alloc;
    std::string outName = trunk->GetOutputNameAllocated(0, alloc).get();
    const auto shape = trunk->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    // ONNX Runtime reports a dynamic dimension as -1. A shape of [1, 640, 400] gives 400, while
    // [1, 640, -1] gives 0 and leaves the length to the first run.
    const int lt = shape.size() == 3 && shape[2] >= 1 && shape[2] <= INT32_MAX ? static_cast<int>(shape[2]) : 0;
    std::fprintf(stderr, "[le_a2x] short-window w2v frontend loaded (LT=%s) trunk=%s (%lld B) head=%s (%lld B)\n",
                 lt ? std::to_string(lt).c_str() : "from-first-run", trunkPath.c_str(), fileSize(trunkPath),
                 headPath.c_str(), fileSize(headPath));
    s.trunkOutput = std::move(outName);
    s.lt.store(lt);
    s.trunk = trunk.release();
    s.head = head.release();
    // Must come last: run_trunk and run_head take no lock, and seeing true here is what guarantees
    // them the sessions, output name and length stored above.
    s.shortReady.store(true);
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[le_a2x] short-window w2v load FAILED (%s) — legacy 8s path\n", e.what());
    return false;
  }
}

Ort::Session* ensure_w2v8(le_a2x& a) {
  if (!a.w2v) {
    a.w2v = get_shared_w2v(a.w2v_path, a.threads);
    if (!a.w2v) throw std::runtime_error("the shared 8 s w2v encoder did not load ($W2V_ONNX=" + a.w2v_path + ")");
  }
  return a.w2v;
}

// The returned pointer stays valid after the lock is released, because the vector is filled once
// and not changed again. If the run throws, it stays empty and the next call retries.
const float* zero_window_emb(le_a2x& a) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.zero);
  if (s.zeroEmb.empty()) {
    std::vector<float> zeros(kFullSamples, 0.0f);
    Ort::Value out = run_full_window(ensure_w2v8(a), zeros.data());
    const float* v = out.GetTensorData<float>();
    s.zeroEmb.assign(v, v + kFullEmbValues);
  }
  return s.zeroEmb.data();
}

Ort::Value run_full_window(Ort::Session* session, float* window) {
  const int64_t shape[2] = {1, kFullSamples};
  Ort::Value out = runOne(*session, "input_values", window, shape, 2, "audio_emb");
  speech::check_output(out, kFullEmbValues, "w2v output \"audio_emb\"");
  return out;
}

Ort::Value run_trunk(float* window, int* lt) {
  Shared& s = shared();
  if (!s.shortReady.load()) throw std::runtime_error("short-window w2v frontend not loaded");
  const int64_t shape[2] = {1, kTrunkSamples};
  Ort::Value out = runOne(*s.trunk, "input_values", window, shape, 2, s.trunkOutput.c_str());
  int known = s.lt.load();
  if (known == 0) {
    const auto dims = out.GetTensorTypeAndShapeInfo().GetShape();
    if (dims.size() != 3 || dims[2] < 1 || dims[2] > INT32_MAX) {
      throw std::runtime_error("w2v trunk output is not [1, 640, LT]");
    }
    int expected = 0;
    // Runs may race here, so only the first replaces the 0. The others reload that value and have
    // their own output checked against it: with 400 steps, 640 x 400 = 256000 values.
    s.lt.compare_exchange_strong(expected, static_cast<int>(dims[2]));
    known = s.lt.load();
  }
  speech::check_output(out, size_t{kTrunkChannels} * static_cast<size_t>(known), "w2v trunk output", true);
  *lt = known;
  return out;
}

// `rows` holds 8 frames of 640 channels as float. The trunk gives float16 with channels first, so
// its output must be converted and transposed before it comes here. The result is checked for 8 x
// 12 x 768 = 73728 values.
Ort::Value run_head(float* rows) {
  Shared& s = shared();
  if (!s.shortReady.load()) throw std::runtime_error("short-window w2v frontend not loaded");
  const int64_t shape[2] = {kHeadFrames, kTrunkChannels};
  Ort::Value out = runOne(*s.head, "x", rows, shape, 2, "emb");
  speech::check_output(out, size_t{kHeadFrames} * kLayers * kDim, "w2v head output \"emb\"");
  return out;
}

int trunk_lt() { return shared().lt.load(); }

bool short_form_loaded() { return shared().shortReady.load(); }

namespace testing {
// Affects only sessions opened afterwards; one already in the shared record stays in use.
void set_session_maker(SessionMaker maker) {
  std::lock_guard<std::mutex> lock(shared().load);
  shared().maker = std::move(maker);
}
}  // namespace testing

}  // namespace le::a2x

// ---- exported calls ---------------------------------------------------------

extern "C" {

// A null and an empty path both fall back to the environment variable. Preloading also settles the
// shared session's thread count, since later callers receive the session already open.
LE_API int le_a2x_preload_w2v(const char* path) {
  return le::a2x::guarded<int>("le_a2x_preload_w2v", 0, [&] {
    std::string p = path ? path : "";
    if (p.empty()) {
      const char* env = std::getenv("W2V_ONNX");
      if (!env || !*env) {
        le::a2x::set_last_error("le_a2x_preload_w2v: no path and $W2V_ONNX unset");
        return 0;
      }
      p = env;
    }
    return le::a2x::get_shared_w2v(p, le::pool::threads()) ? 1 : 0;
  });
}

LE_API int le_a2x_w2v8_lazy(void) { return 1; }

}  // extern "C"
