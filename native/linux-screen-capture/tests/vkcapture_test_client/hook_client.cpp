/*
 * Acts as a capture client in tests: it draws pictures for memfds, packs fixed 128-byte messages
 * and sends them with file descriptors over a Unix socket. A caller fills a memfd through
 * make_picture and write_memfd, connects a HookClient and sends the client data or a texture
 * message. Replies come back as 32-byte blocks through read_control, and wait_closed tells whether
 * the other side hung up.
 */
#include "hook_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace quorvi_test {
namespace {

// Writes little-endian byte by byte, so the target needs no alignment; the colour space at byte 59
// would not have it.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Adding 127, half of 255, rounds to the nearest: 128 gives (130944 + 127) / 255 = 514, where
// plain division gives 513.
std::uint32_t to10(std::uint8_t v) { return (static_cast<std::uint32_t>(v) * 1023 + 127) / 255; }

}  // namespace

TextureSpec texture_spec(std::uint32_t fourcc, std::int32_t width, std::int32_t height, std::int32_t stride,
                         std::uint8_t planes) {
  TextureSpec s;
  s.fourcc = fourcc;
  s.width = width;
  s.height = height;
  s.fd_count = planes;
  for (int i = 0; i < planes && i < 4; ++i) s.strides[static_cast<std::size_t>(i)] = stride;
  return s;
}

std::array<std::uint8_t, 128> encode_texture_data(const TextureSpec& s) {
  // The zero fill matters: bytes 54 to 57 and those from 63 on are not written below. The fields
  // are packed without padding, and all four strides (bytes 14 to 29) and offsets (30 to 45) go
  // out whatever fd_count says.
  std::array<std::uint8_t, 128> m{};
  m[0] = 11;
  m[1] = s.fd_count;
  put_u32(&m[2], static_cast<std::uint32_t>(s.width));
  put_u32(&m[6], static_cast<std::uint32_t>(s.height));
  put_u32(&m[10], s.fourcc);
  for (int i = 0; i < 4; ++i) {
    put_u32(&m[14 + 4 * i], static_cast<std::uint32_t>(s.strides[i]));
    put_u32(&m[30 + 4 * i], static_cast<std::uint32_t>(s.offsets[i]));
  }
  put_u64(&m[46], s.modifier);
  m[58] = s.flip ? 1 : 0;
  put_u32(&m[59], s.color_space);
  return m;
}

std::array<std::uint8_t, 128> encode_client_data(std::string_view name_bytes) {
  std::array<std::uint8_t, 128> m{};
  m[0] = 10;
  // Keeps at most 48 bytes, at positions 1 to 48; a shorter name is ended by the zero fill.
  std::memcpy(&m[1], name_bytes.data(), std::min<std::size_t>(name_bytes.size(), 48));
  return m;
}

// NV12 counts 1 because only its luma plane is drawn. An unknown format gives 0, and encode_pixel
// writes nothing for it either, so make_picture leaves its bytes zero.
std::uint32_t bytes_per_pixel(std::uint32_t f) {
  if (f == fourcc('N', 'V', '1', '2')) return 1;
  if (f == fourcc('X', 'B', '4', '8') || f == fourcc('A', 'B', '4', '8') || f == fourcc('X', 'B', '4', 'H') ||
      f == fourcc('A', 'B', '4', 'H'))
    return 8;
  for (auto known : {fourcc('X', 'R', '2', '4'), fourcc('A', 'R', '2', '4'), fourcc('X', 'B', '2', '4'),
                     fourcc('A', 'B', '2', '4'), fourcc('X', 'R', '3', '0'), fourcc('A', 'R', '3', '0'),
                     fourcc('X', 'B', '3', '0'), fourcc('A', 'B', '3', '0')}) {
    if (f == known) return 4;
  }
  return 0;
}

// Negative input becomes 0, and 65504 is the largest finite half. For 1.0 frexp gives 0.5 and
// exponent 1, so e = 15, m = 0 and the result is 15 << 10 = 0x3C00.
std::uint16_t float_to_half(float value) {
  value = std::clamp(value, 0.0f, 65504.0f);
  if (value == 0.0f) return 0;
  int exponent = 0;
  const float mantissa = std::frexp(value, &exponent);  // value = mantissa * 2^exponent, mantissa in [0.5, 1)
  int e = exponent - 1 + 15;
  if (e <= 0) return static_cast<std::uint16_t>(std::lround(value / std::ldexp(1.0f, -24)));
  auto m = static_cast<std::uint32_t>(std::lround((mantissa * 2.0f - 1.0f) * 1024.0f));
  // Rounding can fill the mantissa up, as for 1.9999, which then becomes 2.0 (0x4000).
  if (m == 1024) {
    m = 0;
    ++e;
  }
  return static_cast<std::uint16_t>(e << 10 | m);
}

// A fourcc names its channels from the high bits down, so in little-endian memory AR24 starts with
// blue. Two-bit alpha keeps the top bits (255 gives 3), and times 257 spreads 8 bits over 16: 255
// becomes 65535.
void encode_pixel(std::uint32_t f, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a,
                  std::uint8_t* out) {
  if (f == fourcc('A', 'R', '2', '4') || f == fourcc('X', 'R', '2', '4')) {
    out[0] = b, out[1] = g, out[2] = r, out[3] = a;
  } else if (f == fourcc('A', 'B', '2', '4') || f == fourcc('X', 'B', '2', '4')) {
    out[0] = r, out[1] = g, out[2] = b, out[3] = a;
  } else if (f == fourcc('A', 'R', '3', '0') || f == fourcc('X', 'R', '3', '0')) {
    put_u32(out, to10(b) | to10(g) << 10 | to10(r) << 20 | static_cast<std::uint32_t>(a >> 6) << 30);
  } else if (f == fourcc('A', 'B', '3', '0') || f == fourcc('X', 'B', '3', '0')) {
    put_u32(out, to10(r) | to10(g) << 10 | to10(b) << 20 | static_cast<std::uint32_t>(a >> 6) << 30);
  } else if (f == fourcc('A', 'B', '4', '8') || f == fourcc('X', 'B', '4', '8')) {
    put_u16(out, static_cast<std::uint16_t>(r * 257));
    put_u16(out + 2, static_cast<std::uint16_t>(g * 257));
    put_u16(out + 4, static_cast<std::uint16_t>(b * 257));
    put_u16(out + 6, static_cast<std::uint16_t>(a * 257));
  } else if (f == fourcc('A', 'B', '4', 'H') || f == fourcc('X', 'B', '4', 'H')) {
    put_u16(out, float_to_half(r / 255.0f));
    put_u16(out + 2, float_to_half(g / 255.0f));
    put_u16(out + 4, float_to_half(b / 255.0f));
    put_u16(out + 6, float_to_half(a / 255.0f));
  } else if (f == fourcc('N', 'V', '1', '2')) {
    out[0] = static_cast<std::uint8_t>((r + 2 * g + b) / 4);
  }
}

// The size is set before the seals, since F_SEAL_GROW would refuse the ftruncate from 0. Sealing
// also has to be allowed at creation. A failed step gives back an empty fd.
quorvi::UniqueFd make_memfd(std::size_t size, const char* name, MemfdSeals seals) {
  quorvi::UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | (seals == MemfdSeals::None ? 0U : MFD_ALLOW_SEALING)));
  if (fd && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) fd.reset();
  const int add = seals == MemfdSeals::Shrink ? F_SEAL_SHRINK : seals == MemfdSeals::GrowOnly ? F_SEAL_GROW : 0;
  if (fd && add != 0 && ::fcntl(fd.get(), F_ADD_SEALS, add) != 0) fd.reset();
  return fd;
}

// Makes a file of one huge page, as such files take whole pages only. size stays 0 and the fd
// empty if a step fails, for instance where the system offers no huge pages.
quorvi::UniqueFd make_huge_page_memfd(std::size_t& size, const char* name) {
  size = 0;
  quorvi::UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_HUGETLB));
  struct stat st {};
  // The file system tells its page size as the block size.
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_blksize <= 0) return {};
  if (::ftruncate(fd.get(), st.st_blksize) != 0 || ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK) != 0) return {};
  size = static_cast<std::size_t>(st.st_blksize);
  return fd;
}

bool write_memfd(int fd, std::size_t offset, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    // pwrite may store less than asked, hence the loop. Some bytes may be written already when
    // this returns false.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Rgba pattern_pixel(std::uint32_t x, std::uint32_t y, const std::optional<Rgba>& solid) {
  if (solid) return *solid;
  return {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 5), static_cast<std::uint8_t>((x + y) * 3),
          255};
}

std::vector<std::uint8_t> make_picture(std::uint32_t f, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t stride, std::uint32_t offset, const std::optional<Rgba>& solid) {
  const std::uint32_t bpp = bytes_per_pixel(f);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(offset) + static_cast<std::size_t>(stride) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Stops before a pixel that would run into the next row: with a stride of 10 and 4 bytes per
    // pixel, two pixels fit and the last 2 bytes stay zero.
    for (std::uint32_t x = 0; x < width && (x + 1) * bpp <= stride; ++x) {
      const Rgba p = pattern_pixel(x, y, solid);
      encode_pixel(f, p.r, p.g, p.b, p.a, &out[offset + static_cast<std::size_t>(y) * stride + x * bpp]);
    }
  }
  return out;
}

std::optional<HookClient> HookClient::connect(std::string_view name, std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // An abstract socket name: the first byte of sun_path stays zero, and the length counts just the
  // name's bytes, as trailing zeros would belong to the name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Retries every 10 ms with a new socket until the server listens or the time is up; even a zero
  // timeout gets one attempt.
  for (;;) {
    quorvi::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      return HookClient(std::move(fd));
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ssize_t send_with_fds(int socket, std::span<const std::uint8_t> bytes, std::span<const int> fds, int flags) {
  if (fds.size() > MAX_SENT_FDS) return -1;
  iovec io{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int) * MAX_SENT_FDS)] = {};
  if (!fds.empty()) {
    message.msg_control = control;
    // CMSG_SPACE includes the padding after the data, CMSG_LEN does not: on 64-bit Linux one
    // descriptor takes 24 and 20 bytes.
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  }
  return ::sendmsg(socket, &message, flags);
}

bool HookClient::send_raw(std::span<const std::uint8_t> bytes, std::span<const int> fds) {
  return send_with_fds(socket_.get(), bytes, fds) == static_cast<ssize_t>(bytes.size());
}

bool HookClient::send_client_data(std::string_view name_bytes, std::span<const int> fds) {
  const auto m = encode_client_data(name_bytes);
  return send_raw(m, fds);
}

bool HookClient::send_texture(const TextureSpec& spec, std::span<const int> fds) {
  const auto m = encode_texture_data(spec);
  return send_raw(m, fds);
}

std::optional<std::array<std::uint8_t, 32>> HookClient::read_control(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // pending_ outlives the call, so a message cut off by the timeout is completed by the next one.
  // Asking for no more than the missing bytes (12 when 20 are there) leaves a following message in
  // the socket.
  while (pending_.size() < 32) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{socket_.get(), POLLIN, 0};
    if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    std::uint8_t buffer[64];
    const ssize_t n = ::recv(socket_.get(), buffer, 32 - pending_.size(), MSG_DONTWAIT);
    if (n == 0) return std::nullopt;
    if (n < 0) continue;
    pending_.insert(pending_.end(), buffer, buffer + n);
  }
  std::array<std::uint8_t, 32> out{};
  std::copy_n(pending_.begin(), 32, out.begin());
  pending_.erase(pending_.begin(), pending_.begin() + 32);
  return out;
}

bool HookClient::wait_closed(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{socket_.get(), POLLIN, 0};
    if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    std::uint8_t buffer[64];
    // Whatever arrives is thrown away and does not reach pending_, so replies have to be read
    // before this is called. Errors other than EAGAIN, such as a reset connection, count as
    // closed.
    const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN) return true;
  }
}

}  // namespace quorvi_test
