// Stand-in for an add-on built without the PipeWire backend: no daemon answers.
#include "napi_surface_linux/backends.h"

namespace napi_surface_linux {

bool daemon_reachable() { return false; }

quorvi::Result<std::unique_ptr<ScreenStream>, std::string> open_screen_stream(quorvi::UniqueFd, std::uint32_t,
                                                                              FrameCallback, LifecycleCallback,
                                                                              std::shared_ptr<LinuxFrameBufferPool>) {
  return quorvi::fail(std::string("DaemonUnreachable"));
}

}  // namespace napi_surface_linux
