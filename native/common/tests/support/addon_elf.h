// What an add-on offers its host, read straight from the built ELF file, and
// whether the loader can unload it again. Shared by the add-ons' tests.
#pragma once

#include <dlfcn.h>
#include <elf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace quorvi::test {

struct DynamicInfo {
  std::vector<std::string> needed;
  std::set<std::string> exported;  // defined global, weak or unique symbols of .dynsym
  std::set<std::string> unique;    // STB_GNU_UNIQUE ones among them
};

inline DynamicInfo read_dynamic_info(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  DynamicInfo info;
  if (bytes.size() < sizeof(Elf64_Ehdr)) {
    ADD_FAILURE() << "cannot read " << path;
    return info;
  }
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  EXPECT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
  EXPECT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  for (size_t i = 0; i < sections.size(); ++i) {
    std::memcpy(&sections[i], bytes.data() + header.e_shoff + i * header.e_shentsize, sizeof(Elf64_Shdr));
  }
  auto string_at = [&](const Elf64_Shdr& strtab, size_t offset) {
    return std::string(bytes.data() + strtab.sh_offset + offset);
  };
  for (const auto& section : sections) {
    if (section.sh_type == SHT_DYNAMIC) {
      const Elf64_Shdr& strtab = sections[section.sh_link];
      for (size_t off = 0; off + sizeof(Elf64_Dyn) <= section.sh_size; off += sizeof(Elf64_Dyn)) {
        Elf64_Dyn entry;
        std::memcpy(&entry, bytes.data() + section.sh_offset + off, sizeof entry);
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_NEEDED) info.needed.push_back(string_at(strtab, entry.d_un.d_val));
      }
    } else if (section.sh_type == SHT_DYNSYM) {
      const Elf64_Shdr& strtab = sections[section.sh_link];
      for (size_t off = sizeof(Elf64_Sym); off + sizeof(Elf64_Sym) <= section.sh_size; off += sizeof(Elf64_Sym)) {
        Elf64_Sym symbol;
        std::memcpy(&symbol, bytes.data() + section.sh_offset + off, sizeof symbol);
        const int binding = ELF64_ST_BIND(symbol.st_info);
        if (symbol.st_shndx == SHN_UNDEF) continue;
        const std::string name = string_at(strtab, symbol.st_name);
        if (binding == STB_GLOBAL || binding == STB_WEAK || binding == STB_GNU_UNIQUE) info.exported.insert(name);
        if (binding == STB_GNU_UNIQUE) info.unique.insert(name);
      }
    }
  }
  return info;
}

// The NEEDED entries that match none of `allowed` (a regex alternation), to
// which a sanitizer build adds its runtimes.
inline std::vector<std::string> needed_beyond(const DynamicInfo& info, std::string allowed) {
  const std::string sanitize = QUORVI_SANITIZE_BUILD;
  if (sanitize == "address") allowed += "|libasan\\.so\\.\\d+|libubsan\\.so\\.\\d+";
  if (sanitize == "thread") allowed += "|libtsan\\.so\\.\\d+";
  const std::regex pattern(allowed);
  std::vector<std::string> beyond;
  for (const auto& library : info.needed) {
    if (!std::regex_match(library, pattern)) beyond.push_back(library);
  }
  return beyond;
}

// Loads the library on its own (its Node-API imports stay unbound: nothing
// calls them), closes it and asks the loader whether it is still mapped. A
// library that binds an STB_GNU_UNIQUE symbol is marked never to unload.
inline bool unloads_completely(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
    return false;
  }
  dlclose(handle);
  void* still = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (still == nullptr) return true;
  dlclose(still);
  return false;
}

}  // namespace quorvi::test
