// The blend head's two members: the head config ("tessera_head.v1.json",
// retrieval and temporal settings) and the head weights ("tessera_head.v1.pt",
// a checkpoint: a stored ZIP holding a pickle program and raw float32
// storages). The weights reader interprets the small pickle subset such a
// checkpoint uses; it never calls or imports anything the file names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace le::tessera {

// Settings of one teeth pass. The first six come from the head config and
// have no defaults; the rest are fixed here.
struct ServeConfig {
  int kshort = 0;          // "retrieval"."kshort": donors that get an exact score
  double aperture_tol = 0; // "retrieval"."aperture_tol": relative aperture tolerance
  int cut = 0;             // "retrieval"."cut": positions of the re-ranked list selection may scan
  int K = 0;               // "retrieval"."K": most donors a frame selects
  int hysteresis = 0;      // "temporal"."hysteresis": donors carried into the next frame
  int lookahead = 0;       // "temporal"."lookahead": next-frame donors joining the current set
  double luma_min = 100.0;       // teeth pixel: luma at least this
  double gr_max = 25.0;          // ... and |G - R| below this
  int min_teeth_pixels = 32;     // fewer: the whole compose-mask region is used
  double mask_decay = 0.6;       // weight of the previous frame's teeth mask
  bool lookahead_union = true;   // emit unions the next frame's donor list

  // Reads the head config text. Throws std::runtime_error on every refusal
  // ("teeth: ..."); the JSON reader's own errors pass unchanged.
  static ServeConfig fromHeadMemberJson(const std::string& text);
};

// The blend head's parameters, row-major in each tensor's own order
// ([out][in][kernel row][kernel column] for weights). The six cand vectors are
// always filled (BlendHead8(16), 3,489 values); the four syn vectors are all
// filled (BlendHead(16), 4,082 in all) or all empty.
struct HeadWeights {
  std::vector<float> cand0_weight;  // [16, 7, 3, 3]
  std::vector<float> cand0_bias;    // [16]
  std::vector<float> cand2_weight;  // [16, 16, 3, 3]
  std::vector<float> cand2_bias;    // [16]
  std::vector<float> cand4_weight;  // [1, 16, 3, 3]
  std::vector<float> cand4_bias;    // [1]
  std::vector<float> syn0_weight;   // [16, 3, 3, 3]
  std::vector<float> syn0_bias;     // [16]
  std::vector<float> syn2_weight;   // [1, 16, 3, 3]
  std::vector<float> syn2_bias;     // [1]

  // Total element count of the ten vectors.
  int params() const;
};

// Reads the whole head-weights member. Throws std::runtime_error ("teeth: ...")
// on every refusal; nothing partial is returned.
HeadWeights loadHeadPt(const std::vector<uint8_t>& bytes);

}  // namespace le::tessera
