// Which member plays the driver video and the streamed warp prior of a
// bundle, and the cursors over them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "bundle/cursor.h"
#include "bundle/ff_source.h"
#include "bundle/jpeg_source.h"
#include "bundle/manifest.h"
#include "bundle/members.h"
#include "bundle/whole_file.h"

namespace le {

namespace {

std::string manifestText(const Manifest& m) {
  std::string text;
  readWholeFileIfOpens(m.dir + "/manifest.json", text);
  return text;
}

// At most one of useJpg and preferredMp4 is set. The two keys hold default member names until the
// manifest or a chosen output replaces them.
struct DriverChoice {
  std::string jpgKey = "target_frames";
  std::string mp4Key = "target_frames.mp4";
  std::string jpgDir;
  bool populated = false;
  bool useJpg = false;  // play the JPEG directory
  bool preferredMp4 = false;  // LE_DRIVER_PREFER_MP4 chose an existing MP4
  std::string mp4Path;  // resolved MP4 member (when not playing the directory)
};

// Only makes the choice and opens no video, so open and mp4MemberPath follow the same order of
// preference. The MP4 path returned need not exist; both callers test it.
DriverChoice chooseDriver(const Manifest& m) {
  DriverChoice c;
  const std::string text = manifestText(m);
  manifest_key::quotedScalar(text, "target_frames", false, c.jpgKey);
  manifest_key::quotedScalar(text, "target_frames_mp4", false, c.mp4Key);
  // Comes after the manifest lookup so that a chosen output wins over the manifest's own MP4 name.
  // A non-empty driverMp4 also rules out the environment preference and the directory below.
  if (!m.driverMp4.empty()) c.mp4Key = m.driverMp4;
  c.jpgDir = memberPath(m.dir, c.jpgKey);
  char last[32];
  // The last frame stands for the whole directory, and numbering starts at 0: with NT = 250 the
  // file looked for is /frame_000249.jpg.
  std::snprintf(last, sizeof last, "/frame_%06d.jpg", m.NT - 1);
  c.populated = pathExists(c.jpgDir + last);
  const char* prefer = std::getenv("LE_DRIVER_PREFER_MP4");
  if (prefer && std::strcmp(prefer, "1") == 0 && m.driverMp4.empty()) {
    const std::string path = resolveMember(m.dir, c.mp4Key);
    // With the preference set but no MP4 on disk, control drops through to the directory test
    // instead of failing.
    if (pathExists(path)) {
      c.preferredMp4 = true;
      c.mp4Path = path;
      return c;
    }
  }
  if (m.driverMp4.empty() && c.populated) {
    c.useJpg = true;
    return c;
  }
  c.mp4Path = resolveMember(m.dir, c.mp4Key);
  return c;
}

}  // namespace

std::unique_ptr<DriverCursor> DriverCursor::open(const Manifest& m, int lookAhead, int history) {
  const DriverChoice c = chooseDriver(m);
  if (c.preferredMp4 && c.populated)
    std::fprintf(stderr,
                 "[le-driver] LE_DRIVER_PREFER_MP4=1 — %s/ is populated and NOT used; %s is the member this consumer "
                 "reads\n",
                 c.jpgKey.c_str(), c.mp4Key.c_str());
  if (c.useJpg) {
    std::fprintf(stderr, "[le-driver] %s/ (raw jpg, %d frames) — read one frame per pull\n", c.jpgKey.c_str(), m.NT);
    return over(driver::openJpgDir(c.jpgDir, m.NT, m.W, m.H), lookAhead, history);
  }
  if (!pathExists(c.mp4Path))
    throw std::runtime_error("this bundle carries neither a populated " + c.jpgKey + "/ nor " + c.mp4Key + " (" +
                             c.mp4Path + ") — there is no driver video to play. REFUSING to create a session.");
  // Opened before the message is printed, since describe() names the decoder in use and a member
  // that does not match the manifest throws here.
  auto source = driver::openMp4(c.mp4Path, m.NT, m.W, m.H);
  // Shows the depths as the cursor clamps them: a look-ahead of 0 prints as 1, a history of -5 as
  // 0.
  std::fprintf(stderr,
               "[le-driver] %s decoded IN PLACE (%s, %d frames %dx%d, look-ahead %d, history %d) — no frame of the "
               "driver is expanded ahead of the paste\n",
               c.mp4Key.c_str(), source->describe().c_str(), m.NT, m.W, m.H, std::max(1, lookAhead),
               std::max(0, history));
  return over(std::move(source), lookAhead, history);
}

std::string DriverCursor::mp4MemberPath(const Manifest& m) {
  const DriverChoice c = chooseDriver(m);
  // useJpg is tested first because mp4Path is left empty on that route.
  if (c.useJpg || !pathExists(c.mp4Path)) return "";
  return c.mp4Path;
}

std::unique_ptr<DriverCursor> DriverCursor::openPrior(const Manifest& m, int lookAhead, int history) {
  std::string name = "P_hevc.mov";
  // Without the key in the manifest the default name above stands.
  manifest_key::quotedScalar(manifestText(m), "P_hevc", false, name);
  const std::string path = resolveMember(m.dir, name);
  if (!pathExists(path))
    throw std::runtime_error("this bundle carries neither a raw P.f16 nor " + name + " (" + path +
                             ") — there is no warp prior to play. REFUSING to create a session.");
  // A prior is square, so the one crop value serves as both width and height.
  auto source = driver::openPriorHevc(path, m.NT, m.crop);
  std::fprintf(stderr,
               "velmora: identity source ready — %d frames %dx%d, played straight from %s (%s); nothing is unpacked "
               "to disk\n",
               m.NT, m.crop, m.crop, name.c_str(), source->describe().c_str());
  return over(std::move(source), lookAhead, history);
}

}  // namespace le
