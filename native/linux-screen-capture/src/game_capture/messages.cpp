#include "game_capture/messages.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace linux_screen_capture::game_capture {
namespace {

// struct cmsghdr on this ABI: size_t cmsg_len, int cmsg_level, int
// cmsg_type, then the data, aligned to size_t. Read field by field so that
// arbitrary bytes (the fuzz target feeds them) are never reinterpreted.
constexpr std::size_t CMSG_HEADER_BYTES = 16;
static_assert(sizeof(cmsghdr) == CMSG_HEADER_BYTES);
static_assert(sizeof(std::size_t) == 8);

struct CmsgView {
  std::uint64_t len;
  std::int32_t level;
  std::int32_t type;
};

CmsgView read_cmsg(std::span<const std::uint8_t> b, std::size_t at) {
  return {read_le_u64(b, at + offsetof(cmsghdr, cmsg_len)), read_le_i32(b, at + offsetof(cmsghdr, cmsg_level)),
          read_le_i32(b, at + offsetof(cmsghdr, cmsg_type))};
}

void add_extra(ReceivedDescriptors& out, int fd) {
  if (fd >= 0 && out.extra_count < out.extra.size()) out.extra[out.extra_count++] = fd;
}

}  // namespace

std::size_t ReceivedDescriptors::received() const {
  std::size_t n = 0;
  for (int fd : slots) n += fd >= 0 ? 1 : 0;
  return n;
}

TextureDataMessage parse_texture_data(std::span<const std::uint8_t, VKCAPTURE_MESSAGE_BYTES> bytes) {
  namespace o = texture_offsets;
  TextureDataMessage m;
  m.fd_count = bytes[o::FD_COUNT];
  m.width = read_le_i32(bytes, o::WIDTH);
  m.height = read_le_i32(bytes, o::HEIGHT);
  m.fourcc = read_le_u32(bytes, o::FOURCC);
  for (std::size_t i = 0; i < MAX_PLANES; ++i) {
    m.strides[i] = read_le_i32(bytes, o::STRIDES + 4 * i);
    m.offsets[i] = read_le_i32(bytes, o::OFFSETS + 4 * i);
  }
  m.modifier = read_le_u64(bytes, o::MODIFIER);
  m.flip = bytes[o::FLIP] != 0;
  m.color_space = read_le_u32(bytes, o::COLOR_SPACE);
  return m;
}

std::string_view client_data_name_bytes(std::span<const std::uint8_t, VKCAPTURE_MESSAGE_BYTES> bytes) {
  const auto* name = reinterpret_cast<const char*>(bytes.data() + 1);
  std::size_t len = 0;
  while (len < CLIENT_DATA_NAME_BYTES && name[len] != '\0') ++len;
  return {name, len};
}

ReceivedDescriptors take_descriptors(std::span<const std::uint8_t> control) {
  ReceivedDescriptors out;
  std::size_t at = 0;
  bool first = true;
  // Walks every control message the kernel could have written, so that no
  // descriptor is left open; only the first may fill the slots.
  while (control.size() >= CMSG_HEADER_BYTES && at <= control.size() - CMSG_HEADER_BYTES) {
    const CmsgView h = read_cmsg(control, at);
    const std::size_t room = control.size() - at;
    const bool rights = h.level == SOL_SOCKET && h.type == SCM_RIGHTS;
    if (h.len < CMSG_HEADER_BYTES) break;  // malformed: nothing after it can be trusted
    const std::size_t usable = h.len > room ? room : static_cast<std::size_t>(h.len);
    if (rights) {
      const std::size_t count = (usable - CMSG_HEADER_BYTES) / sizeof(int);
      const bool counts = first && h.len <= VKCAPTURE_CONTROL_BUFFER_BYTES && h.len <= room;
      for (std::size_t i = 0; i < count; ++i) {
        const int fd = read_le_i32(control, at + CMSG_HEADER_BYTES + i * sizeof(int));
        if (counts && i < MAX_PLANES) {
          out.slots[i] = fd;
        } else {
          add_extra(out, fd);
        }
      }
    }
    first = false;
    if (h.len > room) break;
    const std::size_t step = (static_cast<std::size_t>(h.len) + 7) & ~std::size_t{7};
    if (step > room) break;
    at += step;
  }
  return out;
}

void close_descriptors(ReceivedDescriptors& descriptors) {
  for (int& fd : descriptors.slots) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  for (std::size_t i = 0; i < descriptors.extra_count; ++i) {
    if (descriptors.extra[i] >= 0) ::close(descriptors.extra[i]);
  }
  descriptors.extra_count = 0;
}

std::array<std::uint8_t, CONTROL_MESSAGE_BYTES> build_control_message(GameCaptureImportMode current) {
  std::array<std::uint8_t, CONTROL_MESSAGE_BYTES> m{};
  const bool host_mapped = current == GameCaptureImportMode::LinearHostMappedDmabuf;
  m[0] = 1;
  m[1] = current == GameCaptureImportMode::NoModifiersDmabuf ? 1 : 0;
  m[2] = current == GameCaptureImportMode::LinearDmabuf || host_mapped ? 1 : 0;
  m[3] = host_mapped ? 1 : 0;
  return m;
}

void send_control_message(int client_socket, GameCaptureImportMode current) {
  const auto m = build_control_message(current);
  // MSG_NOSIGNAL: a hook that already hung up must not raise SIGPIPE in the
  // host process.
  [[maybe_unused]] const ssize_t written = ::send(client_socket, m.data(), m.size(), MSG_NOSIGNAL);
}

}  // namespace linux_screen_capture::game_capture
