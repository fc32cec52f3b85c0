// libFuzzer target for the receive path: the bytes and the descriptors of
// the hook's messages in, no crash and no leaked descriptor out.
//
// Input layout: byte 0 picks the import mode, byte 1 the number of memfds
// sent with each message and their size, then messages as [length][bytes].
// The whole input is also fed to the descriptor rule as raw control bytes.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "game_capture/host_mapped.h"
#include "game_capture/server_loop.h"
#include "game_capture/socket_server.h"
#include "hook_client.h"
#include "quorvi/fd_count.h"

namespace gc = linux_screen_capture::game_capture;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The rule over arbitrary control bytes: only numbers come out, nothing is
  // closed here.
  (void)gc::take_descriptors(std::span<const std::uint8_t>(data, size < 128 ? size : 128));
  if (size < 2) return 0;

  const std::size_t fds_before = quorvi::count_open_fds();
  {
    const auto requested = static_cast<gc::GameCaptureImportMode>(data[0] % 5);
    const int fd_count = data[1] & 0x7;
    const std::size_t memfd_size = static_cast<std::size_t>(data[1] >> 3) << 11;  // 0 to 62 KiB

    gc::ServerState state;
    state.import_state = gc::GameCaptureImportState::for_requested(requested);
    state.diagnostics = gc::make_shared_diagnostics(gc::initial_game_capture_diagnostics({requested, false}));
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
    quorvi::UniqueFd hook(pair[1]);
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    state.client = gc::Client{"pid 1", 1, quorvi::UniqueFd(pair[0])};

    std::vector<quorvi::UniqueFd> memfds;
    std::vector<int> raw;
    for (int i = 0; i < fd_count; ++i) {
      memfds.push_back(quorvi_test::make_memfd(memfd_size));
      raw.push_back(memfds.back().get());
    }
    std::size_t at = 2;
    auto send_message = [&](std::span<const std::uint8_t> bytes, bool with_fds) {
      (void)quorvi_test::send_with_fds(hook.get(), bytes, with_fds ? std::span<const int>(raw) : std::span<const int>(),
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
    };
    for (int n = 0; n < 4 && at < size; ++n) {
      const std::size_t len = data[at] & 0x7f;
      const bool with_fds = (data[at] & 0x80) != 0;
      ++at;
      std::vector<std::uint8_t> message(data + at, data + at + std::min(len ? len + 64 : 0, size - at));
      if (message.empty()) message.push_back(0);
      at += message.size();
      send_message(message, with_fds);
    }
    memfds.clear();
    ::shutdown(hook.get(), SHUT_WR);
    for (int round = 0; round < 16 && state.client; ++round) {
      const auto outcome = gc::receive_messages(state);
      if (outcome == gc::ReceiveOutcome::NoMoreData || outcome == gc::ReceiveOutcome::PeerClosed) break;
    }
    if (state.texture) {
      if (state.texture->zero_copy) {
        (void)gc::build_zero_copy_frame(*state.texture, 1);
      } else {
        (void)gc::convert_host_mapped_frame(*state.texture, 1, state.diagnostics);
      }
    }
  }
  if (quorvi::count_open_fds() != fds_before) abort();  // a descriptor leaked
  return 0;
}
