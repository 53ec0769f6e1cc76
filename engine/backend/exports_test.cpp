/*
 * Reads the built plug-in as raw ELF bytes, without loading it, and compares the names it exports
 * with a fixed list.
 */
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "bundle/test_support.h"

namespace {

// Names of the symbols the shared object defines in its dynamic symbol table
// (what a host can look up), read from the file's ELF sections.
std::set<std::string> definedDynamicSymbols(const std::string& path) {
  const std::string file = le::testing::readFile(path);
  std::set<std::string> names;
  Elf64_Ehdr eh;
  // A file too short for the header, or not 64-bit ELF, gives an empty set, which the test's
  // comparison then reports as a mismatch.
  if (file.size() < sizeof eh) return names;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return names;
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    // Copied out because a header's offset in the string need not be aligned for the struct.
    std::memcpy(&sh, file.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
    return sh;
  };
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sym = section(i);
    if (sym.sh_type != SHT_DYNSYM) continue;
    // A symbol table's sh_link is the section index of the string table holding its names.
    const Elf64_Shdr str = section(sym.sh_link);
    for (size_t off = 0; off + sizeof(Elf64_Sym) <= sym.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym s;
      std::memcpy(&s, file.data() + sym.sh_offset + off, sizeof s);
      const int bind = ELF64_ST_BIND(s.st_info);
      // Undefined symbols are imports, and local ones cannot be looked up from outside.
      if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      names.insert(file.data() + str.sh_offset + s.st_name);
    }
  }
  return names;
}

TEST(PluginLibrary, ExportsOnlyItsCFunctions) {
  // Set equality fails on an extra export as well as a missing one.
  EXPECT_EQ(definedDynamicSymbols(BE_PLUGIN_FILE),
            (std::set<std::string>{"be_engine_backend_entry", "velmora_renderer_entry", "velmora_sha256", "velmora_sha256_init", "velmora_sha256_update",
                                   "velmora_sha256_final"}));
}

}  // namespace
