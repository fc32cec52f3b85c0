// listSources and the parked portal session: the live session of the last
// successful listSources waits in one process-wide slot until the next
// screen or window start takes it. A newer listSources closes the session it
// replaces.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "napi_surface_linux/backends.h"
#include "napi_surface_linux/js_error.h"
#include "napi_surface_linux/values.h"
#include "quorvi/result.h"

namespace napi_surface_linux {

struct ParkedSession {
  std::unique_ptr<PortalSession> session;
  std::vector<PickedStream> streams;
};

// Stores `parked` in the slot; a session parked before is closed at the
// portal while the slot's lock is held. Poisoning of the lock is ignored.
void park_session(ParkedSession parked);

// Empties the slot (poisoning ignored); the caller owns what it held.
std::optional<ParkedSession> take_parked_session();

LinuxScreenCaptureSource source_from_stream(const PickedStream& stream);

// What the task body of listSources does after the handshake: `handshake`
// is nothing when the blocking task failed or was cancelled.
quorvi::Result<std::vector<LinuxScreenCaptureSource>, JsError> finish_list_sources(
    std::optional<quorvi::Result<PickedSession, PortalFailure>> handshake);

}  // namespace napi_surface_linux
