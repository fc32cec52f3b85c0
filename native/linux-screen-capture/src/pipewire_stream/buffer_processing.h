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

// A staging buffer in the buffer callback's hands. However the callback
// lets go of it, an exception included, it goes back through the free
// queue, or aside with the staging fault raised when the queue refuses it
// (a broken invariant): the set never shrinks in silence, and nothing is
// freed on the real-time thread. Exposed for tests.
class HeldStaging {
 public:
  HeldStaging(UserData& user_data, StagingFramePtr frame) noexcept
      : user_data_(user_data), frame_(std::move(frame)) {}
  HeldStaging(const HeldStaging&) = delete;
  HeldStaging& operator=(const HeldStaging&) = delete;
  ~HeldStaging() { give_back(); }

  explicit operator bool() const { return frame_ != nullptr; }
  StagingFrame& operator*() const { return *frame_; }
  StagingFrame* operator->() const { return frame_.get(); }
  // What a send moves on; a buffer left in it is still given back.
  StagingFramePtr& frame() { return frame_; }
  // REAL-TIME. Gives the buffer back now, when one is held.
  void give_back() noexcept;

 private:
  UserData& user_data_;
  StagingFramePtr frame_;
};

// One dequeued buffer (borrowed; the caller gives it back to PipeWire right
// after): handed on as a DMA-BUF frame, or copied into a staging buffer for
// the conversion thread, or given up and counted. Real-time safe.
void process_pipewire_buffer(const pw_buffer& buffer, UserData& user_data);

// The process listener's body: dequeues at most one buffer, processes it
// and always queues it back. `stream` is borrowed.
void run_buffer_callback(pw_stream* stream, UserData& user_data) noexcept;

}  // namespace linux_screen_capture
