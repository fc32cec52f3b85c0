// The pure rules of start, listSources and the backend information.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "napi_surface_linux/availability.h"
#include "napi_surface_linux/list_sources.h"
#include "napi_surface_linux/screen_capture.h"
#include "napi_surface_linux/start_options.h"

using namespace napi_surface_linux;

namespace {

// Sets the rectangle alone and leaves the other options at their defaults, so a refusal can only
// come from a rectangle rule.
ScreenCaptureStartOptions with_rect(double x, double y, double w, double h) {
  ScreenCaptureStartOptions options;
  options.capture_rect = ScreenCaptureRect{x, y, w, h};
  return options;
}

// NaN compares false with every number, so a plain `x < 0` check would let it through; finiteness
// needs a rule of its own.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(NormalizeStartOptions, RefusesWithTheFirstFailingRule) {
  struct Case {
    ScreenCaptureStartOptions options;
    const char* message;
  };
  // Breaks two rules at once, a negative x and an upper-case range. The rectangle's message is
  // expected, which pins that the rectangle is checked before the colour range.
  ScreenCaptureStartOptions rect_and_range = with_rect(-1, 0, 10, 10);
  rect_and_range.color_range = "FULL";
  ScreenCaptureStartOptions bad_range;
  bad_range.color_range = "Limited";
  ScreenCaptureStartOptions spaced_range;
  spaced_range.color_range = " full";
  ScreenCaptureStartOptions bad_space;
  bad_space.color_space = "bt709";
  // Zero is not a positive size, and -0.0 equals zero, so both are refused. 4294967296.0 is 2^32,
  // one more than a 32-bit unsigned size can hold, and must be refused rather than wrap to 0.
  const Case cases[] = {
      {with_rect(NaN, 0, 10, 10), "ScreenCapture.start captureRect origin must be finite"},
      {with_rect(0, -Inf, 10, 10), "ScreenCapture.start captureRect origin must be finite"},
      {with_rect(0, 0, Inf, 10), "ScreenCapture.start captureRect size must be finite"},
      {with_rect(-1, 0, 10, 10), "ScreenCapture.start captureRect requires non-negative x/y and positive width/height"},
      {with_rect(0, 0, 0, 10), "ScreenCapture.start captureRect requires non-negative x/y and positive width/height"},
      {with_rect(0, 0, 10, -0.0), "ScreenCapture.start captureRect requires non-negative x/y and positive width/height"},
      {with_rect(0, 0, 4294967296.0, 10), "ScreenCapture.start captureRect width/height exceed u32"},
      {rect_and_range, "ScreenCapture.start captureRect requires non-negative x/y and positive width/height"},
      {bad_range, "ScreenCapture.start colorRange must be 'limited' or 'full'"},
      {spaced_range, "ScreenCapture.start colorRange must be 'limited' or 'full'"},
      {bad_space, "ScreenCapture.start colorSpace must be 'srgb' or 'rec709'"},
  };
  for (const Case& c : cases) {
    auto result = normalize_start_options(c.options);
    // Ends the test on an unexpected success, because error() below is meaningful only for a
    // refusal.
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().status, napi_invalid_arg);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(NormalizeStartOptions, RoundsTheSizeAndKeepsTheOrigin) {
  struct Case {
    double x, y, w, h;
    std::uint32_t width, height;
  };
  // The positive-size rule applies before rounding: 0.3 passes and becomes 0. Halves go up, 1919.5
  // to 1920 and 2.5 to 3, where rounding to even would give 2; 2.4999 goes down to 2. An origin of
  // -0.0 is not negative, so it passes.
  const Case cases[] = {
      {-0.0, -0.0, 0.3, 1919.5, 0, 1920},
      {1.25, 2.75, 2.5, 2.4999, 3, 2},
      {0, 0, 4294967295.0, 1, 4294967295u, 1},
  };
  for (const Case& c : cases) {
    auto result = normalize_start_options(with_rect(c.x, c.y, c.w, c.h));
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->capture_rect);
    EXPECT_EQ(result->capture_rect->width, c.width);
    EXPECT_EQ(result->capture_rect->height, c.height);
    // The origin is compared without a tolerance: 1.25 must come back as 1.25, not rounded like
    // the size.
    EXPECT_EQ(result->capture_rect->x, c.x);
    EXPECT_EQ(result->capture_rect->y, c.y);
  }
}

TEST(NormalizeStartOptions, ReadsRangeSpaceAndCursor) {
  ScreenCaptureStartOptions options;
  options.color_range = "limited";
  options.color_space = "rec709";
  options.show_cursor_clicks = true;
  auto result = normalize_start_options(options);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->color_range, ColorRange::Limited);
  EXPECT_EQ(result->color_space, ColorSpace::Rec709);
  EXPECT_TRUE(result->show_cursor_clicks);
  options.color_range = "full";
  options.color_space = "srgb";
  result = normalize_start_options(options);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->color_range, ColorRange::Full);
  EXPECT_EQ(result->color_space, ColorSpace::Srgb);

  // Compares whole results, so an explicit false must give the same as no options at all, in every
  // field that the comparison covers.
  ScreenCaptureStartOptions cursor_false;
  cursor_false.show_cursor_clicks = false;
  EXPECT_EQ(*normalize_start_options(cursor_false), *normalize_start_options(std::nullopt));
}

// One leading plus and leading zeros are accepted, so "042" is decimal 42, not octal.
TEST(StartRules, ParsesTheNodeId) {
  EXPECT_EQ(parse_node_id("42"), 42u);
  EXPECT_EQ(parse_node_id("+42"), 42u);
  EXPECT_EQ(parse_node_id("042"), 42u);
  EXPECT_EQ(parse_node_id("4294967295"), 4294967295u);
  // The whole text must be a number from 1 to 4294967295: surrounding spaces, a second sign,
  // trailing letters and a hex prefix are refused, and so are zero and 2^32.
  for (const char* bad : {" 42", "42 ", "-42", "4294967296", "0", "+", "", "++1", "4a", "0x10"}) {
    EXPECT_FALSE(parse_node_id(bad)) << bad;
  }
}

TEST(StartRules, FrameRateAndPoolSize) {
  // Zero selects the default of 30; rates from 1 to 240 are kept and larger ones are cut to 240.
  EXPECT_EQ(effective_frame_rate(0), 30u);
  EXPECT_EQ(effective_frame_rate(1), 1u);
  EXPECT_EQ(effective_frame_rate(239), 239u);
  EXPECT_EQ(effective_frame_rate(240), 240u);
  EXPECT_EQ(effective_frame_rate(1000), 240u);
  // 1920 x 1080 x 3 / 2 is 3110400, the size of one NV12 picture. The same sum for 10 x 10 is only
  // 150, yet 6144 is expected, so small sizes have a floor; the last case shows that huge ones
  // have a ceiling.
  EXPECT_EQ(linux_screen_pool_bytes(1920, 1080), 3110400u);
  EXPECT_EQ(linux_screen_pool_bytes(10, 10), 6144u);
  EXPECT_EQ(linux_screen_pool_bytes(100000, 4294967295u), 100663296u);
}

TEST(ListSources, SourcesFromStreams) {
  struct Case {
    PickedStream stream;
    const char* kind;
    const char* id;
    const char* name;
  };
  // Source types 2 and 3 give a window, 0 and 1 a screen. A stream without a name gets a label
  // made from its kind and id, such as "Display (57)"; a real title is kept as it is, non-ASCII
  // characters included.
  const Case cases[] = {
      {{57, std::nullopt, 1, 1920, 1080}, "screen", "57", "Display (57)"},
      {{63, std::string(""), 2, 800, 600}, "window", "63", "Window (63)"},
      {{64, std::nullopt, 3, 0, 0}, "window", "64", "Window (64)"},
      {{65, std::nullopt, 0, 0, 0}, "screen", "65", "Display (65)"},
      {{66, std::string("Terminal — bash"), 2, 0, 0}, "window", "66", "Terminal — bash"},
  };
  for (const Case& c : cases) {
    const LinuxScreenCaptureSource source = source_from_stream(c.stream);
    EXPECT_EQ(source.kind, c.kind);
    EXPECT_EQ(source.id, c.id);
    EXPECT_EQ(source.name, c.name);
    EXPECT_EQ(source.width, c.stream.width);
    EXPECT_EQ(source.height, c.stream.height);
    // Fails if even one of the three is set: a stream alone does not tell which application it
    // belongs to.
    EXPECT_FALSE(source.app_name || source.bundle_id || source.target_pid);
  }
}

TEST(BackendInfo, ReasonsAndAvailability) {
  struct Case {
    std::optional<std::uint32_t> version;
    bool reachable;
    bool supported;
    const char* reason;
    std::optional<std::string> availability_reason;
    const char* detail;
  };
  // An unreachable PipeWire wins over the portal's state: version 5 and no version then give the
  // same reason. With PipeWire reachable, a missing version shares the "portal-too-old" code with
  // version 3, and only the detail text tells them apart.
  const Case cases[] = {
      {5, true, true, "", std::nullopt, "portal version 5"},
      {4, true, true, "", std::nullopt, "portal version 4"},
      {3, true, false, "xdg-desktop-portal ScreenCast version 3 is below required 4", "portal-too-old",
       "xdg-desktop-portal ScreenCast version 3 is below required 4"},
      {std::nullopt, true, false, "xdg-desktop-portal ScreenCast unavailable", "portal-too-old",
       "xdg-desktop-portal ScreenCast unavailable"},
      {5, false, false, "PipeWire daemon unreachable", "pipewire-unreachable", "PipeWire daemon unreachable"},
      {std::nullopt, false, false, "PipeWire daemon unreachable", "pipewire-unreachable",
       "PipeWire daemon unreachable"},
  };
  for (const Case& c : cases) {
    const BackendInfo info = backend_info_from(c.version, c.reachable);
    EXPECT_EQ(info.backend, "linux-pipewire-portal");
    EXPECT_EQ(info.supported, c.supported);
    EXPECT_EQ(info.reason, c.reason);
    EXPECT_EQ(info.pipewire_reachable, c.reachable);
    EXPECT_EQ(info.portal_version, c.version);
    // Built from the info alone, so both answers must agree on support, backend and version.
    const Availability a = availability_from(info);
    EXPECT_EQ(a.available, c.supported);
    EXPECT_EQ(a.backend, "linux-pipewire-portal");
    // Process capture stays off even when the backend is supported; only system capture follows
    // support.
    EXPECT_FALSE(a.capabilities.process);
    EXPECT_EQ(a.capabilities.system, c.supported);
    EXPECT_EQ(a.reason, c.availability_reason);
    EXPECT_EQ(a.detail, c.detail);
    EXPECT_EQ(a.portal_version, c.version);
  }
}
