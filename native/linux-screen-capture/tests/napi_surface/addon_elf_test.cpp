// The add-on shares the host process with other native modules: it offers
// them nothing but its module entry (no Asio or C++ runtime statics to be
// merged with theirs) and the loader can unload it again. It loads on any
// desktop with PipeWire: besides the C runtime it needs only libpipewire and
// the GLib libraries of its D-Bus client (libyuv and the C++ runtime are
// linked in).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/addon_elf.h"

namespace {

TEST(ScreenCaptureAddonElf, NeedsOnlyPipeWireGLibAndTheCRuntime) {
  const auto info = quorvi::test::read_dynamic_info(QUORVI_SCREEN_CAPTURE_ADDON);
  std::string allowed =
      "libpipewire-0\\.3\\.so\\.0|lib(gio|gobject|glib)-2\\.0\\.so\\.0|"
      "libc\\.so\\.6|libm\\.so\\.6|libgcc_s\\.so\\.1|ld-linux-[-a-z0-9_]+\\.so\\.\\d+";
  // Sanitizer builds keep the shared C++ runtime (90-addon.cmake says why).
  if (std::string(QUORVI_SANITIZE_BUILD) != "") allowed += "|libstdc\\+\\+\\.so\\.6";
  EXPECT_FALSE(info.needed.empty());
  EXPECT_EQ(quorvi::test::needed_beyond(info, allowed), std::vector<std::string>{});
}

TEST(ScreenCaptureAddonElf, ExportsOnlyTheModuleEntry) {
  const auto info = quorvi::test::read_dynamic_info(QUORVI_SCREEN_CAPTURE_ADDON);
  EXPECT_EQ(info.exported, std::set<std::string>{"napi_register_module_v1"});
  EXPECT_TRUE(info.unique.empty());
}

TEST(ScreenCaptureAddonElf, UnloadsCompletely) {
  EXPECT_TRUE(quorvi::test::unloads_completely(QUORVI_SCREEN_CAPTURE_ADDON));
}

} // namespace
