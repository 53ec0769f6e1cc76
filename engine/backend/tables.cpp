// The two exported entry points, the static operation tables they return and
// the translation of back-end statuses into renderer statuses.
#include <cstddef>

#include "session.h"

// Layouts a host relies on, byte for byte.
static_assert(sizeof(void*) == 8, "the records are laid out for 64-bit hosts");
// The size alone would miss two members of equal width trading places, so the offsets are pinned
// as well. Here the four pointers of empty start at 64 and end the record at 96.
static_assert(sizeof(be_backend_ops) == 96);
static_assert(offsetof(be_backend_ops, name) == 8 && offsetof(be_backend_ops, reserved) == 16);
static_assert(offsetof(be_backend_ops, open) == 24 && offsetof(be_backend_ops, info) == 32);
static_assert(offsetof(be_backend_ops, pull) == 40 && offsetof(be_backend_ops, destroy) == 48);
static_assert(offsetof(be_backend_ops, push) == 56 && offsetof(be_backend_ops, empty) == 64);
static_assert(sizeof(be_renderer_ops) == 88);
static_assert(offsetof(be_renderer_ops, abi) == 4 && offsetof(be_renderer_ops, name) == 8);
static_assert(offsetof(be_renderer_ops, runtime) == 16 && offsetof(be_renderer_ops, open) == 24);
static_assert(offsetof(be_renderer_ops, info) == 32 && offsetof(be_renderer_ops, push) == 40);
static_assert(offsetof(be_renderer_ops, pull) == 48 && offsetof(be_renderer_ops, flush) == 56);
static_assert(offsetof(be_renderer_ops, unsupported) == 64 && offsetof(be_renderer_ops, interrupt) == 72);
static_assert(offsetof(be_renderer_ops, close) == 80);
static_assert(sizeof(be_open_opts) == 48);
static_assert(offsetof(be_open_opts, prefer_gpu) == 4 && offsetof(be_open_opts, model_key) == 16);
static_assert(offsetof(be_open_opts, threads) == 32);
static_assert(offsetof(be_renderer_host, user) == 8 && offsetof(be_renderer_host, log) == 16);
// 92 is not a multiple of 8, nor is the 28 of be_renderer_info: a pointer or 64-bit member added
// to either would raise its alignment and change its size.
static_assert(sizeof(be_backend_info) == 92);
static_assert(offsetof(be_backend_info, width) == 32 && offsetof(be_backend_info, nt) == 48);
static_assert(offsetof(be_backend_info, zero) == 52 && offsetof(be_backend_info, fps) == 56);
static_assert(offsetof(be_backend_info, reserved) == 60);
static_assert(sizeof(be_renderer_info) == 28);
static_assert(offsetof(be_renderer_info, samples_per_frame) == 20 && offsetof(be_renderer_info, one) == 24);
static_assert(sizeof(be_frame_info) == 32);
static_assert(offsetof(be_frame_info, bytes) == 4 && offsetof(be_frame_info, kind) == 8);
static_assert(offsetof(be_frame_info, valid) == 12 && offsetof(be_frame_info, reserved) == 16);
static_assert(sizeof(be_renderer_frame) == 40);
static_assert(offsetof(be_renderer_frame, index) == 8 && offsetof(be_renderer_frame, kind) == 16);
static_assert(offsetof(be_renderer_frame, valid) == 20 && offsetof(be_renderer_frame, reserved1) == 24);
static_assert(offsetof(be_renderer_frame, bytes) == 32);

// The same value as kBeRendererNoAudioEngine. The argument is ignored, so it may be null.
int32_t be_renderer_unsupported(void*) { return 10; }

namespace {

// Initialised by position, so the entries must stay in the record's order; the null after the name
// fills reserved and the last four fill empty.
constexpr be_backend_ops kBackendOps = {
    1, kBeEngineName, nullptr, be_open, be_get_info, be_pull, be_destroy, be_push, {nullptr, nullptr, nullptr, nullptr},
};

// Starts with the table's own size, 88. Order matters here too: flush and interrupt have the same
// signature, so the compiler would accept them swapped.
constexpr be_renderer_ops kRendererOps = {
    sizeof(be_renderer_ops), 1,       kBeEngineName,     "onnxruntime-cpu",         be_renderer_open,
    be_renderer_get_info,    be_renderer_push, be_renderer_pull, be_renderer_flush, be_renderer_unsupported,
    be_renderer_interrupt,   be_renderer_close,
};

}  // namespace

extern "C" {

// The table has static storage: the caller gets a borrowed pointer and must not free it.
BE_API const be_backend_ops* be_engine_backend_entry(void) { return &kBackendOps; }

// Only 1 is answered, the value the table also carries in its abi field; any other number gives
// null, which the host has to check for.
BE_API const be_renderer_ops* velmora_renderer_entry(int abi) { return abi == 1 ? &kRendererOps : nullptr; }

}  // extern "C"
