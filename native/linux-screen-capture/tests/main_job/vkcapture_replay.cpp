// quorvi-vkcapture-replay: a hook that misbehaves for a while. Replays the
// receive-path fuzz inputs (and deterministic mutations of them) over the
// live game capture socket, one connection per input, as the fuzz target
// decodes them: byte 1 gives the number of memfds sent with each message and
// their size, then messages follow as [length | fd flag][bytes].
//
//   quorvi-vkcapture-replay [--socket NAME] [--seconds S] FILE_OR_DIR...
//
// Prints "replayed N inputs" when done; exits 3 when it could never connect.
#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "hook_client.h"

namespace {

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void collect(const std::string& path, std::vector<std::vector<std::uint8_t>>& inputs) {
  if (DIR* dir = opendir(path.c_str())) {
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') names.push_back(path + "/" + e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) collect(n, inputs);
    return;
  }
  auto bytes = read_file(path);
  if (bytes.size() >= 2) inputs.push_back(std::move(bytes));
}

// Plays one input over one connection; false when nobody listens.
bool replay(std::string_view socket_name, const std::vector<std::uint8_t>& data) {
  auto client = quorvi_test::HookClient::connect(socket_name, std::chrono::milliseconds(2000));
  if (!client) return false;
  const int fd_count = data[1] & 0x7;
  const std::size_t memfd_size = static_cast<std::size_t>(data[1] >> 3) << 11;
  std::vector<quorvi::UniqueFd> memfds;
  std::vector<int> raw;
  for (int i = 0; i < fd_count; ++i) {
    memfds.push_back(quorvi_test::make_memfd(memfd_size));
    raw.push_back(memfds.back().get());
  }
  std::size_t at = 2;
  for (int n = 0; n < 4 && at < data.size(); ++n) {
    const std::size_t len = data[at] & 0x7f;
    const bool with_fds = (data[at] & 0x80) != 0;
    ++at;
    std::vector<std::uint8_t> message(data.begin() + static_cast<std::ptrdiff_t>(at),
                                      data.begin() + static_cast<std::ptrdiff_t>(at + std::min(len ? len + 64 : 0, data.size() - at)));
    if (message.empty()) message.push_back(0);
    at += message.size();
    (void)client->send_raw(message, with_fds ? std::span<const int>(raw) : std::span<const int>());
  }
  ::shutdown(client->fd(), SHUT_WR);
  // Give the server a moment to refuse or drop the client before the next one.
  (void)client->wait_closed(std::chrono::milliseconds(50));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_name(quorvi_test::DEFAULT_HOOK_SOCKET_NAME);
  double seconds = 2;
  std::vector<std::vector<std::uint8_t>> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--socket" && i + 1 < argc) socket_name = argv[++i];
    else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else collect(a, inputs);
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "quorvi-vkcapture-replay: no inputs\n");
    return 2;
  }
  std::uint64_t state = 0x9e3779b97f4a7c15ull;  // fixed seed: every run sends the same bytes
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::size_t replayed = 0;
  for (std::size_t round = 0; round == 0 || std::chrono::steady_clock::now() < until; ++round) {
    for (const auto& seed : inputs) {
      std::vector<std::uint8_t> input = seed;
      // The first round plays the inputs as they are, later ones mutate a
      // few bytes of each.
      for (std::size_t k = 0; round > 0 && k < 1 + next() % 8; ++k) input[next() % input.size()] ^= static_cast<std::uint8_t>(next());
      if (!replay(socket_name, input)) {
        std::fprintf(stderr, "quorvi-vkcapture-replay: cannot connect\n");
        return 3;
      }
      ++replayed;
    }
  }
  std::printf("replayed %zu inputs\n", replayed);
  return 0;
}
