# Game capture server: the hook's socket server, texture import with its
# fallback ladder, host-mapped NV12 conversion, pacing and diagnostics.
set(_gc_src ${CMAKE_CURRENT_SOURCE_DIR}/src/game_capture)
set(_gc_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
add_library(linux_screen_capture_game STATIC
  ${_gc_src}/diagnostics.cpp
  ${_gc_src}/messages.cpp
  ${_gc_src}/texture_import.cpp
  ${_gc_src}/host_mapped.cpp
  ${_gc_src}/socket_server.cpp
  ${_gc_src}/server_loop.cpp
  ${_gc_src}/stream.cpp)
target_include_directories(linux_screen_capture_game PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(linux_screen_capture_game PUBLIC linux_screen_capture_pixels quorvi::common Threads::Threads)
