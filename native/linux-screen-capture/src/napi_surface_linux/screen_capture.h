// The native instance behind each JavaScript ScreenCapture object and the
// bodies of its methods. The bodies are plain C++ and never touch Node-API;
// start and stop run on a worker of the task runtime, the others on the
// JavaScript thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "napi_surface_linux/capture_inner.h"
#include "napi_surface_linux/values.h"
#include "quorvi/result.h"

namespace napi_surface_linux {

struct StartArgs {
  std::string source_kind;
  std::string source_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 0;
  std::optional<std::string> capture_id;
  std::optional<ScreenCaptureStartOptions> options;
};

class ScreenCapture {
 public:
  ScreenCapture() : inner_(std::make_shared<CaptureInner>()) {}

  const std::shared_ptr<CaptureInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<CaptureInner> inner_;
};

// ScreenCapture.start. Blocks its worker for the portal call and the
// stream opener's start-up wait.
quorvi::Result<ScreenCaptureStartResult, JsError> start_capture(const std::shared_ptr<CaptureInner>& inner,
                                                                StartArgs args);

// ScreenCapture.stop. Blocks its worker while stream threads are joined.
quorvi::Result<void, JsError> stop_capture(CaptureInner& inner);

// The finaliser: ends what is still running, tells nobody, and leaves the
// record refusing the capture of any start still in flight.
void finalize_capture(CaptureInner& inner);

quorvi::Result<std::optional<ScreenCaptureDiagnostics>, JsError> get_diagnostics(CaptureInner& inner);
FrameSinkDiagnostics get_frame_sink_diagnostics(const CaptureInner& inner);

// Exposed for tests: the node id of a screen or window sourceId, the
// effective frame rate and the pool's buffer size for a requested size.
std::optional<std::uint32_t> parse_node_id(std::string_view source_id);
std::uint32_t effective_frame_rate(std::uint32_t frame_rate);
std::uint32_t linux_screen_pool_bytes(std::uint32_t width, std::uint32_t height);

}  // namespace napi_surface_linux
