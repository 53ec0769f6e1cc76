// Helpers shared by the bundle tests: temporary directories and small files.
#pragma once

#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace le::testing {

// A fresh directory under the system temporary folder, deleted with all it
// holds when the object goes away.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/le_bundle_test.XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    nftw(
        path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p), 0; }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
  const size_t slash = path.rfind('/');
  for (size_t i = 1; slash != std::string::npos && i < slash; ++i) {
    if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
  }
  if (slash != std::string::npos) ::mkdir(path.substr(0, slash).c_str(), 0755);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A file written by the fixture generators (tests/fixtures/imx_bundles.py).
inline std::string fixture(const std::string& rel) {
  const char* dir = std::getenv("LE_FIXTURE_DIR");
  if (!dir || !*dir) throw std::runtime_error("LE_FIXTURE_DIR is not set");
  return std::string(dir) + "/bundle/" + rel;
}

// One-frame black H.264 streams of up to 2^26 pixels, also at widths that are
// not a multiple of 64 (which FFmpeg rounds up when it checks a frame's
// size), under <fixtures>/tessera/track/ (tests/fixtures/tessera.py).
struct CeilingStream {
  const char* file;
  int w, h;
};
inline constexpr CeilingStream kCeilingStreams[] = {
    {"at_ceiling.mp4", 8192, 8192},
    {"under_ceiling_wide.mp4", 8200, 8184},
    {"under_ceiling_tall.mp4", 8176, 8208},
};

// Tracks of kColourFrames flat-coloured frames under
// <fixtures>/tessera/track/, each beside <file>.rgb, the RGB24 frames it was
// encoded from (tests/fixtures/tessera.py).
struct ColourTrack {
  const char* file;
  int w, h;
};
inline constexpr int kColourFrames = 4;
// Sizes at which the bank's converter stores past the end of a patch's last
// row (the system libswscale's vector code, which writes whole blocks).
inline constexpr ColourTrack kOverrunTracks[] = {
    {"colours_h264_2x2.mp4", 2, 2},
    {"colours_h264_2x66.mp4", 2, 66},
    {"colours_mjpeg_2x66.mov", 2, 66},
};
// The MPEG-video decoders, which check scratch buffers of about 280 rows
// against their pixel bound: ordinary sizes and small patches.
inline constexpr ColourTrack kMpegVideoTracks[] = {
    {"colours_mpeg4_176x144.mp4", 176, 144}, {"colours_h263_176x144.3gp", 176, 144},
    {"colours_mpeg1_352x288.mp4", 352, 288}, {"colours_mpeg2_176x144.mp4", 176, 144},
    {"colours_mpeg4_18x10.mp4", 18, 10},     {"colours_h263_128x96.3gp", 128, 96},
    {"colours_mpeg1_130x66.mp4", 130, 66},   {"colours_mpeg2_16x8.mp4", 16, 8},
};

// Mean absolute difference of n bytes at a and at b: lossy coding keeps a
// flat colour within a few levels, while any two frames of a colour track
// are 60 or more apart.
inline double meanAbsDiff(const uint8_t* a, const uint8_t* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
  return n ? sum / static_cast<double>(n) : 0;
}

// True when every byte is 0 (what one black frame decodes to): the bytes are
// compared with themselves one place on, in one memcmp, which stays quick
// over 200 MB under the sanitizers where a loop over each byte does not.
inline bool allZero(const std::vector<uint8_t>& bytes) {
  return !bytes.empty() && bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0;
}

// The message of the std::runtime_error that fn throws, or "" when none.
template <class Fn>
std::string errorOf(Fn&& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return {};
}

// Runs fn in a forked child, so that a call which blocks for ever fails the
// test instead of hanging it. Returns what errorOf would (the text of the
// std::runtime_error fn threw, "" when it returned), or "(still running
// after N s)" when the child had to be killed, or "(died)" when it ended
// without answering (a crash).
inline std::string errorWithin(int seconds, const std::function<void()>& fn) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(out[0]);
    std::string answer = "=";
    try {
      fn();
    } catch (const std::runtime_error& e) {
      answer += e.what();
    } catch (...) {
      answer = "(another exception)";
    }
    size_t at = 0;
    while (at < answer.size()) {
      const ssize_t n = ::write(out[1], answer.data() + at, answer.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (timedOut) return "(still running after " + std::to_string(seconds) + " s)";
  if (got.empty() || got[0] != '=') return got.empty() ? "(died)" : got;
  return got.substr(1);
}

}  // namespace le::testing
