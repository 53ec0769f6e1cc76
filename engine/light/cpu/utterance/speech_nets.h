// What the speech drivers' networks share around ONNX Runtime (the a2x driver
// and its shared speech encoder, the face-coefficient model, the motion
// driver): the log level of their environments, the check of an output
// before anything indexes it, and the run timer the benchmarks read.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <cstdint>

namespace le::speech {

// True when the environment variable `name` is set to exactly `value`.
bool env_is(const char* name, const char* value);

// True when VELMORA_ENGINE_QUIET is "1" and VELMORA_DEBUG is not "1": ONNX
// Runtime environments then log at error instead of warning.
bool engine_quiet();

// Throws "<what> holds N values, expected M" (or "<what> is not float32")
// unless `v` is a float tensor (float16 when `half`) of at least `need`
// elements: every network output is checked so before anything indexes it.
void check_output(const Ort::Value& v, size_t need, const char* what, bool half = false);

// Adds the time of one network run (shared encoder, streaming encoder or
// decoder, or one of the motion driver's networks) to a process-wide total
// while timing is on (benchmarks).
class RunTimer {
 public:
  RunTimer();
  ~RunTimer();
  RunTimer(const RunTimer&) = delete;
  RunTimer& operator=(const RunTimer&) = delete;

 private:
  int64_t start_;
};

namespace testing {
// Turns run timing on or off; run_ns is the total so far, in nanoseconds.
void set_run_timing(bool on);
int64_t run_ns();
}  // namespace testing

}  // namespace le::speech
