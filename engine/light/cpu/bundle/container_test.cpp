/*
 * Exercises the container unwrap from the outside: a fixture container is copied into a temporary
 * directory, opened through resolveBundlePath or unwrapContainer, and the result judged by the
 * returned path, the files on disk, the marker beside the directory and the exact text on stderr.
 * The tests that unwrap first clear LE_IMX_UNWRAP_ROOT, because that variable is shared by the
 * whole process and would move the output away from the container. Sentinel files and the log line
 * tell a fresh unwrap from a reuse. Later tests cover threads, processes, FIFOs and symbolic links
 * at the names the unwrap uses.
 */
#include "bundle/container.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bundle/manifest.h"
#include "bundle/test_support.h"

namespace le {
namespace {

using testing::TempDir;
using testing::errorOf;
using testing::exists;
using testing::fixture;
using testing::readFile;
using testing::writeFile;

// Copies a fixture container into dir (unwraps write beside the container).
std::string copyIn(const TempDir& dir, const std::string& fixtureName, const std::string& as) {
  // The name may carry a directory, as in "sub/c.imx", which puts the container and whatever is
  // unwrapped beside it one level below the temporary directory.
  const std::string dest = dir / as;
  writeFile(dest, readFile(fixture(fixtureName)));
  return dest;
}

// Names of the direct entries, files and directories alike, without descending. A directory that
// cannot be opened gives the same empty set as an empty one, so a check that must tell them apart
// needs another assertion.
std::set<std::string> listDir(const std::string& path) {
  std::set<std::string> names;
  DIR* d = opendir(path.c_str());
  if (!d) return names;
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(d);
  return names;
}

// Builds the marker text independently of the library: tag, last path component, size,
// modification time in nanoseconds, inode. A time of 1700000000 s and 123456789 ns becomes
// 1700000000123456789. Because lstat describes a link itself, this does not fit a container
// reached through a symbolic link; the test for that case builds its own text with stat.
std::string expectedMarker(const std::string& container) {
  struct stat st {};
  EXPECT_EQ(lstat(container.c_str(), &st), 0);
  const size_t slash = container.rfind('/');
  return "imx-unwrapped.v2 " + container.substr(slash + 1) + " " + std::to_string(st.st_size) + " " +
         std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec) + " " +
         std::to_string(st.st_ino);
}

// Sets access and modification time together, on a link itself rather than its target. The ASSERT
// leaves this helper alone on failure; the calling test carries on.
void setMtime(const std::string& path, time_t sec, long nsec) {
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Clears the variable on entry so that the caller's environment cannot redirect a test, and again
// on exit so that a value set midway does not leak into the next test, even when an ASSERT returns
// early. An earlier value is not restored.
struct UnsetRoot {
  UnsetRoot() { unsetenv("LE_IMX_UNWRAP_ROOT"); }
  ~UnsetRoot() { unsetenv("LE_IMX_UNWRAP_ROOT"); }
};

// "zero" and "truncated_toc" count as containers because recognition stops at the first 8 bytes. A
// damaged table is reported later, by the unwrap.
TEST(ImxContainer, RecognisesVersionTwoHeaders) {
  TempDir dir;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"good", true},       {"zero", true},          {"truncated_toc", true}, {"version1", false},
      {"bad_magic", false}, {"short_header", false},
  };
  for (const auto& [stem, want] : cases) {
    EXPECT_EQ(isImxV2File(fixture("containers/" + stem + ".imx")), want) << stem;
  }
  // Paths with no regular file behind them must answer false instead of throwing, since
  // resolveBundlePath has to hand such paths back to its caller.
  EXPECT_FALSE(isImxV2File(""));
  EXPECT_FALSE(isImxV2File(dir.path()));
  EXPECT_FALSE(isImxV2File(dir / "missing.imx"));
}

TEST(ImxContainer, UnwrapsMembersAndWritesMarkerLast) {
  UnsetRoot root;
  TempDir dir;
  const std::string c = copyIn(dir, "containers/nested.imx", "anna.imx");
  ::testing::internal::CaptureStderr();
  const std::string t = resolveBundlePath(c);
  // The log line is compared whole, so any further output on stderr during the unwrap fails the
  // test too.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[le] unwrapped " + c + " -> " + t + "\n");
  EXPECT_EQ(t, dir / "anna.lebundle");
  // Slashes in member names become nested directories: "a/b/c.bin" and "a/d.bin" share the
  // directory a.
  EXPECT_EQ(readFile(t + "/a/b/c.bin"), "deep");
  EXPECT_EQ(readFile(t + "/a/d.bin"), "shallow");
  EXPECT_EQ(readFile(t + "/top.bin"), "top");
  EXPECT_EQ(readFile(t + ".imx_unwrapped"), expectedMarker(c));
  // The exact listing also shows that neither the ".part" stage nor the ".lock" file outlives a
  // successful unwrap.
  EXPECT_EQ(listDir(dir.path()), (std::set<std::string>{"anna.imx", "anna.lebundle", "anna.lebundle.imx_unwrapped"}));
}

TEST(ImxContainer, ZeroMembersGiveAnEmptyDirectoryAndMarker) {
  UnsetRoot root;
  TempDir dir;
  const std::string t = resolveBundlePath(copyIn(dir, "containers/zero.imx", "z.imx"));
  EXPECT_TRUE(listDir(t).empty());
  EXPECT_TRUE(exists(t + ".imx_unwrapped"));
}

// Checks both sides of the limit: the small case must leave a.bin alone, while the large manifest,
// above 5 * 1024 * 1024 = 5242880 bytes and so past 4 MiB (4194304), has to be written like an
// ordinary member.
TEST(ImxContainer, SyntheticManifestIsSkippedUpToFourMiB) {
  UnsetRoot root;
  TempDir dir;
  const std::string small = resolveBundlePath(copyIn(dir, "containers/synthetic_small.imx", "s.imx"));
  EXPECT_EQ(listDir(small), (std::set<std::string>{"a.bin"}));
  const std::string large = resolveBundlePath(copyIn(dir, "containers/synthetic_large.imx", "l.imx"));
  EXPECT_GT(readFile(large + "/manifest.json").size(), 5u * 1024 * 1024);
}

TEST(ImxContainer, RefusalsLeaveNoTargetBehind) {
  UnsetRoot root;
  struct Case {
    const char* file;
    std::string suffix;  // the message after the container path
  };
  // The last case sits one byte over the limit: 4 * 108 = 432, and its members add up to 433. In
  // the NUL case the expected text holds a backslash and a zero, not a NUL byte, which would end
  // the C string here. Names are quoted as the table spells them, so "d//a.bin" keeps its double
  // slash.
  const std::vector<Case> cases = {
      {"containers/version1", ": unsupported IMX container version 1"},
      {"containers/bad_magic", ": not an IMX\\0 container"},
      {"containers/short_header", ": not an IMX\\0 container"},
      {"containers/truncated_toc", ": truncated TOC at member 2"},
      {"containers/truncated_name", ": truncated member name at 0"},
      {"containers/truncated_offsets", ": truncated TOC offsets at member x.bin"},
      {"containers/payload_past_end", ": truncated payload for member big.bin"},
      {"containers/offset_past_end", ": truncated payload for member far.bin"},
      {"containers/unsafe_empty", ": refusing unsafe member name ''"},
      {"containers/unsafe_absolute", ": refusing unsafe member name '/etc/passwd'"},
      {"containers/unsafe_backslash", ": refusing unsafe member name '\\share\\x'"},
      {"containers/unsafe_parent", ": refusing unsafe member name '../escape.bin'"},
      {"containers/unsafe_inner_parent", ": refusing unsafe member name 'a/../../escape.bin'"},
      {"containers/unsafe_dots", ": refusing unsafe member name 'a..b'"},
      {"containers/unsafe_nul", ": refusing unsafe member name 'a\\0b'"},
      // One file named twice, however it is spelled, is a malformed table.
      {"hostile/twice", ": member 'a.bin' is named twice — refusing a malformed container"},
      {"hostile/twice_spelled", ": member 'd//a.bin' is named twice — refusing a malformed container"},
      {"hostile/twice_dot", ": member './a.bin' is named twice — refusing a malformed container"},
      // Extents may overlap, but not to write more than 4 times the file.
      {"containers/overlap_over_4x",
       ": its members add up to 433 bytes, more than 4 times the container's 108 — refusing to unwrap it"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    // A new directory for each case keeps the exact listings below free of what an earlier case
    // left.
    TempDir dir;
    const std::string c = copyIn(dir, std::string(k.file) + ".imx", "sub/c.imx");
    // Header faults never reach the unwrap through resolveBundlePath, so the
    // unwrap itself is asked.
    EXPECT_EQ(errorOf([&] { imx::unwrapContainer(c); }), c + k.suffix);
    // "../escape.bin" and "a/../../escape.bin", taken from a target inside sub, would both land in
    // sub, where this listing would show them. The next one covers the level above.
    EXPECT_EQ(listDir(dir / "sub"), (std::set<std::string>{"c.imx"}));
    EXPECT_EQ(listDir(dir.path()), (std::set<std::string>{"sub"}));
    // Refused before anything is created: not even the unwrap root.
    setenv("LE_IMX_UNWRAP_ROOT", (dir / "root").c_str(), 1);
    EXPECT_EQ(errorOf([&] { imx::unwrapContainer(c); }), c + k.suffix);
    EXPECT_FALSE(exists(dir / "root"));
    // Must be cleared inside the loop, because UnsetRoot acts at the end of the test; otherwise
    // the next case's first attempt would no longer target the container's own directory.
    unsetenv("LE_IMX_UNWRAP_ROOT");
  }
}

// A member may be named like the unwrap's own staging files, and extents
// may overlap up to 4 times the container's size.
TEST(ImxContainer, OddButValidTablesUnwrapWhole) {
  UnsetRoot root;
  TempDir dir;
  const std::string p = resolveBundlePath(copyIn(dir, "hostile/part_and_member.imx", "p.imx"));
  EXPECT_EQ(listDir(p), (std::set<std::string>{"x", "x.part"}));
  // Contents are checked as well as names, since two members overwriting each other's staging file
  // could leave both names present with the wrong bytes.
  EXPECT_EQ(readFile(p + "/x.part"), "the member x.part");
  EXPECT_EQ(readFile(p + "/x"), "the member x");

  // Each of the four members spans the whole container, so together they come to exactly 4 times
  // its size. That is the largest total allowed; the refusal test covers one byte more.
  const std::string c = copyIn(dir, "containers/overlap_4x.imx", "o.imx");
  const std::string o = resolveBundlePath(c);
  EXPECT_EQ(listDir(o), (std::set<std::string>{"m0", "m1", "m2", "m3"}));
  for (const char* name : {"m0", "m1", "m2", "m3"}) EXPECT_EQ(readFile(o + "/" + name), readFile(c)) << name;
}

TEST(ImxContainer, UnchangedContainerIsReusedSilently) {
  UnsetRoot root;
  TempDir dir;
  const std::string c = copyIn(dir, "containers/good.imx", "g.imx");
  const std::string t = resolveBundlePath(c);
  writeFile(t + "/sentinel", "kept");  // would vanish on a fresh unwrap
  // A trailing line feed on the marker still matches.
  writeFile(t + ".imx_unwrapped", readFile(t + ".imx_unwrapped") + "\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(resolveBundlePath(c), t);
  // Nothing exists at "g" itself, so the lookup has to find "g.imx" and arrive at the same target.
  EXPECT_EQ(resolveBundlePath(dir / "g"), t);  // the path without its suffix
  EXPECT_EQ(resolveBundlePath(t), t);          // the unwrap directory itself
  // Silence is the second proof of reuse, beside the surviving sentinel, as an unwrap writes a log
  // line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(exists(t + "/sentinel"));
}

TEST(ImxContainer, ChangedContainerIsUnwrappedAgain) {
  UnsetRoot root;
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table must capture nothing; they get both
    // paths and use the one they need.
    void (*change)(const std::string& container, const std::string& target);
  };
  // The first case leaves size and contents alone, so the time by itself must force a new unwrap.
  // In the last two the container is untouched and the marker is wrong or empty. Such a marker
  // still counts as present, so the directory is replaced, whereas a directory with no marker is
  // refused.
  const std::vector<Case> cases = {
      {"new mtime, same size",
       [](const std::string& c, const std::string&) { setMtime(c, 1700000000, 123456789); }},
      {"new contents", [](const std::string& c, const std::string&) {
         writeFile(c, readFile(fixture("containers/nested.imx")));
       }},
      {"marker edited", [](const std::string&, const std::string& t) { writeFile(t + ".imx_unwrapped", "x"); }},
      {"marker truncated", [](const std::string&, const std::string& t) { writeFile(t + ".imx_unwrapped", ""); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir dir;
    const std::string c = copyIn(dir, "containers/good.imx", "g.imx");
    const std::string t = resolveBundlePath(c);
    writeFile(t + "/sentinel", "stale");
    k.change(c, t);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(resolveBundlePath(c), t);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[le] unwrapped " + c + " -> " + t + "\n");
    // The directory is replaced, not merged into: a file from the earlier unwrap must not survive
    // beside the new members.
    EXPECT_FALSE(exists(t + "/sentinel"));
    EXPECT_EQ(readFile(t + ".imx_unwrapped"), expectedMarker(c));
    EXPECT_FALSE(exists(t + ".part"));
  }
}

TEST(ImxContainer, FailedReUnwrapKeepsThePreviousDirectory) {
  UnsetRoot root;
  TempDir dir;
  const std::string c = copyIn(dir, "containers/good.imx", "g.imx");
  const std::string t = resolveBundlePath(c);
  // The replacement has a valid header, so the open gets past recognition and fails inside the
  // unwrap, at a member's payload.
  writeFile(c, readFile(fixture("containers/payload_past_end.imx")));
  EXPECT_EQ(errorOf([&] { resolveBundlePath(c); }), c + ": truncated payload for member big.bin");
  // The old directory may go only once the new contents are known to be good. Deleting it first
  // would leave the caller with nothing after a failed unwrap.
  EXPECT_EQ(readFile(t + "/a.bin"), "alpha");
  EXPECT_FALSE(exists(t + ".part"));
  // The marker still names the old container, so the next open tries again.
  writeFile(c, readFile(fixture("containers/nested.imx")));
  EXPECT_EQ(readFile(resolveBundlePath(c) + "/top.bin"), "top");
}

TEST(ImxContainer, ForeignDirectoryAtTheTargetIsNeverDeleted) {
  UnsetRoot root;
  // A file and a directory at the target name are both refused; without a marker beside it,
  // neither can be told from something the user put there.
  for (const bool asFile : {false, true}) {
    SCOPED_TRACE(asFile ? "file" : "directory");
    TempDir dir;
    const std::string c = copyIn(dir, "containers/good.imx", "g.imx");
    const std::string t = dir / "g.lebundle";
    if (asFile) {
      writeFile(t, "a user's file");
    } else {
      writeFile(t + "/notes.txt", "a user's notes");
    }
    EXPECT_EQ(errorOf([&] { resolveBundlePath(c); }),
              t + " is in the way of unwrapping " + c + " and carries no unwrap marker " + t +
                  ".imx_unwrapped — refusing to delete what this library did not make");
    EXPECT_EQ(readFile(asFile ? t : t + "/notes.txt"), asFile ? "a user's file" : "a user's notes");
    EXPECT_FALSE(exists(t + ".part"));
  }
}

TEST(ImxContainer, LeftoverStageDirectoryIsReplaced) {
  UnsetRoot root;
  TempDir dir;
  const std::string c = copyIn(dir, "containers/good.imx", "g.imx");
  // Stands for an unwrap that was cut short. The stage name needs no marker to be cleared, unlike
  // the target name.
  writeFile(dir / "g.lebundle.part/half.bin", "half");
  const std::string t = resolveBundlePath(c);
  // half.bin must not be carried into the finished bundle, as it would be if the old stage were
  // filled further instead of started afresh.
  EXPECT_EQ(listDir(t), (std::set<std::string>{"a.bin", "b.bin"}));
  EXPECT_FALSE(exists(t + ".part"));
}

TEST(ImxContainer, UnwrapRootIsCreatedAndTrimmed) {
  UnsetRoot root;
  TempDir dir;
  const std::string c = copyIn(dir, "containers/good.imx", "src/g.imx");
  // Neither cache nor cache/deep exists yet, so the unwrap has to create both, and the two
  // trailing slashes must not show up in the returned path.
  setenv("LE_IMX_UNWRAP_ROOT", (dir / "cache/deep//").c_str(), 1);
  EXPECT_EQ(imx::unwrapTarget(c), dir / "cache/deep/g.lebundle");
  EXPECT_EQ(resolveBundlePath(c), dir / "cache/deep/g.lebundle");
  EXPECT_EQ(readFile(dir / "cache/deep/g.lebundle/b.bin"), "bravo");
  // An empty value counts as unset, so the target returns to the container's own directory.
  setenv("LE_IMX_UNWRAP_ROOT", "", 1);
  EXPECT_EQ(imx::unwrapTarget(c), dir / "src/g.lebundle");
  // These two work on the text of the path; no such containers exist. A bare name gets "." as its
  // directory and ".lebundle" is not doubled. For "/c" the directory "/" plus the joining slash
  // gives "//c.lebundle".
  EXPECT_EQ(imx::unwrapTarget("x.lebundle.imx"), "./x.lebundle");
  EXPECT_EQ(imx::unwrapTarget("/c"), "//c.lebundle");
}

TEST(BundlePath, PathRules) {
  UnsetRoot root;
  TempDir dir;
  writeFile(dir / "plain/manifest.json", "{}");
  // Sits beside the directory "plain" on purpose: when both exist the directory wins, and the last
  // check shows that plain.imx was not unwrapped.
  writeFile(dir / "plain.imx", readFile(fixture("containers/good.imx")));
  writeFile(dir / "p.imx", readFile(fixture("containers/good.imx")));
  writeFile(dir / "nosuffix", readFile(fixture("containers/good.imx")));
  writeFile(dir / "old.imx", readFile(fixture("containers/version1.imx")));
  EXPECT_EQ(resolveBundlePath(""), "");
  EXPECT_EQ(resolveBundlePath(dir / "plain"), dir / "plain");
  // A trailing slash stays on a directory, which comes back as given, but is dropped when the path
  // leads to a container, as with "p/" below.
  EXPECT_EQ(resolveBundlePath(dir / "plain/"), dir / "plain/");
  EXPECT_EQ(resolveBundlePath(dir / "missing"), dir / "missing");
  // The suffix alone does not make a container: version 1 fails the header check, so the path
  // returns unchanged and nothing is thrown.
  EXPECT_EQ(resolveBundlePath(dir / "old.imx"), dir / "old.imx");
  EXPECT_EQ(resolveBundlePath(dir / "p"), dir / "p.lebundle");
  EXPECT_EQ(resolveBundlePath(dir / "p/"), dir / "p.lebundle");
  EXPECT_EQ(resolveBundlePath(dir / "nosuffix"), dir / "nosuffix.lebundle");
  EXPECT_FALSE(exists(dir / "plain.lebundle"));
}

TEST(BundlePath, ConcurrentOpensUnwrapOnce) {
  UnsetRoot root;
  TempDir dir;
  const std::string c = copyIn(dir, "anna.imx", "anna.imx");
  // Sized before the threads start, so each thread writes its own element and no lock is needed;
  // the joins come before the results are read.
  std::vector<std::string> got(6);
  ::testing::internal::CaptureStderr();
  {
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it while threads start; a
    // reference could make two threads write one element.
    for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = resolveBundlePath(c); });
    for (std::thread& t : threads) t.join();
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const std::string& g : got) EXPECT_EQ(g, dir / "anna.lebundle");
  // One log line for six opens means one unwrap; the other threads found its result.
  EXPECT_EQ(log, "[le] unwrapped " + c + " -> " + dir / "anna.lebundle" + "\n");
}

TEST(BundlePath, ContainerAndDirectoryLoadTheSameManifest) {
  UnsetRoot root;
  TempDir dir;
  const std::string c = copyIn(dir, "anna.imx", "anna.imx");
  for (const int h : {0, 720}) {
    SCOPED_TRACE(h);
    const Manifest a = loadManifest(fixture("anna"), h);
    const Manifest b = loadManifest(c, h);
    // The directory is the one field meant to differ: a plain bundle is read in place, a container
    // from its unwrap directory.
    EXPECT_EQ(a.dir, fixture("anna"));
    EXPECT_EQ(b.dir, dir / "anna.lebundle");
    EXPECT_EQ(a.agent, b.agent);
    EXPECT_EQ(std::make_tuple(a.NT, a.H, a.W, a.mSrcW, a.mSrcH, a.crop, a.frames, a.outputHeight),
              std::make_tuple(b.NT, b.H, b.W, b.mSrcW, b.mSrcH, b.crop, b.frames, b.outputHeight));
    EXPECT_EQ(std::make_tuple(a.unsharp.amount, a.unsharp.sigma, a.unsharp.ksize),
              std::make_tuple(b.unsharp.amount, b.unsharp.sigma, b.unsharp.ksize));
    EXPECT_EQ(a.lipTemplateJson, b.lipTemplateJson);
    // Guards the comparison above, which two empty templates would also pass.
    EXPECT_FALSE(b.lipTemplateJson.empty());
    EXPECT_EQ(a.driverMp4, b.driverMp4);
  }
  // Fixed values as well, since comparing the two loads with each other would not notice both
  // being wrong in the same way.
  const Manifest m = loadManifest(c, 720);
  EXPECT_EQ(std::make_tuple(m.W, m.H, m.driverMp4), std::make_tuple(1280, 720, std::string("driver_720.mp4")));
  EXPECT_EQ(std::make_tuple(m.NT, m.crop, m.unsharp.ksize, m.frames), std::make_tuple(4, 512, 11, 8));
}

// A FIFO in place of the container or of the marker is refused or replaced,
// never opened in a way that waits for a writer.
TEST(ImxContainer, SpecialFilesAreRefusedWithoutBlocking) {
  UnsetRoot root;
  TempDir dir;
  const std::string fifo = dir / "f.imx";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so these calls go through
  // errorWithin with a limit.
  EXPECT_EQ(testing::errorWithin(20, [&] { imx::unwrapContainer(fifo); }),
            "cannot open container " + fifo + " (not a regular file)");
  // resolveBundlePath does not fail here but returns the path unchanged. The throw turns any other
  // result into a message, so the expected empty text means both "no error" and "right path".
  EXPECT_EQ(testing::errorWithin(20, [&] {
              if (resolveBundlePath(fifo) != fifo) throw std::runtime_error("a FIFO was taken for a container");
            }),
            "");

  // A FIFO marker beside an unwrap directory: the directory may not be ours.
  const std::string c = copyIn(dir, "containers/good.imx", "g.imx");
  const std::string t = resolveBundlePath(c);
  ASSERT_EQ(unlink((t + ".imx_unwrapped").c_str()), 0);
  ASSERT_EQ(mkfifo((t + ".imx_unwrapped").c_str(), 0644), 0);
  EXPECT_EQ(testing::errorWithin(20, [&] { resolveBundlePath(c); }),
            t + " is in the way of unwrapping " + c + " and carries no unwrap marker " + t +
                ".imx_unwrapped — refusing to delete what this library did not make");
  // Without a directory the FIFO is replaced by the marker.
  std::filesystem::remove_all(t);
  EXPECT_EQ(testing::errorWithin(20, [&] { resolveBundlePath(c); }), "");
  struct stat st {};
  // The file type is asserted before the marker is read, because reading a FIFO left in its place
  // would hang the test.
  ASSERT_EQ(lstat((t + ".imx_unwrapped").c_str(), &st), 0);
  ASSERT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(t + ".imx_unwrapped"), expectedMarker(c));
}

// Every file under root, by path relative to it, with its bytes.
std::map<std::string, std::string> treeOf(const std::string& root) {
  // Relative keys let trees under different roots be compared directly. Empty directories leave no
  // entry.
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files[std::filesystem::relative(e.path(), root).string()] = readFile(e.path().string());
  }
  return files;
}

// Processes that open one container at the same moment take turns: the first
// unwraps it, the others wait and reuse the result, and every one of them
// sees the whole bundle. Each round changes the container, so the old target
// is replaced while the others wait.
TEST(ImxContainer, ProcessesOpeningOneContainerAtOnceTakeTurns) {
  UnsetRoot root;
  TempDir dir;
  // The reference comes from a separate copy unwrapped before the race, so the children compare
  // against a tree that none of them touches.
  const auto want = treeOf(resolveBundlePath(copyIn(dir, "hostile/many.imx", "ref/many.imx")));
  ASSERT_EQ(want.size(), 24u);
  const std::string c = copyIn(dir, "hostile/many.imx", "race/many.imx");
  constexpr int kProcesses = 8, kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // A new time makes the marker of the round before stale. Round 0 starts without a target;
    // rounds 1 to 4 have to replace one.
    setMtime(c, 1700000000 + round, 0);
    // The pipe is a starting gate: nothing is ever written to it, and the children's reads return
    // at end of file once all write ends are closed.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int k = 0; k < kProcesses; ++k) {
      const std::string log = dir / ("log" + std::to_string(k));
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Each child must drop its inherited write end, or the pipe would stay open and its own
        // read would never return.
        close(go[1]);
        char byte;
        (void)!read(go[0], &byte, 1);  // returns when the parent lets all go at once
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Sends the library's log line to a file per child, so the parent can count unwraps across
        // processes.
        dup2(fd, 2);
        // Exit codes: 0 for the expected tree, 2 for a different one, 3 when the open threw.
        int code = 3;
        try {
          code = treeOf(resolveBundlePath(c)) == want ? 0 : 2;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "error: %s\n", e.what());
        }
        // Leaves without running destructors or exit handlers, because the child's copies of dir
        // and root stand for things the parent still uses.
        _exit(code);
      }
      children.push_back(pid);
    }
    close(go[0]);
    // Closing the parent's write end, the last one left, releases all the children together.
    close(go[1]);
    std::string logs;
    for (size_t k = 0; k < children.size(); ++k) {
      int status = 0;
      ASSERT_EQ(waitpid(children[k], &status, 0), children[k]);
      const std::string log = readFile(dir / ("log" + std::to_string(k)));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "process " << k << " exit " << WEXITSTATUS(status) << ": " << log;
      logs += log;
    }
    // One process unwrapped; the others found its result.
    EXPECT_EQ(logs, "[le] unwrapped " + c + " -> " + dir / "race/many.lebundle" + "\n");
    EXPECT_EQ(treeOf(dir / "race/many.lebundle"), want);
    EXPECT_EQ(listDir(dir / "race"),
              (std::set<std::string>{"many.imx", "many.lebundle", "many.lebundle.imx_unwrapped"}));
  }
}

// Links planted at the names the unwrap writes (its marker, its staging
// folder, its lock file) are never followed.
TEST(ImxContainer, NoFileOfTheUnwrapIsWrittenThroughALink) {
  UnsetRoot root;
  TempDir dir;
  writeFile(dir / "outside/victim.txt", "precious");
  const std::string c = copyIn(dir, "containers/good.imx", "g.imx");
  // With no target directory yet, a marker link is no reason to refuse; it has to be replaced, not
  // written through. The stage link points to a directory, so following it would put members into
  // outside or clear it.
  ASSERT_EQ(symlink((dir / "outside/victim.txt").c_str(), (dir / "g.lebundle.imx_unwrapped").c_str()), 0);
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "g.lebundle.part").c_str()), 0);
  const std::string t = resolveBundlePath(c);
  EXPECT_EQ(readFile(dir / "outside/victim.txt"), "precious");
  EXPECT_EQ(listDir(dir / "outside"), (std::set<std::string>{"victim.txt"}));
  struct stat st {};
  // lstat rather than stat, since stat would follow a link still in place and report the regular
  // file behind it.
  ASSERT_EQ(lstat((t + ".imx_unwrapped").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(t + ".imx_unwrapped"), expectedMarker(c));
  EXPECT_EQ(listDir(t), (std::set<std::string>{"a.bin", "b.bin"}));

  // A link at the lock file's name is refused, and what it points at kept.
  const std::string c2 = copyIn(dir, "containers/good.imx", "h.imx");
  // Unlike the marker and stage links above, which are replaced, a link at the lock name stops the
  // unwrap before a target exists.
  ASSERT_EQ(symlink((dir / "outside/victim.txt").c_str(), (dir / "h.lebundle.lock").c_str()), 0);
  EXPECT_EQ(errorOf([&] { resolveBundlePath(c2); }),
            "cannot lock " + dir / "h.lebundle.lock" + " (a regular file this library creates beside the unwrap)");
  EXPECT_EQ(readFile(dir / "outside/victim.txt"), "precious");
  EXPECT_FALSE(exists(dir / "h.lebundle"));
}

// The marker describes the file that was read: a container opened through a
// symbolic link is unwrapped again when the file behind the link changes.
TEST(ImxContainer, ContainerBehindALinkIsUnwrappedAgainWhenItsFileChanges) {
  UnsetRoot root;
  TempDir dir;
  writeFile(dir / "store/real.imx", readFile(fixture("containers/good.imx")));
  const std::string link = dir / "anna.imx";
  // The link text is relative, so it resolves from the link's own directory, not from the working
  // directory.
  ASSERT_EQ(symlink("store/real.imx", link.c_str()), 0);
  const std::string t = resolveBundlePath(link);
  // Name and place of the target come from the link's path, not from store/real.imx.
  EXPECT_EQ(t, dir / "anna.lebundle");
  EXPECT_EQ(listDir(t), (std::set<std::string>{"a.bin", "b.bin"}));
  struct stat st {};
  // Size, time and inode are those of the file behind the link, while the name in the marker stays
  // the link's.
  ASSERT_EQ(stat(link.c_str(), &st), 0);
  EXPECT_EQ(readFile(t + ".imx_unwrapped"),
            "imx-unwrapped.v2 anna.imx " + std::to_string(st.st_size) + " " +
                std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec) + " " +
                std::to_string(st.st_ino));

  // The link's own size, time and inode do not change here, so a marker made from them would still
  // match and the old bundle would be served.
  writeFile(dir / "store/real.imx", readFile(fixture("containers/nested.imx")));
  EXPECT_EQ(resolveBundlePath(link), t);
  EXPECT_EQ(readFile(t + "/top.bin"), "top");
  EXPECT_FALSE(exists(t + "/a.bin"));
}

}  // namespace
}  // namespace le
