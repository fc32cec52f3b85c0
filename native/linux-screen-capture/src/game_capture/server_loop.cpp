/*
 * Serves one capture client at a time and hands its current texture to the frame callback at a
 * fixed rate. run_server opens the socket, reports startup once, runs serve until the running flag
 * clears or polling fails, then releases everything and emits the closed event. Each pass of serve
 * polls the listening socket and the client, lets accept_client and receive_messages update the
 * shared ServerState, and on a due deadline delivers a frame from whatever texture that state
 * holds. The deadline arithmetic saturates instead of wrapping.
 */
#include "game_capture/server_loop.h"

#include <poll.h>

#include <cerrno>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "game_capture/host_mapped.h"
#include "quorvi/clock.h"

namespace linux_screen_capture::game_capture {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Dividing the maximum by b detects overflow before the product is formed; the zero test comes
// first because it guards that division.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > U64_MAX / b ? U64_MAX : a * b;
}

std::uint64_t tick_timestamp_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return timestamp_us(ts);
}

// Dropping the texture along with the socket means the next tick finds nothing to deliver until a
// later client supplies one.
void teardown_client(ServerState& state, const char* text) {
  clear_connected_client(state.diagnostics);
  publish_lifecycle(state.diagnostics, state.lifecycle, LIFECYCLE_KIND_DIAGNOSTIC, text);
  state.client.reset();
  state.texture.reset();
}

// Called from run_server's catch handlers, so an exception leaving here would skip the release
// steps and the closed event.
void report_server_failure(const ServerState& state, const char* what) {
  try {
    publish_lifecycle(state.diagnostics, state.lifecycle, LIFECYCLE_KIND_ERROR,
                      std::string("obs-vkcapture server failed: ") + what);
  } catch (...) {
    // Out of memory even for the text: the closed event still follows.
  }
}

void serve(ServerState& state, std::uint64_t interval, const std::shared_ptr<std::atomic<bool>>& running,
           const FrameCallback& frame_callback) {
  // Starting at the current time makes the first poll return at once and the first tick due
  // immediately.
  std::uint64_t deadline = quorvi::monotonic_ns();
  while (running->load(std::memory_order_acquire)) {
    const int wait = poll_wait_ms(quorvi::monotonic_ns(), deadline);
    pollfd set[2] = {{state.server_socket.get(), POLLIN, 0}, {-1, 0, 0}};
    nfds_t count = 1;
    if (state.client) {
      set[1] = {state.client->socket.get(), POLLIN | POLLERR | POLLHUP, 0};
      count = 2;
    }
    const int ready = ::poll(set, count, wait);
    if (ready < 0) {
      const int error = errno;
      if (error != EINTR) {
        publish_lifecycle(state.diagnostics, state.lifecycle, LIFECYCLE_KIND_ERROR,
                          "obs-vkcapture poll failed: errno " + std::to_string(error));
        // A plain return, so run_server still clears the flag, releases the sockets and emits the
        // closed event.
        return;
      }
      // An interrupted poll reports no events, yet the pass goes on, so a due frame is still
      // delivered.
      set[0].revents = 0;
      set[1].revents = 0;
    }
    bool accepted = false;
    if ((set[0].revents & POLLIN) != 0) accepted = accept_client(state);
    // After an accept, entry 1's results belong to the connection that was
    // just replaced.
    if (!accepted && state.client && count == 2) {
      // Hang-up is tested before readable data, so messages still queued from a client that has
      // gone are not read.
      if ((set[1].revents & (POLLERR | POLLHUP)) != 0) {
        teardown_client(state, "obs-vkcapture client disconnected");
      } else if ((set[1].revents & POLLIN) != 0) {
        if (receive_messages(state) == ReceiveOutcome::PeerClosed) {
          teardown_client(state, "obs-vkcapture client closed");
        }
      }
    }
    const std::uint64_t now = quorvi::monotonic_ns();
    // The poll can end before the deadline, through client activity or the 10 ms cap on the wait.
    if (now < deadline) continue;
    // A stop asked for while the client was served ends the loop before a
    // frame conversion begins, not after it.
    if (!running->load(std::memory_order_acquire)) break;
    if (state.texture) {
      // Taken before the conversion, so the time spent converting does not shift the frame's
      // timestamp.
      const std::uint64_t ts = tick_timestamp_us();
      if (state.texture->zero_copy) {
        deliver_frame(build_zero_copy_frame(*state.texture, ts), state.diagnostics, frame_callback);
      } else if (auto frame = convert_host_mapped_frame(*state.texture, ts, state.diagnostics,
                                                           StopCheck::when_cleared(*running))) {
        deliver_frame(std::move(*frame), state.diagnostics, frame_callback);
      }
    }
    // Uses the time read before delivery; a slow conversion or callback therefore shows up as
    // lateness at the next tick.
    const PacingStep step = advance_deadline(deadline, now, interval);
    deadline = step.deadline_ns;
    // Missed intervals count as lag only while a texture is held, so an idle server adds none.
    if (step.missed > 0 && state.texture) {
      auto guard = state.diagnostics->lock();
      guard->laggedFrameCounter = saturating_add(guard->laggedFrameCounter, step.missed);
    }
  }
}

}  // namespace

void deliver_frame(VideoFrame frame, const SharedGameCaptureDiagnostics& diagnostics, const FrameCallback& callback) {
  {
    // The inner scope releases the lock before the callback runs, so a slow sink does not hold up
    // readers of the diagnostics.
    auto guard = diagnostics->lock();
    guard->frameCounter = saturating_add(guard->frameCounter, 1);
    guard->lastPresentTimestampUs = static_cast<std::int64_t>(
        std::min<std::uint64_t>(frame.timestamp_us, std::numeric_limits<std::int64_t>::max()));
  }
  if (callback && *callback) (*callback)(std::move(frame));
}

std::uint64_t frame_interval_ns(std::uint32_t fps) {
  // Clamping to 1..240 keeps the divisor nonzero and the interval between 1,000,000,000 and
  // 4,166,667 ns.
  const std::uint32_t clamped = fps < 1 ? 1 : fps > 240 ? 240 : fps;
  return static_cast<std::uint64_t>(std::llround(1e9 / static_cast<double>(clamped)));
}

int poll_wait_ms(std::uint64_t now_ns, std::uint64_t deadline_ns) {
  if (now_ns >= deadline_ns) return 0;
  const std::uint64_t left = deadline_ns - now_ns;
  // Rounds up so that the last fraction of a millisecond does not become a run of zero-length
  // polls. The cap of 10 bounds how long a cleared running flag goes unnoticed: 2.3 ms left waits
  // 3, 16.6 ms waits 10.
  const std::uint64_t ms = left / 1'000'000 + (left % 1'000'000 != 0 ? 1 : 0);
  return static_cast<int>(ms < 1 ? 1 : ms > 10 ? 10 : ms);
}

// Skips missed ticks instead of delivering them in a burst, keeping the deadline on its original
// grid. With an interval of 16,666,667 ns and 40,000,000 ns of lateness, missed is 2 and the
// deadline moves by three intervals, 50,000,001 ns, landing 10,000,001 ns after now.
PacingStep advance_deadline(std::uint64_t deadline_ns, std::uint64_t now_ns, std::uint64_t interval_ns) {
  const std::uint64_t late = now_ns > deadline_ns ? now_ns - deadline_ns : 0;
  std::uint64_t missed = interval_ns == 0 ? MISSED_INTERVALS_CAP : late / interval_ns;
  if (missed > MISSED_INTERVALS_CAP) missed = MISSED_INTERVALS_CAP;
  const std::uint64_t step = saturating_mul(interval_ns, missed + 1);
  return {saturating_add(deadline_ns, step), missed};
}

// Negative fields count as zero, and nanoseconds are truncated: 5 s and 1,234,567 ns give
// 5,001,234.
std::uint64_t timestamp_us(const timespec& ts) {
  const auto sec = static_cast<std::uint64_t>(ts.tv_sec < 0 ? 0 : ts.tv_sec);
  const auto micros = static_cast<std::uint64_t>(ts.tv_nsec < 0 ? 0 : ts.tv_nsec) / 1000;
  return saturating_add(saturating_mul(sec, 1'000'000), micros);
}

VideoFrame build_zero_copy_frame(const MappedTexture& texture, std::uint64_t timestamp_us) {
  VideoFrame frame;
  frame.dmabuf = dmabuf_part_of(texture);
  frame.timestamp_us = timestamp_us;
  frame.width = texture.width;
  frame.height = texture.height;
  frame.y_stride = static_cast<std::uint32_t>(texture.strides[0]);
  // A single-plane texture has no second stride, so the first one is repeated.
  frame.uv_stride = static_cast<std::uint32_t>(texture.plane_count > 1 ? texture.strides[1] : texture.strides[0]);
  return frame;
}

void run_server(std::uint32_t fps, GameCaptureImportState import_state, std::shared_ptr<std::atomic<bool>> running,
                SharedGameCaptureDiagnostics diagnostics, quorvi::Sender<StartupReport> startup,
                FrameCallback frame_callback, LifecycleCallback lifecycle_callback) {
  auto socket = open_server_socket();
  if (!socket) {
    startup.try_send(quorvi::fail(socket.error()));
    return;
  }
  startup.try_send(std::monostate{});  // nobody may be waiting any more; that is fine
  startup.close();
  ServerState state;
  state.server_socket = std::move(*socket);
  state.import_state = import_state;
  state.diagnostics = diagnostics;
  state.lifecycle = lifecycle_callback;
  try {
    serve(state, frame_interval_ns(fps), running, frame_callback);
  } catch (const std::exception& error) {
    // Whatever escapes the loop (a sink that throws, memory that ran out
    // outside an import) still ends the server the normal way below.
    report_server_failure(state, error.what());
  } catch (...) {
    report_server_failure(state, "unknown exception");
  }
  // The loop can also end by a poll failure or an exception, so the flag is cleared here for
  // whoever else holds it.
  running->store(false, std::memory_order_release);
  // Everything is let go before "closed" is told, so that whoever starts a
  // new capture on hearing it finds the socket name free.
  state.texture.reset();
  state.client.reset();
  state.server_socket.reset();
  // Directly, not published: lastDiagnostic keeps the last real note.
  emit_lifecycle(state.lifecycle, LIFECYCLE_KIND_CLOSED, "");
}

}  // namespace linux_screen_capture::game_capture
