#include "bundle/cursor.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace le {

namespace {

driver::Source& requireSource(const std::unique_ptr<driver::Source>& source) {
  if (!source) throw std::runtime_error("le_driver: a cursor needs a frame source");
  return *source;
}

constexpr std::string_view kPrefix = "le_driver: ";

// prefix + text, where prefix starts with "le_driver: " and the text's own
// leading "le_driver: " (a source's failures carry one) is dropped, so the
// prefix appears once.
std::string prefixed(std::string_view prefix, std::string_view text) {
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return std::string(prefix).append(text);
}

// Runs a source call; returns its failure as prefix + text, empty when it
// succeeded. Nothing the source throws may escape the decoder thread.
template <class F>
std::string attempt(std::string_view prefix, F&& f) {
  try {
    f();
    return {};
  } catch (const std::exception& e) {
    return prefixed(prefix, e.what());
  } catch (...) {
    return prefixed(prefix, "unknown exception");
  }
}

int ringSlots(int lookAhead, int history) {
  const int64_t slots = static_cast<int64_t>(lookAhead) + history + 1;
  if (slots > INT_MAX)
    throw std::runtime_error("le_driver: look-ahead " + std::to_string(lookAhead) + " and history " +
                             std::to_string(history) + " make a ring too large");
  return static_cast<int>(slots);
}

}  // namespace

struct DriverCursor::Impl {
  Impl(std::unique_ptr<driver::Source> src, int lookAheadArg, int historyArg)
      : source(std::move(src)),
        frames(source->frames()),
        width(source->width()),
        height(source->height()),
        frameBytes(source->frameBytes()),
        lookAhead(std::max(1, lookAheadArg)),
        history(std::max(0, historyArg)),
        slots(ringSlots(lookAhead, history)),
        ring(static_cast<size_t>(slots), std::vector<uint8_t>(frameBytes, 0)),
        slotFrame(static_cast<size_t>(slots), -1),
        sourceResident(source->residentBytes()) {
    // A frame count below 1 leaves nothing to loop over (and the wrap would
    // divide by zero).
    if (frames < 1)
      throw std::runtime_error("le_driver: " + source->describe() + " has " + std::to_string(frames) +
                               " frames, a cursor needs at least one");
    thread = std::thread([this] { run(); });
  }

  ~Impl() {
    {
      std::lock_guard<std::mutex> lk(stateMutex);
      stop = true;
    }
    roomCv.notify_all();
    frameCv.notify_all();
    if (thread.joinable()) thread.join();
  }

  void run();
  uint8_t* take(int* idx, bool forWriting);
  void seek(int a);
  void fail(const std::string& msg);
  // Positions to frame si (to position() when !at) and hands it out; the
  // caller holds apiMutex.
  uint8_t* hand(bool at, int si, int* idx, bool forWriting);

  std::unique_ptr<driver::Source> source;
  const int frames, width, height;
  const size_t frameBytes;
  const int lookAhead;
  const int history;
  const int slots;
  std::vector<std::vector<uint8_t>> ring;
  std::vector<int> slotFrame;

  std::mutex stateMutex;
  std::mutex apiMutex;
  std::condition_variable roomCv;
  std::condition_variable frameCv;

  // Guarded by stateMutex. Ring entries are numbered in production order:
  // entry k lives in slot k % slots.
  uint64_t taken = 0;     // next entry to hand out
  uint64_t produced = 0;  // entries published
  uint64_t mutMark = 0;   // one past the last entry handed out for writing
  bool inFlight = false;  // the decoder is filling entry `produced`
  int nextFrame = 0;      // frame number the decoder publishes next
  int position = 0;       // frame number the consumer expects next
  int seekTarget = -1;    // pending reposition, -1 for none
  uint64_t generation = 0;
  bool stop = false;
  std::string error;      // first decoder failure; non-empty means failed
  uint64_t seeks = 0;

  int srcPos = 0;  // decoder thread only: index the source delivers next
  // The source's memory estimate, refreshed by the decoder thread after each
  // source call so that residentBytes() never touches the source itself.
  std::atomic<size_t> sourceResident;
  std::thread thread;
};

void DriverCursor::Impl::fail(const std::string& msg) {
  {
    std::lock_guard<std::mutex> lk(stateMutex);
    if (error.empty()) error = msg;
  }
  frameCv.notify_all();
}

void DriverCursor::Impl::run() {
  std::unique_lock<std::mutex> lk(stateMutex);
  for (;;) {
    if (stop) return;
    if (seekTarget >= 0) {
      const int target = seekTarget;
      nextFrame = target;
      seekTarget = -1;
      lk.unlock();
      const std::string failure = attempt("le_driver: seek failed: ", [&] {
        source->seek(target);
        sourceResident.store(source->residentBytes(), std::memory_order_relaxed);
      });
      if (!failure.empty()) {
        fail(failure);
        return;
      }
      srcPos = target;
      lk.lock();
      continue;
    }
    if (produced - taken >= static_cast<uint64_t>(lookAhead)) {
      roomCv.wait(lk);
      continue;
    }
    const uint64_t gen = generation;
    const int frame = nextFrame;
    const size_t slot = static_cast<size_t>(produced % static_cast<uint64_t>(slots));
    uint8_t* dst = ring[slot].data();
    inFlight = true;
    lk.unlock();

    const std::string failure = attempt("le_driver: ", [&] {
      if (srcPos == frames) {
        source->rewind();
        srcPos = 0;
      }
      if (!source->read(dst))
        throw std::runtime_error(source->describe() + " ended after " + std::to_string(srcPos) +
                                 " frames, the manifest says NT=" + std::to_string(frames) +
                                 " — a short driver is a session that stops part way through the "
                                 "loop, refusing");
      sourceResident.store(source->residentBytes(), std::memory_order_relaxed);
    });
    if (!failure.empty()) {
      fail(failure);
      return;
    }
    ++srcPos;

    lk.lock();
    inFlight = false;
    if (generation == gen) {
      slotFrame[slot] = frame;
      ++produced;
      nextFrame = (frame + 1) % frames;
      frameCv.notify_all();
    }
    // Otherwise a reposition came while decoding: the frame is dropped.
  }
}

uint8_t* DriverCursor::Impl::take(int* idx, bool forWriting) {
  std::unique_lock<std::mutex> lk(stateMutex);
  for (;;) {
    if (!error.empty()) throw std::runtime_error(error);
    if (taken < produced) {
      const uint64_t e = taken++;
      if (forWriting) mutMark = e + 1;
      roomCv.notify_one();
      const size_t slot = static_cast<size_t>(e % static_cast<uint64_t>(slots));
      *idx = slotFrame[slot];
      position = (*idx + 1) % frames;
      return ring[slot].data();
    }
    frameCv.wait(lk);
  }
}

void DriverCursor::Impl::seek(int a) {
  if (a < 0 || a >= frames)
    throw std::runtime_error("le_driver: seek(" + std::to_string(a) + ") outside [0," + std::to_string(frames) +
                             ")");
  std::lock_guard<std::mutex> lk(stateMutex);
  if (!error.empty()) throw std::runtime_error(error);
  position = a;

  const auto frameOf = [&](uint64_t e) { return slotFrame[static_cast<size_t>(e % static_cast<uint64_t>(slots))]; };
  const int upcoming = taken < produced ? frameOf(taken) : seekTarget >= 0 ? seekTarget : nextFrame;
  if (upcoming == a) return;

  if (seekTarget < 0) {
    // Window: the last entry handed out, the `history` before it and every
    // decoded entry ahead; never an entry handed out for writing or older,
    // never the slot being refilled.
    const uint64_t ahead = produced + (inFlight ? 1 : 0);
    uint64_t lo = ahead > static_cast<uint64_t>(slots) ? ahead - slots : 0;
    lo = std::max(lo, mutMark);
    const uint64_t back = static_cast<uint64_t>(history) + 1;
    if (taken > back) lo = std::max(lo, taken - back);
    for (uint64_t e = lo; e < produced; ++e) {
      if (frameOf(e) == a) {
        taken = e;
        roomCv.notify_one();
        return;
      }
    }
    if (a == nextFrame) {
      taken = produced;
      roomCv.notify_one();
      return;
    }
  }

  ++generation;
  ++seeks;
  taken = produced;
  seekTarget = a;
  roomCv.notify_one();
}

uint8_t* DriverCursor::Impl::hand(bool at, int si, int* idx, bool forWriting) {
  if (!at) {
    std::lock_guard<std::mutex> lk(stateMutex);
    si = position;
  }
  seek(si);
  int got = -1;
  uint8_t* p = take(&got, forWriting);
  if (at && got != si)
    throw std::runtime_error("le_driver: cursor yielded frame " + std::to_string(got) + " for si=" +
                             std::to_string(si));
  if (idx) *idx = got;
  return p;
}

DriverCursor::DriverCursor(std::unique_ptr<driver::Source> source, int lookAhead, int history)
    : impl(nullptr),
      frames(requireSource(source).frames()),
      width(source->width()),
      height(source->height()),
      frameBytes(source->frameBytes()),
      label(source->describe()) {
  impl = std::make_unique<Impl>(std::move(source), lookAhead, history);
}

DriverCursor::~DriverCursor() = default;

std::unique_ptr<DriverCursor> DriverCursor::over(std::unique_ptr<driver::Source> source, int lookAhead,
                                                 int history) {
  return std::make_unique<DriverCursor>(std::move(source), lookAhead, history);
}

namespace {
void requireBuffer(const uint8_t* dst) {
  if (!dst) throw std::runtime_error("le_driver: pull into a null buffer");
}
}  // namespace

int DriverCursor::pull(uint8_t* dst) {
  requireBuffer(dst);
  std::lock_guard<std::mutex> api(impl->apiMutex);
  int idx = -1;
  std::memcpy(dst, impl->hand(false, 0, &idx, false), frameBytes);
  return idx;
}

const uint8_t* DriverCursor::pull(int* idx) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  return impl->hand(false, 0, idx, false);
}

uint8_t* DriverCursor::pullMut(int* idx) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  return impl->hand(false, 0, idx, true);
}

int DriverCursor::pullAt(int si, uint8_t* dst) {
  requireBuffer(dst);
  std::lock_guard<std::mutex> api(impl->apiMutex);
  int idx = -1;
  std::memcpy(dst, impl->hand(true, si, &idx, false), frameBytes);
  return idx;
}

const uint8_t* DriverCursor::pullAt(int si, int* idx) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  return impl->hand(true, si, idx, false);
}

uint8_t* DriverCursor::pullMutAt(int si, int* idx) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  return impl->hand(true, si, idx, true);
}

void DriverCursor::seek(int i) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  impl->seek(i);
}

int DriverCursor::position() const {
  std::lock_guard<std::mutex> lk(impl->stateMutex);
  return impl->position;
}

uint64_t DriverCursor::seeks() const {
  std::lock_guard<std::mutex> lk(impl->stateMutex);
  return impl->seeks;
}

size_t DriverCursor::residentBytes() const {
  return static_cast<size_t>(impl->slots) * frameBytes + impl->sourceResident.load(std::memory_order_relaxed);
}

}  // namespace le
