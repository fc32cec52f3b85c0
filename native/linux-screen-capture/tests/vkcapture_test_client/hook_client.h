// A capture hook of our own, speaking the client side of the game capture
// socket protocol: connect to the abstract name, send client data and
// texture messages with memfd-backed stand-ins for DMA-BUF descriptors,
// misbehave on purpose, and read the server's control messages. Used by the
// C++ suites and, through the quorvi-vkcapture-test-client program, by
// end-to-end tests.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvi/unique_fd.h"

namespace quorvi_test {

inline constexpr std::string_view DEFAULT_HOOK_SOCKET_NAME = "/com/obsproject/vkcapture";

constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b) << 8 | static_cast<std::uint32_t>(c) << 16 |
         static_cast<std::uint32_t>(d) << 24;
}

// The fields of a texture message exactly as sent (no validation here).
struct TextureSpec {
  std::uint8_t fd_count = 1;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t fourcc = quorvi_test::fourcc('A', 'R', '2', '4');
  std::array<std::int32_t, 4> strides{};
  std::array<std::int32_t, 4> offsets{};
  std::uint64_t modifier = 0;
  bool flip = false;
  std::uint32_t color_space = 0;
};

// A texture of `planes` planes that all have row stride `stride`.
TextureSpec texture_spec(std::uint32_t fourcc, std::int32_t width, std::int32_t height, std::int32_t stride,
                         std::uint8_t planes = 1);

std::array<std::uint8_t, 128> encode_texture_data(const TextureSpec& spec);
// Type 10 with up to 48 name bytes copied as given (NULs included).
std::array<std::uint8_t, 128> encode_client_data(std::string_view name_bytes);

// Bytes per pixel of a format's first plane (1 for NV12), 0 if unknown.
std::uint32_t bytes_per_pixel(std::uint32_t fourcc);
// Writes one pixel of 8-bit R, G, B, A in `fourcc`'s layout at `out`
// (bytes_per_pixel bytes; NV12 writes the luma-ish grey only).
void encode_pixel(std::uint32_t fourcc, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a,
                  std::uint8_t* out);
// A float in 0..1 as an IEEE half.
std::uint16_t float_to_half(float value);

// What a memfd is sealed against. A DMA-BUF never changes size, so a
// stand-in must at least refuse to shrink; anything less is what a hostile
// hook sends.
enum class MemfdSeals : std::uint8_t { Shrink, None, GrowOnly };

// A memfd of `size` bytes standing in for a DMA-BUF, sealed against
// shrinking unless told otherwise.
quorvi::UniqueFd make_memfd(std::size_t size, const char* name = "quorvi-test-dmabuf",
                            MemfdSeals seals = MemfdSeals::Shrink);
bool write_memfd(int fd, std::size_t offset, std::span<const std::uint8_t> bytes);

// A memfd on the huge-page file system, one huge page long and sealed
// against shrinking, as a hostile hook may send one; `size` gets its length.
// Making it takes no page (nor needs one set aside). Invalid when the
// kernel makes no such file.
quorvi::UniqueFd make_huge_page_memfd(std::size_t& size, const char* name = "quorvi-test-dmabuf");

struct Rgba {
  std::uint8_t r, g, b, a;
};
// The pattern colour of pixel (x, y): a gradient, or one colour when
// `solid` is set.
Rgba pattern_pixel(std::uint32_t x, std::uint32_t y, const std::optional<Rgba>& solid);
// Fills rows of `stride` bytes (first `height` rows, `width` pixels each)
// of a picture in `fourcc` starting at `offset`; bytes between rows stay 0.
std::vector<std::uint8_t> make_picture(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t stride, std::uint32_t offset, const std::optional<Rgba>& solid);

// Descriptors one message carries at most: more than any texture has planes,
// so that misbehaving hooks can send too many.
inline constexpr std::size_t MAX_SENT_FDS = 8;

// One sendmsg of `bytes` on `socket` with `fds` (borrowed; the kernel
// duplicates them) in one SCM_RIGHTS message when not empty. Allocates
// nothing, so a child forked from a threaded test may call it. The bytes
// sent, or -1 (also for more than MAX_SENT_FDS descriptors).
ssize_t send_with_fds(int socket, std::span<const std::uint8_t> bytes, std::span<const int> fds,
                      int flags = MSG_NOSIGNAL);

class HookClient {
 public:
  // Retries until `timeout` while nobody listens yet.
  static std::optional<HookClient> connect(std::string_view name = DEFAULT_HOOK_SOCKET_NAME,
                                           std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

  HookClient(HookClient&&) noexcept = default;
  HookClient& operator=(HookClient&&) noexcept = default;

  // One sendmsg of `bytes` with `fds` (borrowed; the kernel duplicates them)
  // in one SCM_RIGHTS message when not empty.
  bool send_raw(std::span<const std::uint8_t> bytes, std::span<const int> fds = {});
  bool send_client_data(std::string_view name_bytes, std::span<const int> fds = {});
  bool send_texture(const TextureSpec& spec, std::span<const int> fds);

  // The next 32-byte control message, or nothing within `timeout` (or on
  // end of stream).
  std::optional<std::array<std::uint8_t, 32>> read_control(std::chrono::milliseconds timeout);
  // True when the server closed this connection within `timeout`.
  bool wait_closed(std::chrono::milliseconds timeout);

  int fd() const { return socket_.get(); }
  void close() { socket_.reset(); }

 private:
  explicit HookClient(quorvi::UniqueFd socket) : socket_(std::move(socket)) {}
  quorvi::UniqueFd socket_;
  std::vector<std::uint8_t> pending_;  // bytes of a control message read in part
};

}  // namespace quorvi_test
