#include "tessera/bank_track.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bundle/checked_size.h"
#include "compute/refuse.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace le::tessera {

namespace detail {

int bankTrackRead(void* opaque, uint8_t* buf, int size) {
  auto* r = static_cast<MemoryReader*>(opaque);
  if (r->pos >= r->size || size <= 0) return r->pos >= r->size ? AVERROR_EOF : 0;
  const int64_t n = std::min<int64_t>(size, r->size - r->pos);
  std::memcpy(buf, r->data + r->pos, static_cast<size_t>(n));
  r->pos += n;
  return static_cast<int>(n);
}

int64_t bankTrackSeek(void* opaque, int64_t offset, int whence) {
  auto* r = static_cast<MemoryReader*>(opaque);
  if (whence == AVSEEK_SIZE) return r->size;
  int64_t target = offset;
  if (whence == SEEK_CUR) {
    if (__builtin_add_overflow(r->pos, offset, &target)) return -1;
  } else if (whence == SEEK_END) {
    if (__builtin_add_overflow(r->size, offset, &target)) return -1;
  }
  if (target < 0 || target > r->size) return -1;
  r->pos = target;
  return target;
}

}  // namespace detail

namespace {

constexpr int kIoBufferSize = 65536;
// Non-frame results in a row, while draining, after which the track is
// taken as ended (the frame count check then decides).
constexpr int kDrainMisses = 8;

// Every FFmpeg object of one decode, released in reverse order of creation on
// every path.
struct Decode {
  detail::MemoryReader reader;
  uint8_t* ioBuffer = nullptr;  // ours until the I/O context takes it
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* sws = nullptr;
  AVFrame* rgb = nullptr;  // the converter's output, laid out by FFmpeg

  Decode() = default;
  Decode(const Decode&) = delete;
  Decode& operator=(const Decode&) = delete;
  ~Decode() {
    av_frame_free(&rgb);
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    } else {
      av_freep(&ioBuffer);
    }
  }
};

void openInput(Decode& d) {
  d.ioBuffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
  if (!d.ioBuffer) refuse("reference bank decode: out of memory");
  d.io = avio_alloc_context(d.ioBuffer, kIoBufferSize, 0, &d.reader, detail::bankTrackRead, nullptr,
                            detail::bankTrackSeek);
  if (!d.io) refuse("reference bank decode: avio_alloc_context failed");
  d.ioBuffer = nullptr;
  d.format = avformat_alloc_context();
  if (!d.format) refuse("reference bank decode: avformat_alloc_context failed");
  d.format->pb = d.io;
  d.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Only the MP4/MOV demuxer, and no nested input: a playlist or concat
  // script cannot reach other files or URLs.
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "format_whitelist", "mov,mp4,m4a,3gp,3g2,mj2", 0);
  av_dict_set(&opts, "protocol_whitelist", "none", 0);
  const int rc = avformat_open_input(&d.format, nullptr, nullptr, &opts);  // frees the context on failure
  av_dict_free(&opts);
  if (rc < 0) refuse("reference bank track is not a readable container — refusing to serve");
}

// The probe decodes the first frames: it allocates none past the ceiling
// (maxPixels), so a stream whose parameter sets say more than a frame may
// hold is left to the size check undecoded.
void probeStreams(Decode& d, int64_t maxPixels) {
  std::vector<AVDictionary*> probe(d.format->nb_streams, nullptr);
  for (AVDictionary*& o : probe) av_dict_set_int(&o, "max_pixels", maxPixels, 0);
  const int probed = avformat_find_stream_info(d.format, probe.empty() ? nullptr : probe.data());
  for (AVDictionary*& o : probe) av_dict_free(&o);
  if (probed < 0) refuse("reference bank track carries no stream info — refusing to serve");
}

int firstVideoStream(const AVFormatContext* format) {
  for (unsigned i = 0; i < format->nb_streams; ++i)
    if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return static_cast<int>(i);
  return -1;
}

void checkStreamSize(const AVCodecParameters* par, int stored_h, int stored_w) {
  if (par->width != stored_w || par->height != stored_h)
    refuse("reference bank track is " + std::to_string(par->width) + "x" + std::to_string(par->height) +
           ", the geometry stamp says " + std::to_string(stored_w) + "x" + std::to_string(stored_h) +
           " — geometry mismatch, refusing to serve");
}

}  // namespace

std::vector<uint8_t> decodeBankTrack(const uint8_t* data, size_t len, int n_donors, int stored_h, int stored_w,
                                     const std::vector<int32_t>& trackOrder) {
  if (!data || len == 0) refuse("reference bank track is empty — refusing to serve");
  if (stored_h < 1 || stored_w < 1 || n_donors < 1) refuse("reference bank geometry is not positive — refusing to serve");
  // Nothing larger than a frame may hold is opened, let alone decoded: the
  // stream must match this size.
  if (!frameFits(stored_w, stored_h))
    refuse("reference bank patches of " + std::to_string(stored_w) + "x" + std::to_string(stored_h) +
           " are more than the " + std::to_string(kMaxImagePixels) + " pixels a frame may hold — refusing to serve");
  if (trackOrder.size() != static_cast<size_t>(n_donors))
    refuse("reference bank sidecar track_order has " + std::to_string(trackOrder.size()) + " entries, expected " +
           std::to_string(n_donors) + " — sidecar/track mismatch, refusing to serve");

  Decode d;
  d.reader.data = data;
  d.reader.size = static_cast<int64_t>(len);
  openInput(d);
  // A stream its container declares larger than a frame may hold cannot
  // match the stamp: it is refused before the probe decodes anything.
  if (const int declared = firstVideoStream(d.format); declared >= 0) {
    const AVCodecParameters* par = d.format->streams[declared]->codecpar;
    if (!frameFits(par->width, par->height)) checkStreamSize(par, stored_h, stored_w);
  }
  const int64_t maxPixels = decoderMaxPixels(stored_w, stored_h);
  probeStreams(d, maxPixels);

  const int stream = firstVideoStream(d.format);
  if (stream < 0) refuse("reference bank track has no video stream — refusing to serve");
  const AVCodecParameters* par = d.format->streams[stream]->codecpar;
  checkStreamSize(par, stored_h, stored_w);

  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  if (!decoder)
    refuse("no decoder for the reference bank track — this build must carry the h264 decoder (see "
           "build_ffmpeg_android); refusing to serve");
  d.codec = avcodec_alloc_context3(decoder);
  if (!d.codec) refuse("reference bank decode: avcodec_alloc_context3 failed");
  if (avcodec_parameters_to_context(d.codec, par) < 0)
    refuse("reference bank decode: avcodec_parameters_to_context failed");
  d.codec->thread_count = 1;
  d.codec->max_pixels = maxPixels;  // a stream that grows past the ceiling is refused before it allocates
  if (avcodec_open2(d.codec, decoder, nullptr) < 0)
    refuse("reference bank decode: could not open the decoder — refusing to serve");
  d.packet = av_packet_alloc();
  d.frame = av_frame_alloc();
  if (!d.packet || !d.frame) refuse("reference bank decode: out of memory");

  // The zero-filled bank at its final size, counted in 64 bits.
  size_t frameBytes = 0, total = 0;
  if (__builtin_mul_overflow(static_cast<size_t>(stored_w) * 3, static_cast<size_t>(stored_h), &frameBytes) ||
      __builtin_mul_overflow(frameBytes, static_cast<size_t>(n_donors), &total))
    refuse("reference bank decode: out of memory");
  std::vector<uint8_t> out;
  try {
    out.assign(total, 0);
  } catch (const std::bad_alloc&) {
    refuse("reference bank decode: out of memory");
  }
  std::vector<bool> seen(static_cast<size_t>(n_donors), false);
  for (int32_t slot : trackOrder) {
    if (slot < 0 || slot >= n_donors) refuse("reference bank track_order is out of range — refusing to serve");
    if (seen[static_cast<size_t>(slot)]) refuse("reference bank track_order is not a permutation — refusing to serve");
    seen[static_cast<size_t>(slot)] = true;
  }

  int decoded = 0;
  int firstFormat = AV_PIX_FMT_NONE;
  bool draining = false;
  const size_t rowBytes = static_cast<size_t>(stored_w) * 3;
  for (;;) {
    if (!draining) {
      if (av_read_frame(d.format, d.packet) < 0) {
        avcodec_send_packet(d.codec, nullptr);
        draining = true;
      } else {
        const int sent = d.packet->stream_index == stream ? avcodec_send_packet(d.codec, d.packet) : 0;
        av_packet_unref(d.packet);
        // A packet the decoder refused because its picture is not the
        // stamp's size: that size is the reason, not the frames missing.
        const int w = d.codec->width, h = d.codec->height;
        if (sent < 0 && sent != AVERROR(EAGAIN) && (w != stored_w || h != stored_h) && w > 0 && h > 0)
          refuse("reference bank frame of " + std::to_string(w) + "x" + std::to_string(h) +
                 " refused by the decoder, the geometry stamp says " + std::to_string(stored_w) + "x" +
                 std::to_string(stored_h) + " — geometry mismatch, refusing to serve");
      }
    }
    bool ended = false;
    for (int misses = 0;;) {
      const int rc = avcodec_receive_frame(d.codec, d.frame);
      if (rc == 0) {
        misses = 0;
        if (d.frame->width != stored_w || d.frame->height != stored_h)
          refuse("reference bank frame changed size mid-track — refusing to serve");
        if (!d.sws) {
          firstFormat = d.frame->format;
          d.sws = sws_getContext(stored_w, stored_h, static_cast<AVPixelFormat>(d.frame->format), stored_w, stored_h,
                                 AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
          if (!d.sws) refuse("reference bank decode: no rgb24 conversion — refusing to serve");
          // The converter stores whole vector blocks, past the end of a row
          // for some widths: it writes into a frame with FFmpeg's own row
          // alignment and padding, never into the gap-free bank.
          d.rgb = av_frame_alloc();
          if (!d.rgb) refuse("reference bank decode: out of memory");
          d.rgb->format = AV_PIX_FMT_RGB24;
          d.rgb->width = stored_w;
          d.rgb->height = stored_h;
          if (av_frame_get_buffer(d.rgb, 0) < 0) refuse("reference bank decode: out of memory");
        } else if (d.frame->format != firstFormat) {
          refuse("reference bank frame changed pixel format mid-track — refusing to serve");
        }
        if (decoded >= n_donors)
          refuse("bank track carries more frames than the sidecar's n_donors — sidecar/track mismatch, refusing to "
                 "serve");
        sws_scale(d.sws, d.frame->data, d.frame->linesize, 0, stored_h, d.rgb->data, d.rgb->linesize);
        uint8_t* slot = out.data() + static_cast<size_t>(trackOrder[static_cast<size_t>(decoded)]) * frameBytes;
        for (int y = 0; y < stored_h; ++y)
          std::memcpy(slot + static_cast<size_t>(y) * rowBytes,
                      d.rgb->data[0] + static_cast<ptrdiff_t>(y) * d.rgb->linesize[0], rowBytes);
        ++decoded;
        av_frame_unref(d.frame);
        continue;
      }
      if (rc == AVERROR_EOF) {
        ended = draining;
        break;
      }
      // Not a frame: back to feeding; while draining, receive again, up to
      // a few times in a row.
      if (!draining) break;
      if (++misses >= kDrainMisses) {
        ended = true;
        break;
      }
    }
    if (ended) break;
  }
  if (decoded != n_donors)
    refuse("bank track decoded to " + std::to_string(decoded) + " frames, expected " + std::to_string(n_donors) +
           " — geometry/N mismatch, refusing to serve");
  return out;
}

std::string bankDecoderBuild() {
  return std::string("libavcodec ") + AV_STRINGIFY(LIBAVCODEC_VERSION) + " / " + avcodec_configuration();
}

}  // namespace le::tessera
