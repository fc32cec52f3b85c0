// The game capture stream as the surface sees it.
#include "game_capture/stream.h"
#include "napi_surface_linux/backends.h"

namespace napi_surface_linux {
namespace {

using linux_screen_capture::game_capture::GameCaptureDiagnostics;
using linux_screen_capture::game_capture::GameCaptureVideoStream;

// Every field but the counters keeps its name; the counters become numbers
// and the conversion queue counter, which a game capture has not, is left out.
ScreenCaptureDiagnostics to_screen_capture_diagnostics(GameCaptureDiagnostics g) {
  ScreenCaptureDiagnostics d;
  // `g` is taken by value, so these moves empty this call's own copy and leave the stream's
  // diagnostics as they were. Read nothing from a text field of `g` after its move.
  d.backend = std::move(g.backend);
  d.active_strategy = std::move(g.activeStrategy);
  d.requested_injection_method = std::move(g.requestedInjectionMethod);
  d.injection_method = std::move(g.injectionMethod);
  d.last_fallback_reason = std::move(g.lastFallbackReason);
  d.frame_transport = std::move(g.frameTransport);
  d.host_mapped_cpu_fallback = g.hostMappedCpuFallback;
  d.source_dmabuf_metadata_available = g.sourceDmabufMetadataAvailable;
  d.requested_import_mode = std::move(g.requestedImportMode);
  d.import_mode = std::move(g.importMode);
  d.map_host = g.mapHost;
  d.no_modifiers = g.noModifiers;
  d.linear = g.linear;
  d.zero_copy = g.zeroCopy;
  d.gpu_import_available = g.gpuImportAvailable;
  d.device_uuid_advertised = g.deviceUuidAdvertised;
  d.supported_import_modes = std::move(g.supportedImportModes);
  d.client_connected = g.clientConnected;
  d.connected_client = std::move(g.connectedClient);
  d.connected_pid = g.connectedPid;
  d.width = g.width;
  d.height = g.height;
  d.texture_format = std::move(g.textureFormat);
  d.texture_modifier = std::move(g.textureModifier);
  // A double holds whole numbers exactly up to 2^53 (9007199254740992); a counter beyond that
  // would be rounded.
  d.frame_counter = static_cast<double>(g.frameCounter);
  d.dropped_frame_counter = static_cast<double>(g.droppedFrameCounter);
  d.lagged_frame_counter = static_cast<double>(g.laggedFrameCounter);
  d.unsupported_frame_counter = static_cast<double>(g.unsupportedFrameCounter);
  d.last_present_timestamp_us = g.lastPresentTimestampUs;
  d.last_diagnostic = std::move(g.lastDiagnostic);
  d.last_addon_error = std::move(g.lastAddonError);
  return d;
}

// Owns the game stream behind the GameStream interface, so that callers need not know the game
// capture types. It adds no state or locking of its own, and destroying it destroys the stream.
class GameStreamImpl final : public GameStream {
 public:
  explicit GameStreamImpl(std::unique_ptr<GameCaptureVideoStream> stream) : stream_(std::move(stream)) {}
  // Builds a new record on each call, so the caller gets a snapshot that does not follow later
  // frames. stream_ is used without a null check: open_game_stream makes this wrapper only after a
  // successful open.
  ScreenCaptureDiagnostics diagnostics() const override {
    return to_screen_capture_diagnostics(stream_->diagnostics());
  }

 private:
  std::unique_ptr<GameCaptureVideoStream> stream_;
};

}  // namespace

// Both callbacks are moved on into the stream. A failed open yields only the error's display text,
// and no wrapper is made.
quorvi::Result<std::unique_ptr<GameStream>, std::string> open_game_stream(std::uint32_t fps,
                                                                          FrameCallback frame_callback,
                                                                          LifecycleCallback lifecycle_callback) {
  auto stream = GameCaptureVideoStream::open(fps, std::move(frame_callback), std::move(lifecycle_callback));
  // Copied into a string of its own, so the returned error does not depend on `stream`, which ends
  // with this function.
  if (!stream) return quorvi::fail(std::string(linux_screen_capture::game_capture::display(stream.error())));
  // Converted to the base pointer here because the Result carries a GameStream, not the
  // implementation type. Ownership passes from `stream` to the wrapper and then to the caller.
  return std::unique_ptr<GameStream>(std::make_unique<GameStreamImpl>(std::move(*stream)));
}

}  // namespace napi_surface_linux
