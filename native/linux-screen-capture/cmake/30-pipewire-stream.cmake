# PipeWire video stream: records and channels, conversion worker, buffer
# processing, loop thread and formats, the stream itself.
pkg_check_modules(LIBPIPEWIRE REQUIRED IMPORTED_TARGET libpipewire-0.3)

set(_pw_dir ${CMAKE_CURRENT_SOURCE_DIR}/src/pipewire_stream)
add_library(linux_screen_capture_pipewire STATIC
  ${_pw_dir}/stream_records.cpp
  ${_pw_dir}/video_formats.cpp
  ${_pw_dir}/buffer_processing.cpp
  ${_pw_dir}/convert_worker.cpp
  ${_pw_dir}/loop_thread.cpp
  ${_pw_dir}/pipewire_video_stream.cpp)
target_include_directories(linux_screen_capture_pipewire PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(linux_screen_capture_pipewire
  PUBLIC linux_screen_capture_pixels linux_screen_capture_state quorvi::common PkgConfig::LIBPIPEWIRE)
