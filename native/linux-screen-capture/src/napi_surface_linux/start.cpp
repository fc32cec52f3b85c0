/*
 * Starts a capture: checks the arguments, wires the frame and lifecycle callbacks, opens a game
 * stream or a PipeWire screen stream, and swaps the result into the shared record. The screen and
 * window path needs the portal session parked by an earlier listSources call and uses it up. The
 * previous capture is taken out only at the swap, so a failure before that leaves it in the
 * record. `running` is set last, after the replaced capture has been dropped.
 */
#include "napi_surface_linux/frame_handover.h"
#include "napi_surface_linux/list_sources.h"
#include "napi_surface_linux/screen_capture.h"
#include "napi_surface_linux/start_options.h"
#include "quorvi/utf8.h"

#include <algorithm>

namespace napi_surface_linux {
namespace {

constexpr std::string_view PIXEL_FORMAT = "nv12";
constexpr std::uint32_t POOL_DIMENSION_MIN = 64;
constexpr std::uint32_t POOL_DIMENSION_MAX = 8192;
constexpr std::string_view FINALISED_DURING_START = "ScreenCapture was finalised while start was in flight";

// After normalising, showCursorClicks is a plain bool, so an explicit false is as silent as a
// missing one; the colour options are reported whichever accepted value they hold.
void send_option_diagnostics(const LifecycleCallback& lifecycle, const NormalizedStartOptions& options) {
  const auto send = [&](std::string_view detail) { (*lifecycle)(linux_screen_capture::LIFECYCLE_KIND_DIAGNOSTIC, detail); };
  if (options.show_cursor_clicks) {
    send("showCursorClicks requested but Linux portal capture uses hidden cursor mode");
  }
  if (options.capture_rect) {
    send("captureRect requested; Linux PipeWire pool uses the requested size but portal capture cannot crop the "
         "compositor stream");
  }
  if (options.color_range) send("colorRange requested but Linux PipeWire portal capture cannot force color range");
  if (options.color_space) send("colorSpace requested but Linux PipeWire portal capture cannot force color space");
}

quorvi::Result<std::shared_ptr<LinuxFrameBufferPool>, JsError> build_linux_screen_pool(std::uint32_t width,
                                                                                        std::uint32_t height) {
  auto pool = LinuxFrameBufferPool::create(linux_screen_pool_bytes(width, height));
  if (!pool) {
    return quorvi::fail(generic_error("Failed to build Linux screen capture frame pool: " + pool.error().display()));
  }
  return std::move(*pool);
}

// Installs `installed` and hands back what it replaced; the caller drops
// that after the lock is gone. A finalised record takes nothing (none): the
// start's own capture stays with the caller, to be ended as stop would.
template <class Install>
quorvi::Result<std::optional<TakenCapture>, JsError> install(CaptureInner& inner, Install installed) {
  auto guard = lock_state(inner);
  if (!guard) return quorvi::fail(std::move(guard.error()));
  // An empty optional means the record refused the capture, while a present TakenCapture, even one
  // that holds nothing, means the install went through. Callers must test both the result and the
  // optional.
  if ((*guard)->finalised) return std::optional<TakenCapture>();
  // The old capture must come out before `installed` writes the new one, or take_capture would
  // remove the new one.
  TakenCapture replaced = take_capture(**guard);
  // Only here are the caller's stream and session moved from; after either early return the caller
  // still owns them and must end them.
  installed(**guard);
  return std::optional<TakenCapture>(std::move(replaced));
}

quorvi::Result<ScreenCaptureStartResult, JsError> refused_as_finalised() {
  return quorvi::fail(generic_error(std::string(FINALISED_DURING_START)));
}

}  // namespace

// Takes decimal digits with one optional leading '+'. "+42" and "0042" both give 42, while "",
// "+", "-1", "0" and "4294967296" give none.
std::optional<std::uint32_t> parse_node_id(std::string_view source_id) {
  if (!source_id.empty() && source_id.front() == '+') source_id.remove_prefix(1);
  if (source_id.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : source_id) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps long input from wrapping the 64-bit sum: the value entering a
    // step is at most 4,294,967,295, so the step yields at most 42,949,672,959.
    if (value > 0xFFFFFFFFULL) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Zero gets the default of 30 and high rates are capped: 60 stays 60, 1000 becomes 240.
std::uint32_t effective_frame_rate(std::uint32_t frame_rate) {
  if (frame_rate == 0) return 30;
  return std::min<std::uint32_t>(frame_rate, 240);
}

// An NV12 frame takes one byte per pixel for brightness plus half as much for colour: 1920 x 1080
// gives 2,073,600 + 1,036,800 = 3,110,400. Each side is clamped on its own, so 0 x 0 counts as 64
// x 64 and gives 6,144.
std::uint32_t linux_screen_pool_bytes(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t w = std::clamp(width, POOL_DIMENSION_MIN, POOL_DIMENSION_MAX);
  const std::uint32_t h = std::clamp(height, POOL_DIMENSION_MIN, POOL_DIMENSION_MAX);
  return w * h + (w * h) / 2;  // at most 100,663,296: fits in 32 bits
}

quorvi::Result<ScreenCaptureStartResult, JsError> start_capture(const std::shared_ptr<CaptureInner>& inner,
                                                                StartArgs args) {
  // The checks down to normalize_start_options come before shared state is touched, so a call they
  // refuse leaves the stored capture id and the parked session as they were.
  if (args.source_id.empty()) return quorvi::fail(invalid_arg("ScreenCapture.start sourceId must be non-empty"));
  const std::string_view kind = args.source_kind;
  if (kind != "screen" && kind != "window" && kind != "game") {
    return quorvi::fail(invalid_arg("ScreenCapture.start sourceKind must be 'screen', 'window', or 'game'"));
  }
  auto options = normalize_start_options(std::move(args.options));
  if (!options) return quorvi::fail(std::move(options.error()));

  {
    auto guard = inner->capture_id.lock();
    if (guard.poisoned()) {
      guard.unlock();
      return quorvi::fail(generic_error("ScreenCapture capture_id lock poisoned"));
    }
    // Stays empty for a missing or all-whitespace id, and is stored even then, so this start does
    // not inherit the id of an earlier one. " cam1 " is stored as "cam1".
    std::optional<std::string> id;
    if (args.capture_id) {
      const std::string_view trimmed = quorvi::trim_unicode_whitespace(*args.capture_id);
      if (!trimmed.empty()) id = std::string(trimmed);
    }
    *guard = std::move(id);
  }

  std::shared_ptr<LifecycleFunction> lifecycle_function;
  {
    auto guard = lock_state(*inner);
    if (!guard) return quorvi::fail(std::move(guard.error()));
    // Copying the pointer under the lock lets this capture keep using the function after the lock
    // is released.
    lifecycle_function = (*guard)->lifecycle;
  }

  // Shared with the frame callback and read back at the end of the screen path, where zero means
  // that no size has been recorded.
  auto width_cell = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto height_cell = std::make_shared<std::atomic<std::uint32_t>>(0);

  std::optional<std::string> capture_id;
  {
    // Unlike the write above, a poisoned lock is no error here or for the native sink below; the
    // start goes on without that value.
    auto guard = inner->capture_id.lock();
    if (!guard.poisoned()) capture_id = *guard;
  }
  SinkHandle native_handle;
  {
    auto guard = inner->native_sink.lock();
    if (!guard.poisoned()) native_handle = *guard;
  }
  std::shared_ptr<screen_frame_bus::ScreenFrameSink> in_process_sink;
  // A native handle takes precedence. The in-process bus is asked only when there is none and a
  // capture id is set.
  if (!native_handle && capture_id) in_process_sink = screen_frame_bus::get_sink(*capture_id);

  FrameCallback frame_callback =
      make_capture_frame_callback(width_cell, height_cell, inner, native_handle, std::move(in_process_sink));
  LifecycleCallback lifecycle_callback = make_capture_lifecycle_callback(inner->running, lifecycle_function);
  // Drops the local reference, so the sink's lifetime follows the frame callback and not this
  // function.
  native_handle.reset();

  const std::uint32_t frame_rate = effective_frame_rate(args.frame_rate);
  // Must come before the callback is moved into a stream; the notices therefore go out even when
  // opening fails afterwards.
  send_option_diagnostics(lifecycle_callback, *options);

  if (kind == "game") {
    auto opened = open_game_stream(frame_rate, std::move(frame_callback), std::move(lifecycle_callback));
    if (!opened) return quorvi::fail(generic_error("obs-vkcapture game stream open failed: " + opened.error()));
    std::unique_ptr<GameStream> stream = std::move(*opened);
    auto replaced = install(*inner, [&](CaptureState& state) { state.game_stream = std::move(stream); });
    if (!replaced) {
      stream.reset();  // still ours when the lock was poisoned: stopped and joined here
      return quorvi::fail(std::move(replaced.error()));
    }
    if (!*replaced) {
      stream.reset();  // its server thread joined, its socket closed
      return refused_as_finalised();
    }
    drop_replaced(std::move(**replaced));
    // The release store follows the install, so a thread that reads true with acquire ordering
    // also sees what was written before it.
    inner->running->store(true, std::memory_order_release);
    // The game path echoes the requested size and does not read the size cells.
    return ScreenCaptureStartResult{args.width, args.height, frame_rate, std::string(PIXEL_FORMAT)};
  }

  // Parsed before the session is taken, so a malformed sourceId does not use up the parked
  // session.
  const auto node_id = parse_node_id(args.source_id);
  if (!node_id) return quorvi::fail(invalid_arg("ScreenCapture.start sourceId must be a positive u32 string"));

  auto parked = take_parked_session();
  if (!parked || !parked->session) {
    return quorvi::fail(generic_error("no live portal session — call listSources() immediately before start()"));
  }
  // From here this function owns the session. Each failure below ends or releases it, so another
  // start needs a new listSources() call.
  std::unique_ptr<PortalSession> session = std::move(parked->session);
  // Both stay 0 when the node id is not among the picked streams. That is no error here; the pool
  // is then sized from the request alone.
  std::uint32_t stream_width = 0;
  std::uint32_t stream_height = 0;
  for (const PickedStream& stream : parked->streams) {
    if (stream.node_id == *node_id) {
      stream_width = stream.width;
      stream_height = stream.height;
      break;
    }
  }
  parked.reset();  // the parked stream list is not needed any more

  auto remote = session->open_pipewire_remote();
  if (!remote) {
    std::move(*session).close();
    return quorvi::fail(generic_error("OpenPipeWireRemote failed: " + std::string(remote.error().status_word) + " (" +
                                      remote.error().display + ")"));
  }

  // A captureRect replaces the requested size, and the pool takes the larger of request and stream
  // for each side, since the stream is not cropped. A 2560 x 1440 stream with an 800 x 1600 rect
  // asks for 2560 x 1600.
  const std::uint32_t requested_width = options->capture_rect ? options->capture_rect->width : args.width;
  const std::uint32_t requested_height = options->capture_rect ? options->capture_rect->height : args.height;
  auto pool = build_linux_screen_pool(std::max(stream_width, requested_width), std::max(stream_height, requested_height));
  // On failure the descriptor is closed and the session released without a
  // Close call, as both go out of scope.
  if (!pool) return quorvi::fail(std::move(pool.error()));

  auto opened = open_screen_stream(std::move(*remote), *node_id, std::move(frame_callback),
                                   std::move(lifecycle_callback), std::move(*pool));
  if (!opened) return quorvi::fail(generic_error("PipeWire stream open failed: " + opened.error()));
  std::unique_ptr<ScreenStream> stream = std::move(*opened);

  // Session and stream go in under one lock, so no other holder of that lock finds one without the
  // other.
  auto replaced = install(*inner, [&](CaptureState& state) {
    state.session = std::move(session);
    state.screen_stream = std::move(stream);
  });
  if (!replaced) {
    stream.reset();
    session.reset();
    return quorvi::fail(std::move(replaced.error()));
  }
  if (!*replaced) {
    // Ended as stop ends a capture: the stream (with the sink reference its
    // frame callback holds) first, then the session closed at the portal.
    drop_stopped(TakenCapture{std::move(session), std::move(stream), nullptr});
    return refused_as_finalised();
  }
  drop_replaced(std::move(**replaced));
  inner->running->store(true, std::memory_order_release);

  // The callback may not have recorded a size yet, so each side falls back on its own to the
  // picked stream's: cells of 0 x 0 with a 1920 x 1080 stream report 1920 x 1080.
  const std::uint32_t width = width_cell->load(std::memory_order_acquire);
  const std::uint32_t height = height_cell->load(std::memory_order_acquire);
  return ScreenCaptureStartResult{width != 0 ? width : stream_width, height != 0 ? height : stream_height, frame_rate,
                                  std::string(PIXEL_FORMAT)};
}

}  // namespace napi_surface_linux
