// The core context le_ctx: one opened avatar bundle (manifest, identity,
// drive, paste stage, driver-video cursor) and its director renderer, built
// on first use. The le_ calls of le/le.h work on it; the utterance engine
// uses its parts directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bundle/cursor.h"
#include "bundle/identity.h"
#include "bundle/manifest.h"
#include "compute/paste.h"
#include "render/renderer.h"

struct le_ctx {
  // Opens the bundle (a directory or an IMX container); throws on failure,
  // unwinding what was built. threads is the renderer's thread count (the
  // caller's when threads_given, else le::pool::threads()).
  le_ctx(const std::string& bundle_dir, const std::string& model_key, int threads, const std::string& ep,
         bool threads_given);
  ~le_ctx();
  le_ctx(const le_ctx&) = delete;
  le_ctx& operator=(const le_ctx&) = delete;

  // The director renderer, built on first call: with `threads` when the
  // caller chose them or an ep was given, else with min(threads, 2) and one
  // "[le] director intra-op" line. A failed build leaves none; the next call
  // tries again.
  le::Renderer& ensureRenderer();

  le::Manifest manifest;
  le::Identity identity;
  le::Drive drive;
  std::unique_ptr<le::Renderer> renderer;
  std::unique_ptr<le::Paste> paste;
  int32_t threads = 0;
  std::string ep;
  bool threads_given = false;
  std::string model_key;
  std::unique_ptr<le::DriverCursor> cursor;
  std::vector<uint8_t> rgb;  // height x width x 3, written by le_paste_last
  const float* last_crop = nullptr;
};

struct le_prior {
  le::Manifest manifest;
  std::unique_ptr<le::DriverCursor> cursor;
  std::string backend;
};
