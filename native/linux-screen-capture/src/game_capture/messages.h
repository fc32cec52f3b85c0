// The three messages between the capture hook inside a game (client) and
// the server, their byte layouts, the rule by which plane descriptors are
// taken from a receive call's ancillary data, and the control message
// write. Every multi-byte field is little-endian and unaligned; messages are
// read byte by byte and never by casting the buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "game_capture/diagnostics.h"

namespace linux_screen_capture::game_capture {

// The abstract socket name the hook connects to (without the leading NUL).
inline constexpr std::string_view VKCAPTURE_SOCKET_NAME = "/com/obsproject/vkcapture";

inline constexpr std::size_t VKCAPTURE_MESSAGE_BYTES = 128;
inline constexpr std::size_t VKCAPTURE_CONTROL_BUFFER_BYTES = 128;
inline constexpr std::size_t CONTROL_MESSAGE_BYTES = 32;
inline constexpr std::size_t CLIENT_DATA_NAME_BYTES = 48;
inline constexpr std::size_t MAX_PLANES = 4;

inline constexpr std::uint8_t CLIENT_DATA_MESSAGE_TYPE = 10;
inline constexpr std::uint8_t TEXTURE_DATA_MESSAGE_TYPE = 11;

// Byte offsets of the texture message's fields.
namespace texture_offsets {
inline constexpr std::size_t TYPE = 0, FD_COUNT = 1, WIDTH = 2, HEIGHT = 6, FOURCC = 10, STRIDES = 14,
                             OFFSETS = 30, MODIFIER = 46, FLIP = 58, COLOR_SPACE = 59;
}

struct TextureDataMessage {
  std::uint8_t fd_count = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t fourcc = 0;
  std::array<std::int32_t, MAX_PLANES> strides{};
  std::array<std::int32_t, MAX_PLANES> offsets{};
  std::uint64_t modifier = 0;
  bool flip = false;
  std::uint32_t color_space = 0;
};

// Reads the fields of a 128-byte type-11 message.
TextureDataMessage parse_texture_data(std::span<const std::uint8_t, VKCAPTURE_MESSAGE_BYTES> bytes);

// The executable-name bytes of a 128-byte type-10 message: up to the first
// NUL of the 48 name bytes, all 48 when none is NUL. Borrowed from `bytes`.
std::string_view client_data_name_bytes(std::span<const std::uint8_t, VKCAPTURE_MESSAGE_BYTES> bytes);

// Descriptor numbers found in one receive call's ancillary data. Nothing is
// closed or owned here: the caller owns every number listed.
struct ReceivedDescriptors {
  // From the first SCM_RIGHTS message, when it passes the rule; -1 if empty.
  std::array<int, MAX_PLANES> slots{-1, -1, -1, -1};
  // Every other descriptor the ancillary data carried (beyond the fourth,
  // or in a later or refused control message): to be closed at once.
  static constexpr std::size_t MAX_EXTRA = VKCAPTURE_CONTROL_BUFFER_BYTES / sizeof(int);
  std::array<int, MAX_EXTRA> extra{};
  std::size_t extra_count = 0;

  // Slots holding a non-negative value.
  std::size_t received() const;
};

// Applies the descriptor rule to the first `control.size()` bytes (the
// returned control length) of a receive call's control buffer.
ReceivedDescriptors take_descriptors(std::span<const std::uint8_t> control);

// Closes every non-negative number in `descriptors` and clears it.
void close_descriptors(ReceivedDescriptors& descriptors);

std::array<std::uint8_t, CONTROL_MESSAGE_BYTES> build_control_message(GameCaptureImportMode current);

// One write of the 32 bytes to `client_socket` (borrowed). A failed or
// short write is ignored on purpose: the hook asks again on its next
// connection or texture.
void send_control_message(int client_socket, GameCaptureImportMode current);

// Little-endian readers over exact positions.
inline std::uint32_t read_le_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
inline std::int32_t read_le_i32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::int32_t>(read_le_u32(b, at));
}
inline std::uint64_t read_le_u64(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(read_le_u32(b, at)) | static_cast<std::uint64_t>(read_le_u32(b, at + 4)) << 32;
}

}  // namespace linux_screen_capture::game_capture
