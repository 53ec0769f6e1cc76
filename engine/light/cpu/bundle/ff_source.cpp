/*
 * Decodes a video member with FFmpeg into frames of one of three layouts: packed RGB bytes,
 * repacked NV12, or planar half floats for the warp prior. make constructs the source and then
 * opens it, which wires a file descriptor into a demuxer, checks size and frame count against the
 * manifest and picks a decoder. From then on read alternates between collecting pictures and
 * feeding packets, and convert writes each picture to the caller's buffer. read, rewind and seek
 * share one count of delivered frames, which is also the number of the next frame. Nothing here
 * locks, so calls on one source must not overlap.
 */
#include "bundle/ff_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "bundle/checked_size.h"
#include "bundle/whole_file.h"
#include "compute/f16.h"
#include "compute/yuv.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}
namespace le {

// NaN is settled before the narrowing: it becomes an infinity of the same sign, 0x7C00 for
// positive and 0xFC00 for negative.
uint16_t f32ToF16(float x) {
  if (std::isnan(x)) return std::signbit(x) ? 0xFC00 : 0x7C00;
  return simd::narrowF16Scalar(x);
}

namespace {

// Version of the libavcodec this process runs with, e.g. "59.37.100".
std::string linkedCodecVersion() {
  const unsigned v = avcodec_version();
  return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xff) + "." + std::to_string(v & 0xff);
}

std::string ffErrorText(int err) {
  char buf[64] = {0};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

enum Mode { kRgb24 = 0, kPrior = 1, kNv12 = 2 };

const char* modePrefix(int mode) {
  switch (mode) {
    case kPrior: return "hevc444/libavcodec ";
    case kNv12: return "mp4-nv12/libavcodec ";
    default: return "mp4/libavcodec ";
  }
}

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

class FfSource final : public driver::Source {
 public:
  // Opens nothing. A constructor that throws runs no destructor, so whatever needs close() has to
  // wait for open().
  FfSource(int mode, std::string path, int frames, int width, int height)
      : mode_(mode), path_(std::move(path)), frames_(frames), width_(width), height_(height) {
    // Nothing larger than a frame may hold is opened, let alone decoded.
    if (!frameFits(width_, height_))
      fail("le_driver: " + path_ + " would be decoded at " + std::to_string(width_) + "x" + std::to_string(height_) +
           ", more than the " + std::to_string(kMaxImagePixels) + " pixels a frame may hold — refusing");
    // Samples are 8 bits wide, so the division and the narrowing to half floats are done once per
    // possible value: 0 maps to 0.0 and 255 to 1.0.
    if (mode_ == kPrior)
      for (int i = 0; i < 256; ++i) halfOfByte_[i] = f32ToF16(static_cast<float>(i) / 255.0f);
  }
  ~FfSource() override { close(); }

  int frames() const override { return frames_; }
  int width() const override { return width_; }
  int height() const override { return height_; }

  // Bytes that one read writes to dst. The prior holds three planes of two-byte values. NV12
  // rounds its chroma up for odd sizes: 5x3 takes 15 + 3 * 2 * 2 = 27 bytes.
  size_t frameBytes() const override {
    const size_t w = static_cast<size_t>(width_), h = static_cast<size_t>(height_);
    switch (mode_) {
      case kPrior: return w * h * 3 * 2;
      case kNv12: return w * h + ((w + 1) / 2) * ((h + 1) / 2) * 2;
      default: return w * h * 3;
    }
  }

  void open();
  bool read(uint8_t* dst) override;
  void rewind() override;
  void seek(int i) override;
  std::string describe() const override { return label_; }
  size_t residentBytes() const override;

 private:
  void close();
  void openInput();
  AVCodecContext* tryHardware(const AVStream* st);
  AVCodecContext* newContext(const AVCodec* dec, const AVStream* st);
  void convert(uint8_t* dst);
  void refuseResized(int w, int h) const;

  int mode_;
  std::string path_;
  int frames_, width_, height_;
  uint16_t halfOfByte_[256] = {};
  int fd_ = -1;  // the member, read through io_
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* picture_ = nullptr;
  int videoStream_ = -1;
  // Set once the decoder has been told that the file has ended; from then on read fetches no more
  // packets.
  bool drained_ = false;
  // Number of the frame the next read returns. It rises only after a frame is fully converted.
  int delivered_ = 0;
  int largestPacket_ = 0;
  std::string label_;
};

// The demuxer goes before the I/O context it reads through, and the descriptor goes last.
// avformat_close_input leaves a caller-supplied I/O context alone, hence the explicit frees; the
// buffer is taken from io_ because libavformat may have replaced the one first allocated. Null
// members are accepted and freed ones are cleared, so this works after a half-finished open and
// can run again.
void FfSource::close() {
  av_frame_free(&picture_);
  av_packet_free(&packet_);
  avcodec_free_context(&codec_);
  avformat_close_input(&format_);
  if (io_) av_freep(&io_->buffer);
  avio_context_free(&io_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  videoStream_ = -1;
}

namespace {

int readMember(void* opaque, uint8_t* buf, int size) {
  const int fd = *static_cast<int*>(opaque);
  for (;;) {
    const ssize_t n = ::read(fd, buf, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    // FFmpeg expects the end of the file as this code, not as a count of 0.
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t seekMember(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  // A size query, not a move: the file position has to stay where it is.
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
  }
  // AVSEEK_FORCE is a flag of FFmpeg's own that lseek does not know, so it is masked out to leave
  // a plain whence value.
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

// A member's demuxer may name further inputs (playlists, external data
// references); none is ever opened.
int refuseNestedInput(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

}  // namespace

// The member is opened here, never blocking and only as a regular file, and
// FFmpeg reads it through our descriptor: no path reaches FFmpeg's protocols.
void FfSource::openInput() {
  constexpr int kBuffer = 1 << 16;
  try {
    RegularFile file(path_);
    if (file.ok()) fd_ = file.release();
  } catch (const std::runtime_error& e) {
    fail(std::string("le_driver: ") + e.what());  // not a regular file
  }
  if (fd_ < 0) fail("le_driver: " + path_ + " is not a readable container");
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
  if (!buffer) fail("le_driver: out of memory");
  // FFmpeg keeps the address of fd_ itself, so the object must not move while io_ lives; make
  // holds it on the heap. The 0 selects reading only. Until this call succeeds the buffer has no
  // other owner, hence the av_free below.
  io_ = avio_alloc_context(buffer, kBuffer, 0, &fd_, &readMember, nullptr, &seekMember);
  if (!io_) {
    av_free(buffer);
    fail("le_driver: out of memory");
  }
  format_ = avformat_alloc_context();
  if (!format_) fail("le_driver: out of memory");
  // Both fields must be set before avformat_open_input, which already reads the header through pb.
  format_->pb = io_;
  format_->io_open = &refuseNestedInput;
  const int rc = avformat_open_input(&format_, path_.c_str(), nullptr, nullptr);
  if (rc < 0) fail("le_driver: " + path_ + " is not a readable container");  // the context is freed on failure
}

// The caller owns the result. Until it is returned only the local pointer knows it, so a failure
// after the allocation must free it here; close() would not find it.
AVCodecContext* FfSource::newContext(const AVCodec* dec, const AVStream* st) {
  AVCodecContext* ctx = avcodec_alloc_context3(dec);
  if (!ctx) fail("le_driver: avcodec_alloc_context3 failed");
  if (avcodec_parameters_to_context(ctx, st->codecpar) < 0) {
    avcodec_free_context(&ctx);
    fail("le_driver: avcodec_parameters_to_context failed");
  }
  // The decoder allocates no frame past the ceiling, not even for a stream
  // that grows mid-way; a picture of another size within it is refused by
  // read().
  ctx->max_pixels = decoderMaxPixels(width_, height_);
  return ctx;
}

// A null result tells open() to use the software decoder.
AVCodecContext* FfSource::tryHardware(const AVStream* st) {
  const char* hw = "h264_cuvid";
  const char* env = std::getenv("LE_DRIVER_HWDEC");
  // Only the exact text 0 turns hardware off; unset or any other value still tries it. The test
  // precedes the codec check, so the notice also appears for a prior or a stream that is not
  // H.264.
  if (env && std::strcmp(env, "0") == 0) {
    std::fprintf(stderr,
                 "[le-driver] LE_DRIVER_HWDEC=0 — %s not attempted; the software decoder is the one "
                 "decoder on this fleet (same samples)\n",
                 hw);
    return nullptr;
  }
  if (mode_ == kPrior || st->codecpar->codec_id != AV_CODEC_ID_H264) return nullptr;
  const AVCodec* dec = avcodec_find_decoder_by_name(hw);
  if (!dec) return nullptr;
  AVCodecContext* ctx = newContext(dec, st);
  ctx->thread_count = 1;
  AVDictionary* opts = nullptr;
  const int rc = avcodec_open2(ctx, dec, &opts);
  av_dict_free(&opts);
  if (rc >= 0) return ctx;
  avcodec_free_context(&ctx);
  std::fprintf(stderr, "[le-driver] %s refused %s — falling back to the software h264 decoder (same samples, more CPU)\n",
               hw, path_.c_str());
  return nullptr;
}

void FfSource::open() {
  openInput();
  // The probe decodes too: it may not allocate frames past the ceiling.
  std::vector<AVDictionary*> probeOptions(format_->nb_streams, nullptr);
  // FFmpeg takes an array with one dictionary per stream. They are freed before the probe's result
  // is tested, so a failed probe leaks none.
  for (AVDictionary*& o : probeOptions) av_dict_set_int(&o, "max_pixels", decoderMaxPixels(width_, height_), 0);
  const int probed = avformat_find_stream_info(format_, probeOptions.empty() ? nullptr : probeOptions.data());
  for (AVDictionary*& o : probeOptions) av_dict_free(&o);
  if (probed < 0) fail("le_driver: " + path_ + " carries no stream info");
  for (unsigned i = 0; i < format_->nb_streams; ++i)
    if (format_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      videoStream_ = static_cast<int>(i);
      break;
    }
  if (videoStream_ < 0) fail("le_driver: " + path_ + " has no video stream");
  const AVStream* st = format_->streams[videoStream_];
  // The stream's display size: the coded size is padded to whole macroblocks.
  const int sw = st->codecpar->width, sh = st->codecpar->height;
  if (sw != width_ || sh != height_)
    fail("le_driver: " + path_ + " is " + std::to_string(sw) + "x" + std::to_string(sh) + ", the manifest says " +
         std::to_string(width_) + "x" + std::to_string(height_) + " — refusing to rescale the driver");
  // A container that states no frame count reports 0 and passes; a shortfall then shows only when
  // read returns false early.
  if (st->nb_frames > 0 && st->nb_frames != frames_)
    fail("le_driver: " + path_ + " carries " + std::to_string(st->nb_frames) + " frames, the manifest says NT=" +
         std::to_string(frames_) + " — member/manifest mismatch, refusing");

  codec_ = tryHardware(st);
  if (!codec_) {
    const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!dec)
      fail("le_driver: no decoder for " + path_ + " (codec id " + std::to_string(st->codecpar->codec_id) + ")");
    codec_ = newContext(dec, st);
    codec_->thread_count = 4;
    // Frame threading holds pictures back inside the decoder, so read may send several packets
    // before the first picture comes out and has to drain the rest at the end.
    codec_->thread_type = FF_THREAD_FRAME;
    AVDictionary* copts = nullptr;
    const int orc = avcodec_open2(codec_, dec, &copts);
    av_dict_free(&copts);
    if (orc < 0) {
      avcodec_free_context(&codec_);
      fail("le_driver: could not open the decoder for " + path_);
    }
  }
  packet_ = av_packet_alloc();
  picture_ = av_frame_alloc();
  if (!packet_ || !picture_) fail("le_driver: out of memory");
  drained_ = false;
  delivered_ = 0;
  // Built last because it names the decoder that was opened, for example "mp4/libavcodec 59.37.100
  // h264".
  label_ = std::string(modePrefix(mode_)) + linkedCodecVersion() + " " + codec_->codec->name;
}

// A picture of another size than the manifest's, decoded or refused by the
// decoder (which refuses any past the ceiling before allocating it; a size
// of 0 is one the decoder dropped, and says nothing).
void FfSource::refuseResized(int w, int h) const {
  if ((w != width_ || h != height_) && w > 0 && h > 0)
    fail("le_driver: " + path_ + " changed size mid-stream to " + std::to_string(w) + "x" + std::to_string(h) +
         ", the manifest says " + std::to_string(width_) + "x" + std::to_string(height_) + " — refusing");
}

// Asks for a picture first and feeds a packet only when the decoder wants more, so one packet that
// yields several pictures serves several calls. False means the stream has ended; faults throw.
// dst must hold frameBytes() bytes.
bool FfSource::read(uint8_t* dst) {
  for (;;) {
    int rc = avcodec_receive_frame(codec_, picture_);
    if (rc == AVERROR_EOF) return false;
    if (rc == AVERROR(EAGAIN)) {
      if (drained_) return false;
      rc = av_read_frame(format_, packet_);
      if (rc == AVERROR_EOF) {
        drained_ = true;
        // A null packet starts the drain: the loop then collects the pictures still held until the
        // decoder reports its end.
        avcodec_send_packet(codec_, nullptr);
        continue;
      }
      if (rc < 0) fail("le_driver: " + path_ + " read fault (" + ffErrorText(rc) + ")");
      if (packet_->stream_index != videoStream_) {
        av_packet_unref(packet_);
        continue;
      }
      if (packet_->size > largestPacket_) largestPacket_ = packet_->size;
      rc = avcodec_send_packet(codec_, packet_);
      av_packet_unref(packet_);
      if (rc < 0 && rc != AVERROR(EAGAIN)) {
        // The size is looked at first so that a change mid-stream is reported as such; the general
        // text follows when the size still matches or is 0.
        refuseResized(codec_->width, codec_->height);
        fail("le_driver: " + path_ + " packet refused (" + ffErrorText(rc) + ")");
      }
      continue;
    }
    if (rc < 0) {
      refuseResized(codec_->width, codec_->height);
      fail("le_driver: " + path_ + " decode fault at frame " + std::to_string(delivered_) + " (" + ffErrorText(rc) +
           ")");
    }
    if (picture_->width != width_ || picture_->height != height_) {
      // Copied out first because the unref resets the picture's fields.
      const int w = picture_->width, h = picture_->height;
      av_frame_unref(picture_);
      refuseResized(w, h);
    }
    try {
      convert(dst);
    } catch (...) {
      av_frame_unref(picture_);
      throw;
    }
    av_frame_unref(picture_);
    ++delivered_;
    return true;
  }
}

// Rows are addressed through linesize because it may include padding, so a plane cannot be copied
// as one block. The ptrdiff_t product stays signed, as FFmpeg allows negative strides.
void FfSource::convert(uint8_t* dst) {
  const auto fmt = static_cast<AVPixelFormat>(picture_->format);
  const char* name = av_get_pix_fmt_name(fmt);
  const std::string fmtName = name ? name : "?";
  const size_t w = static_cast<size_t>(width_);
  const AVFrame* p = picture_;
  if (mode_ == kRgb24) {
    if (fmt != AV_PIX_FMT_YUV420P && fmt != AV_PIX_FMT_NV12)
      fail("le_driver: " + path_ + " decoded to " + fmtName +
           ", not the 4:2:0 layout the canvas conversion is written for (yuv420p / nv12) — refusing rather than "
           "pasting onto a different pixel domain");
    const bool nv12 = fmt == AV_PIX_FMT_NV12;
    for (int y = 0; y < height_; ++y) {
      const uint8_t* ly = p->data[0] + static_cast<ptrdiff_t>(y) * p->linesize[0];
      // One chroma row serves two luma rows: rows 4 and 5 both use chroma row 2. In NV12, U and V
      // alternate within one plane, so V starts a byte after U and both advance by 2.
      const uint8_t* u = p->data[1] + static_cast<ptrdiff_t>(y / 2) * p->linesize[1];
      const uint8_t* v = nv12 ? u + 1 : p->data[2] + static_cast<ptrdiff_t>(y / 2) * p->linesize[2];
      simd::yuv420RowToRgb24(ly, u, v, width_, nv12 ? 2 : 1, dst + static_cast<size_t>(y) * w * 3);
    }
  } else if (mode_ == kNv12) {
    if (fmt != AV_PIX_FMT_NV12 && fmt != AV_PIX_FMT_YUV420P)
      fail("le_driver: " + path_ + " decoded to " + fmtName +
           ", not the 4:2:0 layout (yuv420p / nv12) the NV12 hand-through repacks — refusing");
    for (int y = 0; y < height_; ++y)
      std::memcpy(dst + static_cast<size_t>(y) * w, p->data[0] + static_cast<ptrdiff_t>(y) * p->linesize[0], w);
    uint8_t* c = dst + w * static_cast<size_t>(height_);
    const size_t cw = (w + 1) / 2;
    for (int y = 0; y < (height_ + 1) / 2; ++y, c += 2 * cw) {
      if (fmt == AV_PIX_FMT_NV12) {
        std::memcpy(c, p->data[1] + static_cast<ptrdiff_t>(y) * p->linesize[1], 2 * cw);
      } else {
        const uint8_t* u = p->data[1] + static_cast<ptrdiff_t>(y) * p->linesize[1];
        const uint8_t* v = p->data[2] + static_cast<ptrdiff_t>(y) * p->linesize[2];
        for (size_t k = 0; k < cw; ++k) {
          c[2 * k] = u[k];
          c[2 * k + 1] = v[k];
        }
      }
    }
  } else {
    if (fmt != AV_PIX_FMT_YUV444P)
      fail("le_driver: " + path_ + " decoded to " + fmtName +
           ", not the yuv444p a warp prior is authored in — a subsampled prior is a different mouth, refusing");
    const size_t plane = w * static_cast<size_t>(height_);
    // Red, green and blue are written as three whole planes one after another, and dst must be
    // aligned for uint16_t.
    uint16_t* r = reinterpret_cast<uint16_t*>(dst);
    uint16_t* g = r + plane;
    uint16_t* b = g + plane;
    auto clamp = [](int32_t x) { return x < 0 ? 0 : x > 255 ? 255 : x; };
    for (int y = 0; y < height_; ++y) {
      const uint8_t* py = p->data[0] + static_cast<ptrdiff_t>(y) * p->linesize[0];
      const uint8_t* pu = p->data[1] + static_cast<ptrdiff_t>(y) * p->linesize[1];
      const uint8_t* pv = p->data[2] + static_cast<ptrdiff_t>(y) * p->linesize[2];
      const size_t row = static_cast<size_t>(y) * w;
      for (size_t x = 0; x < w; ++x) {
        // Fixed point with 16 fraction bits; adding 32768 rounds to nearest. With neutral chroma
        // of 128, py = 235 gives 76312 * 219 + 32768 = 16745096, which shifts down to 255, and py
        // = 16 gives 0. Samples outside that span overshoot, as py = 0 gives -19, so the clamp
        // must come before the table lookup.
        const int32_t c = 76312 * (py[x] - 16), U = pu[x] - 128, V = pv[x] - 128;
        r[row + x] = halfOfByte_[clamp((c + 104600 * V + 32768) >> 16)];
        g[row + x] = halfOfByte_[clamp((c - 25672 * U - 53280 * V + 32768) >> 16)];
        b[row + x] = halfOfByte_[clamp((c + 132200 * U + 32768) >> 16)];
      }
    }
  }
}

void FfSource::rewind() {
  if (av_seek_frame(format_, videoStream_, 0, AVSEEK_FLAG_BACKWARD) >= 0) {
    // Flushing drops pictures from before the jump and lets a drained decoder take packets again,
    // so drained_ must be cleared along with it.
    avcodec_flush_buffers(codec_);
    drained_ = false;
    delivered_ = 0;
    return;
  }
  // When the demuxer cannot seek, the member is reopened from scratch; all the checks in open()
  // run again and may throw.
  close();
  open();
  delivered_ = 0;
}

void FfSource::seek(int i) {
  if (i < 0 || i >= frames_) fail("le_driver: seek outside the member");
  // Only a backward move rewinds; a forward one decodes and discards. With delivered_ at 10,
  // seek(13) drops frames 10 to 12, seek(10) does nothing, and seek(4) rewinds and drops 0 to 3.
  if (i < delivered_) rewind();
  std::vector<uint8_t> scratch;
  while (delivered_ < i) {
    if (scratch.empty()) scratch.assign(frameBytes(), 0);
    if (!read(scratch.data()))
      fail("le_driver: " + path_ + " ended at frame " + std::to_string(delivered_) + " while seeking to " +
           std::to_string(i));
  }
}

// An estimate, not a measurement: one picture per decoder thread plus five, and the largest packet
// seen. With 4 threads, a 1920x1080 driver counts 9 pictures of 3110400 bytes, or 27993600.
size_t FfSource::residentBytes() const {
  const size_t w = static_cast<size_t>(width_), h = static_cast<size_t>(height_);
  const size_t picture = mode_ == kPrior ? w * h * 3 : w * h * 3 / 2;
  const size_t held = codec_ ? static_cast<size_t>(std::max(codec_->thread_count, 1)) + 5 : 6;
  return picture * held + static_cast<size_t>(largestPacket_);
}

std::unique_ptr<driver::Source> make(int mode, const std::string& path, int frames, int width, int height) {
  auto src = std::make_unique<FfSource>(mode, path, frames, width, height);
  src->open();  // on failure the source's destructor releases what was opened
  return src;
}

}  // namespace

std::string movieDecoderBuild() { return "libavcodec " + linkedCodecVersion() + " / " + avcodec_configuration(); }

namespace driver {

std::unique_ptr<Source> openMp4(const std::string& path, int frames, int width, int height) {
  return make(kRgb24, path, frames, width, height);
}

std::unique_ptr<Source> openPriorHevc(const std::string& path, int frames, int crop) {
  return make(kPrior, path, frames, crop, crop);
}

// Passes the luma and chroma samples on without colour conversion, only repacked without row
// padding.
std::unique_ptr<Source> openMp4Nv12(const std::string& path, int frames, int width, int height) {
  return make(kNv12, path, frames, width, height);
}

}  // namespace driver
}  // namespace le
