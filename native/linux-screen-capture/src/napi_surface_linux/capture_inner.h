// The record behind every JavaScript ScreenCapture object: the running flag,
// the capture id, the adopted native frame sink handle, the state lock with
// the streams, the portal session and the lifecycle function, and the four
// sink outcome counters. Plain C++: no Node-API here, so the frame hand-over
// and the lock rules can be exercised without a JavaScript host.
//
// Lock rules: `capture_id`, `native_sink` and `state` are taken one at a
// time, never two together. Inside `state` the only lock ever taken is the
// game capture diagnostics lock. Capture threads may take `state` (the
// CPU-refusal event goes through emit_lifecycle_tsfn), so nothing joins a
// capture thread or drops a stream while holding it: streams and sessions are
// moved out under the lock and destroyed after it is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/native_sink_handle.h"
#include "napi_surface_linux/backends.h"
#include "napi_surface_linux/js_error.h"
#include "quorvi/poison_mutex.h"
#include "quorvi/result.h"

namespace napi_surface_linux {

// The JavaScript lifecycle callback as the capture side sees it: a queue of
// (kind, detail) pairs towards the JavaScript thread. Shared; the last holder
// releases it.
class LifecycleFunction {
 public:
  virtual ~LifecycleFunction() = default;
  // Any thread, never blocks. The event is lost when the queue already holds
  // its maximum of undelivered events or the function is closing.
  virtual void queue(std::string_view kind, std::string_view detail) = 0;
};

using SinkHandle = std::shared_ptr<screen_frame_bus::NativeScreenFrameSinkHandleRef>;

// Invariant kept by start: at most one stream is present, and `session` only
// together with `screen_stream`.
struct CaptureState {
  std::unique_ptr<PortalSession> session;
  std::shared_ptr<LifecycleFunction> lifecycle;
  std::unique_ptr<ScreenStream> screen_stream;
  std::unique_ptr<GameStream> game_stream;
  // Set by the finaliser. At an environment's teardown the host finalises
  // the object even while a start of it is in flight; that start must not
  // install its capture afterwards, since nothing would ever stop it.
  bool finalised = false;
};

// What start, stop and the finaliser take out of CaptureState under the lock,
// to drop after releasing it.
struct TakenCapture {
  std::unique_ptr<PortalSession> session;
  std::unique_ptr<ScreenStream> screen_stream;
  std::unique_ptr<GameStream> game_stream;
};

struct CaptureInner {
  // Shared with the lifecycle callback of every start.
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  quorvi::PoisonMutex<std::optional<std::string>> capture_id;
  quorvi::PoisonMutex<SinkHandle> native_sink;
  quorvi::PoisonMutex<CaptureState> state;
  // Indexed by FrameSinkStatus: Accepted, Coalesced, Rejected.
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> coalesced{0};
  std::atomic<std::uint64_t> rejected{0};
  std::atomic<std::uint64_t> dropped_without_sink{0};
  std::atomic<bool> cpu_refusal_reported{false};

  void count(screen_frame_bus::FrameSinkStatus status);
};

using StateGuard = quorvi::PoisonMutex<CaptureState>::Guard;

// The state lock, or GenericFailure "ScreenCapture state lock poisoned".
quorvi::Result<StateGuard, JsError> lock_state(CaptureInner& inner);

// Any thread. Dropped silently when the state lock is poisoned or no
// lifecycle function is installed; the state lock is held only to queue.
void emit_lifecycle_tsfn(CaptureInner& inner, std::string_view kind, std::string_view detail);

// Steps 3 to 5 of setFrameSinkHandle: `record` is the external's pointer
// (borrowed for the call; null is refused).
quorvi::Result<void, JsError> adopt_frame_sink_handle(CaptureInner& inner,
                                                      const NativeScreenFrameSinkHandle* record);

// Installs a new lifecycle function in place of the old one.
quorvi::Result<void, JsError> install_lifecycle_function(CaptureInner& inner,
                                                         std::shared_ptr<LifecycleFunction> function);

// Moves the streams and the session out; the caller drops them after the
// guard is released.
TakenCapture take_capture(CaptureState& state);

// What a successful start replaced: the old session is released without a
// Close call, then the old screen stream and the old game stream are dropped.
void drop_replaced(TakenCapture taken);

// What stop and the finaliser took out: the screen stream, then the game
// stream are dropped, then the session is closed at the portal.
void drop_stopped(TakenCapture taken);

}  // namespace napi_surface_linux
