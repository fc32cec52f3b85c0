#include "napi_surface_linux/screen_capture.h"

namespace napi_surface_linux {

quorvi::Result<void, JsError> stop_capture(CaptureInner& inner) {
  const bool was_running = inner.running->exchange(false, std::memory_order_acq_rel);
  {
    auto guard = inner.capture_id.lock();
    if (!guard.poisoned()) guard->reset();
  }
  SinkHandle released;
  {
    auto guard = inner.native_sink.lock();
    if (!guard.poisoned()) released = std::move(*guard);
  }
  // A running capture holds its own reference: the handle's release runs
  // when that capture's stream is dropped below, or here if none holds it.
  released.reset();

  TakenCapture taken;
  {
    auto guard = lock_state(inner);
    if (!guard) return quorvi::fail(std::move(guard.error()));
    taken = take_capture(**guard);
  }
  drop_stopped(std::move(taken));
  if (was_running) emit_lifecycle_tsfn(inner, linux_screen_capture::LIFECYCLE_KIND_CLOSED_CLEAN, "capture stopped");
  return {};
}

void finalize_capture(CaptureInner& inner) {
  inner.running->store(false, std::memory_order_release);
  SinkHandle released;
  {
    auto guard = inner.native_sink.lock();
    if (!guard.poisoned()) released = std::move(*guard);
  }
  released.reset();
  TakenCapture taken;
  {
    auto guard = inner.state.lock();
    if (!guard.poisoned()) {
      taken = take_capture(*guard);
      guard->finalised = true;
    }
  }
  drop_stopped(std::move(taken));
}

}  // namespace napi_surface_linux
