/*
 * Reads environment switches, validates ONNX Runtime outputs and adds up the time of scoped
 * network runs. A RunTimer takes its start when built and adds to one atomic total when destroyed,
 * so timers overlapping on several threads can sum to more than the wall time.
 */
#include "utterance/speech_nets.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace le::speech {

namespace {

std::atomic<bool> timing{false};
std::atomic<int64_t> timedNs{0};

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, value) == 0;
}

bool engine_quiet() { return env_is("VELMORA_ENGINE_QUIET", "1") && !env_is("VELMORA_DEBUG", "1"); }

// Compares the element count and not the shape: for need = 80, outputs of 1x80 and 80x1 both pass.
void check_output(const Ort::Value& v, size_t need, const char* what, bool half) {
  const auto info = v.GetTensorTypeAndShapeInfo();
  const auto type = info.GetElementType();
  const auto want = half ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  if (type != want) {
    throw std::runtime_error(std::string(what) + " is not " + (half ? "float16" : "float32"));
  }
  const size_t n = info.GetElementCount();
  if (n < need) {
    throw std::runtime_error(std::string(what) + " holds " + std::to_string(n) + " values, expected " +
                             std::to_string(need));
  }
}

// A start of -1 marks a timer built while timing was off; it adds nothing even if timing is turned
// on before it ends.
RunTimer::RunTimer() : start_(timing.load(std::memory_order_relaxed) ? steadyNs() : -1) {}

RunTimer::~RunTimer() {
  if (start_ >= 0) timedNs.fetch_add(steadyNs() - start_, std::memory_order_relaxed);
}

namespace testing {
void set_run_timing(bool on) { timing.store(on); }
int64_t run_ns() { return timedNs.load(); }
}  // namespace testing

}  // namespace le::speech
