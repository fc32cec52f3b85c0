// The desktop portal as the surface sees it: the handshake, the parked
// session's PipeWire remote and close, the ScreenCast version.
#include "napi_surface_linux/backends.h"
#include "portal/handshake.h"
#include "portal/session.h"

namespace napi_surface_linux {

// The status word shown to JavaScript for each portal failure.
std::string_view portal_error_to_status(const quorvi::portal::PortalError& error) {
  using Kind = quorvi::portal::PortalError::Kind;
  // With no default label, a compiler can warn when a new Kind has no case. A value outside the
  // listed ones falls through to the last return and reads as "dbus-error".
  switch (error.kind()) {
    case Kind::DbusError: return "dbus-error";
    case Kind::PortalTimeout: return "portal-timeout";
    case Kind::InvalidReply: return "invalid-reply";
    case Kind::SendFailed: return "send-failed";
    case Kind::Cancelled: return "cancelled";
    case Kind::CursorModeUnavailable: return "cursor-mode-unavailable";
    case Kind::PortalTooOld: return "portal-too-old";
    case Kind::NoStreams: return "no-streams";
  }
  return "dbus-error";
}

namespace {

// Pairs the fixed status word, which code can compare, with the error's own text for people to
// read.
PortalFailure failure_of(const quorvi::portal::PortalError& error) {
  return PortalFailure{portal_error_to_status(error), error.display()};
}

// Keeps the live session in an optional so that close() can empty it. An empty session_ means
// closed.
class LivePortalSession final : public PortalSession {
 public:
  explicit LivePortalSession(quorvi::portal::LiveSession session) : session_(std::move(session)) {}

  quorvi::Result<quorvi::UniqueFd, PortalFailure> open_pipewire_remote() override {
    // Dereferences session_ unchecked, so this must not be called after close().
    auto fd = quorvi::portal::open_pipewire_remote(*session_);
    if (!fd) return quorvi::fail(failure_of(fd.error()));
    return std::move(*fd);
  }

  // Callable only on an rvalue, so the caller has to write std::move and thereby marks the session
  // as used up. A second call finds session_ empty and does nothing.
  void close() && override {
    if (session_) std::move(*session_).close();
    session_.reset();
  }

 private:
  std::optional<quorvi::portal::LiveSession> session_;
};

}  // namespace

// Copies the picked streams into the surface's own type in the portal's order, then moves the live
// session into a wrapper. On failure no session is handed out.
quorvi::Result<PickedSession, PortalFailure> open_session_and_pick() {
  auto picked = quorvi::portal::open_session_and_pick();
  if (!picked) return quorvi::fail(failure_of(picked.error()));
  PickedSession out;
  out.streams.reserve(picked->streams.size());
  for (const quorvi::portal::StreamInfo& info : picked->streams) {
    // The size pair is width first: {1920, 1080} becomes width 1920 and height 1080.
    out.streams.push_back(PickedStream{info.node_id, info.mapping_id, info.source_type, info.size.first, info.size.second});
  }
  out.session = std::make_unique<LivePortalSession>(std::move(picked->session));
  return out;
}

std::optional<std::uint32_t> read_portal_version() {
  auto version = quorvi::portal::read_portal_version();
  // The cause of a failed read is dropped here; callers learn only that there is no version.
  if (!version) return std::nullopt;
  return *version;
}

}  // namespace napi_surface_linux
