/*
 * Runs the plug-in's container reader and its directory helpers on real files, and compares
 * extraction with the core's own unwrap of the same fixtures. A directory tree is read into a map,
 * so one comparison covers names, contents and anything left over. One table holds both
 * implementations' expected results, including the cases where they differ on purpose. The
 * remaining tests cover path statuses, the index, the header check, and making and removing trees.
 */
#include "container.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bundle/container.h"
#include "bundle/test_support.h"

namespace {

using le::testing::exists;
using le::testing::fixture;
using le::testing::readFile;
using le::testing::TempDir;
using le::testing::writeFile;

// Everything under root: directories as "path/" -> "", regular files as
// "path" -> bytes, anything else as "path" -> "?".
using Tree = std::map<std::string, std::string>;

// Works on paths relative to root, so trees extracted to different places compare equal.
// Directories get their own key with a '/' at the end, which makes empty ones visible.
void walk(const std::string& root, const std::string& rel, Tree& out) {
  DIR* d = opendir(rel.empty() ? root.c_str() : (root + "/" + rel).c_str());
  if (!d) return;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    // lstat keeps links from being followed: a link lands in the "?" branch, even when it points
    // to a directory.
    lstat((root + "/" + r).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out[r + "/"] = "";
      walk(root, r, out);
    } else {
      out[r] = S_ISREG(st.st_mode) ? readFile(root + "/" + r) : "?";
    }
  }
  closedir(d);
}

Tree treeOf(const std::string& root) {
  Tree t;
  walk(root, "", t);
  return t;
}

std::string container(const std::string& stem) { return fixture("containers/" + stem + ".imx"); }

std::string slice(const std::string& stem, size_t offset, size_t size) {
  return readFile(container(stem)).substr(offset, size);
}

// Fills the string with a 32-bit counter, lowest byte first. Bytes 1028 to 1031 belong to word 257
// and read 01 01 00 00. No word repeats within 20 MiB, so a chunk that is lost, doubled or
// misplaced during copying changes the result.
std::string countingBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i / 4) >> (8 * (i % 4)));
  return s;
}

// The core's unwrap of the same container: the unwrapped tree, or nullopt
// when the unwrap refuses.
std::optional<Tree> coreUnwrap(const std::string& stem) {
  TempDir dir;
  const std::string c = dir / "c.imx";
  writeFile(c, readFile(container(stem)));
  // A value inherited from the surrounding environment must not influence the comparison.
  unsetenv("LE_IMX_UNWRAP_ROOT");
  try {
    testing::internal::CaptureStderr();
    const std::string target = le::imx::unwrapContainer(c);
    // The capture has to be ended on the error path too, because gtest allows only one capture of
    // standard error at a time and the next case starts another.
    testing::internal::GetCapturedStderr();
    // The tree is read into memory before the temporary folder is removed on return.
    return treeOf(target);
  } catch (const std::runtime_error&) {
    testing::internal::GetCapturedStderr();
    return std::nullopt;
  }
}

TEST(BackendContainer, ExtractsLikeTheCoreExceptWhereTheyDiffer) {
  struct Case {
    const char* stem;
    int status;                 // the plug-in's extraction
    Tree files;                 // what it writes (checked when status is 0)
    bool coreAccepts;           // the core's unwrap
    std::optional<Tree> core;   // what the core writes, when it differs
  };
  // The whole file as one string. Each of the four members covers all of it, so their sizes add up
  // to exactly kBeMaxExpansion times the file size, the largest sum that is accepted.
  const std::string whole4 = slice("overlap_4x", 0, std::string::npos);
  // The 20 MiB member is larger than the copy buffer and takes three rounds, and "after.bin" shows
  // that the next member still starts at the right place. In unsafe_drive the name "C:x" is
  // refused for its second character, and "first.bin" must not be written either, since names are
  // checked before any copying.
  const std::vector<Case> cases = {
      {"good", 0, {{"a.bin", "alpha"}, {"b.bin", "bravo"}}, true, {}},
      {"nested", 0,
       {{"a/", ""}, {"a/b/", ""}, {"a/b/c.bin", "deep"}, {"a/d.bin", "shallow"}, {"top.bin", "top"}}, true, {}},
      {"zero", 0, {}, true, {}},
      {"empty_member", 0, {{"empty.bin", ""}, {"a.bin", "alpha"}}, true, {}},
      {"big_member", 0,
       {{"big/", ""}, {"big/twenty.bin", countingBytes(20 << 20)}, {"after.bin", "after"}}, true, {}},
      // A synthetic manifest is an ordinary member here; the core leaves it out.
      {"synthetic_small", 0,
       {{"manifest.json", R"({"_imx_synthetic_manifest": true})"}, {"a.bin", "alpha"}}, true,
       Tree{{"a.bin", "alpha"}}},
      {"overlap_4x", 0, {{"m0", whole4}, {"m1", whole4}, {"m2", whole4}, {"m3", whole4}}, true, {}},
      // One byte more than 4x the file: refused before anything is written,
      // by the core's unwrap too.
      {"overlap_over_4x", 2, {}, false, {}},
      {"unsafe_drive", 2, {}, true, Tree{{"first.bin", "first"}, {"C:x", "bad"}}},
      {"version1", 2, {}, false, {}},
      {"version3", 2, {}, false, {}},
      {"bad_magic", 2, {}, false, {}},
      {"short_header", 2, {}, false, {}},
      {"truncated_toc", 2, {}, false, {}},
      {"truncated_name", 2, {}, false, {}},
      {"truncated_offsets", 2, {}, false, {}},
      {"payload_past_end", 2, {}, false, {}},
      {"offset_past_end", 2, {}, false, {}},
      {"one_past_end", 2, {}, false, {}},
      {"unsafe_empty", 2, {}, false, {}},
      {"unsafe_absolute", 2, {}, false, {}},
      {"unsafe_backslash", 2, {}, false, {}},
      {"unsafe_parent", 2, {}, false, {}},
      {"unsafe_inner_parent", 2, {}, false, {}},
      {"unsafe_dots", 2, {}, false, {}},
      {"unsafe_nul", 2, {}, false, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stem);
    TempDir dir;
    const std::string c = container(k.stem);
    EXPECT_EQ(be_extract_container(c.c_str(), (dir / "out").c_str()), k.status);
    // A trailing separator on the destination names the same files.
    EXPECT_EQ(be_extract_container(c.c_str(), (dir / "slash/").c_str()), k.status);
    if (k.status == 0) {
      EXPECT_EQ(treeOf(dir / "out"), k.files);
      EXPECT_EQ(treeOf(dir / "slash"), k.files);
    } else {
      // Every refusal here comes before anything is created.
      EXPECT_FALSE(exists(dir / "out"));
      EXPECT_FALSE(exists(dir / "slash"));
    }
    const std::optional<Tree> core = coreUnwrap(k.stem);
    EXPECT_EQ(core.has_value(), k.coreAccepts);
    // When only one side accepts, the line above has already failed and there is no tree worth
    // comparing.
    if (core && k.coreAccepts) {
      // The core's own tree is listed only where it differs; otherwise both must write the same
      // files.
      EXPECT_EQ(*core, k.core ? *k.core : k.files);
    }
  }
}

TEST(BackendContainer, PathStatuses) {
  TempDir dir;
  writeFile(dir / "empty.imx", "");
  // With no writer at the other end, a blocking open would hang the test here instead of failing
  // it.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const struct {
    const char* what;
    std::optional<std::string> path;
    int status;
  } cases[] = {
      {"NULL", std::nullopt, 1},
      {"empty path", "", 1},
      {"directory", dir.path(), 1},
      {"missing", dir / "missing.imx", 1},
      {"FIFO, without waiting for a writer", dir / "fifo", 1},
      {"empty file", dir / "empty.imx", 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const char* p = k.path ? k.path->c_str() : nullptr;
    EXPECT_EQ(be_extract_container(p, (dir / "out").c_str()), k.status);
    // Junk start values: the reader has to overwrite the pointer, the size and the three entries
    // even when it fails at once.
    FILE* f = reinterpret_cast<FILE*>(1);
    uint64_t size = 7;
    std::vector<be_container_entry> entries(3);
    EXPECT_EQ(be_read_container_index(p, &f, &size, &entries), k.status);
    // The open file is handed out whatever the status.
    EXPECT_EQ(f != nullptr, k.status == 2);
    if (f) std::fclose(f);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(entries.empty());
    EXPECT_FALSE(be_is_packed_container(p));
  }
  // The container is valid here, so the status can only come from the destination.
  EXPECT_EQ(be_extract_container(container("good").c_str(), nullptr), 1);
  EXPECT_EQ(be_extract_container(container("good").c_str(), ""), 1);
  EXPECT_FALSE(exists(dir / "out"));
}

TEST(BackendContainer, IndexReadsEveryEntryInOrder) {
  const std::string c = container("nested");
  FILE* f = nullptr;
  uint64_t size = 0;
  std::vector<be_container_entry> entries;
  ASSERT_EQ(be_read_container_index(c.c_str(), &f, &size, &entries), 0);
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  const std::string bytes = readFile(c);
  EXPECT_EQ(size, bytes.size());
  ASSERT_EQ(entries.size(), 3u);
  const char* want[][2] = {{"a/b/c.bin", "deep"}, {"a/d.bin", "shallow"}, {"top.bin", "top"}};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, want[i][0]);
    // Offsets count from the start of the file, not from the end of the index, so they can be used
    // directly on the file's bytes.
    EXPECT_EQ(bytes.substr(entries[i].offset, entries[i].size), want[i][1]);
  }
  // A failing index hands out the open file and no entries.
  ASSERT_EQ(be_read_container_index(container("one_past_end").c_str(), &f, &size, &entries), 2);
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(entries.empty());
  // The size is known before the entries are read and stays set when one of them is refused.
  EXPECT_EQ(size, readFile(container("one_past_end")).size());
}

TEST(BackendContainer, RecognisesVersionTwoHeadersOnly) {
  // one_past_end counts as a container although its index is refused, because only the header is
  // examined. A true answer therefore does not promise that extraction will work.
  const std::pair<const char*, bool> cases[] = {
      {"good", true},     {"zero", true},       {"one_past_end", true}, {"version1", false},
      {"version3", false}, {"bad_magic", false}, {"short_header", false},
  };
  for (const auto& [stem, want] : cases) EXPECT_EQ(be_is_packed_container(container(stem).c_str()), want) << stem;
}

TEST(BackendMakeDirs, AbsolutePathsUnderATemporaryDirectory) {
  TempDir dir;
  EXPECT_TRUE(be_make_dirs(dir / "a/b/c"));
  EXPECT_TRUE(be_make_dirs(dir / "a/b/c"));  // existing: still true
  // The doubled separator and the one at the end only repeat a creation that already succeeded, so
  // no extra folder appears.
  EXPECT_TRUE(be_make_dirs(dir / "d//e/"));
  EXPECT_TRUE(be_make_dirs(dir / "f\\g"));
  EXPECT_TRUE(be_make_dirs(""));
  EXPECT_EQ(treeOf(dir.path()),
            (Tree{{"a/", ""}, {"a/b/", ""}, {"a/b/c/", ""}, {"d/", ""}, {"d/e/", ""}, {"f/", ""}, {"f/g/", ""}}));
  // A file in the way of a parent: the creation below it fails.
  writeFile(dir / "file", "x");
  // mkdir on "file" reports that the name exists, which passes; creating "file/sub" then fails
  // because its parent is no directory.
  EXPECT_FALSE(be_make_dirs(dir / "file/sub"));
  EXPECT_FALSE(exists(dir / "file/sub"));
}

TEST(BackendMakeDirs, RelativePathsStayInTheWorkingDirectory) {
  TempDir dir;
  // The working directory belongs to the whole process, and relative paths can only be tested by
  // moving it.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_TRUE(be_make_dirs("./x/y"));
  EXPECT_TRUE(be_make_dirs("a\\b"));
  EXPECT_TRUE(be_make_dirs("."));
  EXPECT_EQ(treeOf(dir.path()), (Tree{{"a/", ""}, {"a/b/", ""}, {"x/", ""}, {"x/y/", ""}}));
  // Leaves the folder before it is removed, so later tests do not run in a deleted working
  // directory.
  ASSERT_EQ(chdir("/"), 0);
}

TEST(BackendRemoveTree, NeverFollowsLinks) {
  TempDir dir;
  writeFile(dir / "outside/keep/deep.txt", "deep");
  writeFile(dir / "outside/file.txt", "file");
  writeFile(dir / "tree/a/b/c.txt", "c");
  writeFile(dir / "tree/top.txt", "top");
  // Three kinds of link: to a directory, to a file and to nothing. All must go with the tree while
  // their targets stay.
  ASSERT_EQ(symlink((dir / "outside/keep").c_str(), (dir / "tree/a/dirlink").c_str()), 0);
  ASSERT_EQ(symlink((dir / "outside/file.txt").c_str(), (dir / "tree/filelink").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "tree/dangling").c_str()), 0);
  // A deep chain of directories, emptied without running out of handles.
  std::string deep = dir / "tree/deep";
  // A removal that kept a handle open for each level would need over 300 at once here. Each level
  // adds only two characters, so the path grows by just 600.
  for (int i = 0; i < 300; ++i) deep += "/d";
  ASSERT_TRUE(be_make_dirs(deep));
  writeFile(deep + "/leaf", "leaf");

  be_remove_tree(dir / "tree");
  EXPECT_FALSE(exists(dir / "tree"));
  EXPECT_EQ(treeOf(dir / "outside"), (Tree{{"keep/", ""}, {"keep/deep.txt", "deep"}, {"file.txt", "file"}}));

  // Given a link in place of the directory, nothing behind it is touched.
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "link").c_str()), 0);
  // The link itself is not checked afterwards, only what lies behind it: the directory open
  // refuses a link, and so does rmdir.
  be_remove_tree(dir / "link");
  EXPECT_EQ(treeOf(dir / "outside"), (Tree{{"keep/", ""}, {"keep/deep.txt", "deep"}, {"file.txt", "file"}}));
  be_remove_tree(dir / "missing");  // nothing to do, nothing reported
}

}  // namespace
