// The teeth pass: gives each synthesised frame teeth borrowed from a bank of
// donor patches. Retrieval ranks the donors against the frame's mouth window
// (a coarse score on a 4x4 pooled grid for every donor, an exact per-pixel
// score for the best kshort); emission blends the chosen donors into the
// window with the blend head, one frame late so that each frame sees its
// successor's donors. Every value is fixed down to float rounding, so the
// processor target and the pool size never change a donor or a byte.
//
// Files: teeth_retrieve.cpp (index, shift, retrieval), blend_head.cpp (the
// head and boxDownsample), teeth_pass.cpp (construction, push, emit, flush).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessera/head_members.h"
#include "tessera/tessera_members.h"

namespace le::tessera {

// One emitted frame.
struct FrameResult {
  std::vector<uint8_t> patch;  // window_h x window_w interleaved RGB; empty when no_patch
  bool no_patch = false;       // the window stays as synthesised
  std::string reason;          // "empty-pi" or "shift-out-of-range" when no_patch
  int32_t candidates = 0;      // donors blended in (at most K); 0 when no_patch
  float synth_w_mean = -1.0f;  // mean head weight of the frame itself over the cover
  float synth_w_max = -1.0f;   // its largest value; both written only for a patch
};

// Average pooling of `channels` planar height x width float images by step x
// step blocks: out becomes channels x (height / step) x (width / step); each
// cell is the float sum of its block (rows outer, columns inner) times the
// float 1 / step^2. Rows and columns past the last whole block are ignored.
void boxDownsample(const float* src, int channels, int height, int width, int step, std::vector<float>* out);

// The most donors one frame may blend (the head's tensors grow with it).
inline constexpr int kMaxCandidates = 64;

class TeethPass {
 public:
  // A frame held until it can be emitted.
  struct Pending {
    int32_t frame = 0;
    std::vector<uint8_t> synth;    // canvas_w x canvas_h x 3, copied
    std::vector<uint8_t> pi;       // canvas_w x canvas_h, copied
    std::vector<int32_t> donors;   // ranked list from retrieval; empty when !ok
    int32_t dy = 0, dx = 0;        // the shift
    bool ok = false;               // the shift is valid
    std::string reason;            // the shift failure text
  };

  // The mask pixels of one frame for the list-mode exact score, in the order
  // found: window row and column, the synth bytes times 256 (a row offset in
  // the difference table) and the mask value. weights is zero-padded to a
  // multiple of 64 entries.
  struct MaskList {
    std::vector<int32_t> rows;
    std::vector<int32_t> cols;
    std::vector<uint32_t> r8, g8, b8;
    std::vector<float> weights;
  };

  // The working record of one retrieval.
  struct RetrieveWork {
    std::vector<float> mask;            // win_h x win_w teeth mask
    std::vector<uint16_t> pooled_window;  // 3 x P fp16
    std::vector<uint16_t> pooled_mask;    // P fp16
    float mask_sum = 1.0f;              // max(1, sum of mask)
    float pooled_mask_sum = 0.0001f;    // max(0.0001, sum of the widened pooled mask)
    int32_t row_lo = 0, row_hi = 0;     // window rows holding nonzero mask values
    int32_t row0 = 0, col0 = 0;         // canvas corner of the shifted window
  };

  // Copies everything it needs from its arguments. Throws std::runtime_error
  // ("teeth: ...") for an incoherent stamp, an odd window, a bank whose bytes
  // or arrays disagree with its size, non-finite or out-of-range offsets, and
  // counts the pass cannot serve (kshort or K below 1, K above
  // kMaxCandidates, negative hysteresis or lookahead).
  TeethPass(const BankData& bank, const HeadWeights& head, const ServeConfig& cfg);
  ~TeethPass();
  TeethPass(const TeethPass&) = delete;
  TeethPass& operator=(const TeethPass&) = delete;

  // Takes frame `frame` (synth: canvas RGB, pi: canvas compose mask, both
  // copied; hint: null or the shift (dy, dx)) and emits the previously pushed
  // frame into out: true when it did. Retrieval errors propagate and leave
  // the held frame as it was.
  bool push(int frame, const uint8_t* synth, const uint8_t* pi, const int32_t* hint, FrameResult* out);
  // Emits the held frame, if any, into out.
  bool flush(FrameResult* out);
  // Fills out for the held frame p; next_donors is the next frame's ranked
  // list or null.
  void emit(const Pending& p, const std::vector<int32_t>* next_donors, FrameResult* out);

  // The blend head over K candidate windows (K x 3 x H x W, values in the
  // synthesised window's scale), the synthesised window (3 x H x W) and the
  // selector (H x W bytes, nonzero: blend here). blend gets 3 x H x W,
  // weights (K + 1) x H x W (plane K is zero).
  void headForward(const std::vector<float>& candidates, int K, const std::vector<float>& synth,
                   const std::vector<uint8_t>& selector, std::vector<float>* blend, std::vector<float>* weights) const;

  // ---- retrieval (teeth_retrieve.cpp)
  void buildIndex();
  // The only synth pixels the pass reads: the window grown by pad, cut to
  // the canvas; rows [r0, r1), columns [c0, c1).
  void cpuReadRect(int* r0, int* r1, int* c0, int* c1) const;
  // Returns when a window-sized read at (row0, col0) lies in the read
  // rectangle, else throws std::logic_error naming both.
  void checkSynthRead(int64_t row0, int64_t col0, const char* what) const;
  bool deriveShift(const uint8_t* pi, const int32_t* hint, int* dy, int* dx, std::string* reason) const;
  // The donor placed for shift (0, 0), as 3 planes of win_h x win_w fp16;
  // uncovered pixels 0. The Rows form fills window rows [r0, r1) only.
  void canonicalWindowF16(int donor, uint16_t* out) const;
  void canonicalWindowF16Rows(int donor, uint16_t* out, int r0, int r1) const;
  // donors.size() windows of win_h x win_w x 3 bytes, each donor placed for
  // the shift (dy, dx); uncovered pixels 0.
  std::vector<uint8_t> gatherWindowsU8(const std::vector<int32_t>& donors, int dy, int dx) const;
  void retrievePrepare(const uint8_t* synth, const uint8_t* pi, int dy, int dx, RetrieveWork* work);
  void buildMaskList(const uint8_t* synth, const RetrieveWork& work);
  float exactTermFromList(int donor) const;
  float exactTermFromBand(int donor, const uint8_t* synth, int row0, int col0, int canvasW, const float* mask,
                          int rowLo, int rowHi) const;
  // Coarse score of every donor for a prepared frame.
  std::vector<float> coarseScores(const RetrieveWork& work) const;
  // Exact score of the kshort best by coarse score (0 for the others);
  // list mode needs buildMaskList first.
  std::vector<float> exactScores(const RetrieveWork& work, const std::vector<float>& coarse,
                                 const uint8_t* synth) const;
  std::vector<int32_t> retrieveSelect(const std::vector<float>& coarse, const std::vector<float>& exact) const;
  // The frame's ranked donor list: K entries.
  std::vector<int32_t> retrieve(const uint8_t* synth, const uint8_t* pi, int dy, int dx);
  // 256 x 256 floats: entry [a][b] = |half(half(b/255) - half(a/255))|.
  static const float* dTable();

  // ---- state
  GeometryStamp stamp;
  ServeConfig cfg;
  HeadWeights head;
  int32_t n_donors = 0;
  std::vector<uint8_t> rgb;  // donor patches, stored_h x stored_w x 3 each

  std::vector<int32_t> offset_y, offset_x;  // donor offsets from the canonical position
  std::vector<double> aperture;
  double c_canon[2] = {0, 0};
  int32_t win_h = 0, win_w = 0;
  int32_t pool_h = 0, pool_w = 0;
  std::vector<uint16_t> pooled_index;  // n_donors x 3 x P fp16
  std::vector<uint8_t> band_mask;      // win_h x win_w
  std::vector<float> prev_mask;        // win_h x win_w
  bool has_prev_mask = false;
  bool exact_list = true;
  MaskList mask_list;
  size_t mask_list_count = 0;

  std::vector<int32_t> keep;  // hysteresis memory, most weight first
  int32_t last_frame = -2;    // last frame emitted with a patch
  bool has_pending = false;
  Pending pending;

  uint64_t synth_w_frames = 0;
  uint64_t synth_w_pixels = 0;
  double synth_w_mean_sum = 0;
  double synth_w_peak = 0;

 private:
  // Window rows [r0, r1) and columns [c0, c1) that a donor placement covers;
  // window pixel (r, c) takes stored pixel (r + dr, c + dc).
  struct Cover {
    int64_t dr = 0, dc = 0;
    int r0 = 0, r1 = 0, c0 = 0, c1 = 0;
    bool covers(int r, int c) const { return r >= r0 && r < r1 && c >= c0 && c < c1; }
  };
  Cover placement(int donor, int64_t dy, int64_t dx) const;
  const uint8_t* storedPixel(int donor, int64_t sr, int64_t sc) const;

  // ---- emit's stages, in order (teeth_pass.cpp)
  // The candidate set, at most K: the kept donors (when this frame follows
  // the last patched one), the next frame's first donors, then this frame's
  // own.
  std::vector<int32_t> candidateSet(const Pending& p, const std::vector<int32_t>* next_donors) const;
  // The candidate windows placed by `covers` (the frame's shift): 3 planes
  // of byte / 255 each, uncovered pixels 0.
  std::vector<float> candidateWindows(const std::vector<int32_t>& set, const std::vector<Cover>& covers) const;
  // The cover: the band, and above it the mouth pixels every candidate covers.
  std::vector<uint8_t> coverMask(const Pending& p, const std::vector<Cover>& covers) const;
  // The frame's own window: 3 planes of byte / 255.
  std::vector<float> frameWindow(const Pending& p) const;
  // The weight of the frame itself (plane M) over the cover, into out and the
  // running synth_w sums; nothing when the cover is empty.
  void recordSynthWeight(const std::vector<float>& weights, size_t M, const std::vector<uint8_t>& cover,
                         FrameResult* out);
  // Hysteresis: keep becomes the `cfg.hysteresis` candidates of most total
  // weight (most first); `frame` becomes the last patched frame.
  void keepHeaviest(const std::vector<int32_t>& set, const std::vector<float>& weights, int32_t frame);
  // The patch: the blend under the compose mask, the frame elsewhere.
  void composePatch(const Pending& p, const std::vector<float>& frame, const std::vector<float>& blend,
                    FrameResult* out) const;
  // Canvas index of window pixel (i, j).
  size_t canvasIndex(int i, int j) const;

  int64_t stored_h = 0, stored_w = 0;
};

}  // namespace le::tessera
