// The add-on has to load on a plain glibc system: it may need nothing but libc
// and libgcc_s, and it offers the host nothing but its module entry.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "support/addon_elf.h"

namespace {

using quorvi::test::DynamicInfo;
using quorvi::test::read_dynamic_info;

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
  // No module API version of its own, no C++ runtime leaking into the host.
  EXPECT_EQ(read_dynamic_info(QUORVI_ENCODER_PROBE_ADDON).exported, std::set<std::string>{"napi_register_module_v1"});
  EXPECT_TRUE(quorvi::test::unloads_completely(QUORVI_ENCODER_PROBE_ADDON));
}

} // namespace
