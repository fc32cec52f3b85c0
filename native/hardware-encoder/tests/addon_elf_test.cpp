// The add-on has to load on a plain glibc system: it may need nothing but libc
// and libgcc_s, and it offers the host nothing but its module entry.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/addon_elf.h"

namespace {

using quorvi::test::DynamicInfo;
using quorvi::test::read_dynamic_info;

TEST(EncoderProbeAddonElf, NeedsOnlyLibcAndLibgccS) {
  const DynamicInfo info = read_dynamic_info(QUORVI_ENCODER_PROBE_ADDON);
  EXPECT_FALSE(info.needed.empty());
  EXPECT_EQ(quorvi::test::needed_beyond(info, "libc\\.so\\.6|libgcc_s\\.so\\.1"), std::vector<std::string>{});
}

TEST(EncoderProbeAddonElf, ExportsOnlyTheModuleEntry) {
  // No module API version of its own, no C++ runtime leaking into the host.
  EXPECT_EQ(read_dynamic_info(QUORVI_ENCODER_PROBE_ADDON).exported, std::set<std::string>{"napi_register_module_v1"});
  EXPECT_TRUE(quorvi::test::unloads_completely(QUORVI_ENCODER_PROBE_ADDON));
}

} // namespace
