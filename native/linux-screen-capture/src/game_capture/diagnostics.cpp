/*
 * Turns an environment setting into an import mode and keeps the shared diagnostics record in step
 * with it. The setting becomes a choice, the choice a pair of requested and current modes, and
 * that pair fills the mode fields, both when the record is opened and each time the current mode
 * is synchronised. After the record is wrapped in its mutex, the update functions take the lock
 * for their own writes. Lifecycle events are stored first and passed to the callback afterwards.
 */
#include "game_capture/diagnostics.h"

#include <array>
#include <utility>

#include "quorvi/assertion.h"

namespace linux_screen_capture::game_capture {
namespace {

// One accepted spelling of a mode. The text must be lower case and without outer spaces, because
// the input is folded and trimmed before an exact comparison.
struct Alias {
  std::string_view text;
  GameCaptureImportMode mode;
};

// "auto-obs-fallback" is deliberately absent: it is the automatic mode's
// display name, not a value the variable accepts.
constexpr std::array<Alias, 20> IMPORT_MODE_ALIASES{{
    {"gpu", GameCaptureImportMode::DefaultDmabuf},
    {"default", GameCaptureImportMode::DefaultDmabuf},
    {"zero-copy", GameCaptureImportMode::DefaultDmabuf},
    {"gpu-default", GameCaptureImportMode::DefaultDmabuf},
    {"default-dmabuf", GameCaptureImportMode::DefaultDmabuf},
    {"no-modifiers", GameCaptureImportMode::NoModifiersDmabuf},
    {"gpu-no-modifiers", GameCaptureImportMode::NoModifiersDmabuf},
    {"no-modifiers-dmabuf", GameCaptureImportMode::NoModifiersDmabuf},
    {"linear", GameCaptureImportMode::LinearDmabuf},
    {"gpu-linear", GameCaptureImportMode::LinearDmabuf},
    {"linear-dmabuf", GameCaptureImportMode::LinearDmabuf},
    {"cpu", GameCaptureImportMode::LinearHostMappedDmabuf},
    {"safe", GameCaptureImportMode::LinearHostMappedDmabuf},
    {"host-mapped", GameCaptureImportMode::LinearHostMappedDmabuf},
    {"linear-host-mapped", GameCaptureImportMode::LinearHostMappedDmabuf},
    {"linear-host-mapped-dmabuf", GameCaptureImportMode::LinearHostMappedDmabuf},
    {"auto", GameCaptureImportMode::AutoObsFallback},
    {"fallback", GameCaptureImportMode::AutoObsFallback},
    {"obs-fallback", GameCaptureImportMode::AutoObsFallback},
    {"", GameCaptureImportMode::AutoObsFallback},
}};

// Depends on the requested mode, not the current one, so an automatic stream keeps its automatic
// label after it has stepped down.
std::string_view active_strategy(GameCaptureImportMode requested) {
  switch (requested) {
    case GameCaptureImportMode::AutoObsFallback: return "game-hook-auto-fallback";
    case GameCaptureImportMode::LinearHostMappedDmabuf: return "game-hook-host-mapped";
    default: return "game-hook-gpu-import-requested";
  }
}

// Takes no lock: the caller either holds the record's mutex or still owns the record alone. With
// AutoObsFallback requested and LinearHostMappedDmabuf current, activeStrategy stays
// "game-hook-auto-fallback" while importMode is "linear-host-mapped-dmabuf", mapHost and linear
// are true and zeroCopy is false.
void write_mode_fields(GameCaptureDiagnostics& d, const GameCaptureImportState& state) {
  const auto c = state.current;
  const bool host_mapped = c == GameCaptureImportMode::LinearHostMappedDmabuf;
  d.activeStrategy = active_strategy(state.requested);
  d.requestedImportMode = import_mode_name(state.requested);
  d.importMode = import_mode_name(c);
  d.frameTransport = host_mapped ? "host-mapped-cpu-nv12-with-source-dmabuf" : "gpu-dmabuf-zero-copy";
  d.mapHost = host_mapped;
  // Host mapping uses a linear layout too, so two modes set this flag.
  d.linear = c == GameCaptureImportMode::LinearDmabuf || host_mapped;
  d.noModifiers = c == GameCaptureImportMode::NoModifiersDmabuf;
  d.hostMappedCpuFallback = host_mapped;
  d.zeroCopy = !host_mapped;
  d.gpuImportAvailable = !host_mapped;
  d.sourceDmabufMetadataAvailable = true;
  d.deviceUuidAdvertised = false;
}

std::string open_reason(const ImportModeChoice& choice) {
  // Must be tested before the mode: an invalid value also carries AutoObsFallback and would
  // otherwise be reported as an ordinary automatic choice.
  if (choice.invalid) {
    return std::string(GAME_CAPTURE_IMPORT_MODE_ENV) +
           " was invalid; using OBS import fallback ladder starting at default DMABUF";
  }
  switch (choice.requested) {
    case GameCaptureImportMode::AutoObsFallback:
      return "OBS import ladder starts at default DMABUF zero-copy and falls back only if native GPU import cannot "
             "consume the advertised texture";
    case GameCaptureImportMode::LinearHostMappedDmabuf:
      return "Quorvi requests OBS linear host-mapped capture for CPU NV12 conversion";
    default:
      return "Quorvi requests OBS " + std::string(import_mode_name(choice.requested)) +
             " capture for Linux native GPU import";
  }
}

}  // namespace

std::string_view import_mode_name(GameCaptureImportMode mode) {
  switch (mode) {
    case GameCaptureImportMode::DefaultDmabuf: return "default-dmabuf";
    case GameCaptureImportMode::NoModifiersDmabuf: return "no-modifiers-dmabuf";
    case GameCaptureImportMode::LinearDmabuf: return "linear-dmabuf";
    case GameCaptureImportMode::LinearHostMappedDmabuf: return "linear-host-mapped-dmabuf";
    case GameCaptureImportMode::AutoObsFallback: return "auto-obs-fallback";
  }
  // The switch has no default, so a value outside the enumeration ends here instead of getting a
  // made-up name.
  quorvi::assertion_failed("assertion failed: known GameCaptureImportMode");
}

// Replaces the automatic mode by the first step of the ladder, which keeps current a concrete
// mode; a request for LinearDmabuf gives LinearDmabuf in both fields.
GameCaptureImportState GameCaptureImportState::for_requested(GameCaptureImportMode requested) {
  return {requested, requested == GameCaptureImportMode::AutoObsFallback ? GameCaptureImportMode::DefaultDmabuf
                                                                          : requested};
}

// A variable in any state but Present gives the automatic mode without the invalid mark. "
// GPU-Linear " is trimmed and folded to "gpu-linear" and selects LinearDmabuf; "auto-obs-fallback"
// matches no alias and gives the automatic mode marked invalid.
ImportModeChoice choose_import_mode(const quorvi::EnvVar& variable) {
  if (variable.state != quorvi::EnvVarState::Present) return {};
  std::string folded(quorvi::trim_unicode_whitespace(variable.value));
  // Folds ASCII letters only, so the result does not depend on the locale and the bytes of
  // multi-byte UTF-8 characters stay as they are.
  for (char& ch : folded) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (const auto& alias : IMPORT_MODE_ALIASES) {
    if (alias.text == folded) return {alias.mode, false};
  }
  return {GameCaptureImportMode::AutoObsFallback, true};
}

ImportModeChoice choose_import_mode_from_env() {
  return choose_import_mode(quorvi::read_env_var(GAME_CAPTURE_IMPORT_MODE_ENV));
}

GameCaptureDiagnostics initial_game_capture_diagnostics(const ImportModeChoice& choice) {
  GameCaptureDiagnostics d;
  d.backend = "obs-vkcapture";
  d.requestedInjectionMethod = "obs-vkcapture";
  d.injectionMethod = "obs-vkcapture";
  // The concrete modes in ladder order, spelled as import_mode_name returns them; the automatic
  // mode is left out because it is never a current mode.
  d.supportedImportModes = {"default-dmabuf", "no-modifiers-dmabuf", "linear-dmabuf", "linear-host-mapped-dmabuf"};
  write_mode_fields(d, GameCaptureImportState::for_requested(choice.requested));
  d.lastFallbackReason = open_reason(choice);
  return d;
}

SharedGameCaptureDiagnostics make_shared_diagnostics(GameCaptureDiagnostics initial) {
  return std::make_shared<quorvi::PoisonMutex<GameCaptureDiagnostics>>(std::in_place, std::move(initial));
}

void emit_lifecycle(const LifecycleCallback& lifecycle, std::string_view kind, std::string_view detail) {
  // Two checks, since the handle can be null and the callable it points to can be empty.
  if (lifecycle && *lifecycle) (*lifecycle)(kind, detail);
}

// Diagnostic and stalled events share one field, so the later replaces the earlier. Other kinds,
// apart from errors, leave the record alone and only reach the callback.
void publish_lifecycle(const SharedGameCaptureDiagnostics& diagnostics, const LifecycleCallback& lifecycle,
                       std::string_view kind, std::string_view detail) {
  const bool diagnostic = kind == LIFECYCLE_KIND_DIAGNOSTIC || kind == LIFECYCLE_KIND_STALLED;
  const bool error = kind == LIFECYCLE_KIND_ERROR;
  if (diagnostic || error) {
    std::string copy(detail);  // allocated before the lock is taken
    auto guard = diagnostics->lock();
    (diagnostic ? guard->lastDiagnostic : guard->lastAddonError) = std::move(copy);
  }
  // The guard's scope has closed by now, so a callback that reads the record does not lock the
  // same mutex twice on this thread.
  emit_lifecycle(lifecycle, kind, detail);
}

// One lock covers the whole reset, so a reader never sees a disconnected client with a leftover
// size or pid. Counters, the last messages and the import mode fields survive the disconnect.
void clear_connected_client(const SharedGameCaptureDiagnostics& diagnostics) {
  auto guard = diagnostics->lock();
  guard->clientConnected = false;
  guard->connectedClient.reset();
  guard->connectedPid.reset();
  guard->width.reset();
  guard->height.reset();
  guard->textureFormat.reset();
  guard->textureModifier.reset();
}

// Mode fields and reason change under one lock, so a reader cannot pair a new mode with the
// previous reason when one is given. Without a reason the earlier text stays. The lock guards the
// record, not state, which the caller must keep unchanged during the call.
void sync_import_diagnostics(const SharedGameCaptureDiagnostics& diagnostics, const GameCaptureImportState& state,
                             std::optional<std::string_view> reason) {
  auto guard = diagnostics->lock();
  write_mode_fields(*guard, state);
  if (reason) guard->lastFallbackReason = std::string(*reason);
}

}  // namespace linux_screen_capture::game_capture
