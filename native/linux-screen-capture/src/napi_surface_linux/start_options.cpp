/*
 * Validates the raw start options and rebuilds them in typed form, with whole-pixel sizes and
 * enums in place of doubles and strings.
 */
#include "napi_surface_linux/start_options.h"

#include <cmath>

namespace napi_surface_linux {

quorvi::Result<NormalizedStartOptions, JsError> normalize_start_options(
    std::optional<ScreenCaptureStartOptions> options) {
  NormalizedStartOptions out;
  // Missing options are valid and give the defaults: no rect, no colour choices, no cursor clicks.
  if (!options) return out;

  if (options->capture_rect) {
    const ScreenCaptureRect& r = *options->capture_rect;
    // These tests have to come first: comparisons with NaN are false, so a NaN would pass the
    // range checks below and reach the integer cast.
    if (!std::isfinite(r.x) || !std::isfinite(r.y)) {
      return quorvi::fail(invalid_arg("ScreenCapture.start captureRect origin must be finite"));
    }
    if (!std::isfinite(r.width) || !std::isfinite(r.height)) {
      return quorvi::fail(invalid_arg("ScreenCapture.start captureRect size must be finite"));
    }
    // -0.0 < 0 is false, so a negative zero origin passes.
    if (r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0) {
      return quorvi::fail(
          invalid_arg("ScreenCapture.start captureRect requires non-negative x/y and positive width/height"));
    }
    // The limit itself passes, and rounding leaves it unchanged. Fractions within range are
    // accepted: 1280.5 becomes 1281.
    if (r.width > 4294967295.0 || r.height > 4294967295.0) {
      return quorvi::fail(invalid_arg("ScreenCapture.start captureRect width/height exceed u32"));
    }
    // std::round rounds halves away from zero; the range check above keeps
    // the cast defined.
    out.capture_rect = NormalizedCaptureRect{r.x, r.y, static_cast<std::uint32_t>(std::round(r.width)),
                                             static_cast<std::uint32_t>(std::round(r.height))};
  }

  // The match is exact, so "Full" is refused; a missing value leaves the field empty. colorSpace
  // below works alike.
  if (options->color_range) {
    if (*options->color_range == "limited") {
      out.color_range = ColorRange::Limited;
    } else if (*options->color_range == "full") {
      out.color_range = ColorRange::Full;
    } else {
      return quorvi::fail(invalid_arg("ScreenCapture.start colorRange must be 'limited' or 'full'"));
    }
  }

  if (options->color_space) {
    if (*options->color_space == "srgb") {
      out.color_space = ColorSpace::Srgb;
    } else if (*options->color_space == "rec709") {
      out.color_space = ColorSpace::Rec709;
    } else {
      return quorvi::fail(invalid_arg("ScreenCapture.start colorSpace must be 'srgb' or 'rec709'"));
    }
  }

  // A missing flag and an explicit false become the same value.
  out.show_cursor_clicks = options->show_cursor_clicks.value_or(false);
  return out;
}

}  // namespace napi_surface_linux
