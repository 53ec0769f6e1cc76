// The plug-in's container extraction over arbitrary bytes. The input is
// written to a file in a fresh temporary base and extracted into a folder
// beside it. After every run: the status is 0, 1 or 2; nothing exists in the
// base outside that folder except the input, and no symbolic link anywhere;
// the bytes written never exceed 4 times the input; a container holding an
// unsafe member name writes nothing; a success holds exactly the members'
// files with their bytes (a later member of the same path wins).
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "container.h"
#include "fuzz_scratch.h"

namespace {

std::string gBase, gInput, gDest;
uint64_t gWritten;
bool gStray;

void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "be_extract: %s: %s\n", what, detail.c_str());
  std::abort();
}

void setup() {
  if (!gBase.empty()) return;
  static const ScratchDir base("be_fuzz_extract");
  gBase = base.path();
  gInput = gBase + "/in.imx";
  gDest = gBase + "/out";
}

// Unsafe member names, written from the rule, not from the reader's code.
bool unsafeName(const std::string& n) {
  if (n.empty() || n[0] == '/' || n[0] == '\\' || (n.size() >= 2 && n[1] == ':')) return true;
  for (size_t i = 0; i < n.size(); ++i) {
    if (n[i] == '\0' || (n[i] == '.' && i + 1 < n.size() && n[i + 1] == '.')) return true;
  }
  return false;
}

int visit(const char* path, const struct stat* st, int type, struct FTW*) {
  const std::string p = path;
  if (type == FTW_SL || type == FTW_SLN || S_ISLNK(st->st_mode)) fail("symbolic link", p);
  const bool inDest = p == gDest || p.compare(0, gDest.size() + 1, gDest + "/") == 0;
  if (!inDest && p != gBase && p != gInput) gStray = true;
  if (inDest && S_ISREG(st->st_mode)) gWritten += static_cast<uint64_t>(st->st_size);
  return 0;
}

std::string readAll(const std::string& path) {
  std::string s;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) fail("cannot read back", path);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

size_t gFiles;
int countRegular(const char*, const struct stat* st, int, struct FTW*) {
  if (S_ISREG(st->st_mode)) ++gFiles;
  return 0;
}

// On success every member's file holds its bytes; members reaching the same
// file (such as "a" and "./a") leave the last one's.
void checkContents(const uint8_t* data, const std::vector<be_container_entry>& entries) {
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < entries.size(); ++i) {
    char resolved[PATH_MAX];
    const std::string p = gDest + "/" + entries[i].name;
    if (!realpath(p.c_str(), resolved)) fail("member missing", entries[i].name);
    last[resolved] = i;
  }
  for (const auto& [path, i] : last) {
    const be_container_entry& e = entries[i];
    if (readAll(path) != std::string(reinterpret_cast<const char*>(data) + e.offset, e.size)) {
      fail("wrong bytes", e.name);
    }
  }
  gFiles = 0;
  nftw(gDest.c_str(), countRegular, 16, FTW_PHYS);
  if (gFiles != last.size()) fail("unexpected files", std::to_string(gFiles));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup();
  writeFile(gInput, data, size);

  FILE* index = nullptr;
  uint64_t fileSize = 0;
  std::vector<be_container_entry> entries;
  const int indexStatus = be_read_container_index(gInput.c_str(), &index, &fileSize, &entries);
  if (index) std::fclose(index);
  bool unsafe = false;
  for (const be_container_entry& e : entries) unsafe = unsafe || unsafeName(e.name);

  const int status = be_extract_container(gInput.c_str(), gDest.c_str());
  if (status < 0 || status > 2) fail("status", std::to_string(status));
  if (indexStatus != 0 && status != indexStatus) fail("status differs from the index reader's", std::to_string(status));

  gWritten = 0;
  gStray = false;
  nftw(gBase.c_str(), visit, 16, FTW_PHYS);
  if (gStray) fail("written outside the destination", gBase);
  if (gWritten > 4 * static_cast<uint64_t>(size)) fail("more than 4x the input written", std::to_string(gWritten));
  struct stat st {};
  if (unsafe && (status != 2 || lstat(gDest.c_str(), &st) == 0)) fail("unsafe name not refused before writing", "");
  if (status == 0) checkContents(data, entries);

  be_remove_tree(gDest);
  if (lstat(gDest.c_str(), &st) == 0) fail("destination not removed", gDest);
  return 0;
}
