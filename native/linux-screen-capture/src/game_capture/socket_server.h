// The server side of the hook's socket: the listening socket on the
// abstract name, acceptance of the one client with its peer credentials,
// and reception of the hook's messages with their descriptors and every
// refusal. Everything here runs on the server thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "game_capture/diagnostics.h"
#include "game_capture/messages.h"
#include "game_capture/texture_import.h"
#include "napi_surface_linux/capture_callbacks.h"
#include "quorvi/result.h"
#include "quorvi/unique_fd.h"

namespace linux_screen_capture::game_capture {

// Why GameCaptureVideoStream::open failed; the display text is the name.
enum class GameCaptureError : std::uint8_t { Bind = 0, Listen = 1, Spawn = 2 };
std::string_view display(GameCaptureError error);

// The connected hook.
struct Client {
  std::string name;                // "pid {}" or "unknown process"
  std::optional<std::int32_t> pid;
  quorvi::UniqueFd socket;         // non-blocking, close-on-exec
};

struct PeerCredentials {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
};

// The peer's credentials (SO_PEERCRED), or nothing when they cannot be read.
std::optional<PeerCredentials> read_peer_credentials(int socket);
using PeerCredentialsReader = std::optional<PeerCredentials> (*)(int socket);

// Everything the server thread owns between iterations.
struct ServerState {
  quorvi::UniqueFd server_socket;
  std::optional<Client> client;
  std::optional<MappedTexture> texture;
  GameCaptureImportState import_state;
  SharedGameCaptureDiagnostics diagnostics;
  LifecycleCallback lifecycle;
  // Replaceable so that tests can make the credentials unreadable or
  // another user's.
  PeerCredentialsReader peer_credentials = read_peer_credentials;
};

// A listening AF_UNIX stream socket bound to the abstract `name` (family,
// NUL, name; no trailing NUL), backlog 4.
quorvi::Result<quorvi::UniqueFd, GameCaptureError> open_server_socket(std::string_view name = VKCAPTURE_SOCKET_NAME);

// Accepts one connection. A peer of another user is closed at once with a
// diagnostic and the current client stays; otherwise the newest connection
// replaces the current client. True when a client was accepted.
bool accept_client(ServerState& state);

// Messages handled by one receive call at most, so that a hook which keeps
// the socket readable cannot hold the loop away from its running check,
// pacing and delivery.
inline constexpr std::size_t RECEIVE_BATCH_MESSAGES = 8;

enum class ReceiveOutcome {
  NoMoreData,   // EAGAIN: wait for the next readable event
  PeerClosed,   // end of stream: the loop tears the client down
  Refused,      // a refusal text was published; the client stays
  BatchDone,    // RECEIVE_BATCH_MESSAGES handled, or a texture imported; the rest waits for the next iteration
};

// Reads and handles the client's queued messages until one of the
// outcomes. Requires a connected client. Every descriptor that arrives is
// handed to the import or closed before the next receive call.
ReceiveOutcome receive_messages(ServerState& state);

}  // namespace linux_screen_capture::game_capture
