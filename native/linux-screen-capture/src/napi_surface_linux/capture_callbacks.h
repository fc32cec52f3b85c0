// The two callables through which every capture hands its output to the
// capture surface, and the lifecycle event kinds. Plain C++: the backends
// include this and know nothing else of the surface.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "pipewire_stream/video_frame.h"

namespace linux_screen_capture {

// Called once per produced frame by the thread that produced it, possibly
// from several threads at once; the callee owns the frame from then on.
// Shared by the stream and each of its frame-producing threads; the caller
// holds no lock of its own during the call.
using FrameCallback = std::shared_ptr<const std::function<void(VideoFrame)>>;

// Called once per lifecycle event, (kind, detail), from any thread. The
// texts are borrowed for the call. Held like the FrameCallback.
using LifecycleCallback = std::shared_ptr<const std::function<void(std::string_view kind, std::string_view detail)>>;

// A note that does not stop the capture.
inline constexpr std::string_view LIFECYCLE_KIND_DIAGNOSTIC = "diagnostic";
// A failure or refusal.
inline constexpr std::string_view LIFECYCLE_KIND_ERROR = "error";
// The game capture server stopped; detail empty.
inline constexpr std::string_view LIFECYCLE_KIND_CLOSED = "closed";
// A capture ended normally.
inline constexpr std::string_view LIFECYCLE_KIND_CLOSED_CLEAN = "closed-clean";
// Accepted by the game capture diagnostics; nothing sends it.
inline constexpr std::string_view LIFECYCLE_KIND_STALLED = "stalled";

template <class F>
FrameCallback make_frame_callback(F&& f) {
  return std::make_shared<const std::function<void(VideoFrame)>>(std::forward<F>(f));
}

template <class F>
LifecycleCallback make_lifecycle_callback(F&& f) {
  return std::make_shared<const std::function<void(std::string_view, std::string_view)>>(std::forward<F>(f));
}

}  // namespace linux_screen_capture
