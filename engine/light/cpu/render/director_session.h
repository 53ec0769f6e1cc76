// The director session build: session options, execution provider, custom
// operator domains, the model bytes with the compose-v2 splice and the
// load-time graph passes, the source-cone hoist decision, and one
// "[le] ..." line per decision.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "render/renderer_impl.h"

namespace le {

struct Manifest;

// Where the legacy-compose refusal sends a user to download an avatar again.
extern const char* const kStudioAddress;

// Builds r.session (and, when the source cone is hoisted, r.prepSession,
// r.boundaryName and r.boundaryElems) for the member "model_" + modelName +
// ".onnx"; sets r.options, r.profiling, r.hasLipDelivery and r.ep. Needs
// r.lip for the compose-v2 splice. Throws std::runtime_error,
// Ort::Exception, or what a graph pass throws.
void buildDirectorSession(Renderer::Impl& r, int intraOpThreads, const Manifest& manifest,
                          const std::string& modelName, const std::string& ep);

// Writes "[le] ERROR: <message>" to standard error and throws
// std::runtime_error("Renderer: " + message), the message saying that this
// avatar file predates compose v2 and how to get it again.
[[noreturn]] void refuseLegacyCompose(const Manifest& manifest, const std::string& modelName,
                                      const std::string& reason);

// The refusal's message without the prefix. The agent code goes into the
// copy-paste command only when it is letters, digits, '-' and '_'.
std::string legacyComposeMessage(const Manifest& manifest, const std::string& modelName, const std::string& reason);

// Appends an execution provider by name with string options (in the map's
// order). Throws Ort::Exception when the runtime refuses.
void appendCoreMlProvider(Ort::SessionOptions& options, const std::string& provider,
                          const std::map<std::string, std::string>& entries);

// The CoreML compute units of an ep beginning "coreml": "CPUOnly" (":cpu"),
// "CPUAndGPU" (":gpu"), "CPUAndNeuralEngine" (":ane"), else "ALL".
std::string coremlComputeUnits(const std::string& ep);
// The unit word of such an ep: everything after its seventh character, or
// "all" when it has no more than seven.
std::string coremlUnitWord(const std::string& ep);

// Element count of a shape whose dimensions are all known: the product in
// 64 bits, or 0 when a dimension is 0 or below (symbolic) or the product
// overflows.
uint64_t staticElementCount(const std::vector<int64_t>& dims);

// Serialises session creation with custom operator domains across threads:
// ONNX Runtime's first registration of a domain in a session is not safe
// against another at the same moment.
std::mutex& sessionCreationMutex();

}  // namespace le
