// The buffer callback: every PipeWire buffer becomes either a DMA-BUF
// VideoFrame handed to the FrameCallback at once, or a copy in a free
// staging buffer queued for the conversion thread.
//
// REAL-TIME: everything here runs on PipeWire's data thread. No allocation,
// no lock another thread holds across work, no logging, no blocking queue
// operation; counters are relaxed atomics.
#pragma once

#include <pipewire/stream.h>

#include <cstdint>
#include <optional>

#include "pipewire_stream/stream_records.h"

namespace linux_screen_capture {

// DRM fourcc of a negotiated SPA video format that may take the DMA-BUF
// road: BGRx -> XR24, BGRA -> AR24, NV12 -> NV12.
std::optional<std::uint32_t> drm_fourcc_for_spa_format(std::uint32_t spa_format);

// Whether buffers of a negotiated format can take the DMA-BUF road at all:
// an even size of at least 2 x 2 and a format with a DRM fourcc.
bool dmabuf_road_open(const NegotiatedFormat& negotiated);

// One dequeued buffer (borrowed; the caller gives it back to PipeWire right
// after): handed on as a DMA-BUF frame, or copied into a staging buffer for
// the conversion thread, or given up and counted. Real-time safe.
void process_pipewire_buffer(const pw_buffer& buffer, UserData& user_data);

// The process listener's body: dequeues at most one buffer, processes it
// and always queues it back. `stream` is borrowed.
void run_buffer_callback(pw_stream* stream, UserData& user_data) noexcept;

}  // namespace linux_screen_capture
