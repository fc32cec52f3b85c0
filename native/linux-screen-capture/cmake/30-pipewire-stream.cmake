# PipeWire video stream: staging queues, records and channels, conversion
# worker, buffer processing, loop thread and formats, the stream itself.
pkg_check_modules(LIBPIPEWIRE REQUIRED IMPORTED_TARGET libpipewire-0.3)

set(_pw_dir ${CMAKE_CURRENT_SOURCE_DIR}/src/pipewire_stream)
add_library(linux_screen_capture_pipewire STATIC
  ${_pw_dir}/staging_queues.cpp
  ${_pw_dir}/stream_records.cpp
  ${_pw_dir}/video_formats.cpp
  ${_pw_dir}/buffer_processing.cpp
  ${_pw_dir}/convert_worker.cpp
  ${_pw_dir}/loop_thread.cpp
  ${_pw_dir}/pipewire_video_stream.cpp)
target_include_directories(linux_screen_capture_pipewire PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(linux_screen_capture_pipewire
  PUBLIC linux_screen_capture_pixels linux_screen_capture_state quorvi::common PkgConfig::LIBPIPEWIRE)

# ---------------------------------------------------------------------------
# Test support: the private stack script and our own producer.
set(QUORVI_TEST_STACK ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/test-stack CACHE INTERNAL "")
add_executable(quorvi-test-producer ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/test_producer.cpp)
target_link_libraries(quorvi-test-producer PRIVATE PkgConfig::LIBPIPEWIRE)

add_library(quorvi_test_stack STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/test_stack.cpp)
target_include_directories(quorvi_test_stack PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
target_link_libraries(quorvi_test_stack PUBLIC quorvi::common)
target_compile_definitions(quorvi_test_stack PRIVATE
  QUORVI_TEST_STACK_SCRIPT="${QUORVI_TEST_STACK}"
  QUORVI_TEST_PRODUCER_BINARY="$<TARGET_FILE:quorvi-test-producer>")
add_dependencies(quorvi_test_stack quorvi-test-producer)

quorvi_add_gtest(linux_screen_capture_pipewire_live_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/pipewire_stream_live_test.cpp
  LIBS linux_screen_capture_pipewire quorvi_test_stack
  TIMEOUT 600
  LABELS pipewire)

# The buffer callback's tests count heap calls on the memory road
# (tests/support/allocation_count.cpp replaces malloc in the test program).
quorvi_add_gtest(linux_screen_capture_pipewire_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/video_formats_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/buffer_processing_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/convert_worker_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/stream_records_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/staging_queues_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/loop_thread_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/allocation_count.cpp
  LIBS linux_screen_capture_pipewire quorvi_test_stack)

# Memory road against GStreamer's consumer on the same producer:
#   build/default/native/linux-screen-capture/linux_screen_capture_pipewire_bench
quorvi_add_benchmark(linux_screen_capture_pipewire_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/pipewire_stream_bench.cpp
  LIBS linux_screen_capture_pipewire quorvi_test_stack)

quorvi_add_node_test(linux_screen_capture_test_stack_node
  FILES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stack_node.test.js
  TIMEOUT 120)
