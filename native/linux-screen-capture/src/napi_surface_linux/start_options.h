// Checking and normalising the options of ScreenCapture.start. The screen
// and window capture honour none of them; start reports each given option as
// a "diagnostic" event and sizes its pool from captureRect.
#pragma once

#include <cstdint>
#include <optional>

#include "napi_surface_linux/js_error.h"
#include "napi_surface_linux/values.h"
#include "quorvi/result.h"

namespace napi_surface_linux {

enum class ColorRange : std::uint8_t { Full, Limited };
enum class ColorSpace : std::uint8_t { Rec709, Srgb };

struct NormalizedCaptureRect {
  double x = 0;
  double y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const NormalizedCaptureRect&) const = default;
};

struct NormalizedStartOptions {
  std::optional<NormalizedCaptureRect> capture_rect;
  bool show_cursor_clicks = false;
  std::optional<ColorRange> color_range;
  std::optional<ColorSpace> color_space;
  bool operator==(const NormalizedStartOptions&) const = default;
};

// Errors are InvalidArg; the first failing rule ends normalisation.
quorvi::Result<NormalizedStartOptions, JsError> normalize_start_options(
    std::optional<ScreenCaptureStartOptions> options);

}  // namespace napi_surface_linux
