// A callback that runs first on every ONNX Runtime worker thread of the
// sessions a thread builds: the thread sets its hook, then builds sessions
// whose options take ortCreateThread / ortJoinThread with the hook as the
// thread-creation options.
#pragma once

#include <onnxruntime_c_api.h>

namespace le {

struct OrtThreadHook {
  void (*fn)(void* user) = nullptr;
  void* user = nullptr;
};

// Stores `hook` (null clears it) for the calling thread. The record is not
// copied: it must stay valid while a session built with it set on this
// thread still creates or runs worker threads.
void setOrtThreadHookForThisThread(const OrtThreadHook* hook);

// The calling thread's hook, or null.
const OrtThreadHook* ortThreadHookForThisThread();

// ONNX Runtime's custom thread creation: starts a std::thread that calls the
// hook (`options`, an OrtThreadHook*, when it and its fn are set) and then
// worker(param). The handle is the std::thread object.
OrtCustomThreadHandle ortCreateThread(void* options, OrtThreadWorkerFn worker, void* param);
// Joins the thread when joinable and frees the handle.
void ortJoinThread(OrtCustomThreadHandle handle);

}  // namespace le
