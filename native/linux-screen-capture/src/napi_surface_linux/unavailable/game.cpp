// Stand-in for an add-on built without the game capture server.
#include "napi_surface_linux/backends.h"

namespace napi_surface_linux {

quorvi::Result<std::unique_ptr<GameStream>, std::string> open_game_stream(std::uint32_t, FrameCallback,
                                                                          LifecycleCallback) {
  return quorvi::fail(std::string("Spawn"));
}

}  // namespace napi_surface_linux
