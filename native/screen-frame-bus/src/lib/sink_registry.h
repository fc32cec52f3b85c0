// In-process frame sinks: code linked into the same module registers a
// ScreenFrameSink under a name; a capture started without a native handle
// looks its capture id up once, at start. Nothing in this system registers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/frame_data.h"
#include "lib/native_sink_handle.h"
#include "quorvi/unique_fd.h"

namespace screen_frame_bus {

struct BusCpuFrame {
  FrameData data;  // NV12: Y plane, then the interleaved UV plane
  std::uint64_t timestamp_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t y_stride = 0;
  std::uint32_t uv_stride = 0;
};

struct BusDmaBufFrame {
  PlaneFdList fds;  // duplicates, one per plane, closed on drop
  DmaBufFrameDescriptor descriptor{};
};

// Moved into the sink, which owns it from then on.
using BusVideoFrame = std::variant<BusCpuFrame, BusDmaBufFrame>;

// Callable from any thread: it runs on the thread that produced the frame.
class ScreenFrameSink {
 public:
  virtual ~ScreenFrameSink() = default;
  virtual FrameSinkStatus enqueue_video_frame(BusVideoFrame frame) = 0;
};

// A new shared reference to the sink registered under exactly `name`, or null.
std::shared_ptr<ScreenFrameSink> get_sink(std::string_view name);

// For code that links the frame bus: adds or replaces the sink under `name`.
void register_sink(std::string name, std::shared_ptr<ScreenFrameSink> sink);
// Removes the sink under `name`; false when there was none.
bool unregister_sink(std::string_view name);

}  // namespace screen_frame_bus
