/*
 * Works on the state one capture shares between threads: the sink counters, the native frame sink,
 * the lifecycle function and the running session with its streams. Counters are atomic, while the
 * sink and the rest of the state each sit behind their own lock, which can be poisoned. Replaced
 * objects are swapped out under the lock and let go after it. To end a capture, take_capture
 * empties the state and one of the two drop functions then destroys what it took.
 */
#include "napi_surface_linux/capture_inner.h"

#include <utility>

namespace napi_surface_linux {

void CaptureInner::count(screen_frame_bus::FrameSinkStatus status) {
  using screen_frame_bus::FrameSinkStatus;
  switch (status) {
    case FrameSinkStatus::Accepted: accepted.fetch_add(1, std::memory_order_acq_rel); return;
    case FrameSinkStatus::Coalesced: coalesced.fetch_add(1, std::memory_order_acq_rel); return;
    case FrameSinkStatus::Rejected: rejected.fetch_add(1, std::memory_order_acq_rel); return;
  }
}

// Returns the guard still locked, so the caller holds the state until the guard goes. A poisoned
// lock is released at once and reported as an error.
quorvi::Result<StateGuard, JsError> lock_state(CaptureInner& inner) {
  StateGuard guard = inner.state.lock();
  if (guard.poisoned()) {
    guard.unlock();
    return quorvi::fail(generic_error("ScreenCapture state lock poisoned"));
  }
  return guard;
}

// Queues while the lock is held, so install_lifecycle_function cannot swap the function out in
// between. With a poisoned lock or no function installed, the event is dropped silently.
void emit_lifecycle_tsfn(CaptureInner& inner, std::string_view kind, std::string_view detail) {
  StateGuard guard = inner.state.lock();
  if (guard.poisoned() || guard->lifecycle == nullptr) return;
  guard->lifecycle->queue(kind, detail);
}

quorvi::Result<void, JsError> adopt_frame_sink_handle(CaptureInner& inner,
                                                      const NativeScreenFrameSinkHandle* record) {
  if (record == nullptr) {
    return quorvi::fail(
        invalid_arg("ScreenCapture.setFrameSinkHandle received an empty native external frame sink handle"));
  }
  // Takes a reference of its own on the record before any lock, so an invalid record fails with
  // the current sink untouched.
  auto adopted = screen_frame_bus::NativeScreenFrameSinkHandleRef::retain_ref(record);
  if (!adopted) {
    return quorvi::fail(invalid_arg("ScreenCapture.setFrameSinkHandle received an invalid native frame sink handle"));
  }
  SinkHandle handle = std::make_shared<screen_frame_bus::NativeScreenFrameSinkHandleRef>(std::move(*adopted));
  SinkHandle replaced;
  {
    auto guard = inner.native_sink.lock();
    if (guard.poisoned()) {
      guard.unlock();
      handle.reset();  // its release runs now
      return quorvi::fail(generic_error("ScreenCapture native frame sink lock poisoned"));
    }
    replaced = std::exchange(*guard, std::move(handle));
  }
  // The replaced reference goes outside the lock; its release runs here
  // unless a running capture still holds it.
  replaced.reset();
  return {};
}

quorvi::Result<void, JsError> install_lifecycle_function(CaptureInner& inner,
                                                         std::shared_ptr<LifecycleFunction> function) {
  // Declared outside the block so that it outlives the guard: the old function is let go only
  // after the state lock is released.
  std::shared_ptr<LifecycleFunction> replaced;
  {
    auto guard = lock_state(inner);
    if (!guard) return quorvi::fail(std::move(guard.error()));  // `function` is released on return
    replaced = std::exchange((*guard)->lifecycle, std::move(function));
  }
  return {};
}

// Call with the state lock held and pass the result to a drop function after unlocking, because
// destroying a stream joins its threads.
TakenCapture take_capture(CaptureState& state) {
  return TakenCapture{std::move(state.session), std::move(state.screen_stream), std::move(state.game_stream)};
}

// Lets the session go without sending Close to the portal, unlike drop_stopped.
void drop_replaced(TakenCapture taken) {
  taken.session.reset();
  taken.screen_stream.reset();
  taken.game_stream.reset();
}

// The streams go first, so their threads have ended before the session they draw on is closed.
// Members that were never set are skipped.
void drop_stopped(TakenCapture taken) {
  taken.screen_stream.reset();
  taken.game_stream.reset();
  if (taken.session) std::move(*taken.session).close();
  taken.session.reset();
}

}  // namespace napi_surface_linux
