// The utterance engine's producer: its turn (audio intake, utterance start
// and end, driver jobs, speech, ramp and idle steps), the driver dispatch
// thread behind a one-job mailbox, and the ramp back to rest.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "utterance/engine.h"

using namespace le::utt;

namespace {

double elapsedMs(double since) { return le::PlayoutClock::nowMs() - since; }

// Samples handed to a driver push at once (its count is an int).
constexpr size_t kPushPiece = size_t{1} << 24;

}  // namespace

void le_utt::run() {
  while (turn()) {
  }
}

bool le_utt::drained() const {
  if (jobOutstanding) return false;
  return driverFailed || (finishSent && driverTotal >= 0 && framesReceived >= driverTotal);
}

bool le_utt::turn() {
  const TurnSnapshot snap = takeSnapshot();
  if (snap.stop) return false;
  if (generationSeen != snap.generation) {
    bargeIn();
    return true;
  }
  const bool collected = collectJob();
  takeIntake(snap);
  detectEnd(snap);
  int pending = tail - head;
  const int e = steerEagerness(pending, snap.unread);
  const int B = chunkBatch();
  const bool chunkPossible = B > std::max(pending, 0) && driverBacklog + pending >= B;
  pending = feedDriver(snap.driver, e, pending, chunkPossible);

  Step step = workStep(snap, pending, B);
  // After a speech, ramp or completion step: an idle frame when nothing waits
  // in the ring or the queues, else the next turn at once.
  if (step == Step::Worked) step = idleDue(snap) ? idleTurn() : Step::Ended;
  if (step == Step::Ended) return true;
  waitStep(step == Step::Failed, collected);
  return true;
}

le_utt::TurnSnapshot le_utt::takeSnapshot() {
  TurnSnapshot snap;
  std::lock_guard<std::mutex> lk(mtx);
  snap.stop = stop;
  snap.generation = generation;
  snap.unread = writeCount - readCount;
  // Jobs still before the teeth stage count too: idle frames are paced by
  // the ring either way.
  snap.queued = static_cast<int64_t>(pasteQueue.size() + teethQueue.size());
  if (state.load() != 3 && generationSeen == snap.generation) {
    intake.swap(audio);
    snap.endTaken = endRequested;
    endRequested = false;
    snap.chunkStart = samplesPushed - static_cast<int64_t>(intake.size());
  }
  snap.driver = driver;
  if (snap.driver && !chunkRenderer) chunkRenderer = steady.get();
  snap.lastPushMs = lastPushMs;
  snap.firstPushMs = firstPushMs;
  return snap;
}

void le_utt::takeIntake(const TurnSnapshot& snap) {
  if (intake.empty()) return;
  if (!snap.driver) {
    std::lock_guard<std::mutex> lk(mtx);
    firstPushSeen = false;  // audio before the driver exists is dropped
  } else {
    if (!utteranceActive) startUtterance(snap.chunkStart, snap.firstPushMs);
    staging.insert(staging.end(), intake.begin(), intake.end());
  }
  intake.clear();
}

void le_utt::detectEnd(const TurnSnapshot& snap) {
  if (!utteranceActive || endSeen) return;
  if (snap.endTaken || (endSilenceMs >= 0 && elapsedMs(snap.lastPushMs) >= endSilenceMs)) endSeen = true;
}

int le_utt::steerEagerness(int pending, int64_t unread) {
  if (!hybrid) return eager;
  if (utteranceActive) {
    const int64_t load = driverBacklog + pending + unread;
    if (highEager == 0 && load > 23)
      highEager = 1;
    else if (highEager == 1 && load <= 11)
      highEager = 0;
  }
  return highEager ? 24 : 3;
}

int le_utt::chunkBatch() const { return renderedAny && chunkRenderer ? chunkRenderer->batch() : 0; }

int le_utt::feedDriver(void* drv, int eagerness, int pending, bool chunkPossible) {
  if (driverFailed) {
    staging.clear();  // the rest of the failed utterance's audio
    return pending;
  }
  const bool wanted =
      !staging.empty() || (endSeen && !finishSent) || chunkPossible || (!drained() && pending <= 7);
  if (!drv || !utteranceActive || jobOutstanding || !wanted) return pending;
  postJob(drv, eagerness, pending);
  if (hybrid) return pending;  // collected in a later turn
  awaitJob();
  collectJob();
  return tail - head;
}

le_utt::Step le_utt::workStep(const TurnSnapshot& snap, int pending, int B) {
  // While a failed teeth pass refuses every frame, nothing is rendered: each
  // turn ends in the failure wait until an attach clears the failure.
  const bool teethHalted = teethBlocked();
  if (state.load() == 3) {
    if (rampLeft > 0 && snap.unread <= 7) return !teethHalted && produceRamp() ? Step::Worked : Step::Failed;
    return Step::Wait;
  }
  if (snap.driver && utteranceActive && pending > 0 && snap.unread <= 7) return speechStep(pending, B, teethHalted);
  if (snap.driver && utteranceActive && pending == 0 && drained())
    return completeUtterance() ? Step::Ended : Step::Worked;
  if (idleDue(snap)) return idleTurn();
  return Step::Wait;
}

le_utt::Step le_utt::speechStep(int pending, int B, bool teethHalted) {
  state.store(2);
  if (teethHalted) return Step::Failed;
  int n = 1;
  if (B <= pending)
    n = std::max(B, 1);  // whole chunks, or one frame without a chunk renderer
  else if (pending + driverBacklog >= B && jobOutstanding)
    return Step::Wait;  // the outstanding job will bring a full chunk
  return renderSpeech(n) ? Step::Worked : Step::Failed;
}

bool le_utt::completeUtterance() {
  {
    std::lock_guard<std::mutex> lk(mtx);
    firstPushSeen = false;
  }
  utteranceActive = false;
  if (skippedCount > 0) writeSkipLine("complete");
  skippedCount = renderedCount = 0;
  if (renderedAny && !xsTarget.empty()) {
    nextSource = wrapSource(static_cast<int64_t>(lastSource) + 1);
    const float* rest = xsTarget.data() + static_cast<size_t>(lastSource) * kKp;
    for (int j = 0; j < kKp; ++j) rampOffset[j] = lastDriven[j] - rest[j];
    rampLength = rampLeft = rampFrames;
    state.store(3);
    return true;
  }
  state.store(0);
  return false;
}

bool le_utt::idleDue(const TurnSnapshot& snap) const { return state.load() == 0 && snap.queued + snap.unread == 0; }

le_utt::Step le_utt::idleTurn() { return idleStep() ? Step::Ended : Step::Failed; }

void le_utt::waitStep(bool failed, bool collected) {
  std::unique_lock<std::mutex> lk(mtx);
  if (failed) {
    // The whole 2 ms whatever else wakes the producer, unless it must stop
    // or a barge-in came: a render that keeps failing is retried every 2 ms
    // rather than at once.
    cv.wait_for(lk, kWait, [this] { return stop || generation != generationSeen; });
    return;
  }
  if (collected) return;
  if ((state.load() == 3 || (audio.empty() && !endRequested)) && !stop && generation == generationSeen)
    cv.wait_for(lk, kWait);
}

bool le_utt::idleStep() {
  const int32_t s = nextSource;
  // With a teeth pass the held crop goes first; a failed pass takes nothing.
  if (!enqueue(nullptr, 0, s, -1, nullptr, nullptr, -1)) return false;
  nextSource = wrapSource(static_cast<int64_t>(s) + 1);
  return true;
}

void le_utt::bargeIn() {
  bool pulledValid = false;
  int32_t pulledKind = 0, pulledSource = 0;
  float pulledKp[kKp];
  {
    std::lock_guard<std::mutex> lk(mtx);
    pulledValid = lastPulledValid;
    pulledKind = lastPulledKind;
    pulledSource = lastPulledSource;
    std::memcpy(pulledKp, lastPulledKp, sizeof pulledKp);
    firstPushSeen = false;
    generationSeen = generation;
  }
  teethBargeIn();
  if (skippedCount > 0) writeSkipLine("interrupted");
  skippedCount = renderedCount = 0;
  utteranceStartSample = 0;
  {
    std::lock_guard<std::mutex> lk(playoutMtx);
    sampleBase = 0;
    clock.reset();
    if (reportValid) clock.set(reportedSamples, reportedAtMs);
  }
  ordinal = 0;
  resetPending = finishSent = utteranceActive = endSeen = renderedAny = driverFailed = false;
  head = tail = 0;
  staging.clear();
  framesReceived = 0;
  driverBacklog = 0;
  driverTotal = -1;
  highEager = 0;
  if (pulledKind == 0) {
    if (pulledValid) nextSource = wrapSource(static_cast<int64_t>(pulledSource) + 1);
    state.store(0);
  } else if (pulledValid && !xsTarget.empty() && validSource(pulledSource)) {
    // Ramp back to rest from what the viewer saw last.
    nextSource = wrapSource(static_cast<int64_t>(pulledSource) + 1);
    const float* rest = xsTarget.data() + static_cast<size_t>(pulledSource) * kKp;
    for (int j = 0; j < kKp; ++j) rampOffset[j] = pulledKp[j] - rest[j];
    rampLength = rampLeft = interruptRampFrames;
    state.store(3);
  } else {
    state.store(0);
  }
}

void le_utt::startUtterance(int64_t chunkStart, double firstPush) {
  utteranceActive = true;
  endSeen = false;
  resetPending = true;
  finishSent = false;
  renderedAny = false;
  driverFailed = false;
  ordinal = 0;
  head = tail = 0;
  utteranceStartSample = chunkStart;
  skippedCount = renderedCount = 0;
  framesReceived = 0;
  driverBacklog = 0;
  driverTotal = -1;
  highEager = 0;
  utteranceFirstPushMs.store(firstPush);
  {
    std::lock_guard<std::mutex> lk(playoutMtx);
    sampleBase = chunkStart;
    clock.reset();
    if (reportValid) clock.set(sinceBase(reportedSamples, sampleBase), reportedAtMs);
  }
  if (state.load() == 0) state.store(1);
}

void le_utt::postJob(void* drv, int eagerness, int pending) {
  {
    std::lock_guard<std::mutex> lk(mailboxMtx);
    mb.audio.swap(staging);
    mb.driver = drv;
    if (resetPending && onsetSource >= 0) nextSource = onsetSource;
    mb.reset = resetPending;
    mb.start = nextSource;
    mb.direction = 1;
    mb.finish = endSeen && !finishSent;
    mb.eager = eagerness != lastEager ? eagerness : 0;
    mb.request = true;
    mb.done = false;
    mb.max = kFrameCapacity - pending;
  }
  staging.clear();
  if (endSeen) finishSent = true;
  lastEager = eagerness;
  jobOutstanding = true;
  resetPending = false;
  jobGeneration = generationSeen;
  mailboxCv.notify_all();
}

void le_utt::awaitJob() {
  std::unique_lock<std::mutex> lk(mailboxMtx);
  mailboxCv.wait(lk, [this] { return mb.done; });
}

bool le_utt::collectJob() {
  std::string failure;
  {
    std::lock_guard<std::mutex> lk(mailboxMtx);
    if (!jobOutstanding || !mb.done) return false;
    mb.done = false;
    jobOutstanding = false;
    failure.swap(mb.failure);
    // A stale result is discarded; of a failed job nothing is taken, not even
    // the frames its calls completed.
    if (jobGeneration == generationSeen && failure.empty()) takeJobFrames();
  }
  if (failure.empty()) return true;
  // The failure of a stale job is reported too: the driver failed.
  noteRenderFail("driver", failure.c_str(), true);
  if (jobGeneration == generationSeen && utteranceActive) driverFailed = true;
  return true;
}

void le_utt::takeJobFrames() {
  const int n = std::clamp(mb.got, 0, kFrameCapacity - (tail - head));
  if (n > 0) {
    if (tail + n > kFrameCapacity && head > 0) {
      const int keep = tail - head;
      std::memmove(frameSource, frameSource + head, sizeof(int32_t) * static_cast<size_t>(keep));
      std::memmove(frameSourceKp, frameSourceKp + static_cast<size_t>(head) * kKp,
                   sizeof(float) * static_cast<size_t>(keep) * kKp);
      std::memmove(frameDrivenKp, frameDrivenKp + static_cast<size_t>(head) * kKp,
                   sizeof(float) * static_cast<size_t>(keep) * kKp);
      tail = keep;
      head = 0;
    }
    std::memcpy(frameSource + tail, mb.source, sizeof(int32_t) * static_cast<size_t>(n));
    std::memcpy(frameSourceKp + static_cast<size_t>(tail) * kKp, mb.sourceKp, sizeof(float) * static_cast<size_t>(n) * kKp);
    std::memcpy(frameDrivenKp + static_cast<size_t>(tail) * kKp, mb.drivenKp, sizeof(float) * static_cast<size_t>(n) * kKp);
    tail += n;
    framesReceived += n;
  }
  driverBacklog = mb.left;
  driverTotal = mb.total;
}

void le_utt::clearDriverError() {
  if (calls->clearError) calls->clearError();
}

std::string le_utt::driverError() const {
  const char* e = calls->clearError ? calls->lastError() : nullptr;
  return e ? e : "";
}

void le_utt::dispatchLoop() {
  std::vector<float> samples;
  for (;;) {
    void* d = nullptr;
    bool reset = false, finish = false;
    int start = 0, direction = 1, eagerness = 0, max = 0;
    {
      std::unique_lock<std::mutex> lk(mailboxMtx);
      mailboxCv.wait(lk, [this] { return mb.request || mb.stop; });
      if (mb.stop) return;
      mb.request = false;
      reset = mb.reset;
      finish = mb.finish;
      mb.reset = mb.finish = false;
      samples.clear();
      samples.swap(mb.audio);
      d = mb.driver;
      start = mb.start;
      direction = mb.direction;
      eagerness = mb.eager;
      max = mb.max;
    }
    // The records go straight into the mailbox arrays: the producer reads
    // them only after `done`, and posts no job before it collected this one.
    // A call that fails leaves the driver's last error, emptied before the
    // job and after the pushes: a refused push is no failure of the stream
    // (le_motion refuses audio after its end).
    clearDriverError();
    if (reset) calls->reset(d, start, direction, 1);
    if (eagerness != 0) calls->setEager(d, eagerness);
    std::string failure = driverError();
    for (size_t at = 0; at < samples.size(); at += kPushPiece) {
      const size_t n = std::min(kPushPiece, samples.size() - at);
      calls->push(d, samples.data() + at, static_cast<int>(n));
    }
    clearDriverError();
    if (finish) calls->finish(d);
    const int a = calls->avail(d);
    int got = 0;
    if (max > 0 && a > 0) got = std::max(0, calls->pull(d, mb.source, mb.sourceKp, mb.drivenKp, std::min(a, max)));
    const int t = calls->total(d);
    if (failure.empty()) failure = driverError();
    {
      std::lock_guard<std::mutex> lk(mailboxMtx);
      mb.got = got;
      mb.left = a - got;
      mb.total = t;
      mb.failure = std::move(failure);
      mb.done = true;
    }
    cv.notify_all();
    mailboxCv.notify_all();
  }
}

bool le_utt::renderSpeech(int n) {
  const int pending = tail - head;
  const int m = std::min(n, pending);
  if (m <= 0) return true;
  const int o0 = ordinal, p0 = pending, head0 = head;

  // A chunk of m frames in one call of the chunk renderer.
  const float* chunk = nullptr;
  double chunkMsEach = 0;
  if (m > 1 && chunkRenderer && chunkRenderer->batch() >= m &&
      std::all_of(frameSource + head, frameSource + head + m, [this](int s) { return validSource(s); })) {
    const double t0 = le::PlayoutClock::nowMs();
    try {
      chunk = chunkRenderer->render(frameSource + head, frameSourceKp + static_cast<size_t>(head) * kKp,
                                    frameDrivenKp + static_cast<size_t>(head) * kKp, m);
      chunkMsEach = elapsedMs(t0) / m;
    } catch (const std::exception& e) {
      noteRenderFail("b24 chunk", e.what(), false);
      chunk = nullptr;
    }
  }

  const bool playout = hostPlayout.load();
  while (head < head0 + m) {
    const int32_t src = frameSource[head];
    const float* sourceKp = frameSourceKp + static_cast<size_t>(head) * kKp;
    const float* drivenKp = frameDrivenKp + static_cast<size_t>(head) * kKp;
    if (!validSource(src)) {
      // The driver's rest rows name more frames than the bundle has: the
      // frame cannot be drawn, and the utterance goes on without it.
      noteRenderFail("render", ("source frame " + std::to_string(src) + " outside 0.." + std::to_string(nt - 1)).c_str(),
                     true);
      ++head;
      ++ordinal;
      continue;
    }
    // Late frames: their audio has already played at the host.
    if (playout && ordinal > 0) {
      const int64_t f = clock.firstDueReady(ordinal, static_cast<int64_t>(o0) + p0 - 1, clock.nowMs());
      if (ordinal < f) {
        nextSource = lastSource = src;
        std::memcpy(lastDriven, drivenKp, sizeof lastDriven);
        ++head;
        ++skippedCount;
        ++ordinal;
        clock.noteSkipped(1);
        continue;
      }
    }
    pushedAtMs = 0;
    if (playout) {
      pushedAtMs = clock.nowMs();
      clock.pushed(ordinal, pushedAtMs);
    }

    const float* crop = nullptr;
    double frameMs = 0;
    if (chunk) {
      crop = chunk + static_cast<size_t>(head - head0) * cropFloats;
      frameMs = chunkMsEach;
    } else {
      const double t0 = le::PlayoutClock::nowMs();
      try {
        const int one[1] = {src};
        crop = ctx->renderer->render(one, sourceKp, drivenKp, 1);
      } catch (const std::exception& e) {
        noteRenderFail("render", e.what(), true);
        return false;  // the frame stays pending and is tried again
      }
      frameMs = elapsedMs(t0);
    }
    nextSource = lastSource = src;
    std::memcpy(lastDriven, drivenKp, sizeof lastDriven);
    {
      std::lock_guard<std::mutex> lk(mtx);
      frameWaitMs = 0;
    }
    if (!enqueue(crop, 1, src, ordinal, lastDriven, &frameMs,
                 utteranceStartSample + static_cast<int64_t>(ordinal) * kSamplesPerFrame))
      return false;
    ++head;
    ++ordinal;
    ++renderedCount;
    renderedAny = true;
    std::lock_guard<std::mutex> lk(mtx);
    ++stageAFrames;
    stageAMs += frameMs;
    stageAWaitMs += frameWaitMs;
    frameMsAvg = frameMsSeen ? 0.9 * frameMsAvg + 0.1 * frameMs : frameMs;
    frameMsSeen = true;
  }
  nextSource = wrapSource(static_cast<int64_t>(nextSource) + 1);
  return true;
}

bool le_utt::produceRamp() {
  const int32_t s = nextSource;
  const int L = rampLength;
  const int k = L - rampLeft + 1;
  const float w = 1.0f - static_cast<float>(k) / static_cast<float>(L);
  const float* rest = xsTarget.data() + static_cast<size_t>(s) * kKp;
  float driven[kKp];
  for (int j = 0; j < kKp; ++j) driven[j] = w * rampOffset[j] + rest[j];
  const float* crop = nullptr;
  try {
    const int one[1] = {s};
    crop = ctx->renderer->render(one, rest, driven, 1);
  } catch (const std::exception& e) {
    noteRenderFail("ramp", e.what(), true);
    return false;
  }
  std::memcpy(lastDriven, driven, sizeof lastDriven);
  lastSource = s;
  if (!enqueue(crop, 2, s, -1, driven, nullptr, -1)) return false;
  nextSource = wrapSource(static_cast<int64_t>(s) + 1);
  if (--rampLeft == 0) state.store(0);
  return true;
}

void le_utt::writeSkipLine(const char* how) {
  std::fprintf(stderr,
               "[le-skip] utterance %s: ordinals=%d rendered=%lld skipped=%lld (late: their audio had gone out) "
               "latency=%.0f ms total=%lld\n",
               how, ordinal, static_cast<long long>(renderedCount), static_cast<long long>(skippedCount),
               clock.latencyMs(), static_cast<long long>(clock.skipped()));
}
