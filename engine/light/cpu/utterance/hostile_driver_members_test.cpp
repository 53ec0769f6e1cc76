// Driver folders with a FIFO or a directory in place of one member (a table
// or a model): every driver refuses at once with an error that names the
// file, and an utterance engine over such a folder reports the failed
// warm-up and is freed.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "bundle/test_support.h"
#include "le/le.h"
#include "le/le_a2x.h"
#include "utterance/engine_test_support.h"

namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::StartsWith;
using le::testing::TempDir;

enum class Kind { Fifo, Directory };

const char* kindName(Kind k) { return k == Kind::Fifo ? "a FIFO" : "a directory"; }

// A copy of the folder `from` with `member` replaced by a FIFO or a directory.
class HostileFolder {
 public:
  HostileFolder(const std::string& from, const std::string& member, Kind kind) : member_(dir_ / member) {
    DIR* d = ::opendir(from.c_str());
    if (!d) throw std::runtime_error("cannot list " + from);
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      const std::string path = from + "/" + name;
      struct stat st {};
      if (name == member || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      le::testing::writeFile(dir_ / name, le::testing::readFile(path));
    }
    ::closedir(d);
    const int made = kind == Kind::Fifo ? ::mkfifo(member_.c_str(), 0600) : ::mkdir(member_.c_str(), 0700);
    if (made != 0) throw std::runtime_error("cannot make " + member_);
  }
  ~HostileFolder() { unblock(); }
  // A reader still blocked on the FIFO (the fault these tests catch) gets
  // its end of file, so that a failing test does not hang the run.
  void unblock() const {
    const int fd = ::open(member_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  const std::string& path() const { return dir_.path(); }
  const std::string& member() const { return member_; }

 private:
  TempDir dir_;
  std::string member_;
};

// What a driver's refusal of the member says, after the call's prefix.
auto refusesMember(const std::string& prefix, const std::string& member, Kind kind) {
  return AllOf(StartsWith(prefix + ": cannot open "),
               EndsWith("/" + member + ": it is " + kindName(kind) + ", not a regular file"));
}

// The text of a driver's failed creation, from a child process that is
// killed when it is still blocked after 60 s.
template <class Create>
std::string refusal(Create&& create) {
  return le::testing::errorWithin(60, [&] {
    if (const char* text = create()) throw std::runtime_error(text);
  });
}

std::string a2xDir() { return le::testing::fixturePath("a2x/driver"); }
std::string motionDir() { return le::testing::fixturePath("motion/default"); }

class HostileDriverMembers : public ::testing::TestWithParam<Kind> {};

TEST_P(HostileDriverMembers, A2xDriverRefusesEachTableAndModel) {
  const Kind kind = GetParam();
  le::testing::EnvScope env({{"W2V_ONNX", le::testing::fixturePath("a2x/w2v/w2v_full.onnx").c_str()}});
  for (const char* member :
       {"a2x_meta.json", "a2x_pos.f32", "a2x_norm.f32", "xs_target.bin", "a2x_enc_stream.onnx", "a2x_dec.onnx"}) {
    SCOPED_TRACE(member);
    const HostileFolder f(a2xDir(), member, kind);
    EXPECT_THAT(refusal([&]() -> const char* {
                  le_a2x* d = le_a2x_create(f.path().c_str(), 1);
                  le_a2x_destroy(d);
                  return d ? nullptr : le_a2x_last_error();
                }),
                refusesMember("le_a2x_create", member, kind));
  }
}

TEST_P(HostileDriverMembers, MotionDriverRefusesEachTableAndModel) {
  const Kind kind = GetParam();
  for (const char* member : {"meta.json", "ch_sc.bin", "xs_target.bin", "hubert_student.onnx", "lmdm.onnx",
                             "stitch.onnx"}) {
    SCOPED_TRACE(member);
    const HostileFolder f(motionDir(), member, kind);
    EXPECT_THAT(refusal([&]() -> const char* {
                  le_motion* d = le_motion_create(f.path().c_str(), 1, "");
                  le_motion_destroy(d);
                  return d ? nullptr : le_motion_last_error();
                }),
                refusesMember("le_motion_create", member, kind));
  }
}

TEST_P(HostileDriverMembers, FaceCoefficientModelRefusesEitherModel) {
  const Kind kind = GetParam();
  const std::string encoder = le::testing::fixturePath("light/fca/fca_encoder.onnx");
  const std::string decoder = le::testing::fixturePath("light/bundle/fca_stream.onnx");
  const HostileFolder f(le::testing::fixturePath("light/fca"), "hostile.onnx", kind);
  for (const bool hostileEncoder : {true, false}) {
    SCOPED_TRACE(hostileEncoder ? "encoder" : "decoder");
    EXPECT_THAT(refusal([&]() -> const char* {
                  le_fca* m = le_fca_create(hostileEncoder ? f.member().c_str() : encoder.c_str(),
                                            hostileEncoder ? decoder.c_str() : f.member().c_str(), 1);
                  le_fca_destroy(m);
                  return m ? nullptr : le_fca_last_error();
                }),
                refusesMember("le_fca_create", "hostile.onnx", kind));
  }
}

// The engine's warm-up fails with the driver's refusal, and the engine is
// destroyed at once: nothing is left waiting on the member.
TEST_P(HostileDriverMembers, UtteranceEngineReportsTheWarmUpFailureAndIsFreed) {
  using namespace le::testing;
  const Kind kind = GetParam();
  EngineEnv env;
  Ctx ctx = openCtx();
  ASSERT_TRUE(ctx);
  const struct {
    std::string from;
    const char* member;
    const char* family;
  } cases[] = {
      {a2xDir(), "a2x_meta.json", "le_a2x_create"},
      {a2xDir(), "a2x_dec.onnx", "le_a2x_create"},
      {motionDir(), "emo.bin", "le_motion_create"},
      {motionDir(), "hubert_student.onnx", "le_motion_create"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const HostileFolder f(c.from, c.member, kind);
    le_utt_opts o = optsFor(f.path());
    o.steady_model = "-";
    Utt u(le_utt_create(ctx.get(), &o));
    ASSERT_TRUE(u) << le_utt_last_error();
    EXPECT_EQ(waitReady(u.get()), -1);
    EXPECT_THAT(le_utt_last_error(), refusesMember(c.family, c.member, kind));
    f.unblock();
  }
}

INSTANTIATE_TEST_SUITE_P(FifoAndDirectory, HostileDriverMembers, ::testing::Values(Kind::Fifo, Kind::Directory),
                         [](const auto& info) { return info.param == Kind::Fifo ? "Fifo" : "Directory"; });

}  // namespace
