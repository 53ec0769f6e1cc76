// The renderer implementation's life and the source-cone prep ring: the
// boundary value of each source frame is computed once by the prep session,
// on a thread of its own, into one of two slots ahead of the render that
// needs it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "bundle/identity.h"
#include "render/renderer_impl.h"

namespace le {

namespace {

// Quiet counts only when the variable is exactly 1, and a debug value of exactly 1 overrides it.
OrtLoggingLevel ortLogLevel() {
  const char* quiet = std::getenv("VELMORA_ENGINE_QUIET");
  const char* debug = std::getenv("VELMORA_DEBUG");
  const bool silent = quiet && std::strcmp(quiet, "1") == 0 && !(debug && std::strcmp(debug, "1") == 0);
  return silent ? ORT_LOGGING_LEVEL_ERROR : ORT_LOGGING_LEVEL_WARNING;
}

// The % operator keeps the sign of the dividend: -1 % 5 is -1, and adding 5 and reducing again
// gives 4. n must be positive.
int positiveModulo(int a, int n) { return ((a % n) + n) % n; }

}  // namespace

// Guesses the frame after m from the last step of plus or minus one. Until a jump from the last
// frame to 0 is seen, the ends count as turning points; after it, for good, the sequence counts as
// circular.
int ConePrediction::next(int m, int F) {
  const int prev = lastFrame;
  lastFrame = m;
  if (F <= 1) return m;
  if (prev == F - 1 && m == 0) {
    wrapped = true;
    // With two frames, going from 1 to 0 is a wrap and a step back at once; the next frame is 1
    // either way.
    if (F == 2) {
      step = -1;
      return 1;
    }
    return positiveModulo(step, F);
  }
  // Repeats and longer jumps leave the direction as it was.
  if (prev >= 0 && (m - prev == 1 || m - prev == -1)) step = m - prev;
  const int p = m + step;
  if (wrapped) return positiveModulo(p, F);
  // With F = 5, frame 4 going up predicts 3, and frame 0 going down predicts 1.
  if (p >= F) return F - 2;
  if (p < 0) return 1;
  return p;
}

Renderer::Impl::Impl() : env(ortLogLevel(), "le") {}

Renderer::Impl::~Impl() {
  // The prep thread works on members of this object, so it must have ended before they are
  // destroyed.
  stopRing();
  if (profiling) {
    if (runCount > 0)
      std::fprintf(stderr, "[le_ort_profile] %ld frames: %.2f ms/frame in Session::Run\n", static_cast<long>(runCount),
                   runMsTotal / static_cast<double>(runCount));
    if (session) {
      // An exception leaving a destructor would end the process.
      try {
        Ort::AllocatorWithDefaultOptions allocator;
        Ort::AllocatedStringPtr file = session->EndProfilingAllocated(allocator);
        std::fprintf(stderr, "[le_ort_profile] %s\n", file.get());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[le_ort_profile] ending the profile failed: %s\n", e.what());
      }
    }
  }
}

void Renderer::Impl::startRing() {
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  ring.reserve(2);
  for (int k = 0; k < 2; ++k) {
    // The tensor wraps the slot's vector without copying, so values must not be resized later; the
    // unique_ptr keeps the slot at one address.
    auto slot = std::make_unique<ConeSlot>();
    slot->values.assign(boundaryElems, 0.0f);
    slot->value = Ort::Value::CreateTensor<float>(memory, slot->values.data(), slot->values.size(),
                                                  boundaryDims.data(), boundaryDims.size());
    ring.push_back(std::move(slot));
  }
  prepBinding = std::make_unique<Ort::IoBinding>(*prepSession);
  const int64_t shape[4] = {batch, 3, crop, crop};
  prepPrior = Ort::Value::CreateTensor<float>(memory, prior.data(), prior.size(), shape, 4);
  prepBinding->BindInput("P_rgb", prepPrior);
  prepThread = std::thread([this] { prepLoop(); });
}

void Renderer::Impl::stopRing() {
  if (!prepThread.joinable()) return;
  {
    // Set under the mutex, so the loop cannot test stop and then miss the wake-up.
    std::lock_guard<std::mutex> lock(ringMutex);
    stop = true;
  }
  ringCv.notify_all();
  prepThread.join();
}

// Enters and leaves with the lock held but runs the session without it. The slot gets its frame
// number only on success, so a half-written boundary value is never matched by acquire.
void Renderer::Impl::runPrepL(int frame, int slot, std::unique_lock<std::mutex>& lock) {
  if (!lock.owns_lock()) throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
  lock.unlock();
  bool failed = false;
  std::string text;
  try {
    halfToFloat(identity->P(frame), prior.data(), priorPerFrame);
    prepBinding->BindOutput(boundaryName.c_str(), ring[static_cast<size_t>(slot)]->value);
    prepSession->Run(Ort::RunOptions{nullptr}, *prepBinding);
  } catch (const std::exception& e) {
    failed = true;
    text = *e.what() ? e.what() : "unknown failure";
  }
  lock.lock();
  if (failed) {
    if (prepError.empty()) prepError = text;
  } else {
    ring[static_cast<size_t>(slot)]->frame = frame;
  }
}

// request stays set until the run is over. That tells acquire that the session, its binding and
// the prior buffer are in use.
void Renderer::Impl::prepLoop() {
  std::unique_lock<std::mutex> lock(ringMutex);
  for (;;) {
    if (stop) return;
    if (request < 0) {
      ringCv.wait(lock);
      continue;
    }
    try {
      runPrepL(request, requestSlot, lock);
    } catch (const std::exception& e) {
      if (!lock.owns_lock()) lock.lock();
      if (prepError.empty()) prepError = e.what();
    }
    request = -1;
    requestSlot = -1;
    ringCv.notify_all();
  }
}

// Returns the slot that holds the frame, waiting for a prep under way or running the session on
// the calling thread when none is. The first prep error is kept, so later calls throw too.
int Renderer::Impl::acquire(int frame) {
  std::unique_lock<std::mutex> lock(ringMutex);
  holding = -1;
  while (prepError.empty()) {
    for (size_t k = 0; k < ring.size(); ++k) {
      if (ring[k]->frame == frame) {
        holding = static_cast<int32_t>(k);
        return holding;
      }
    }
    if (request < 0) {
      int chosen = -1;
      for (size_t k = 0; k < ring.size() && chosen < 0; ++k) {
        if (static_cast<int32_t>(k) != holding && ring[k]->frame != frame) chosen = static_cast<int>(k);
      }
      if (chosen < 0) throw std::runtime_error("Renderer: source-cone ring exhausted");
      // Cleared before the run, because its old contents are about to be overwritten.
      ring[static_cast<size_t>(chosen)]->frame = -1;
      runPrepL(frame, chosen, lock);
      continue;
    }
    ringCv.wait(lock);
  }
  throw std::runtime_error("Renderer: the hoisted source cone failed in ORT — " + prepError);
}

void Renderer::Impl::postPrediction(int m) {
  const int p = prediction.next(m, identity->n);
  std::lock_guard<std::mutex> lock(ringMutex);
  // One request at a time; a prediction that finds the thread busy is dropped, and acquire
  // computes the frame itself if it is needed.
  if (request >= 0 || !prepError.empty() || ring.empty()) return;
  for (const auto& slot : ring)
    if (slot->frame == p) return;
  for (size_t k = 0; k < ring.size(); ++k) {
    // The slot the render is still reading must not be overwritten.
    if (static_cast<int32_t>(k) != holding && ring[k]->frame != p) {
      ring[k]->frame = -1;
      requestSlot = static_cast<int32_t>(k);
      request = p;
      ringCv.notify_one();
      return;
    }
  }
}

}  // namespace le
