/*
 * Takes snapshots of a capture's figures for JavaScript. Stream figures are read under the state
 * lock, which keeps the stream from being moved out meanwhile, and sink outcomes come from atomics
 * without a lock. Counts leave as doubles, the number type of JavaScript.
 */
#include "napi_surface_linux/screen_capture.h"
#include "napi_surface_linux/availability.h"
#include "quorvi/assertion.h"

namespace napi_surface_linux {
namespace {

constexpr std::uint64_t COUNTER_LIMIT = std::uint64_t{1} << 63;

// Asserts that the count is below 2^63 before converting it. A double holds whole numbers exactly
// only up to 2^53, so larger counts are rounded.
double counter(std::uint64_t value) {
  QUORVI_ASSERT(value < COUNTER_LIMIT);
  return static_cast<double>(value);
}

}  // namespace

quorvi::Result<std::optional<ScreenCaptureDiagnostics>, JsError> get_diagnostics(CaptureInner& inner) {
  auto guard = lock_state(inner);
  // A poisoned state lock becomes an error, not an empty result.
  if (!guard) return quorvi::fail(std::move(guard.error()));
  CaptureState& state = **guard;
  if (state.game_stream) return std::optional<ScreenCaptureDiagnostics>(state.game_stream->diagnostics());
  if (state.screen_stream) {
    ScreenCaptureDiagnostics diagnostics;
    diagnostics.backend = std::string(BACKEND_NAME);
    diagnostics.active_strategy = "pipewire-portal";
    diagnostics.dropped_frame_counter = counter(state.screen_stream->dropped_frames());
    diagnostics.convert_queue_dropped_frame_counter = counter(state.screen_stream->convert_queue_dropped());
    diagnostics.unsupported_frame_counter = counter(state.screen_stream->unsupported_frames());
    return std::optional<ScreenCaptureDiagnostics>(std::move(diagnostics));
  }
  // With neither stream present the result is an empty optional, which is not an error.
  return std::optional<ScreenCaptureDiagnostics>();
}

FrameSinkDiagnostics get_frame_sink_diagnostics(const CaptureInner& inner) {
  // Four separate loads: a frame counted meanwhile may show in a later
  // counter and not in an earlier one.
  FrameSinkDiagnostics d;
  d.accepted = static_cast<double>(inner.accepted.load(std::memory_order_acquire));
  d.coalesced = static_cast<double>(inner.coalesced.load(std::memory_order_acquire));
  d.rejected = static_cast<double>(inner.rejected.load(std::memory_order_acquire));
  d.media_frames_dropped_without_sink = static_cast<double>(inner.dropped_without_sink.load(std::memory_order_acquire));
  return d;
}

}  // namespace napi_surface_linux
