/*
 * Builds the ONNX Runtime session that runs a director graph, from a bundle's manifest, a model
 * name and an execution provider string. buildDirectorSession drives it: session options and
 * provider come first, then the custom op domains; after that the model bytes are read, given
 * their compose v2 structure and rewritten in memory, and a session is made from them. Where graph
 * and provider allow, the source cone is split off into a second, prep session. The steps share
 * state through Renderer::Impl, whose env, lip and identity are read here but not set. Refusals
 * are thrown, while a rewrite or hoist that does not apply is skipped.
 */
#include "render/director_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "bundle/identity.h"
#include "bundle/manifest.h"
#include "bundle/members.h"
#include "bundle/whole_file.h"
#include "compute/diag.h"
#include "compute/refuse.h"
#include "render/compose_v2_splice.h"
#include "render/coreml_cache.h"
#include "render/custom_ops.h"
#include "render/graph_rewrites.h"
#include "render/head_resize.h"
#include "render/int8_conv.h"
#include "render/source_cone.h"
#include "render/thread_hook.h"
#include "render/warp_fuse.h"
#include "render/warp_kernels.h"
#include "render/warp_rewrite.h"
#include "tessera/compose_v2.h"
#include "tessera/lip_contour.h"

namespace le {

const char* const kStudioAddress = "https://studio.velmora.example";

namespace {

constexpr const char* kTemplate = tessera::kLipTemplateMember;

// Set, and its first character is `c`.
bool envBegins(const char* name, char c) {
  // Opt-out switches test for '0' here, so an unset or empty variable leaves the feature on:
  // LE_GS_FAST and LE_GS_REWRITE work this way. Opt-in switches go through envOn instead.
  const char* v = std::getenv(name);
  return v && v[0] == c;
}

// Set, not empty and not beginning with '0'.
bool envOn(const char* name) {
  const char* v = std::getenv(name);
  // Just the first character counts: "01" is off, while "false" is on because it begins with 'f'.
  return v && v[0] != '\0' && v[0] != '0';
}

// Accepts a non-empty code of ASCII letters, digits, '-' and '_', compared by range so that the
// locale plays no part. legacyComposeMessage puts the code between quotes in a command the user
// may copy, so a code holding a space or a quote is replaced there by a placeholder.
bool safeAgentCode(const std::string& code) {
  if (code.empty()) return false;
  for (unsigned char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  }
  return true;
}

// The whole member, read as a regular file. quiet: false instead of the
// "cannot open" / "short read" refusals.
bool readModelBytes(const std::string& path, std::vector<uint8_t>& out, bool quiet) {
  out.clear();
  // Optional because the constructor may throw: an empty f and a file that is not ok() then share
  // one failure path.
  std::optional<RegularFile> f;
  try {
    f.emplace(path);
  } catch (const std::exception&) {
    // Not a regular file (a directory would report a huge size).
  }
  if (!f || !f->ok()) {
    if (quiet) return false;
    // The lines below dereference f, so they count on refuse not returning.
    refuse("Renderer: cannot open " + path);
  }
  const uint64_t size = f->size();
  // Checked before the cast and the resize, so that an absurd size ends as a refusal and not as a
  // truncated length. With a 32-bit size_t the limit is 2147483647 bytes, and a 3 GiB file is
  // refused.
  if (size > std::numeric_limits<size_t>::max() / 2) {
    if (quiet) return false;
    refuse("Renderer: cannot open " + path);
  }
  out.resize(static_cast<size_t>(size));
  if (!f->readExact(out.data(), out.size())) {
    // Drops the partly filled buffer, so that a failed read leaves out empty.
    out.clear();
    if (quiet) return false;
    refuse("Renderer: short read on " + path);
  }
  return true;
}

// The pointer may refer to the buffer of reason itself, so use it while that string is alive and
// unchanged, as the log calls here do.
const char* orNoReason(const std::string& reason) { return reason.empty() ? "no reason given" : reason.c_str(); }

std::unique_ptr<Ort::Session> createSession(Ort::Env& env, const std::vector<uint8_t>& bytes,
                                            const Ort::SessionOptions& options) {
  // The session is constructed inside the return expression, before the lock is released, so
  // creations that go through this function do not overlap.
  std::lock_guard<std::mutex> lock(sessionCreationMutex());
  return std::make_unique<Ort::Session>(env, bytes.data(), bytes.size(), options);
}

// The hoist serves a source input of four dimensions and batch 1; false
// with `reason` for any other shape.
bool batchOne(const std::vector<int64_t>& in, std::string& reason) {
  if (in.size() == 4 && in[0] == 1) return true;
  reason = "batch-1 lever; this graph declares batch " + std::to_string(in.empty() ? 0 : in[0]);
  return false;
}

// The source-cone split; false with `reason` when it does not apply (the
// prep session is then released). Exceptions of the two graph builders
// propagate; those of the session steps become the reason.
bool hoistSourceCone(Renderer::Impl& r, const std::vector<uint8_t>& model, const char* modelName, std::string& reason) {
  std::string boundary;
  const size_t concats = findSourceConeBoundary(model, boundary);
  // The boundary is a single tensor name, so the cut is defined just when one Concat consumes the
  // source; with none or several the graph stays whole.
  if (concats != 1) {
    reason = "expected exactly one Concat consuming P_rgb, found " + std::to_string(concats);
    return false;
  }
  std::vector<uint8_t> prep;
  if (!buildSourceConePrep(model, boundary, prep, reason)) return false;
  // A batch the hoist cannot serve shows in the source input's declaration:
  // refused there, before a prep session is built only to be dropped.
  std::vector<int64_t> declared;
  // When the dimensions cannot be read from the graph, this test is passed over and the same rule
  // is applied to the prep session's own input below.
  if (sourceInputDims(model, declared) && !batchOne(declared, reason)) return false;
  try {
    // The prep session gets fresh options, not r.options: one thread, no provider appended, no
    // thread hook and no profiling. It therefore runs on ORT's CPU provider even when the
    // per-frame session uses CoreML.
    Ort::SessionOptions prepOptions;
    prepOptions.SetIntraOpNumThreads(1);
    prepOptions.SetInterOpNumThreads(1);
    prepOptions.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    prepOptions.AddConfigEntry("session.intra_op.allow_spinning", "0");
    prepOptions.AddConfigEntry("mlas.disable_kleidiai", "1");
    r.prepSession = createSession(r.env, prep, prepOptions);

    const std::vector<int64_t> in = r.prepSession->GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    if (!batchOne(in, reason)) {
      r.prepSession.reset();
      return false;
    }
    const std::vector<int64_t> out = r.prepSession->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    // The rank is tested first because staticElementCount gives 1 for an empty shape, and because
    // exactly four dimensions are read from out further down. The second test keeps the byte size
    // within size_t: [1,32,64,64] has 131072 elements, or 524288 bytes.
    const uint64_t elems = out.size() == 4 ? staticElementCount(out) : 0;
    if (elems == 0 || elems > std::numeric_limits<size_t>::max() / sizeof(float)) {
      reason = "boundary shape is not static";
      r.prepSession.reset();
      return false;
    }
    std::vector<uint8_t> perFrame;
    // The per-frame graph takes the boundary as an input, so it needs the concrete shape that the
    // prep session has just reported. That is why the prep session is created first.
    if (!buildSourceConePerFrame(model, boundary, out.data(), 4, perFrame, reason)) {
      r.prepSession.reset();
      return false;
    }
    // Built with r.options, so the provider, custom domains and thread hook chosen earlier apply
    // to it. The boundary fields are filled in after this succeeds, so a session that fails to
    // build leaves them cleared.
    r.session = createSession(r.env, perFrame, r.options);
    r.boundaryName = boundary;
    r.boundaryElems = static_cast<size_t>(elems);
    r.boundaryDims = out;
    std::fprintf(diag_stream(),
                 "[le] source-cone hoist: '%s' [%lld,%lld,%lld,%lld] leaves the per-frame graph and is prefetched per "
                 "SOURCE FRAME on one spare core (%s)\n",
                 boundary.c_str(), static_cast<long long>(out[0]), static_cast<long long>(out[1]),
                 static_cast<long long>(out[2]), static_cast<long long>(out[3]), modelName);
    return true;
  } catch (const std::exception& e) {
    // A throw from buildSourceConePerFrame lands here too, as it is called inside the try. Both
    // sessions are released, so the caller can go on to build the unsplit graph.
    reason = e.what();
    r.prepSession.reset();
    r.session.reset();
    return false;
  }
}

}  // namespace

// Product of the dimensions, with 0 meaning "not static": a zero or negative dimension, such as
// the -1 of a dynamic axis, gives 0, and so does a product that overflows. An empty list gives 1,
// the count of a scalar.
uint64_t staticElementCount(const std::vector<int64_t>& dims) {
  uint64_t n = 1;
  for (int64_t d : dims) {
    if (d <= 0) return 0;
    // Dividing the limit first detects the overflow before the multiplication could wrap.
    if (n > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(d)) return 0;
    n *= static_cast<uint64_t>(d);
  }
  return n;
}

std::mutex& sessionCreationMutex() {
  // A function-local static is initialised once even when several threads make the first call
  // together. Code that creates sessions elsewhere must lock this same mutex to be serialised with
  // createSession.
  static std::mutex m;
  return m;
}

// Skips seven characters, the length of "coreml" plus one separator, so "coreml:gpu" gives "gpu".
// Plain "coreml" has six characters and gives "all". The prefix itself is not checked here.
std::string coremlUnitWord(const std::string& ep) { return ep.size() > 7 ? ep.substr(7) : "all"; }

std::string coremlComputeUnits(const std::string& ep) {
  const std::string word = coremlUnitWord(ep);
  if (word == "cpu") return "CPUOnly";
  if (word == "gpu") return "CPUAndGPU";
  if (word == "ane") return "CPUAndNeuralEngine";
  // Reached by "all" and by any word not listed above.
  return "ALL";
}

void appendCoreMlProvider(Ort::SessionOptions& options, const std::string& provider,
                          const std::map<std::string, std::string>& entries) {
  std::vector<const char*> keys, values;
  // Bound by reference so that the c_str() pointers refer to the map's own strings; copies would
  // leave them dangling after each iteration. The map has to stay unchanged until the call below
  // returns.
  for (const auto& [k, v] : entries) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  // The C API reports failure through a status, which ThrowOnError turns into an exception.
  Ort::ThrowOnError(Ort::GetApi().SessionOptionsAppendExecutionProvider(options, provider.c_str(), keys.data(),
                                                                         values.data(), keys.size()));
}

std::string legacyComposeMessage(const Manifest& manifest, const std::string& modelName, const std::string& reason) {
  return "LEGACY COMPOSE REFUSED for identity '" + (manifest.agent.empty() ? manifest.dir : manifest.agent) + "' (" +
         modelName + "): " + reason +
         ". This avatar file was published before compose v2 (the mouth-corner fix) and this engine renders compose v2 "
         "only. Get the avatar's current file: an SDK that downloads by agent code refreshes it by itself; a file you "
         "keep must be downloaded again (`velmora pull \"" +
         (safeAgentCode(manifest.agent) ? manifest.agent : std::string("<agent code>")) +
         "\" --force`, or \"Download model\" in the agent's studio at " + kStudioAddress + ").";
}

// Does not return. The message goes to stderr as well as into the exception, so it is seen even if
// a caller swallows the throw.
void refuseLegacyCompose(const Manifest& manifest, const std::string& modelName, const std::string& reason) {
  const std::string message = legacyComposeMessage(manifest, modelName, reason);
  std::fprintf(stderr, "[le] ERROR: %s\n", message.c_str());
  throw std::runtime_error("Renderer: " + message);
}

namespace {

// The session options of a director session: r.options and r.profiling.
void setSessionOptions(Renderer::Impl& r, int intraOpThreads) {
  // Starts from blank options, so that a second build does not inherit a provider, domain or
  // profile setting from the first.
  r.options = Ort::SessionOptions();
  r.options.SetIntraOpNumThreads(intraOpThreads);
  // The hook is looked up for the calling thread, so the build has to run on the thread that the
  // hook was set for.
  if (const OrtThreadHook* hook = ortThreadHookForThisThread()) {
    r.options.SetCustomCreateThreadFn(ortCreateThread);
    // ORT takes a plain void pointer, hence the cast. It hands the pointer to ortCreateThread
    // while it makes the session's threads, so the hook must live at least until session creation
    // is done.
    r.options.SetCustomThreadCreationOptions(const_cast<OrtThreadHook*>(hook));
    r.options.SetCustomJoinThreadFn(ortJoinThread);
  }
  r.options.SetInterOpNumThreads(1);
  r.options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  if (!envBegins("LE_ORT_SPIN", '1')) r.options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  r.options.AddConfigEntry("mlas.disable_kleidiai", "1");
  r.profiling = false;
  // An empty LE_ORT_PROFILE counts as unset. r.profiling records the choice beside the options.
  if (const char* prefix = std::getenv("LE_ORT_PROFILE"); prefix && *prefix) {
    r.options.EnableProfiling(prefix);
    r.profiling = true;
  }
}

// The execution provider `ep` ("" is the CPU provider, which needs nothing
// appended); refuses XNNPACK and names it does not know.
void appendExecutionProvider(Renderer::Impl& r, const Manifest& manifest, const std::string& ep, bool coreml) {
  if (ep.empty()) return;
  // A prefix match, so a name with a suffix after "xnnpack" is refused as well. It comes before
  // the unknown-name test to give the more exact message.
  if (ep.rfind("xnnpack", 0) == 0)
    refuse("Renderer: ep '" + ep +
           "' is REFUSED. This renderer rewrites its graph to velmora custom-domain nodes "
           "(com.velmora::GridSampleFast, and com.velmora::WarpDirector wherever LE_WARP_NODE is on), and ORT's "
           "XNNPACK execution provider SEGFAULTS while partitioning a graph that carries them. It is a signal, not "
           "an exception, so it cannot be caught and reported. Use the default ep (\"\", the ORT CPU EP), which "
           "opens the same bundle on the same bytes.");
  if (!coreml) refuse("Renderer: unknown ep '" + ep + "'");
  const std::map<std::string, std::string> entries = {
      {"ModelFormat", "MLProgram"},
      {"MLComputeUnits", coremlComputeUnits(ep)},
      {"ModelCacheDirectory", coremlCacheDir(manifest.dir)},
  };
  appendCoreMlProvider(r.options, "CoreML", entries);
}

// The custom domains and the GridSample switch: with LE_GS_FAST=0 only the
// int8 domain (refused when the model at `path` has GridSampleFast baked in),
// else both domains. Returns whether the load-time GridSample rewrite is on.
bool registerDomains(Renderer::Impl& r, const std::string& path, bool coreml, const char* model) {
  if (envBegins("LE_GS_FAST", '0')) {
    bool baked = false;
    std::vector<uint8_t> bytes;
    // Read quietly: if the file cannot be read, baked stays false and the later, non-quiet read in
    // buildDirectorSession reports the real cause.
    if (readModelBytes(path, bytes, true)) {
      try {
        baked = graphHasBakedGridSampleFast(bytes);
      } catch (const std::exception&) {
        // A graph that cannot be inspected counts as baked, since going on without the kernel
        // could fail inside ORT.
        baked = true;
      }
    }
    if (baked)
      refuse("Renderer: LE_GS_FAST=0 (or VELMORA_LUMETH2_GRIDSAMPLE_FAST=0, which sets it) was asked for, but " +
             path +
             " has com.velmora::GridSampleFast BAKED INTO THE GRAPH. That flag disables the custom-op registration, "
             "so there would be no kernel to bind and this session would die inside ORT with 'GridSampleFast(-1) is "
             "not a registered function/op'. There is no standard-GridSample arm on this bundle to measure: the "
             "artifact itself is non-standard. Run the A/B on a STANDARD-ONNX bundle, or unset the flag to load this "
             "one.");
    registerInt8ConvVNNI(r.options);
    // Returning false also keeps the load-time rewrite from adding GridSampleFast nodes, for which
    // this branch registers no kernel.
    return false;
  }
  const bool gridSampleRewrite = !envBegins("LE_GS_REWRITE", '0');
  registerGridSampleFast(r.options);
  registerInt8ConvVNNI(r.options);
  if (!coreml && !gridSampleRewrite)
    std::fprintf(diag_stream(),
                 "[le] LE_GS_REWRITE=0: load-time std GridSample -> com.velmora::GridSampleFast rewrite DISABLED "
                 "(%s); the custom op is still registered, so a baked bundle loads and runs its baked kernel. A "
                 "standard bundle now runs ORT's own GridSample.\n",
                 model);
  return gridSampleRewrite;
}

// The mandatory compose-v2 splice of the lip template's structure for
// `member` into `bytes`; refuses a bundle published before compose v2 and a
// graph whose lip_delivery canvas is not the manifest's crop.
void spliceComposeV2Structure(const Renderer::Impl& r, const Manifest& manifest, const std::string& modelName,
                              const std::string& member, std::vector<uint8_t>& bytes) {
  // reportPasses later dereferences r.lip without a test and relies on this refusal.
  if (!r.lip || bytes.empty())
    refuseLegacyCompose(manifest, modelName, "the director graph could not be read for the compose v2 splice");
  std::vector<uint8_t> structure;
  std::string sourceSha, reason, structureSha;
  // Three outcomes: 0 means the template has no structure for this member, a negative value means
  // it was found unusable and reason says why, and a positive value lets the splice go on.
  const int found = tessera::composeV2StructureFromTemplate(manifest.lipTemplateJson, member, structure, sourceSha,
                                                            reason, &structureSha);
  if (found == 0)
    refuseLegacyCompose(manifest, modelName,
                        std::string("its ") + kTemplate + " carries no compose_v2 structure for " + member +
                            " (a bundle published before compose v2)");
  if (found < 0)
    refuseLegacyCompose(manifest, modelName, std::string("compose v2 did not splice: ") + orNoReason(reason));
  int canvas = 0, firstDimension = 0;
  if (!spliceComposeV2(bytes, structure, reason, sourceSha, &canvas, &firstDimension, structureSha))
    refuseLegacyCompose(manifest, modelName, std::string("compose v2 did not splice: ") + orNoReason(reason));
  // The lip contour must be drawn on a canvas of the size the graph expects, so the two must be
  // equal: a canvas of 256 with a crop of 320 is refused.
  if (canvas != manifest.crop)
    refuse("Renderer: the compose v2 graph's lip_delivery canvas is " + std::to_string(canvas) +
           " and this bundle's manifest declares crop " + std::to_string(manifest.crop) +
           " — refusing to feed a lip contour rasterised on the wrong canvas");
}

// With LE_WARP_FUSE set, the warp node's grid, exit and keypoint Subs fused
// into it; one line says what was fused.
void fuseWarp(std::vector<uint8_t>& bytes) {
  // The caller must have checked that LE_WARP_FUSE is set, because strcmp cannot take a null
  // pointer. The exact word "verify" selects the comparing mode; other enabling values, such as
  // "1", select the plain fuse.
  const char* mode = std::getenv("LE_WARP_FUSE");
  const bool verify = std::strcmp(mode, "verify") == 0;
  WarpFuseCensus census;
  std::string fuseReason;
  if (rewriteWarpFuse(bytes, verify, &census, fuseReason) > 0) {
    const std::string grid = census.gridFused ? (verify ? "computed beside ORT's" : "in the warp")
                                              : "NOT fused: " + census.gridReason;
    const std::string exit = census.exitFused ? "in the warp" : "NOT fused: " + census.exitReason;
    std::fprintf(diag_stream(),
                 "[le] warp fuse%s: grid %s, exit %s, %d keypoint Sub(s) -> SubBcastKHWC (%zu nodes removed; "
                 "multiply-add form %s)\n",
                 verify ? " VERIFY" : "", grid.c_str(), exit.c_str(), static_cast<int>(census.subs), census.removed,
                 warpFlowOrtFmaForm() ? "fma" : "plain");
  } else {
    std::fprintf(diag_stream(), "[le] warp fuse NOT applied (%s) — the warp node loads as before\n",
                 orNoReason(fuseReason));
  }
}

// The warp block as one node (CPU only, with LE_WARP_NODE on), then the warp
// fuse. Returns whether the warp node is in the graph.
bool moveWarpToOneNode(std::vector<uint8_t>& bytes) {
  std::string reason;
  const size_t removed = rewriteWarpBlockToCustomOp(bytes, reason);
  // Zero removed nodes means the rewrite did not apply. The fuse is then skipped too, as it works
  // on the warp node.
  if (removed == 0) {
    std::fprintf(diag_stream(),
                 "[le] director warp NOT moved to one node (%s) — the graph loads exactly as it did before\n",
                 orNoReason(reason));
    return false;
  }
  std::fprintf(diag_stream(),
               "[le] director warp -> com.velmora::WarpDirector (%zu nodes removed, the source cone with them)\n",
               removed);
  if (envOn("LE_WARP_FUSE")) fuseWarp(bytes);
  return true;
}

// The source-cone hoist where it applies; one line says why it does not.
// Returns whether the cone was hoisted (r.session is then built).
bool hoistWherePossible(Renderer::Impl& r, const std::vector<uint8_t>& bytes, const char* model,
                        const std::string& ep, bool coreml, bool warped) {
  // For a provider other than CoreML this word has no meaning, and it is used just where coreml is
  // true.
  const std::string word = coremlUnitWord(ep);
  if (!coreml && warped) {
    std::fprintf(diag_stream(),
                 "[le] source-cone hoist SKIPPED (%s): the warp node subsumes the cone — there is nothing left to "
                 "hoist\n",
                 model);
  } else if (coreml && (word == "all" || word == "gpu")) {
    std::fprintf(diag_stream(),
                 "[le] source-cone hoist NOT applied (%s): CoreML unit set '%s' can place the director on the GPU and "
                 "the 12.58 MB boundary input would cross that partition every frame (measured 0.61x on an M4) — the "
                 "cone stays in the graph\n",
                 model, word.c_str());
  } else if (r.identity && (r.identity->pMap.data || !r.identity->priorPath.empty()) && !bytes.empty()) {
    std::string reason;
    if (hoistSourceCone(r, bytes, model, reason)) return true;
    std::fprintf(diag_stream(), "[le] source-cone hoist NOT applied (%s): %s\n", model, reason.c_str());
  }
  return false;
}

// Node counts of the load-time graph rewrites.
struct Rewrites {
  size_t gridSamples = 0, blends = 0, heads = 0;
};

// One line per rewrite that changed the graph, then the compose line.
void reportPasses(const Renderer::Impl& r, const Rewrites& n, const char* model) {
  // A pass with a count of zero stays silent, so a missing line means that its pattern was not
  // rewritten.
  if (n.gridSamples)
    std::fprintf(diag_stream(), "[le] std GridSample -> com.velmora::GridSampleFast load-time rewrite: %zu node(s) (%s)\n",
                 n.gridSamples, model);
  if (n.blends)
    std::fprintf(diag_stream(),
                 "[le] L3 student blend MatMul -> Gemm load-time normalisation: %zu node(s) (%s) — a pre-2026-09-11 "
                 "student; as MatMul this graph aborts Apple's MPSGraph compiler on every CoreML unit that includes "
                 "the GPU\n",
                 n.blends, model);
  if (n.heads)
    std::fprintf(diag_stream(),
                 "[le] head cubic x2 -> Pad(edge,2)+Conv5x5(dw)+DepthToSpace(2,CRD) load-time rewrite: %zu node(s) "
                 "(%s) — the same filter to fp32 round-off; ORT's cubic Resize kernel is the pole on every CPU-class EP "
                 "and no CoreML/NNAPI EP can claim it\n",
                 n.heads, model);
  std::fprintf(diag_stream(),
               "[le] compose: COMPOSE V2 (%s) — lip contour + mouth-window compose + seam match, spliced at load from "
               "the structure %s carries (sha-bound to this member); lip_delivery fed from the %s contour, %d verts, "
               "feather %.1f px\n",
               model, kTemplate, "lip-map-v1", r.lip->nv, static_cast<double>(r.lip->featherPx));
}

}  // namespace

void buildDirectorSession(Renderer::Impl& r, int intraOpThreads, const Manifest& manifest,
                          const std::string& modelName, const std::string& ep) {
  // Provider case; no prep session from an earlier attempt.
  const bool coreml = ep.rfind("coreml", 0) == 0;
  // Cleared first so that a build without a hoist does not leave a prep session or boundary
  // belonging to another graph.
  r.prepSession.reset();
  r.boundaryName.clear();
  r.boundaryElems = 0;
  r.boundaryDims.clear();
  const char* model = modelName.c_str();
  const std::string member = "model_" + modelName + ".onnx";

  // Must run before the two calls that follow: it replaces r.options, which would discard the
  // provider and domains they add.
  setSessionOptions(r, intraOpThreads);
  appendExecutionProvider(r, manifest, ep, coreml);
  const std::string path = resolveMember(manifest.dir, member);
  const bool gridSampleRewrite = registerDomains(r, path, coreml, model);

  // The model bytes, spliced and rewritten.
  r.hasLipDelivery = false;
  std::vector<uint8_t> bytes;
  readModelBytes(path, bytes, false);
  // The splice gets the bytes as read, because the structure is bound by sha to this member. The
  // rewrites below change the bytes and so come after it.
  spliceComposeV2Structure(r, manifest, modelName, member, bytes);
  // The tests run left to right, so with CoreML or with LE_WARP_NODE off the graph is not touched.
  const bool warped = !coreml && envOn("LE_WARP_NODE") && moveWarpToOneNode(bytes);
  Rewrites rewrites;
  // CoreML keeps the standard GridSample nodes. The blend and head passes below run for either
  // provider.
  rewrites.gridSamples = (!coreml && gridSampleRewrite) ? rewriteGridSampleToFast(bytes) : 0;
  rewrites.blends = normaliseStudentBlend(bytes);
  rewrites.heads = rewriteHeadCubicResize(bytes);

  // Comes after the rewrites so that the split graph is cut from the rewritten bytes. On failure
  // those bytes are still whole and serve the ordinary session below.
  const bool hoisted = hoistWherePossible(r, bytes, model, ep, coreml, warped);
  reportPasses(r, rewrites, model);

  // The director session, unless the hoist built it, and the ep in use.
  r.hasLipDelivery = true;
  if (!hoisted) r.session = createSession(r.env, bytes, r.options);
  // The empty name is stored as "cpu"; other names are kept as given, unit suffix included.
  r.ep = ep.empty() ? "cpu" : ep;
  std::fprintf(stderr, "[le] director ep=%s (%s)\n", r.ep.c_str(),
               coreml ? "ORT CoreML EP; unclaimed nodes on the CPU EP; std GridSample kept in the graph"
                      : "ORT CPU EP");
}

}  // namespace le
