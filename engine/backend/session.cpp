// Opening a session: the bundle (a directory, or a container unpacked into a
// private directory), the model key, threads and provider, the core's
// context, the environment the core reads later, and the audio producer.
#include "session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "assets.h"
#include "container.h"
#include "options.h"

namespace {

// Model keys tried in order; the first is also the fallback.
constexpr const char* kModelKeyOrder[] = {"b1_int8", "b1_fp32", "b24_int8", "b24_fp32"};

// True when the bundle's member "model_<key>.onnx" opens for reading. The
// key goes through the core's member-name rules like any member name.
bool modelPresent(const std::string& bundleDir, const std::string& key) {
  char scratch[2048];
  const std::string member = "model_" + key + ".onnx";
  return le_bundle_resolve_member(bundleDir.c_str(), member.c_str(), scratch, sizeof scratch) == 1;
}

std::string chooseModelKey(const std::string& bundleDir, const be_open_opts* opts) {
  if (opts && opts->model_key && *opts->model_key && modelPresent(bundleDir, opts->model_key))
    return opts->model_key;
  for (const char* key : kModelKeyOrder)
    if (modelPresent(bundleDir, key)) return key;
  return kModelKeyOrder[0];
}

// Makes the private extraction directory and unpacks the container into it.
// Returns 0 with dir set, or 5 (no directory) or 3 (extraction failed,
// directory removed again).
int32_t unpackContainer(const char* path, std::string& dir) {
  const char* tmp = be_nonempty_env("TMPDIR");
  std::string root = tmp ? tmp : "/tmp";
  while (!root.empty() && root.back() == '/') root.pop_back();
  std::string made = root + "/libengine-l2l-XXXXXX";
  if (!::mkdtemp(made.data())) return kBeNoResources;
  int rc;
  try {
    rc = be_extract_container(path, made.c_str());
  } catch (...) {
    rc = kBeContainerInvalid;
  }
  if (rc != kBeContainerOk) {
    be_remove_tree(made);
    return kBeUnpackFailed;
  }
  dir = std::move(made);
  return kBeOk;
}

// The core's grid-sample switch takes the plug-in's value unless it has one.
void copyIfUnset(const char* from, const char* to) {
  if (const char* v = be_nonempty_env(from)) ::setenv(to, v, 0);
}

// True when the session runs the core's utterance engine.
bool utteranceProducerChosen() {
  const char* v = be_renamed_env("VELMORA_LUMETH2_PRODUCER", "VELMORA_L2L_PRODUCER");
  if (!v) return false;
  if (std::strcmp(v, "utterance") == 0) return true;
  if (std::strcmp(v, "utt") == 0) {
    std::fprintf(stderr, "[lumeth-2] DEPRECATED producer value \"utt\" — use \"utterance\"\n");
    return true;
  }
  return false;
}

// Everything after the context exists; the session owns what it holds, so
// a failure here is undone by be_destroy.
int32_t attachProducer(be_session* s, const std::string& bundleDir, int32_t threads, const char* provider) {
  be_asset_env_full_window();
  copyIfUnset("VELMORA_LUMETH2_GRIDSAMPLE_FAST", "LE_GS_FAST");
  copyIfUnset("VELMORA_LUMETH2_GRIDSAMPLE_REWRITE", "LE_GS_REWRITE");
  be_asset_env_window_pair();

  if (utteranceProducerChosen()) {
    s->use_utterance = true;
    le_utt_opts o{};
    o.motion_dir = bundleDir.c_str();
    o.threads = threads;
    o.ep = provider;
    o.steady_model = "b24_fp32";
    o.eager = -2;
    o.end_silence_s = 0.6;
    o.ramp_frames = 0;
    o.interrupt_ramp_frames = 0;
    s->utt = le_utt_create(s->ctx, &o);
    if (!s->utt) {
      std::fprintf(stderr, "[lumeth2-light] open refused: le_utt_create failed: %s\n", le_utt_last_error());
      return kBeEngineCreateFailed;
    }
    return kBeOk;
  }
  s->a2x = le_a2x_create(bundleDir.c_str(), threads);
  if (s->a2x) le_a2x_reset(s->a2x, 0, 1, 1);
  return kBeOk;
}

int32_t openSession(const char* path, const be_open_opts* opts, be_session** out) {
  std::string tempDir;
  std::string bundleDir = path;
  if (be_is_packed_container(path)) {
    const int32_t status = unpackContainer(path, tempDir);
    if (status != kBeOk) {
      std::fprintf(stderr, "[lumeth2-light] open refused: packed-container unwrap failed (status %d) for %s\n",
                   static_cast<int>(status), path);
      return status;
    }
    bundleDir = tempDir;
  }
  // Until the session holds it, the extraction directory is removed here on
  // every way out, exceptions included.
  struct DirGuard {
    std::string* dir;
    ~DirGuard() {
      if (dir && !dir->empty()) be_remove_tree(*dir);
    }
  } guard{&tempDir};

  const std::string key = chooseModelKey(bundleDir, opts);
  const int32_t threads = be_choose_threads(opts ? opts->threads : 0, std::thread::hardware_concurrency());
  const char* provider = opts && opts->prefer_gpu ? "coreml:all" : "";

  le_ctx* ctx = le_create(bundleDir.c_str(), key.c_str(), threads, provider);
  if (!ctx) {
    std::fprintf(stderr, "[lumeth2-light] open refused: le_create(%s, %s) failed: %s\n", bundleDir.c_str(),
                 key.c_str(), le_last_error());
    return kBeEngineCreateFailed;
  }
  be_session* s = new (std::nothrow) be_session;
  if (!s) {
    le_destroy(ctx);
    return kBeNoResources;
  }
  s->ctx = ctx;
  s->temp_dir = std::move(tempDir);  // the session removes it from now on
  guard.dir = nullptr;
  s->width = le_width(ctx);
  s->height = le_height(ctx);
  s->nt = le_nt(ctx);
  s->drive_frames = le_drive_frames(ctx);

  int32_t status;
  try {
    status = attachProducer(s, bundleDir, threads, provider);
  } catch (...) {
    status = kBeNoResources;
  }
  if (status != kBeOk) {
    be_destroy(s);
    return status;
  }
  *out = s;
  return kBeOk;
}

}  // namespace

int32_t be_open(const char* path, const char* /*text*/, uint64_t /*text_len*/, const be_open_opts* opts,
                be_session** out) {
  if (!path || !out) return kBeNullArgument;
  *out = nullptr;
  try {
    return openSession(path, opts, out);
  } catch (...) {
    // Only allocations throw before the session exists; what was made is
    // undone on the way out.
    return kBeNoResources;
  }
}

int32_t be_renderer_open(const be_renderer_host* host, const char* path, const char* text, const char* options,
                         be_session** out) {
  if (out) *out = nullptr;
  int32_t status;
  try {
    const be_renderer_options parsed = be_parse_renderer_options(options);
    be_open_opts opts{};
    opts.prefer_gpu = parsed.prefer_gpu;
    opts.model_key = parsed.model_key.empty() ? nullptr : parsed.model_key.c_str();
    opts.threads = parsed.threads;
    const bool hasText = text && *text;
    status = be_open(path, hasText ? text : nullptr, hasText ? std::strlen(text) : 0, &opts, out);
  } catch (...) {
    status = kBeNoResources;
  }
  if (status != kBeOk && host && host->log) host->log(host->user, 3, le_last_error());
  return be_renderer_status(status);
}
