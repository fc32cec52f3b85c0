/*
 * Listens on an abstract AF_UNIX name, serves one client at a time and turns its fixed-size
 * messages into a client name or a texture import. open_server_socket makes the listener,
 * accept_client installs a connection from it in ServerState and sends the first control message,
 * and receive_messages then needs that client and works through its socket in bounded batches. The
 * accept and receive steps share the diagnostics record and lifecycle callback held in
 * ServerState. Guards on that record are scoped to end before anything is published.
 */
#include "game_capture/socket_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "quorvi/assertion.h"
#include "quorvi/utf8.h"

namespace linux_screen_capture::game_capture {
namespace {

void publish_diagnostic(const ServerState& state, const std::string& text) {
  publish_lifecycle(state.diagnostics, state.lifecycle, LIFECYCLE_KIND_DIAGNOSTIC, text);
}

// Leaves the client and its texture alone and knows nothing of descriptors: a caller that still
// holds received ones closes them first.
ReceiveOutcome refuse(const ServerState& state, const std::string& text) {
  publish_diagnostic(state, text);
  return ReceiveOutcome::Refused;
}

// The executable name as shown: invalid UTF-8 replaced, White_Space trimmed.
std::string client_display_name(std::span<const std::uint8_t, VKCAPTURE_MESSAGE_BYTES> bytes) {
  // Replacement comes before trimming, so the trim works on valid UTF-8.
  const std::string lossy = quorvi::utf8_lossy(client_data_name_bytes(bytes));
  return std::string(quorvi::trim_unicode_whitespace(lossy));
}

}  // namespace

std::string_view display(GameCaptureError error) {
  switch (error) {
    case GameCaptureError::Bind: return "Bind";
    case GameCaptureError::Listen: return "Listen";
    case GameCaptureError::Spawn: return "Spawn";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new error lacks its text.
  quorvi::assertion_failed("assertion failed: known GameCaptureError");
}

quorvi::Result<quorvi::UniqueFd, GameCaptureError> open_server_socket(std::string_view name) {
  quorvi::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return quorvi::fail(GameCaptureError::Bind);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte of sun_path goes to the leading NUL that marks an abstract name, so with Linux's 108
  // bytes the longest name is 107.
  if (name.size() + 1 > sizeof address.sun_path) return quorvi::fail(GameCaptureError::Bind);
  address.sun_path[0] = '\0';
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // An abstract name is every byte the length covers, trailing zeros included. Passing sizeof
  // address would bind a different name from the one clients connect to. A 10-byte name gives 2
  // for the family, 1 for the NUL and 10, so 13.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return quorvi::fail(GameCaptureError::Bind);
  }
  if (::listen(fd.get(), 4) != 0) return quorvi::fail(GameCaptureError::Listen);
  return fd;
}

std::optional<PeerCredentials> read_peer_credentials(int socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // The kernel writes back how much it filled in. A different size counts as unreadable, since a
  // field left at zero would pass for user 0.
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return std::nullopt;
  }
  return PeerCredentials{credentials.pid, credentials.uid};
}

bool accept_client(ServerState& state) {
  // The flags apply to the new connection only. The listener is a blocking socket, so this call
  // waits if no connection is pending.
  quorvi::UniqueFd connection(::accept4(state.server_socket.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!connection) {
    publish_diagnostic(state, "obs-vkcapture accept failed: errno " + std::to_string(errno));
    return false;
  }
  const std::optional<PeerCredentials> credentials = state.peer_credentials(connection.get());
  // The abstract name has no file permissions: any process in the network
  // namespace can connect, so the peer's user is what keeps another user's
  // process from being served (the game runs as our user).
  const uid_t own_uid = ::geteuid();
  if (credentials && credentials->uid != own_uid) {
    connection.reset();
    publish_diagnostic(state, "obs-vkcapture client refused: pid " + std::to_string(credentials->pid) +
                                  " runs as user " + std::to_string(credentials->uid) + ", not " +
                                  std::to_string(own_uid));
    return false;
  }
  Client client;
  if (credentials) client.pid = credentials->pid;
  client.name = client.pid ? "pid " + std::to_string(*client.pid) : "unknown process";
  client.socket = std::move(connection);
  {
    // Copied before the lock is taken, so the guarded block only moves the string in. The size and
    // format fields are cleared because they describe the former client's texture.
    std::string connected_name = client.name;
    auto guard = state.diagnostics->lock();
    guard->clientConnected = true;
    guard->connectedClient = std::move(connected_name);
    guard->connectedPid = client.pid;
    guard->width.reset();
    guard->height.reset();
    guard->textureFormat.reset();
    guard->textureModifier.reset();
  }
  // The newest connection wins; the one it replaces goes without an event.
  state.client = std::move(client);
  // Without this the former client's last picture would go on being delivered under the new
  // client's name.
  state.texture.reset();
  sync_import_diagnostics(state.diagnostics, state.import_state, std::nullopt);
  // import_state is not reset for a new client: a mode reached by falling back under the former
  // one is what the new one is asked for.
  send_control_message(state.client->socket.get(), state.import_state.current);
  publish_diagnostic(state, "obs-vkcapture client connected: " + state.client->name);
  return true;
}

ReceiveOutcome receive_messages(ServerState& state) {
  // The loop dereferences the optional client without checking it again.
  QUORVI_ASSERT(state.client.has_value());
  for (std::size_t handled = 0; handled < RECEIVE_BATCH_MESSAGES; ++handled) {
    const int socket = state.client->socket.get();
    std::array<std::uint8_t, VKCAPTURE_MESSAGE_BYTES> data{};
    alignas(cmsghdr) std::array<std::uint8_t, VKCAPTURE_CONTROL_BUFFER_BYTES> control{};
    iovec io{data.data(), data.size()};
    // Built anew for each message, because recvmsg overwrites fields such as msg_controllen with
    // what it received.
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    // MSG_CMSG_CLOEXEC: the game's descriptors must never leak into a
    // process the host spawns while we hold them.
    const ssize_t n = ::recvmsg(socket, &message, MSG_NOSIGNAL | MSG_CMSG_CLOEXEC);
    // Saved at once, since the close calls below can change errno before it is examined.
    const int error = errno;
    ReceivedDescriptors fds;
    if (n >= 0) {
      const std::size_t control_len = std::min<std::size_t>(message.msg_controllen, control.size());
      fds = take_descriptors(std::span<const std::uint8_t>(control.data(), control_len));
    }
    // Descriptors beyond the first four, and in any other control message,
    // are never used.
    for (std::size_t i = 0; i < fds.extra_count; ++i) ::close(fds.extra[i]);
    // Those numbers may soon name other files, so nothing that handles fds later may close them a
    // second time.
    fds.extra_count = 0;

    if (n < 0) {
      // The client socket is non-blocking, so an empty queue shows up as this error and not as a
      // wait.
      if (error == EAGAIN || error == EWOULDBLOCK) return ReceiveOutcome::NoMoreData;
      return refuse(state, "obs-vkcapture recvmsg failed: errno " + std::to_string(error));
    }
    if (n == 0) {
      close_descriptors(fds);
      return ReceiveOutcome::PeerClosed;
    }
    const auto count = static_cast<std::size_t>(n);
    const std::uint8_t type = data[0];
    if (type == CLIENT_DATA_MESSAGE_TYPE) {
      close_descriptors(fds);  // a client data message carries none
      if (count != VKCAPTURE_MESSAGE_BYTES) {
        return refuse(state, "invalid obs-vkcapture client data size: " + std::to_string(count));
      }
      std::string name = client_display_name(data);
      {
        // The name is needed again for the diagnostic, so the record gets a copy, made outside the
        // lock.
        std::string copy = name;
        auto guard = state.diagnostics->lock();
        guard->connectedClient = std::move(copy);
      }
      publish_diagnostic(state, "obs-vkcapture client identified: " + name);
      sync_import_diagnostics(state.diagnostics, state.import_state, std::nullopt);
      // Identification is answered with the current mode again, although accept_client has already
      // sent one.
      send_control_message(socket, state.import_state.current);
      continue;
    }
    if (type == TEXTURE_DATA_MESSAGE_TYPE) {
      if (count != VKCAPTURE_MESSAGE_BYTES) {
        close_descriptors(fds);
        return refuse(state, "invalid obs-vkcapture texture data size: " + std::to_string(count));
      }
      const TextureDataMessage texture = parse_texture_data(data);
      // Checked before the import, which uses fd_count as the bound for indexing its plane arrays.
      if (texture.fd_count < 1 || texture.fd_count > MAX_PLANES || texture.width < 1 || texture.height < 1) {
        close_descriptors(fds);
        return refuse(state, "invalid obs-vkcapture texture data");
      }
      const std::size_t received = fds.received();
      // The count in the metadata must match what arrived: with 2 descriptors and an fd_count of
      // 3, the third plane would have none.
      if (received != texture.fd_count) {
        close_descriptors(fds);
        return refuse(state, "obs-vkcapture sent " + std::to_string(received) + " fds but metadata expected " +
                                 std::to_string(texture.fd_count));
      }
      std::array<quorvi::UniqueFd, MAX_PLANES> owned;
      // Each slot becomes -1 as its number moves into a UniqueFd, so every descriptor has a single
      // owner.
      for (std::size_t i = 0; i < MAX_PLANES; ++i) owned[i] = quorvi::UniqueFd(std::exchange(fds.slots[i], -1));
      // A successful import replaces state.texture. A failed one leaves the old texture in place,
      // may advance the import mode and sends the client a control message.
      import_texture(texture, std::move(owned),
                     ImportContext{state.import_state, state.diagnostics, state.lifecycle, socket, state.texture});
      // An import's cost grows with the texture, not with the message: one
      // per batch, so that the running flag and the frame tick are looked
      // at between any two.
      return ReceiveOutcome::BatchDone;
    }
    close_descriptors(fds);
    return refuse(state, "unknown obs-vkcapture message type: " + std::to_string(unsigned{type}));
  }
  // Reached only after a full batch of client data messages, as every other path returns from
  // inside the loop.
  return ReceiveOutcome::BatchDone;
}

}  // namespace linux_screen_capture::game_capture
