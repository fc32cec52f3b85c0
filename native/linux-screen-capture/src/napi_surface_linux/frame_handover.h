// The two callables every start hands to its stream, and the routines that
// offer one frame to a sink. The sink of a capture is fixed when start
// builds the frame callback: a later setFrameSinkHandle, or a sink registered
// later under the capture id, reaches only the next start.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "lib/sink_registry.h"
#include "napi_surface_linux/capture_inner.h"
#include "pipewire_stream/video_frame.h"

namespace napi_surface_linux {

inline constexpr std::string_view CPU_REFUSAL_DETAIL =
    "Linux native frame sink requires DMA-BUF frames; refusing CPU-copy fallback";

using SizeCell = std::shared_ptr<std::atomic<std::uint32_t>>;

// Runs on the frame-producing thread (PipeWire's data thread, the conversion
// thread or the game capture server thread), sometimes on two at once. Takes
// no lock except the state lock once per object, for the CPU-refusal event.
FrameCallback make_capture_frame_callback(SizeCell width, SizeCell height, std::shared_ptr<CaptureInner> inner,
                                          SinkHandle native_handle,
                                          std::shared_ptr<screen_frame_bus::ScreenFrameSink> in_process_sink);

// Runs on the PipeWire loop thread, the game capture server thread or the
// worker running start. Takes no lock.
LifecycleCallback make_capture_lifecycle_callback(std::shared_ptr<std::atomic<bool>> running,
                                                  std::shared_ptr<LifecycleFunction> lifecycle);

// Borrows the frame. CPU frames pass a pointer to their bytes, valid for the
// call; DMA-BUF frames pass duplicates of their plane descriptors, which
// belong to the sink from then on (the frame's own stay with the producer).
screen_frame_bus::FrameSinkStatus enqueue_native_bus_video_frame(
    const screen_frame_bus::NativeScreenFrameSinkHandleRef& handle, const linux_screen_capture::VideoFrame& frame);

// Consumes the frame; pooled bytes are shared with the sink, not copied.
screen_frame_bus::FrameSinkStatus enqueue_bus_video_frame(screen_frame_bus::ScreenFrameSink& sink,
                                                          linux_screen_capture::VideoFrame frame);

}  // namespace napi_surface_linux
