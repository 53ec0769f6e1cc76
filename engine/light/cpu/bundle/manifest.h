// The bundle manifest (format "le-bundle-v0"): a byte-level key scanner over
// the raw text and the reader that turns a bundle path into an le::Manifest.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "compute/unsharp.h"

namespace le {

// A parsed manifest. The member initialisers are the defaults; loadManifest
// overwrites every field that has a key.
struct Manifest {
  std::string dir;              // resolved bundle directory; members are found under it
  std::string agent;            // "agent"
  int NT = 0;                   // identity frames: "NT", else "frame_count"
  int H = 0;                    // canvas height (a chosen output's height when one is served)
  int W = 0;                    // canvas width
  int mSrcW = 0;                // paste space the transforms M were authored in:
  int mSrcH = 0;                //   "M_src_w"/"paste_source_width", "M_src_h"/"paste_source_height"
  int crop = 512;               // face crop side: "crop", else "crop_size"
  Unsharp unsharp;              // "amount", "sigma", "ksize"
  int frames = 0;               // idle-loop (drive) frames
  std::string lipTemplateJson;  // text of "lip_template.v1.json" when present
  int outputHeight = 0;         // short side of the chosen output; 0 = native canvas
  std::string driverMp4;        // driver video member of the chosen output
};

// Reads the manifest of a bundle directory or IMX v2 container (unwrapped
// once, see resolveBundlePath). outputHeight 0 serves the native canvas; a
// positive value asks for the published output with that short side. Throws
// std::runtime_error with a message naming what is wrong.
Manifest loadManifest(const std::string& path, int outputHeight);

namespace manifest_key {

// One occurrence of a quoted key followed by a colon.
struct KeyHit {
  size_t pos;   // first non-white-space byte after the colon (text length if none)
  int depth;    // "[" and "{" minus "]" and "}" before the key, outside strings
  bool scalar;  // the value starts with neither "[" nor "{" (false at the end)
};

// Every occurrence of `key` in text order. Accepts any bytes; a null key
// throws std::logic_error.
std::vector<KeyHit> keyHits(const std::string& text, const char* key);

// Position of the key's one scalar value: the single top-level (depth 1)
// scalar, else the single scalar at any depth; size_t(-1) when the key has no
// scalar value. Throws the "AMBIGUOUS" std::runtime_error when two or more
// candidates remain.
size_t scalarValuePos(const std::string& text, const char* key);

// The bytes between the opening quote of the key's scalar value and the next
// quote (no escape is decoded). False, leaving `out` alone, when the key has no
// scalar value, the value is not a quoted string, or it is empty and
// allowEmpty is false. May throw the AMBIGUOUS refusal of scalarValuePos.
bool quotedScalar(const std::string& text, const char* key, bool allowEmpty, std::string& out);

}  // namespace manifest_key

}  // namespace le
