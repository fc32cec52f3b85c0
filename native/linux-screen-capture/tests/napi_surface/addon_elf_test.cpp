// The add-on shares the host process with other native modules: it offers
// them nothing but its module entry (no Asio or C++ runtime statics to be
// merged with theirs) and the loader can unload it again.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/addon_elf.h"

namespace {

TEST(ScreenCaptureAddonElf, ExportsOnlyTheModuleEntry) {
  const auto info = quorvi::test::read_dynamic_info(QUORVI_SCREEN_CAPTURE_ADDON);
  EXPECT_EQ(info.exported, std::set<std::string>{"napi_register_module_v1"});
  EXPECT_TRUE(info.unique.empty());
}

TEST(ScreenCaptureAddonElf, UnloadsCompletely) {
  EXPECT_TRUE(quorvi::test::unloads_completely(QUORVI_SCREEN_CAPTURE_ADDON));
}

} // namespace
