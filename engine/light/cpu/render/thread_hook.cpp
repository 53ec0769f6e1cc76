/*
 * Runs a hook on each ONNX Runtime worker thread before its worker function; the hook arrives
 * through options, not from the per-thread pointer kept here.
 */
#include "render/thread_hook.h"

#include <thread>

namespace le {

namespace {

thread_local const OrtThreadHook* threadHook = nullptr;

void ortWorkerMain(const OrtThreadHook* hook, OrtThreadWorkerFn worker, void* param) {
  if (hook && hook->fn) hook->fn(hook->user);
  worker(param);
}

}  // namespace

void setOrtThreadHookForThisThread(const OrtThreadHook* hook) { threadHook = hook; }

const OrtThreadHook* ortThreadHookForThisThread() { return threadHook; }

OrtCustomThreadHandle ortCreateThread(void* options, OrtThreadWorkerFn worker, void* param) {
  // Only the hook's pointer reaches the new thread, so the hook must stay alive until it has run.
  auto* thread = new std::thread(ortWorkerMain, static_cast<const OrtThreadHook*>(options), worker, param);
  return reinterpret_cast<OrtCustomThreadHandle>(thread);
}

void ortJoinThread(OrtCustomThreadHandle handle) {
  auto* thread = reinterpret_cast<std::thread*>(const_cast<OrtCustomHandleType*>(handle));
  if (!thread) return;
  // Join comes first, as destroying a joinable std::thread ends the process.
  if (thread->joinable()) thread->join();
  delete thread;
}

}  // namespace le
