// quorvi-vkcapture-test-client: a stand-in capture hook for end-to-end tests.
//
//   quorvi-vkcapture-test-client [options]
//     --socket NAME          abstract socket name (default /com/obsproject/vkcapture)
//     --name EXE             executable name sent as client data (default game.exe)
//     --no-client-data       send no client data message
//     --no-texture           send no texture message
//     --fourcc XXXX          texture format (default AR24)
//     --width N --height N   texture size (default 64x64)
//     --stride N             first-plane stride (default width x bytes per pixel)
//     --offset N             first-plane offset (default 0)
//     --modifier N           DRM modifier, decimal or 0x hex (default 0)
//     --flip                 rows run bottom-up
//     --color-space N        Vulkan colour space value (default 0)
//     --planes N             fd_count and number of memfds sent (default 1)
//     --pattern P            gradient, or solid:RRGGBBAA in hex (default gradient)
//     --textures N           number of texture messages (default 1)
//     --interval-ms N        pause between texture messages (default 100)
//     --misbehave KIND       short-client-data, short-texture, wrong-type,
//                            fd-mismatch, extra-fds, fds-on-client-data,
//                            invalid-texture
//     --hold SECONDS         stay connected this long, then exit (default: until killed)
//
// Prints one line per event on stdout: "connected", "control B0 B1 B2 B3",
// "sent texture", "server-closed", "done".
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hook_client.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "quorvi-vkcapture-test-client: %s\n", why);
  std::exit(2);
}

std::uint64_t parse_number(const char* text) {
  char* end = nullptr;
  const std::uint64_t v = std::strtoull(text, &end, 0);
  if (end == text || *end != '\0') usage("bad number");
  return v;
}

void print_control(const std::array<std::uint8_t, 32>& c) {
  std::printf("control %u %u %u %u\n", c[0], c[1], c[2], c[3]);
  std::fflush(stdout);
}

void drain_controls(quorvi_test::HookClient& client, std::chrono::milliseconds wait) {
  while (auto c = client.read_control(wait)) {
    print_control(*c);
    wait = std::chrono::milliseconds(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_name(quorvi_test::DEFAULT_HOOK_SOCKET_NAME);
  std::string name = "game.exe";
  bool client_data = true, texture = true;
  quorvi_test::TextureSpec spec;
  spec.width = 64;
  spec.height = 64;
  std::optional<std::int64_t> stride;
  int planes = 1;
  std::optional<quorvi_test::Rgba> solid;
  int textures = 1, interval_ms = 100;
  std::string misbehave;
  double hold = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) usage("missing value");
      return argv[++i];
    };
    if (a == "--socket") socket_name = next();
    else if (a == "--name") name = next();
    else if (a == "--no-client-data") client_data = false;
    else if (a == "--no-texture") texture = false;
    else if (a == "--fourcc") {
      const char* f = next();
      if (std::strlen(f) != 4) usage("fourcc must have four characters");
      spec.fourcc = quorvi_test::fourcc(f[0], f[1], f[2], f[3]);
    } else if (a == "--width") spec.width = static_cast<std::int32_t>(parse_number(next()));
    else if (a == "--height") spec.height = static_cast<std::int32_t>(parse_number(next()));
    else if (a == "--stride") stride = static_cast<std::int64_t>(parse_number(next()));
    else if (a == "--offset") spec.offsets[0] = static_cast<std::int32_t>(parse_number(next()));
    else if (a == "--modifier") spec.modifier = parse_number(next());
    else if (a == "--flip") spec.flip = true;
    else if (a == "--color-space") spec.color_space = static_cast<std::uint32_t>(parse_number(next()));
    else if (a == "--planes") planes = static_cast<int>(parse_number(next()));
    else if (a == "--pattern") {
      const std::string p = next();
      if (p.rfind("solid:", 0) == 0 && p.size() == 14) {
        const auto v = static_cast<std::uint32_t>(std::strtoul(p.c_str() + 6, nullptr, 16));
        solid = quorvi_test::Rgba{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                  static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
      } else if (p != "gradient") {
        usage("pattern must be gradient or solid:RRGGBBAA");
      }
    } else if (a == "--textures") textures = static_cast<int>(parse_number(next()));
    else if (a == "--interval-ms") interval_ms = static_cast<int>(parse_number(next()));
    else if (a == "--misbehave") misbehave = next();
    else if (a == "--hold") hold = std::atof(next());
    else usage(("unknown option " + a).c_str());
  }
  if (planes < 0 || planes > 8) usage("planes must be 0 to 8");
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);

  auto client = quorvi_test::HookClient::connect(socket_name, std::chrono::seconds(5));
  if (!client) {
    std::fprintf(stderr, "quorvi-vkcapture-test-client: cannot connect to %s\n", socket_name.c_str());
    return 3;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  drain_controls(*client, std::chrono::milliseconds(500));

  const std::uint32_t bpp = quorvi_test::bytes_per_pixel(spec.fourcc);
  const auto width = static_cast<std::uint32_t>(spec.width > 0 ? spec.width : 0);
  const auto height = static_cast<std::uint32_t>(spec.height > 0 ? spec.height : 0);
  const std::int64_t first_stride = stride ? *stride : static_cast<std::int64_t>(width) * (bpp != 0 ? bpp : 4);
  spec.fd_count = static_cast<std::uint8_t>(planes);
  for (int p = 0; p < 4; ++p) spec.strides[p] = p < planes ? static_cast<std::int32_t>(first_stride) : 0;

  std::vector<quorvi::UniqueFd> fds;
  std::vector<int> raw;
  const auto offset = static_cast<std::uint32_t>(spec.offsets[0] > 0 ? spec.offsets[0] : 0);
  const auto picture = quorvi_test::make_picture(spec.fourcc, width, height, static_cast<std::uint32_t>(first_stride),
                                                 offset, solid);
  const int memfds = misbehave == "fd-mismatch" ? planes + 1 : misbehave == "extra-fds" ? planes + 4 : planes;
  for (int p = 0; p < memfds; ++p) {
    auto fd = quorvi_test::make_memfd(std::max<std::size_t>(picture.size(), 1));
    if (!fd || !quorvi_test::write_memfd(fd.get(), 0, picture)) return 4;
    raw.push_back(fd.get());
    fds.push_back(std::move(fd));
  }

  if (misbehave == "fds-on-client-data") {
    client->send_client_data(name, raw);
  } else if (client_data) {
    client->send_client_data(name);
  }
  if (misbehave == "short-client-data") {
    const auto m = quorvi_test::encode_client_data(name);
    client->send_raw(std::span(m).first(127));
    // The socket is a byte stream: a server that reads only after the next
    // message has arrived would see 128 bytes, so the short one is the last.
    texture = false;
  }
  drain_controls(*client, std::chrono::milliseconds(200));
  for (int t = 0; texture && t < textures && g_stop == 0; ++t) {
    auto m = quorvi_test::encode_texture_data(spec);
    if (misbehave == "wrong-type") m[0] = 12;
    if (misbehave == "invalid-texture") m[1] = 0;
    const auto bytes = misbehave == "short-texture" ? std::span<const std::uint8_t>(m).first(127)
                                                    : std::span<const std::uint8_t>(m);
    client->send_raw(bytes, raw);
    std::printf("sent texture\n");
    std::fflush(stdout);
    drain_controls(*client, std::chrono::milliseconds(interval_ms));
  }

  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(hold < 0 ? 1e9 : hold);
  while (g_stop == 0 && std::chrono::steady_clock::now() < until) {
    pollfd p{client->fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (auto c = client->read_control(std::chrono::milliseconds(0))) {
      print_control(*c);
    } else if (client->wait_closed(std::chrono::milliseconds(0))) {
      std::printf("server-closed\n");
      std::fflush(stdout);
      return 0;
    }
  }
  std::printf("done\n");
  return 0;
}
