// The add-on has to load on a plain glibc system: it may need nothing but libc
// and libgcc_s, and it offers the host nothing but its module entry. Read
// straight from the built ELF file.
#include <elf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

struct DynamicInfo {
  std::vector<std::string> needed;
  std::set<std::string> exported; // defined global or weak symbols of .dynsym
};

DynamicInfo read_dynamic_info(const std::string& path) {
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
        if (symbol.st_shndx != SHN_UNDEF && (binding == STB_GLOBAL || binding == STB_WEAK)) {
          info.exported.insert(string_at(strtab, symbol.st_name));
        }
      }
    }
  }
  return info;
}

const std::string SANITIZE = QUORVI_SANITIZE_BUILD;

TEST(EncoderProbeAddonElf, NeedsOnlyLibcAndLibgccS) {
  const DynamicInfo info = read_dynamic_info(QUORVI_ENCODER_PROBE_ADDON);
  // Sanitizer builds carry their runtimes, and nothing else extra.
  std::regex allowed("libc\\.so\\.6|libgcc_s\\.so\\.1");
  if (SANITIZE == "address") allowed = std::regex("libc\\.so\\.6|libgcc_s\\.so\\.1|libasan\\.so\\.\\d+|libubsan\\.so\\.\\d+");
  if (SANITIZE == "thread") allowed = std::regex("libc\\.so\\.6|libgcc_s\\.so\\.1|libtsan\\.so\\.\\d+");
  EXPECT_FALSE(info.needed.empty());
  for (const auto& library : info.needed) EXPECT_TRUE(std::regex_match(library, allowed)) << library;
}

TEST(EncoderProbeAddonElf, ExportsOnlyTheModuleEntry) {
  const DynamicInfo info = read_dynamic_info(QUORVI_ENCODER_PROBE_ADDON);
  EXPECT_EQ(info.exported.count("napi_register_module_v1"), 1u);
  // No module API version of its own, no C++ runtime leaking into the host.
  EXPECT_EQ(info.exported.count("node_api_module_get_api_version_v1"), 0u);
  if (SANITIZE.empty()) {
    EXPECT_EQ(info.exported, std::set<std::string>{"napi_register_module_v1"});
  }
}

} // namespace
