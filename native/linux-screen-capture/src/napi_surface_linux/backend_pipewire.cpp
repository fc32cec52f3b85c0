// The PipeWire video stream as the surface sees it.
#include "napi_surface_linux/backends.h"
#include "pipewire_stream/pipewire_video_stream.h"

namespace napi_surface_linux {
namespace {

using linux_screen_capture::PipeWireVideoStream;

// Holds the PipeWire stream by value, so the stream ends with the wrapper. Two of the counts are
// read from the frame pool and the third, for the conversion queue, from the stream itself.
class PipeWireScreenStream final : public ScreenStream {
 public:
  explicit PipeWireScreenStream(PipeWireVideoStream stream) : stream_(std::move(stream)) {}
  std::uint64_t dropped_frames() const override { return stream_.pool()->dropped_frames(); }
  std::uint64_t convert_queue_dropped() const override { return stream_.convert_queue_dropped(); }
  std::uint64_t unsupported_frames() const override { return stream_.pool()->unsupported_frames(); }

 private:
  PipeWireVideoStream stream_;
};

}  // namespace

// The namespace must be spelled out: an unqualified call would find this same function and recurse
// without end.
bool daemon_reachable() { return linux_screen_capture::daemon_reachable(); }

quorvi::Result<std::unique_ptr<ScreenStream>, std::string> open_screen_stream(
    quorvi::UniqueFd remote_fd, std::uint32_t node_id, FrameCallback frame_callback,
    LifecycleCallback lifecycle_callback, std::shared_ptr<LinuxFrameBufferPool> pool) {
  // release() gives up the descriptor before the stream is opened, so nothing here closes it, even
  // when the open fails.
  auto stream = PipeWireVideoStream::open(remote_fd.release(), node_id, std::move(frame_callback),
                                          std::move(lifecycle_callback), std::move(pool), nullptr);
  if (!stream) return quorvi::fail(std::string(linux_screen_capture::display(stream.error())));
  return std::unique_ptr<ScreenStream>(std::make_unique<PipeWireScreenStream>(std::move(*stream)));
}

}  // namespace napi_surface_linux
