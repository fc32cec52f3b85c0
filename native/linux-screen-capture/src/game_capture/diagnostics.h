// The vocabulary the game capture server thread shares with the rest of the
// add-on: the import modes, the per-stream import state, the diagnostics
// record read by getDiagnostics, and the three small operations that update
// that record.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "napi_surface_linux/capture_callbacks.h"
#include "quorvi/poison_mutex.h"
#include "quorvi/utf8.h"

namespace linux_screen_capture::game_capture {

// How a texture is taken; the value order is the fallback ladder's order.
enum class GameCaptureImportMode : std::uint8_t {
  DefaultDmabuf = 0,
  NoModifiersDmabuf = 1,
  LinearDmabuf = 2,
  LinearHostMappedDmabuf = 3,
  // Only ever a requested mode: start at DefaultDmabuf and step down.
  AutoObsFallback = 4,
};

// "default-dmabuf", "no-modifiers-dmabuf", "linear-dmabuf",
// "linear-host-mapped-dmabuf" or "auto-obs-fallback".
std::string_view import_mode_name(GameCaptureImportMode mode);

inline constexpr const char* GAME_CAPTURE_IMPORT_MODE_ENV = "QUORVI_LINUX_GAME_CAPTURE_IMPORT_MODE";

// Owned by the server thread. `current` is never AutoObsFallback.
struct GameCaptureImportState {
  GameCaptureImportMode requested = GameCaptureImportMode::AutoObsFallback;
  GameCaptureImportMode current = GameCaptureImportMode::DefaultDmabuf;

  static GameCaptureImportState for_requested(GameCaptureImportMode requested);
};

// The requested mode and whether the variable held a value that names no
// mode.
struct ImportModeChoice {
  GameCaptureImportMode requested = GameCaptureImportMode::AutoObsFallback;
  bool invalid = false;
};

ImportModeChoice choose_import_mode(const quorvi::EnvVar& variable);
// Reads QUORVI_LINUX_GAME_CAPTURE_IMPORT_MODE.
ImportModeChoice choose_import_mode_from_env();

// Member names are the names of the JavaScript diagnostics properties they
// are copied to. Counters saturate instead of wrapping.
struct GameCaptureDiagnostics {
  std::string backend;
  std::string activeStrategy;
  std::string requestedInjectionMethod;
  std::string injectionMethod;
  std::optional<std::string> lastFallbackReason;
  std::string frameTransport;
  bool hostMappedCpuFallback = false;
  bool sourceDmabufMetadataAvailable = true;
  std::string requestedImportMode;
  std::string importMode;
  bool mapHost = false;
  bool noModifiers = false;
  bool linear = false;
  bool zeroCopy = true;
  bool gpuImportAvailable = true;
  bool deviceUuidAdvertised = false;
  std::vector<std::string> supportedImportModes;
  bool clientConnected = false;
  std::optional<std::string> connectedClient;
  std::optional<std::int32_t> connectedPid;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> textureFormat;
  std::optional<std::string> textureModifier;
  std::uint64_t frameCounter = 0;
  std::uint64_t droppedFrameCounter = 0;
  std::uint64_t laggedFrameCounter = 0;
  std::uint64_t unsupportedFrameCounter = 0;
  std::optional<std::int64_t> lastPresentTimestampUs;
  std::optional<std::string> lastDiagnostic;
  std::optional<std::string> lastAddonError;
};

// Shared by the stream and its server thread. Poisoning is ignored by every
// reader and writer: they go on with the guarded data.
using SharedGameCaptureDiagnostics = std::shared_ptr<quorvi::PoisonMutex<GameCaptureDiagnostics>>;

// The record as a stream opens it for `choice`.
GameCaptureDiagnostics initial_game_capture_diagnostics(const ImportModeChoice& choice);
SharedGameCaptureDiagnostics make_shared_diagnostics(GameCaptureDiagnostics initial);

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Records the event ("diagnostic"/"stalled" -> lastDiagnostic, "error" ->
// lastAddonError), then calls `lifecycle` with no lock held. A null
// callback is skipped.
void publish_lifecycle(const SharedGameCaptureDiagnostics& diagnostics, const LifecycleCallback& lifecycle,
                       std::string_view kind, std::string_view detail);

// Calls the callback directly, leaving the record alone.
void emit_lifecycle(const LifecycleCallback& lifecycle, std::string_view kind, std::string_view detail);

void clear_connected_client(const SharedGameCaptureDiagnostics& diagnostics);

// Rewrites the mode-derived fields from `state`; stores `reason` as
// lastFallbackReason when given.
void sync_import_diagnostics(const SharedGameCaptureDiagnostics& diagnostics, const GameCaptureImportState& state,
                             std::optional<std::string_view> reason);

}  // namespace linux_screen_capture::game_capture
