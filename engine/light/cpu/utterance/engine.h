// The utterance engine le_utt: pushed speech in, paced and pasted frames out.
//
// Threads: the producer (run, producer.cpp) takes the pushed audio and posts
// it through a one-job mailbox to the dispatch thread (dispatchLoop), which
// calls the streaming driver; the driver's frames (a source index and two
// keypoint rows each) come back through the mailbox. The producer renders
// them (one by one on the context's renderer, or a chunk at once on the
// steady chunk renderer) and hands the crops to the paste stage (stages.cpp):
// pasted inline by the producer, or through the paste queue by the paste
// thread (pasteLoop). With a teeth pass attached (teeth.cpp) each crop first
// passes the streaming teeth borrow, one frame late: on the producer when
// pasting is inline, else on the teeth thread (tessLoop). Warm-up (warm) runs
// once on its own thread: it creates the driver and the chunk renderer;
// audio pushed before it published the driver is dropped. Finished frames
// wait in a ring of 8 slots for le_utt_pull_frame.
//
// Locks, always taken in this order: the main mutex `mtx`, then the playout
// mutex `playoutMtx`, then the clock's own. The dispatch mutex `mailboxMtx`
// is never held together with another. Every timed wait lasts 2 ms.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "le/le.h"
#include "render/renderer.h"
#include "utterance/context.h"
#include "utterance/playout_clock.h"

namespace le::tessera {
class StreamBorrow;
struct FrameResult;
}  // namespace le::tessera

namespace le::utt {

inline constexpr int kSamplesPerFrame = 640;
inline constexpr int kSampleRate = 16000;
inline constexpr int kKp = 63;                    // floats of one keypoint row (21 x 3)
inline constexpr int kRingSlots = 8;              // finished frames waiting for the host
inline constexpr int kFrameCapacity = 32;         // driver frames the producer buffers
inline constexpr size_t kPasteQueueMax = 8;       // the producer's jobs waiting for the paste thread
inline constexpr size_t kTeethQueueMax = 2;       // crops waiting for the teeth thread
inline constexpr size_t kTeethPasteQueueMax = 2;  // teeth-stage jobs waiting in the paste queue
inline constexpr auto kWait = std::chrono::milliseconds(2);

// The call shape both streaming drivers offer (le_a2x_, le_motion_), over an
// opaque handle. kind 1 is the a2x driver, kind 0 the motion driver. A call
// that fails says so in the family's last error (thread-local); clearError
// empties it, so that the dispatch thread can tell a failure of its own calls
// (a table without clearError reports none).
struct DriverCalls {
  const char* family;
  void* (*create)(const char* dir, int threads, const char* ep);
  void (*destroy)(void* driver);
  const char* (*lastError)();
  void (*reset)(void* driver, int start, int direction, int wrap);
  void (*setEager)(void* driver, int eager);
  int (*push)(void* driver, const float* pcm, int n);
  void (*finish)(void* driver);
  int (*avail)(void* driver);
  int (*pull)(void* driver, int* idx, float* kpSource, float* kpDriven, int max);
  int (*total)(void* driver);
  void (*clearError)();
};

const DriverCalls& driverCalls(int kind);

// samples - base, saturated to the int64 range: the host may report any
// playout position.
inline int64_t sinceBase(int64_t samples, int64_t base) {
  int64_t d = 0;
  if (!__builtin_sub_overflow(samples, base, &d)) return d;
  return base > 0 ? INT64_MIN : INT64_MAX;
}

namespace testing {
// Engines created from now on drive their driver through `calls` instead of
// the table of their kind (nullptr restores the tables).
void setDriverCalls(const DriverCalls* calls);
// The n-th engine thread started from now on (n >= 1) fails to start as a
// failed pthread_create does; 0 turns this off.
void failThreadStart(int n);
}  // namespace testing

}  // namespace le::utt

struct le_utt {
  // One finished frame of the output ring.
  struct OutputSlot {
    std::vector<uint8_t> rgb;  // W x H x 3
    uint64_t seq = 0;
    int32_t kind = 0;  // 0 idle, 1 speech, 2 ramp
    int32_t sourceIndex = 0;
    int32_t ordinal = -1;
    float kp[le::utt::kKp] = {};  // keypoints the frame was made with (zeros for idle)
    int64_t samplePos = -1;       // stream sample where its audio begins, -1 without audio
    bool deliverAtPull = false;   // report the delivery to the clock when pulled
  };

  // A crop on its way through the teeth or the paste queue.
  struct PasteJob {
    std::vector<float> crop;  // 3 x crop x crop, empty for an idle frame
    bool hasCrop = false;
    int32_t kind = 0;
    int32_t sourceIndex = 0;
    int32_t ordinal = -1;
    float kp[le::utt::kKp] = {};
    uint64_t generation = 0;
    double enqueuedMs = 0;
    int64_t samplePos = -1;
    double pushedAtMs = 0;
  };

  // Builds the engine on ctx (whose renderer must exist) and starts its
  // threads. Throws std::runtime_error ("opts.motion_dir required", ...).
  le_utt(le_ctx* ctx, const le_utt_opts& opts);
  // Stops and joins every thread, destroys the driver, writes the stage
  // report when LE_UTT_STAGE_REPORT is set.
  ~le_utt();
  le_utt(const le_utt&) = delete;
  le_utt& operator=(const le_utt&) = delete;

  // ---- fixed after construction -------------------------------------------
  le_ctx* const ctx;
  std::string motionDir, ep, steadyModel;
  int32_t threads = 0;
  int32_t eager = -1;
  int32_t rampFrames = 6;
  int32_t interruptRampFrames = 4;
  double endSilenceMs = 600.0;
  bool hybrid = false;
  int32_t driverKind = 0;
  const le::utt::DriverCalls* calls = nullptr;
  bool pipelinedPaste = false;
  std::vector<float> xsTarget;  // NT x 63 rest keypoints, or empty
  int32_t onsetSource = -1;
  int32_t nt = 0, width = 0, height = 0;
  size_t cropFloats = 0;  // 3 x crop x crop

  // ---- the playout clock, guarded by its own mutex ----------------------------
  le::PlayoutClock clock{le::utt::kSamplesPerFrame, le::utt::kSampleRate};

  // ---- guarded by the main mutex ----------------------------------------------
  std::mutex mtx;
  std::condition_variable cv;
  std::vector<float> audio;
  bool endRequested = false;
  bool stop = false;
  uint64_t generation = 0;
  double lastPushMs = 0, firstPushMs = 0;
  bool firstPushSeen = false;
  int64_t samplesPushed = 0;
  void* driver = nullptr;
  bool warmFailed = false;
  std::string warmError;
  std::unique_ptr<le::Renderer> steady;

  // A slot's contents are written outside the lock by the one thread that
  // pastes, before the slot is published by advancing writeCount.
  std::array<OutputSlot, le::utt::kRingSlots> slots;
  int64_t writeCount = 0, readCount = 0;
  uint64_t nextSeq = 0;
  bool lastPulledValid = false;
  int32_t lastPulledKind = 0, lastPulledSource = 0;
  float lastPulledKp[le::utt::kKp] = {};
  int64_t lastPulledSamplePos = -1;
  uint64_t framesOut = 0, speechFramesOut = 0, utterances = 0;
  double firstFrameMs = 0, frameMsAvg = 0;
  bool frameMsSeen = false;

  std::deque<PasteJob> pasteQueue;
  std::condition_variable pasteCv;
  bool pasteStop = false;

  // The teeth stage (teeth.cpp). A stage takes a reference to the pass under
  // the main lock for each call and uses it outside the lock, so a pass that
  // a new attach replaces lives until its last call returns. borrowId names
  // the attach: a stage that meets another pass than the one its held frame
  // was pushed to drops that frame itself.
  std::shared_ptr<le::tessera::StreamBorrow> borrow;
  uint64_t borrowId = 0;
  uint64_t borrowGeneration = 0;  // `generation` when the pass was attached
  std::string teethGeometry;      // the compose-mask candidate the attach chose
  bool teethFailed = false;
  std::string teethStatus;
  int64_t teethPatched = 0, teethRefused = 0;
  // The pass's synthesis-weight statistics as the stage copied them after its
  // last push or flush (the pass itself is read only by its stage).
  uint64_t teethSynthFrames = 0, teethSynthPixels = 0;
  double teethSynthMeanSum = 0, teethSynthPeak = 0;
  std::deque<PasteJob> teethQueue;
  std::condition_variable teethCv;
  bool teethStop = false;

  int64_t renderFailCount = 0;
  std::string renderFailText;
  bool renderFailFatal = false;

  // Stage counters of the stage report: A the producer's speech hand-offs,
  // B the teeth thread (its own, written outside the lock and read after it
  // joined), C the paste thread, then the speech frames the paste thread
  // published with their delay from hand-off.
  int64_t stageAFrames = 0;
  double stageAMs = 0, stageAWaitMs = 0;
  double frameWaitMs = 0;
  bool teethPipelined = false;
  int64_t stageBJobs = 0;
  double stageBMs = 0;
  int64_t stageCJobs = 0;
  double stageCMs = 0;
  int64_t deliveredSpeech = 0;
  double deliverLatencyMs = 0;

  // ---- atomics, read without a lock ---------------------------------------------
  // Set by the first le_utt_set_playout_position; never cleared.
  std::atomic<bool> hostPlayout{false};
  // The producer's state (0 idle, 1 started, 2 speaking, 3 ramping), read by
  // le_utt_get_stats.
  std::atomic<int32_t> state{0};
  // Set by the producer at each utterance start, read at the publication of
  // its first frame.
  std::atomic<double> utteranceFirstPushMs{0};

  // ---- guarded by the playout mutex ------------------------------------------
  std::mutex playoutMtx;
  int64_t reportedSamples = 0;
  double reportedAtMs = 0;
  bool reportValid = false;
  int64_t sampleBase = 0;

  // ---- the driver mailbox, guarded by the dispatch mutex ---------------------
  // (The dispatch thread writes the pulled records outside the lock: the
  // producer reads them only after `done`.)
  struct Mailbox {
    bool request = false, done = false, stop = false;
    void* driver = nullptr;
    std::vector<float> audio;
    bool reset = false, finish = false;
    int32_t start = 0, direction = 1, eager = 0, max = 0;
    int32_t got = 0, left = 0, total = -1;
    std::string failure;  // the driver's last error when one of the job's calls failed
    int32_t source[le::utt::kFrameCapacity] = {};
    float sourceKp[le::utt::kFrameCapacity * le::utt::kKp] = {};
    float drivenKp[le::utt::kFrameCapacity * le::utt::kKp] = {};
  };
  std::mutex mailboxMtx;
  std::condition_variable mailboxCv;
  Mailbox mb;

  // ---- the producer thread's own -------------------------------------------------
  uint64_t generationSeen = 0;
  int32_t nextSource = 0;
  bool utteranceActive = false, endSeen = false, renderedAny = false;
  int32_t ordinal = 0;
  int64_t utteranceStartSample = 0;
  int64_t skippedCount = 0, renderedCount = 0;
  double pushedAtMs = 0;
  int32_t rampLength = 0, rampLeft = 0;
  float rampOffset[le::utt::kKp] = {};
  float lastDriven[le::utt::kKp] = {};
  int32_t lastSource = 0;
  std::vector<float> staging;  // audio not yet given to the driver
  std::vector<float> intake;   // the audio taken in this turn
  bool jobOutstanding = false, resetPending = false, finishSent = false;
  bool driverFailed = false;  // a job of this utterance failed: it ends with what came before
  uint64_t jobGeneration = 0;
  int32_t framesReceived = 0, driverBacklog = 0, driverTotal = -1;
  int32_t highEager = 0, lastEager = -1;
  le::Renderer* chunkRenderer = nullptr;  // `steady` once warm-up installed it
  int32_t head = 0, tail = 0;
  int32_t frameSource[le::utt::kFrameCapacity] = {};
  float frameSourceKp[le::utt::kFrameCapacity * le::utt::kKp] = {};
  float frameDrivenKp[le::utt::kFrameCapacity * le::utt::kKp] = {};

  // ---- the teeth stage's own: the producer's with inline paste, else the teeth thread's
  uint64_t stagePassId = 0;      // the attach the held frame and teethGeneration belong to
  uint64_t teethGeneration = 0;  // the generation the pass's stream belongs to
  bool held = false;
  std::vector<float> heldCrop;
  int32_t heldKind = 0, heldSource = 0, heldOrdinal = -1;
  float heldKp[le::utt::kKp] = {};
  uint64_t heldGeneration = 0;
  double heldEnqueuedMs = 0;
  int64_t heldSamplePos = -1;
  double heldPushedAtMs = 0;
  double heldAtMs = 0;

  // ---- threads ----------------------------------------------------------------------
  std::thread runThread, warmThread, dispatchThread, pasteThread, teethThread;

  // ---- engine.cpp ----
  void warm();
  // Records a failure: "ep=<provider> <stage>: <message>"; fatal marks the
  // render status -1 for good.
  void noteRenderFail(const char* stage, const char* message, bool fatal);
  void shutdown();
  // shutdown(), then destroys the driver when warm-up published one.
  void release();
  void writeStageReport();
  int32_t wrapSource(int64_t i) const { return nt > 0 ? static_cast<int32_t>(((i % nt) + nt) % nt) : 0; }
  bool validSource(int i) const { return i >= 0 && i < nt; }

  // ---- producer.cpp ----
  // What a turn reads under the main lock before anything else.
  struct TurnSnapshot {
    bool stop = false;
    uint64_t generation = 0;
    int64_t unread = 0;      // frames in the ring
    int64_t queued = 0;      // jobs in the paste and teeth queues
    bool endTaken = false;   // an end request taken with the audio
    int64_t chunkStart = 0;  // stream sample of the taken audio's first sample
    void* driver = nullptr;
    double lastPushMs = 0, firstPushMs = 0;
  };
  // How a turn's work step ended.
  enum class Step {
    Worked,  // a speech, ramp or completion step ran: an idle frame may follow
    Wait,    // nothing to do yet: the wait step
    Failed,  // a render failed or a hand-off was refused: the whole 2 ms wait
    Ended,   // the turn ends without waiting
  };
  void run();
  // One turn: snapshot, barge-in, collect, intake, end detection, eagerness,
  // driver job, work step, then an idle frame or the wait step. False when the
  // producer must end.
  bool turn();
  // Under the main lock: the turn's snapshot, and the pushed audio (into
  // `intake`) with the end request unless ramping or a barge-in is pending.
  TurnSnapshot takeSnapshot();
  // Starts an utterance at the first audio with a driver and stages the
  // audio; without a driver the audio is dropped.
  void takeIntake(const TurnSnapshot& snap);
  // The end of the active utterance: requested, or after endSilenceMs
  // without new audio.
  void detectEnd(const TurnSnapshot& snap);
  // The eagerness for the next job: the option, or in hybrid mode 3 or 24,
  // switched while an utterance is active as the frames in flight (driver
  // backlog, pending, ring) rise above 23 or fall to 11.
  int steerEagerness(int pending, int64_t unread);
  // The chunk renderer's batch once a speech frame of the utterance went
  // out, else 0.
  int chunkBatch() const;
  // Posts a driver job when the driver has work (new audio, the end to pass
  // on, a chunk to complete, frames running low before the utterance
  // drained) and has not failed in this utterance; outside hybrid mode
  // awaits and collects it. Returns the frames pending after it.
  int feedDriver(void* drv, int eagerness, int pending, bool chunkPossible);
  // The work of the turn, first match: a ramp step, a speech step, the
  // completion, an idle frame.
  Step workStep(const TurnSnapshot& snap, int pending, int B);
  Step speechStep(int pending, int B, bool teethHalted);
  // Ends the drained utterance; true when a ramp back to rest began.
  bool completeUtterance();
  // Idle with nothing in the ring or the queues.
  bool idleDue(const TurnSnapshot& snap) const;
  Step idleTurn();  // idleStep: Ended, or Failed when the frame was refused
  // Waits up to 2 ms for new work unless the turn collected a driver result;
  // after a failure the whole 2 ms, ended only by stop or a barge-in.
  void waitStep(bool failed, bool collected);
  void bargeIn();
  void startUtterance(int64_t chunkStart, double firstPush);
  void postJob(void* drv, int eagerness, int pending);
  void awaitJob();
  // Takes a finished job's result; false when there is none. A job in which
  // a driver call failed is recorded as a fatal "driver" failure and gives
  // no frames; its utterance then ends with the frames collected before.
  bool collectJob();
  // Under the dispatch lock: the finished job's frames into the local buffer.
  void takeJobFrames();
  void dispatchLoop();
  // The driver family's last error on the dispatch thread, emptied or read;
  // read as "" for a table without clearError.
  void clearDriverError();
  std::string driverError() const;
  bool renderSpeech(int n);  // false: a render failed or the hand-off was refused
  bool produceRamp();        // likewise
  bool idleStep();
  bool drained() const;
  void writeSkipLine(const char* how);

  // ---- stages.cpp ----
  bool enqueue(const float* crop, int kind, int source, int ordinal, const float* kp, double* ms, int64_t samplePos);
  bool enqueueRaw(const float* crop, int kind, int source, int ordinal, const float* kp, double* ms,
                  int64_t samplePos);
  bool enqueuePipe(const float* crop, int kind, int source, int ordinal, const float* kp, double* ms,
                   int64_t samplePos);
  void pasteLoop();
  bool pasteInto(const PasteJob& job);
  // Waits for a free slot, pastes into it and publishes it for generation
  // `gen`. onPasteThread: the slot time goes to stage C and the delay from
  // enqueuedMs to the delivery counters; else to *ms.
  bool pasteToRing(const float* crop, int kind, int source, int ordinal, const float* kp, uint64_t gen,
                   int64_t samplePos, double* ms, bool onPasteThread, double enqueuedMs);
  // Under the main lock, at the publication of a speech frame.
  bool deliverAtPull(int ordinal);
  int pull(uint8_t* rgb, size_t capacity, le_utt_frame_info* info);
  // A job for the paste or teeth queue (crop copied when given, zeros for a
  // NULL kp), made for the producer's generation.
  PasteJob makeJob(const float* crop, int kind, int source, int ordinal, const float* kp, int64_t samplePos,
                   double enqueuedMs, double pushedAt) const;
  // Appends job to queue once it holds fewer than max jobs, waiting on cv in
  // 2 ms steps; false when the engine stops or the job's generation is gone.
  bool queueJob(std::deque<PasteJob>& queue, size_t max, std::condition_variable& wake, PasteJob job,
                double* ms);

  // ---- teeth.cpp ----
  // The pass as one stage call sees it, taken under the main lock.
  struct TeethRef {
    std::shared_ptr<le::tessera::StreamBorrow> pass;
    uint64_t id = 0;
    uint64_t generation = 0;
    bool failed = false;
  };
  TeethRef teethRef();
  // True while an attached pass has failed: the producer renders nothing,
  // trying again every 2 ms, until a new attach clears the failure.
  bool teethBlocked();
  // Builds and installs a pass (le_utt_tessera_attach after its argument
  // checks); throws with the text that follows the call's prefix.
  void attachTeeth(const uint8_t* bank, int32_t nDonors, const double* cent, const double* cCanon,
                   const double* aperture, const int32_t* stamp, const uint8_t* headPt, int32_t headPtLen,
                   const char* headJson, const char* manifestJson);
  void stageAdopt(const TeethRef& ref);
  void teethFail(const TeethRef& ref, const std::string& text);
  void teethRefuse(const TeethRef& ref, const std::string& reason);
  void copyTeethStats(const TeethRef& ref);
  void holdFrame(std::vector<float>&& crop, int kind, int source, int ordinal, const float* kp, uint64_t gen,
                 double enqueuedMs, int64_t samplePos, double pushedAt);
  // The held frame as a paste job (its crop moved out); nothing is held after.
  PasteJob takeHeld();
  void notePushedAgain();
  bool enqueueTeethInline(const TeethRef& ref, const float* crop, int kind, int source, int ordinal,
                          const float* kp, double* ms, int64_t samplePos);
  bool enqueueTess(const float* crop, int kind, int source, int ordinal, const float* kp, double* ms,
                   int64_t samplePos);
  void tessLoop();
  void tessStage(PasteJob& job);
  // Writes the result's patch into the held crop (which is then no longer
  // held) and counts it; false, failing the stage, for a refused patch.
  bool patchHeld(const TeethRef& ref, const le::tessera::FrameResult& result);
  bool tessEmitHeld(const TeethRef& ref, const le::tessera::FrameResult& result, double* ms);
  bool tessEmitHeldP(const TeethRef& ref, const le::tessera::FrameResult& result);
  bool tessDrain(const TeethRef& ref, double* ms);
  bool tessDrainP(const TeethRef& ref);
  void submitPaste(PasteJob job);
  // The producer's part of a barge-in with an inline pass: drop the held
  // frame and start the pass's stream afresh.
  void teethBargeIn();
};

namespace le::utt {
// le_utt_create without the last-error handling: builds the context's
// renderer when it has none, then the engine. Throws on failure.
le_utt* create(le_ctx* ctx, const le_utt_opts& opts);
}  // namespace le::utt
