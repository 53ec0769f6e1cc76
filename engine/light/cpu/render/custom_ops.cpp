/*
 * Implements four ONNX Runtime custom operators, three that sample images along a grid and one
 * broadcast subtraction, and registers them in one domain. A Compute call checks the input shapes,
 * refuses what its kernel cannot index, requests the output and then does the work. The sampling
 * operators split each image into bands of 16 rows on the runtime's thread pool. Both warp
 * operators make two passes per image, first planes from the source, then a gather along the grid;
 * the fused one can build that grid from a flow field and compare it with a reference.
 */
#include "render/custom_ops.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "compute/diag.h"
#include "render/op_support.h"

namespace le {

// GetApi returns null when the runtime is older than the requested table. The result is kept
// either way, so after a null each later call throws again.
const OrtApi& customOpApi() {
  static const OrtApi* const api = OrtGetApiBase()->GetApi(26);
  if (!api) throw std::runtime_error("custom operators: ONNX Runtime offers no API table of version 26");
  return *api;
}

namespace {

constexpr int kBand = 16;
constexpr const char* kDomain = "com.velmora";

const OrtApi& api26() { return customOpApi(); }

// Rounds up, so a short last band still counts: 33 rows give 3 bands and 0 rows give none.
int bands(int rows) { return (rows + kBand - 1) / kBand; }

std::vector<int64_t> shapeOf(const Ort::ConstValue& v) { return v.GetTensorTypeAndShapeInfo().GetShape(); }

// Sizes go to the kernels as int: refuse what does not fit rather than wrap.
void requireIntDims(const char* op, const std::vector<int64_t>& shape) {
  for (int64_t d : shape)
    if (d > INT_MAX)
      refuse(kDomain, op, "dimension " + std::to_string(d) + " of " + shapeText(shape) + " is too large");
}

// A source [N, C, H, W] whose planes the kernels index with 32-bit lanes.
void requireSource(const char* op, const char* what, const std::vector<int64_t>& shape) {
  if (shape.size() != 4) refuse(kDomain, op, std::string(what) + " must be [N, C, H, W]; got " + shapeText(shape));
  // Comes before the product below: once both factors fit an int, their product cannot overflow 64
  // bits.
  requireIntDims(op, shape);
  if (shape[2] * shape[3] > INT_MAX)
    refuse(kDomain, op,
           "an image of " + std::to_string(shape[3]) + "x" + std::to_string(shape[2]) + " pixels is too large");
}

// The grid [N, Hg, Wg, 2] of a rank-4 source [N, C, H, W]; with `same`, the
// grid must also match the source's H and W.
void requireGrid(const char* op, const char* what, const std::vector<int64_t>& src, const std::vector<int64_t>& grid,
                 bool same) {
  // The rank is tested first, so the indexing after it stays in range. The source must already
  // have passed requireSource, because its first four dims are read here unchecked.
  const bool ok = grid.size() == 4 && grid[0] == src[0] && grid[3] == 2 &&
                  (!same || (grid[1] == src[2] && grid[2] == src[3]));
  if (ok) return;
  refuse(kDomain, op,
         std::string(what) + " must be " +
             (same ? "[" + std::to_string(src[0]) + ", " + std::to_string(src[2]) + ", " + std::to_string(src[3]) +
                         ", 2]"
                   : "[" + std::to_string(src[0]) + ", H, W, 2]") +
             " for the source " + shapeText(src) + "; got " + shapeText(grid));
}

// Runs the job over all rows and returns when every band is done. Callers rely on that: the job
// lives on their stack and they move its pointers on to the next image straight afterwards. Bands
// run at the same time, so run may write only its own rows or atomics.
template <class Job>
void parallelBands(const Ort::KernelContext& ctx, Job& job, int rows) {
  const int n = bands(rows);
  if (n <= 0) return;
  ctx.ParallelFor(
      [](void* p, size_t band) {
        Job& j = *static_cast<Job*>(p);
        const int y0 = static_cast<int>(band) * kBand;
        // The last band is cut at the row count: 40 rows run as 0 to 16, 16 to 32 and 32 to 40.
        j.run(y0, std::min(y0 + kBand, j.rows()));
      },
      static_cast<size_t>(n), 0, &job);
}

// ---- GridSampleFast ---------------------------------------------------------

struct GridSampleJob {
  const float* X;
  const float* grid;
  float* Y;
  int C, H, W, Ho, Wo;
  int rows() const { return Ho; }
  void run(int y0, int y1) const { gridsample_fast_band_sized(X, grid, Y, C, H, W, Ho, Wo, y0, y1); }
};

// ---- WarpDirector -----------------------------------------------------------

struct PlanesJob {
  const float* src;
  float* planes;
  int W, H;
  int rows() const { return H; }
  void run(int y0, int y1) const { warpDirectorPlanesBand(src, planes, W, H, y0, y1); }
};

// Reads planes that PlanesJob has filled for the whole image. The grid can point at rows outside
// the current band, so the two jobs cannot be merged into one pass over bands.
struct GatherJob {
  const float* planes;
  const float* grid;
  float* out;
  int W, H;
  int rows() const { return H; }
  void run(int y0, int y1) const { warpDirectorGatherBand(planes, grid, out, W, H, y0, y1); }
};

// ---- WarpDirectorFused ------------------------------------------------------

struct FusedJob {
  // One job for both modes: a non-null flow selects flow mode, otherwise the grid is read as
  // given. The pointers a mode does not use must stay null, since run branches on them.
  const float* flow;       // flow mode
  const float* base;       // flow mode
  const float* reference;  // flow mode with verify
  const float* grid;       // grid mode
  const float* planes;
  float* servedGrid;
  float* otherGrid;
  float* out;
  const WarpFlowTables* tables;
  int W, H;
  bool clip, servedFma;
  std::atomic<uint64_t>* servedMismatches;
  std::atomic<uint64_t>* otherMismatches;

  int rows() const { return H; }
  void run(int y0, int y1) const {
    const float* g = grid;
    if (flow) {
      // Builds only this band's grid rows, just before the gather below consumes them, so no
      // separate pass over the image is needed.
      warpFlowGridRows(flow, base, servedGrid, *tables, y0, y1, servedFma);
      g = servedGrid;
      if (reference) {
        // Computes the same rows with the other arithmetic form, so the log can tell which of the
        // two matches the reference.
        warpFlowGridRows(flow, base, otherGrid, *tables, y0, y1, !servedFma);
        // Offsets in floats, two per grid point: with W = 208, row 16 starts at 2 * 16 * 208 =
        // 6656.
        const size_t lo = 2 * static_cast<size_t>(y0) * W, hi = 2 * static_cast<size_t>(y1) * W;
        uint64_t served = 0, other = 0;
        for (size_t i = lo; i < hi; ++i) {
          // Compares bit patterns, not values: 0.0 and -0.0 count as different, and two NaNs with
          // the same bits count as equal.
          const uint32_t r = std::bit_cast<uint32_t>(reference[i]);
          served += std::bit_cast<uint32_t>(servedGrid[i]) != r;
          other += std::bit_cast<uint32_t>(otherGrid[i]) != r;
        }
        // Counted locally and added once per band. Relaxed order is enough because the totals are
        // read only after all bands have finished.
        servedMismatches->fetch_add(served, std::memory_order_relaxed);
        otherMismatches->fetch_add(other, std::memory_order_relaxed);
        // With a reference present the frame is gathered from it, so the comparison does not
        // influence the output.
        g = reference;
      }
    }
    warpDirectorGatherBand(planes, g, out, W, H, y0, y1);
    if (clip) warpClip01Rows(out, W, H, y0, y1);
  }
};

// ---- SubBcastKHWC -----------------------------------------------------------

constexpr int kSlots = 5;
constexpr const char* kSub = "SubBcastKHWC";

// The shape right-aligned in five slots, leading slots 1.
std::array<int64_t, kSlots> aligned(const std::vector<int64_t>& s) {
  std::array<int64_t, kSlots> a;
  a.fill(1);
  std::copy(s.begin(), s.end(), a.begin() + (kSlots - static_cast<int>(s.size())));
  return a;
}

}  // namespace

// ---- compute drivers ----------------------------------------------------------

void GSFKernel::Compute(OrtKernelContext* context) {
  static constexpr const char* op = "GridSampleFast";
  Ort::KernelContext ctx(context);
  const Ort::ConstValue x = ctx.GetInput(0), g = ctx.GetInput(1);
  const std::vector<int64_t> xs = shapeOf(x), gs = shapeOf(g);
  requireSource(op, "X", xs);
  requireGrid(op, "the grid", xs, gs, false);
  requireIntDims(op, gs);
  const int64_t N = xs[0];
  // An image without pixels is refused only when output is due; with no channels or an empty grid
  // there is nothing to sample and the call goes through.
  if ((xs[2] == 0 || xs[3] == 0) && xs[1] > 0 && gs[1] > 0 && gs[2] > 0)
    refuse(kDomain, op, "cannot sample the empty image " + shapeText(xs) + " at a grid " + shapeText(gs));
  Ort::UnownedValue y = ctx.GetOutput(0, {N, xs[1], gs[1], gs[2]});
  GridSampleJob job{x.GetTensorData<float>(),
                    g.GetTensorData<float>(),
                    y.GetTensorMutableData<float>(),
                    static_cast<int>(xs[1]),
                    static_cast<int>(xs[2]),
                    static_cast<int>(xs[3]),
                    static_cast<int>(gs[1]),
                    static_cast<int>(gs[2])};
  // Widened to size_t before multiplying, since the product of the int fields can exceed an int.
  const size_t inImage = static_cast<size_t>(job.C) * job.H * job.W;
  const size_t outImage = static_cast<size_t>(job.C) * job.Ho * job.Wo;
  const size_t gridImage = 2 * static_cast<size_t>(job.Ho) * job.Wo;
  for (int64_t n = 0; n < N; ++n) {
    parallelBands(ctx, job, job.Ho);
    // The job describes a single image, so it steps to the next one of the batch here.
    job.X += inImage;
    job.Y += outImage;
    job.grid += gridImage;
  }
}

void WarpDirectorKernel::Compute(OrtKernelContext* context) {
  static constexpr const char* op = "WarpDirector";
  Ort::KernelContext ctx(context);
  const Ort::ConstValue s = ctx.GetInput(0), g = ctx.GetInput(1);
  const std::vector<int64_t> ss = shapeOf(s);
  requireSource(op, "the source", ss);
  if (ss[1] != 3)
    refuse(kDomain, op,
           "this node warps the director's 3-channel source and the graph handed it C=" + std::to_string(ss[1]) +
               ". REFUSING rather than writing a frame nobody asked for.");
  // The output has the source's shape, so the grid needs one point for each source pixel.
  requireGrid(op, "the grid", ss, shapeOf(g), true);
  const int64_t N = ss[0];
  Ort::UnownedValue y = ctx.GetOutput(0, ss);
  width = static_cast<int32_t>(ss[3]);
  height = static_cast<int32_t>(ss[2]);
  const size_t pixels = static_cast<size_t>(width) * height;
  // Scratch space of twelve floats per pixel for one image, kept in the kernel and refilled for
  // each image of the batch. It is sized before the jobs take its address.
  planes.resize(12 * pixels);
  PlanesJob pj{s.GetTensorData<float>(), planes.data(), width, height};
  GatherJob gj{planes.data(), g.GetTensorData<float>(), y.GetTensorMutableData<float>(), width, height};
  for (int64_t n = 0; n < N; ++n) {
    // The planes pass must be complete before the gather starts. pj.planes and gj.planes stay
    // where they are, while source, output and grid move on.
    parallelBands(ctx, pj, height);
    parallelBands(ctx, gj, height);
    pj.src += 3 * pixels;
    gj.out += 3 * pixels;
    gj.grid += 2 * pixels;
  }
}

WarpDirectorFusedKernel::WarpDirectorFusedKernel(const OrtApi& api, const OrtKernelInfo* info) {
  readIntAttribute(api, info, "up_h", up_h);
  readIntAttribute(api, info, "up_w", up_w);
  readIntAttribute(api, info, "clip", clip);
  readIntAttribute(api, info, "verify", verify);
}

void WarpDirectorFusedKernel::Compute(OrtKernelContext* context) {
  static constexpr const char* op = "WarpDirectorFused";
  Ort::KernelContext ctx(context);
  const size_t inputs = ctx.GetInputCount();
  const Ort::ConstValue s = ctx.GetInput(0), second = ctx.GetInput(1);
  const std::vector<int64_t> ss = shapeOf(s);
  requireSource(op, "the source", ss);
  if (ss[1] != 3)
    refuse(kDomain, op, "C=" + std::to_string(ss[1]) + ", this node warps the 3-channel source. REFUSING.");
  const int64_t N = ss[0];
  const int H = static_cast<int>(ss[2]), W = static_cast<int>(ss[3]);
  const size_t pixels = static_cast<size_t>(W) * H;

  // The up_h attribute picks the mode: from 1 upwards the second input is a flow field to be
  // upsampled, below that it is the finished grid.
  const bool flowMode = up_h >= 1;
  const float *flow = nullptr, *base = nullptr, *reference = nullptr, *grid = nullptr;
  int h = 0, w = 0;
  if (!flowMode) {
    requireGrid(op, "the grid", ss, shapeOf(second), true);
    grid = second.GetTensorData<float>();
  } else {
    const std::vector<int64_t> fs = shapeOf(second);
    const Ort::ConstValue b{inputs > 2 ? static_cast<const OrtValue*>(ctx.GetInput(2)) : nullptr};
    // A base input that is not there counts as zero elements, so the size test below also refuses
    // its absence.
    const size_t baseCount = b ? b.GetTensorTypeAndShapeInfo().GetElementCount() : 0;
    int64_t upH = 0, upW = 0;
    // The flow must be [N, 2, h, w] with h * up_h equal to H and w * up_w equal to W: a 64 x 52
    // flow with factors 4 and 4 suits a 256 x 208 source. The products are checked for overflow,
    // so a wrapped value cannot match by chance. The base holds a single grid, two floats per
    // pixel.
    const bool ok = fs.size() == 4 && fs[0] == N && fs[1] == 2 && !__builtin_mul_overflow(fs[2], up_h, &upH) &&
                    !__builtin_mul_overflow(fs[3], up_w, &upW) && upH == H && upW == W &&
                    baseCount == 2 * pixels;
    if (!ok)
      refuse(kDomain, op,
             "the flow/base shapes do not upsample to the warp's own size. REFUSING rather than warping on a grid "
             "nobody computed.");
    requireIntDims(op, fs);
    h = static_cast<int>(fs[2]);
    w = static_cast<int>(fs[3]);
    flow = second.GetTensorData<float>();
    base = b.GetTensorData<float>();
    // The reference is optional even with verify set; without it the fused grid is used and
    // nothing is compared.
    if (verify != 0 && inputs > 3) {
      const Ort::ConstValue r = ctx.GetInput(3);
      if (r) {
        requireGrid(op, "the reference grid", ss, shapeOf(r), true);
        reference = r.GetTensorData<float>();
      }
    }
  }

  Ort::UnownedValue y = ctx.GetOutput(0, {N, 3, ss[2], ss[3]});
  // Rebuilt only when one of the four sizes changes. The scale factors are attributes of the node
  // and stay the same, so they are not part of the test.
  if (flowMode && (tables.inW != w || tables.inH != h || tables.outW != W || tables.outH != H))
    warpFlowTables(w, h, W, H, static_cast<float>(up_w), static_cast<float>(up_h), tables);
  planes.resize(12 * pixels);
  if (flowMode) {
    // In grid mode these buffers are not needed. They are resized before the job below takes their
    // addresses.
    servedGrid.resize(2 * pixels);
    if (reference) otherGrid.resize(2 * pixels);
  }

  PlanesJob pj{s.GetTensorData<float>(), planes.data(), W, H};
  const bool servedFma = warpFlowOrtFmaForm();
  FusedJob fj{flow,        base,      reference, grid,          planes.data(), servedGrid.data(), otherGrid.data(),
              y.GetTensorMutableData<float>(), &tables, W, H, clip != 0, servedFma, &servedMismatches,
              &otherMismatches};
  for (int64_t n = 0; n < N; ++n) {
    parallelBands(ctx, pj, H);
    parallelBands(ctx, fj, H);
    pj.src += 3 * pixels;
    fj.out += 3 * pixels;
    // Null pointers are left alone, because stepping one would make it non-null and switch on a
    // mode in run. The base is not stepped, as all images of the batch share it.
    if (fj.grid) fj.grid += 2 * pixels;
    if (fj.reference) fj.reference += 2 * pixels;
    if (fj.flow) fj.flow += 2 * static_cast<size_t>(h) * w;
  }

  if (reference) {
    // Counts calls that had a reference, whatever their batch size, while gridFloats grows with N.
    // The line is printed on calls 1, 30, 300, 600 and so on, with totals since the kernel was
    // created.
    const uint64_t before = frames++;
    gridFloats += static_cast<uint64_t>(N) * 2 * pixels;
    if (before == 0 || before == 29 || frames % 300 == 0) {
      const uint64_t served = servedMismatches.load(), other = otherMismatches.load();
      std::fprintf(diag_stream(),
                   "[le] warp fuse VERIFY: %llu frames, %llu grid floats; the served form (%s) differs from ORT's "
                   "grid on %llu, the other form (%s) on %llu%s\n",
                   static_cast<unsigned long long>(frames), static_cast<unsigned long long>(gridFloats),
                   servedFma ? "fma" : "plain", static_cast<unsigned long long>(served), servedFma ? "plain" : "fma",
                   static_cast<unsigned long long>(other),
                   served != 0 ? " — ★THE FUSED GRID IS NOT ORT'S: do not serve LE_WARP_FUSE=1 here" : "");
    }
  }
}

void SubBcastKHWCKernel::Compute(OrtKernelContext* context) {
  Ort::KernelContext ctx(context);
  const Ort::ConstValue a = ctx.GetInput(0), b = ctx.GetInput(1);
  const std::vector<int64_t> as = shapeOf(a), bs = shapeOf(b);
  const size_t r = std::max(as.size(), bs.size());
  // aligned has five slots to fill, so this check must come before it.
  if (r > kSlots) refuse(kDomain, kSub, "rank > 5");
  const auto A = aligned(as), B = aligned(bs);
  std::array<int64_t, kSlots> out;
  for (int i = 0; i < kSlots; ++i) {
    // Equal sizes stay, a 1 stretches to the other side, and other pairs are refused: 1 and 22
    // give 22, 2 and 3 do not fit.
    if (A[i] == B[i]) out[i] = A[i];
    else if (A[i] == 1) out[i] = B[i];
    else if (B[i] == 1) out[i] = A[i];
    else refuse(kDomain, kSub, "shapes do not broadcast");
  }
  // Drops the padding slots again, so the result has the rank of the longer input.
  Ort::UnownedValue y = ctx.GetOutput(0, std::vector<int64_t>(out.end() - r, out.end()));
  const float* pa = a.GetTensorData<float>();
  const float* pb = b.GetTensorData<float>();
  float* py = y.GetTensorMutableData<float>();

  // The fast kernel covers a of [1, 1, H, W, C] minus b of [1, K, 1, 1, C]. For a = [1, 1, 32, 32,
  // 2] and b = [1, 22, 1, 1, 2], K is 22, HW is 1024 and C is 2. The limits on the next test keep
  // the casts to int exact.
  const int64_t K = B[1], HW = A[2] * A[3], C = A[4];
  const bool fast = A[0] == 1 && A[1] == 1 && B[0] == 1 && B[2] == 1 && B[3] == 1 && B[4] == C && out[0] == 1;
  if (fast && K <= INT_MAX && HW <= INT_MAX && C <= INT_MAX) {
    subBcastKHWC(pa, pb, py, static_cast<int>(K), static_cast<int>(HW), static_cast<int>(C));
    return;
  }
  // General form: the last dimension fastest; a dimension of size 1 adds no
  // offset, so its one element is reused.
  std::array<int64_t, kSlots> sa{}, sb{};
  // Row-major strides, built from the last slot backwards: A = {1, 1, 2, 3, 4} gives sa = {0, 0,
  // 12, 4, 1}.
  int64_t ka = 1, kb = 1;
  for (int i = kSlots - 1; i >= 0; --i) {
    sa[i] = A[i] == 1 ? 0 : ka;
    sb[i] = B[i] == 1 ? 0 : kb;
    ka *= A[i];
    kb *= B[i];
  }
  for (int64_t i0 = 0; i0 < out[0]; ++i0)
    for (int64_t i1 = 0; i1 < out[1]; ++i1)
      for (int64_t i2 = 0; i2 < out[2]; ++i2)
        for (int64_t i3 = 0; i3 < out[3]; ++i3) {
          const int64_t oa = i0 * sa[0] + i1 * sa[1] + i2 * sa[2] + i3 * sa[3];
          const int64_t ob = i0 * sb[0] + i1 * sb[1] + i2 * sb[2] + i3 * sb[3];
          // The output is written front to back without gaps, so its pointer needs no stride.
          for (int64_t i4 = 0; i4 < out[4]; ++i4) *py++ = pa[oa + i4 * sa[4]] - pb[ob + i4 * sb[4]];
        }
}

// ---- shape inference ------------------------------------------------------------

SubBcastKHWCOp::SubBcastKHWCOp() {
  // The lambda captures nothing, which lets it convert to the plain function pointer the C struct
  // expects.
  OrtCustomOp::InferOutputShapeFn = [](const OrtCustomOp*, OrtShapeInferContext* context) -> OrtStatusPtr {
    // Nothing thrown while reading the input shapes escapes into the runtime.
    try {
      return inferShape(api26(), context);
    } catch (const Ort::Exception& e) {
      // Uses Ort::GetApi because api26 may be what threw. This handler stands before the general
      // one so that the runtime's own error code is kept.
      return Ort::GetApi().CreateStatus(e.GetOrtErrorCode(), e.what());
    } catch (const std::exception& e) {
      return Ort::GetApi().CreateStatus(ORT_FAIL, e.what());
    }
  };
}

OrtStatusPtr SubBcastKHWCOp::inferShape(const OrtApi& api, OrtShapeInferContext* raw) {
  using Dim = Ort::ShapeInferContext::SymbolicInteger;
  Ort::ShapeInferContext context(&api, raw);
  const auto& a = context.GetInputShape(0);
  const auto& b = context.GetInputShape(1);
  // With no dims listed for an input the output shape stays unset; a null status means success.
  if (a.empty() || b.empty()) return nullptr;
  const size_t r = std::max(a.size(), b.size());
  std::vector<int64_t> dims;
  std::vector<const char*> symbols;
  for (size_t i = 0; i < r; ++i) {
    // Slot i of r, right-aligned; a missing dimension is the integer 1.
    const Dim da = i + a.size() >= r ? a[i + a.size() - r] : Dim(int64_t{1});
    const Dim db = i + b.size() >= r ? b[i + b.size() - r] : Dim(int64_t{1});
    const bool aIsOne = da.IsInt() && da.AsInt() == 1;
    const bool bIsOtherInt = db.IsInt() && db.AsInt() != 1;
    // Takes b where a is 1 or where b is a known size other than 1, else a. A symbolic N against 5
    // gives 5, and 4 against a symbol gives 4. Two known sizes that clash are not reported here;
    // Compute refuses them.
    const Dim& d = aIsOne || bIsOtherInt ? db : da;
    // A symbolic dimension is stored as -1 and its name goes into the parallel list, where known
    // sizes have an empty name.
    dims.push_back(d.IsInt() ? d.AsInt() : -1);
    symbols.push_back(d.IsInt() ? "" : d.AsSym());
  }
  // Written through the C API: ShapeInferContext::SetOutputShape marks a
  // symbolic dimension as -2, which the runtime refuses.
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (OrtStatus* st = api.CreateTensorTypeAndShapeInfo(&info)) return st;
  // The first failing call stops the ones after it, yet info is released on every path and that
  // first status is returned.
  OrtStatus* st = api.SetTensorElementType(info, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  if (!st) st = api.SetDimensions(info, dims.data(), dims.size());
  if (!st) st = api.SetSymbolicDimensions(info, symbols.data(), symbols.size());
  if (!st) st = api.ShapeInferContext_SetOutputTypeShape(raw, 0, info);
  api.ReleaseTensorTypeAndShapeInfo(info);
  return st;
}

// ---- records and registration ----------------------------------------------------

void domainOps(Ort::CustomOpDomain& domain) {
  // The domain stores the addresses of these objects, not copies, so they are static and must
  // outlive it.
  static const GSFOp gridSampleFast;
  static const WarpDirectorOp warpDirector;
  static const WarpDirectorFusedOp warpDirectorFused;
  static const SubBcastKHWCOp subBcast;
  const OrtApi& api = api26();
  for (const OrtCustomOp* op : {static_cast<const OrtCustomOp*>(&gridSampleFast),
                                static_cast<const OrtCustomOp*>(&warpDirector),
                                static_cast<const OrtCustomOp*>(&warpDirectorFused),
                                static_cast<const OrtCustomOp*>(&subBcast)})
    Ort::ThrowOnError(api.CustomOpDomain_Add(domain, op));
}

Ort::CustomOpDomain& customOpDomain() {
  // A throwing initialiser leaves the static unset (the half-built domain is
  // released by its wrapper), so the next call tries again.
  static Ort::CustomOpDomain domain = [] {
    OrtCustomOpDomain* raw = nullptr;
    Ort::ThrowOnError(api26().CreateCustomOpDomain(kDomain, &raw));
    Ort::CustomOpDomain d{raw};
    domainOps(d);
    return d;
  }();
  return domain;
}

// Adds the one shared domain to the session options. It carries all four operators, so
// registerWarpDirector can simply forward here.
void registerGridSampleFast(Ort::SessionOptions& options) {
  Ort::ThrowOnError(api26().AddCustomOpDomain(options, customOpDomain()));
}

void registerWarpDirector(Ort::SessionOptions& options) { registerGridSampleFast(options); }

}  // namespace le
