// An open ScreenCast session, the streams the user picked, the PipeWire
// remote of a session and closing it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "portal/connection.h"
#include "quorvi/unique_fd.h"

namespace quorvi::portal {

struct StreamInfo {
  std::uint32_t node_id = 0;
  std::optional<std::string> mapping_id;
  std::uint32_t source_type = 0;
  std::pair<std::uint32_t, std::uint32_t> size{0, 0};
  std::pair<std::int32_t, std::int32_t> position{0, 0};

  friend bool operator==(const StreamInfo&, const StreamInfo&) = default;
};

// One open session at the portal. One owner at a time (move only); it keeps
// its connection open for as long as it lives. Dropping it without close()
// releases the connection and tells the portal nothing.
class LiveSession {
 public:
  LiveSession(std::string session_handle, PortalConnection connection)
      : session_handle_(std::move(session_handle)), connection_(std::move(connection)) {}
  LiveSession(LiveSession&&) noexcept = default;
  LiveSession& operator=(LiveSession&&) noexcept = default;
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  const std::string& session_handle() const { return session_handle_; }
  const PortalConnection& connection() const { return connection_; }

  // Ends the session at the portal (errors ignored) and lets go of the
  // connection.
  void close() &&;

 private:
  std::string session_handle_;
  PortalConnection connection_;
};

// The streams of a Start results map (a{sv}, borrowed), in the portal's
// order; empty when it holds none that can be used.
std::vector<StreamInfo> parse_streams(GVariant* results);

// Asks the portal for the session's PipeWire connection. The returned
// descriptor is owned by the caller and by nobody else.
Result<UniqueFd, PortalError> open_pipewire_remote(const LiveSession& session);

}  // namespace quorvi::portal
