/*
 * Turns the outcome of a portal pick into the source list for JavaScript and keeps the picked
 * session in a process-wide slot. A failed pick leaves the slot as it was; a successful one
 * replaces its content. Taking the session empties the slot, so one pick serves one taker.
 */
#include "napi_surface_linux/list_sources.h"

#include <string>

#include "quorvi/poison_mutex.h"

namespace napi_surface_linux {
namespace {

// Never torn down: a session still parked when the process ends is not
// closed (its connection goes with the process).
quorvi::PoisonMutex<std::optional<ParkedSession>>& parked_slot() {
  // Initialised once, even if two threads arrive together, and never deleted, so no destructor
  // runs at exit.
  static auto* slot = new quorvi::PoisonMutex<std::optional<ParkedSession>>();
  return *slot;
}

// Tested as a bit, not compared: a source_type of 3 also counts as a window.
constexpr std::uint32_t SOURCE_TYPE_WINDOW = 2;

}  // namespace

void park_session(ParkedSession parked) {
  auto guard = parked_slot().lock();  // poisoning ignored
  // Empties the slot first, so the old session is closed from a local variable before the new one
  // is stored.
  std::optional<ParkedSession> replaced = std::exchange(*guard, std::nullopt);
  if (replaced && replaced->session) std::move(*replaced->session).close();
  replaced.reset();
  *guard = std::move(parked);
}

std::optional<ParkedSession> take_parked_session() {
  auto guard = parked_slot().lock();  // poisoning ignored
  return std::exchange(*guard, std::nullopt);
}

LinuxScreenCaptureSource source_from_stream(const PickedStream& stream) {
  const bool window = (stream.source_type & SOURCE_TYPE_WINDOW) != 0;
  LinuxScreenCaptureSource source;
  source.kind = window ? "window" : "screen";
  source.id = std::to_string(stream.node_id);
  // A missing or empty mapping id falls back to a made-up name: a screen with node 42 becomes
  // "Display (42)".
  if (stream.mapping_id && !stream.mapping_id->empty()) {
    source.name = *stream.mapping_id;
  } else {
    source.name = std::string(window ? "Window" : "Display") + " (" + std::to_string(stream.node_id) + ")";
  }
  source.width = stream.width;
  source.height = stream.height;
  return source;
}

quorvi::Result<std::vector<LinuxScreenCaptureSource>, JsError> finish_list_sources(
    std::optional<quorvi::Result<PickedSession, PortalFailure>> handshake) {
  if (!handshake) return quorvi::fail(generic_error("listSources task panicked"));
  if (!*handshake) {
    const PortalFailure& failure = handshake->error();
    return quorvi::fail(
        generic_error("listSources failed: " + std::string(failure.status_word) + " (" + failure.display + ")"));
  }
  PickedSession picked = std::move(**handshake);
  std::vector<LinuxScreenCaptureSource> sources;
  sources.reserve(picked.streams.size());
  // Has to run before the streams are moved into the slot below.
  for (const PickedStream& stream : picked.streams) sources.push_back(source_from_stream(stream));
  // Parked before JavaScript sees the list, so a start issued from the
  // Promise's continuation finds it.
  park_session(ParkedSession{std::move(picked.session), std::move(picked.streams)});
  return sources;
}

}  // namespace napi_surface_linux
