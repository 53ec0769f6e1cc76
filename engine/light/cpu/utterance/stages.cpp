// The utterance engine's back half: the hand-off of each crop to the paste
// stage (inline, or through the paste queue to the paste thread; with a teeth
// pass through the teeth stage first, teeth.cpp), the paste into the output
// ring, and the pull with its delivery report.
#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "utterance/engine.h"

using namespace le::utt;

// True means the next stage took the frame, which with a queue is before it reaches the ring. On
// false the producer does not advance its head or nextSource, so the same frame can be tried
// again.
bool le_utt::enqueue(const float* crop, int kind, int source, int ordinal_, const float* kp, double* ms,
                     int64_t samplePos) {
  const TeethRef ref = teethRef();
  // Without a teeth pass every frame goes straight to the paste.
  if (!ref.pass) return enqueueRaw(crop, kind, source, ordinal_, kp, ms, samplePos);
  // A failed teeth stage takes nothing until the next attach.
  if (ref.failed) return false;
  if (pipelinedPaste) return enqueueTess(crop, kind, source, ordinal_, kp, ms, samplePos);
  return enqueueTeethInline(ref, crop, kind, source, ordinal_, kp, ms, samplePos);
}

bool le_utt::enqueueRaw(const float* crop, int kind, int source, int ordinal_, const float* kp, double* ms,
                        int64_t samplePos) {
  if (pipelinedPaste) return enqueuePipe(crop, kind, source, ordinal_, kp, ms, samplePos);
  return pasteToRing(crop, kind, source, ordinal_, kp, generationSeen, samplePos, ms, false, 0);
}

// Copies the crop and keypoints, so the job does not depend on the caller's buffers once it is
// queued. The producer's generationSeen is stamped on it, which lets later stages drop it after a
// barge-in.
le_utt::PasteJob le_utt::makeJob(const float* crop, int kind, int source, int ordinal_, const float* kp,
                                 int64_t samplePos, double enqueuedMs, double pushedAt) const {
  PasteJob job;
  if (crop) job.crop.assign(crop, crop + cropFloats);
  job.hasCrop = crop != nullptr;
  job.kind = kind;
  job.sourceIndex = source;
  job.ordinal = ordinal_;
  if (kp) std::memcpy(job.kp, kp, sizeof job.kp);
  job.generation = generationSeen;
  job.enqueuedMs = enqueuedMs;
  job.samplePos = samplePos;
  job.pushedAtMs = pushedAt;
  return job;
}

// Blocks while the queue holds max jobs. False means that stop or a new generation came first, and
// the job is discarded.
bool le_utt::queueJob(std::deque<PasteJob>& queue, size_t max, std::condition_variable& wake, PasteJob job,
                      double* ms) {
  const double t0 = job.enqueuedMs;
  std::unique_lock<std::mutex> lk(mtx);
  for (;;) {
    if (stop || generation != job.generation) return false;
    if (queue.size() < max) {
      // renderSpeech zeroes frameWaitMs before each enqueue and afterwards adds it to
      // stageAWaitMs. The time runs from enqueuedMs, so it covers copying the crop as well as
      // waiting for room.
      frameWaitMs += le::PlayoutClock::nowMs() - t0;
      queue.push_back(std::move(job));
      lk.unlock();
      wake.notify_one();
      if (ms) *ms += le::PlayoutClock::nowMs() - t0;
      return true;
    }
    // The wait releases mtx, so the paste thread can pop and a barge-in can change the generation;
    // both conditions are tested again afterwards.
    cv.wait_for(lk, kWait);
  }
}

bool le_utt::enqueuePipe(const float* crop, int kind, int source, int ordinal_, const float* kp, double* ms,
                         int64_t samplePos) {
  return queueJob(pasteQueue, kPasteQueueMax, pasteCv,
                  makeJob(crop, kind, source, ordinal_, kp, samplePos, le::PlayoutClock::nowMs(), 0), ms);
}

void le_utt::pasteLoop() {
  std::unique_lock<std::mutex> lk(mtx);
  for (;;) {
    // On stop the loop returns even with jobs still queued; they are not pasted.
    pasteCv.wait(lk, [this] { return !pasteQueue.empty() || pasteStop || stop; });
    if (pasteStop || stop) return;
    PasteJob job = std::move(pasteQueue.front());
    pasteQueue.pop_front();
    // Room in the queue, for the producer and the teeth stage.
    cv.notify_all();
    teethCv.notify_all();
    // Tested after the pop, so a stale job still frees its place in the queue.
    if (job.generation != generation) continue;  // stale: dropped
    lk.unlock();
    pasteInto(job);
    lk.lock();
    ++stageCJobs;
    cv.notify_all();
    teethCv.notify_all();
  }
}

bool le_utt::pasteInto(const PasteJob& job) {
  return pasteToRing(job.hasCrop ? job.crop.data() : nullptr, job.kind, job.sourceIndex, job.ordinal, job.kp,
                     job.generation, job.samplePos, nullptr, true, job.enqueuedMs);
}

// Waits for a free slot, pastes without the lock, then publishes by advancing writeCount under it.
// False means stop, a changed generation or a failed paste; in each case writeCount stays put and
// the slot is reused.
bool le_utt::pasteToRing(const float* crop, int kind, int source, int ordinal_, const float* kp, uint64_t gen,
                         int64_t samplePos, double* ms, bool onPasteThread, double enqueuedMs) {
  int64_t count = 0;
  {
    std::unique_lock<std::mutex> lk(mtx);
    for (;;) {
      if (stop || generation != gen) return false;
      if (writeCount - readCount < kRingSlots) break;
      cv.wait_for(lk, kWait);
    }
    count = writeCount;
  }
  // The slot is not readable until published, and only this thread writes
  // slots: the paste runs without the lock.
  OutputSlot& slot = slots[static_cast<size_t>(count % kRingSlots)];
  // Started after the wait for a slot, so slotMs measures the paste and not a full ring.
  const double t0 = le::PlayoutClock::nowMs();
  try {
    if (!validSource(source))
      throw std::runtime_error("source frame " + std::to_string(source) + " outside 0.." + std::to_string(nt - 1));
    slot.rgb.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    ctx->cursor->pullAt(source, slot.rgb.data());
    // An idle frame comes with a null crop and keeps the picture that pullAt wrote.
    if (crop)
      ctx->paste->composite(crop, 255.0f, ctx->identity.M(source), slot.rgb.data(), width, height);
    else
      ctx->identity.walkP(source);
  } catch (const std::exception& e) {
    // The slot stays unpublished and is used again; the frame is refused.
    noteRenderFail("paste", e.what(), true);
    if (onPasteThread) {
      // Before the next job: a paste that keeps failing must not spin.
      std::unique_lock<std::mutex> lk(mtx);
      cv.wait_for(lk, kWait, [this] { return stop || pasteStop; });
    }
    return false;
  }
  const double slotMs = le::PlayoutClock::nowMs() - t0;
  if (!onPasteThread && ms) *ms += slotMs;
  slot.kind = kind;
  slot.samplePos = samplePos;
  slot.sourceIndex = source;
  slot.ordinal = ordinal_;
  if (kp)
    std::memcpy(slot.kp, kp, sizeof slot.kp);
  else
    std::fill(std::begin(slot.kp), std::end(slot.kp), 0.0f);
  {
    std::lock_guard<std::mutex> lk(mtx);
    if (onPasteThread) stageCMs += slotMs;
    // A barge-in may have come during the unlocked paste. This test and the writeCount step must
    // share one lock, or a frame of the old generation could be published.
    if (stop || generation != gen) return false;
    slot.seq = nextSeq++;
    // deliverAtPull takes playoutMtx while mtx is held here, so code holding playoutMtx must not
    // lock mtx.
    slot.deliverAtPull = kind == 1 && deliverAtPull(ordinal_);
    ++writeCount;
    const double now = le::PlayoutClock::nowMs();
    if (kind == 1 && ordinal_ == 0) {
      ++utterances;
      firstFrameMs = now - utteranceFirstPushMs.load();
    }
    // The inline path passes enqueuedMs = 0 and is left out of these totals.
    if (onPasteThread && kind == 1 && enqueuedMs > 0) {
      ++deliveredSpeech;
      deliverLatencyMs += now - enqueuedMs;
    }
  }
  cv.notify_all();
  return true;
}

// Decides whether a speech frame's delivery is reported when it is pulled (true) or was reported
// here at paste time (false). Without host playout it is neither, and the result is false.
bool le_utt::deliverAtPull(int ordinal_) {
  if (!hostPlayout.load()) return false;
  const double now = le::PlayoutClock::nowMs();
  std::lock_guard<std::mutex> lk(playoutMtx);
  const double age = now - reportedAtMs;
  // A report from the future or more than a second old is not extrapolated; the frame then waits
  // for its pull.
  if (reportValid && age >= 0 && age <= 1000) {
    const double playing = static_cast<double>(sinceBase(reportedSamples, sampleBase)) + age * (kSampleRate / 1000);
    // If playback is exactly at the start of frame 10, frame 11 waits for its pull and frame 12 is
    // counted now.
    if (playing + kSamplesPerFrame < static_cast<double>(ordinal_) * kSamplesPerFrame) {
      // Pasted well ahead of the audio now playing: count it delivered now.
      clock.delivered(ordinal_, now);
      return false;
    }
  }
  return true;
}

// Returns 1 with a frame copied out, or 0 when the ring is empty. The copy is made under mtx,
// before readCount gives the slot back to the writer.
int le_utt::pull(uint8_t* rgb, size_t capacity, le_utt_frame_info* info) {
  {
    std::lock_guard<std::mutex> lk(mtx);
    if (writeCount == readCount) return 0;
    const OutputSlot& slot = slots[static_cast<size_t>(readCount % kRingSlots)];
    // Thrown before readCount moves, so the frame stays available for a call with a larger buffer.
    if (slot.rgb.size() > capacity) throw std::runtime_error("buffer too small");
    std::memcpy(rgb, slot.rgb.data(), slot.rgb.size());
    if (info) {
      info->seq = slot.seq;
      info->kind = slot.kind;
      info->source_index = slot.sourceIndex;
      info->ordinal = slot.ordinal;
    }
    // bargeIn reads these fields to continue from the frame last handed out: after an idle frame
    // it goes straight to rest, otherwise it can ramp from these keypoints.
    lastPulledValid = true;
    lastPulledKind = slot.kind;
    lastPulledSource = slot.sourceIndex;
    std::memcpy(lastPulledKp, slot.kp, sizeof lastPulledKp);
    lastPulledSamplePos = slot.kind == 1 ? slot.samplePos : -1;
    // The stored flag still reports the frame if hostPlayout was turned off after the paste.
    if (slot.deliverAtPull || (slot.kind == 1 && hostPlayout.load())) clock.delivered(slot.ordinal, clock.nowMs());
    ++readCount;
    ++framesOut;
    if (slot.kind == 1) ++speechFramesOut;
  }
  // Wakes a paste waiting for a free slot.
  cv.notify_all();
  return 1;
}
