# Pixels: BGRA/BGRx to NV12 conversion and NV12 packing, the Linux frame
# buffer pool, the video frame record and the capture callback types.
add_library(linux_screen_capture_pixels STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/nv12_packing.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/frame_buffer_pool.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/pipewire_stream/video_frame.cpp)
target_include_directories(linux_screen_capture_pixels PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
# libyuv goes in statically (Debian's archive is position-independent): the
# row kernels the conversion calls are libyuv internals, with no promise of
# their names or steps from one version to the next, so the ones shipped must
# be the ones built and tested with; and most desktops have no libyuv at all.
# The tests and the benchmark link the same archive. No pkg-config file.
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_STATIC_LIBRARY libyuv.a REQUIRED)
add_library(quorvi_libyuv STATIC IMPORTED)
set_target_properties(quorvi_libyuv PROPERTIES IMPORTED_LOCATION ${LIBYUV_STATIC_LIBRARY})
target_include_directories(quorvi_libyuv SYSTEM INTERFACE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(linux_screen_capture_pixels PUBLIC screen_frame_bus quorvi::common PRIVATE quorvi_libyuv)
# The own conversion is written as whole-row loops for the vectoriser; -O3
# lets it widen them in every optimised build.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/nv12_packing.cpp PROPERTIES COMPILE_OPTIONS "-O3")
endif()

# Beside bgra_to_nv12 the benchmark runs libyuv's whole-picture routine and
# counts heap calls per frame (allocation_count.cpp replaces malloc).
quorvi_add_benchmark(nv12_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/nv12_bench.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/allocation_count.cpp
  LIBS linux_screen_capture_pixels quorvi_libyuv)
if(TARGET nv12_bench)
  target_include_directories(nv12_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
endif()

# The conversion tests compare with libyuv's whole-picture routine and
# count heap calls (tests/support/allocation_count.cpp replaces malloc in
# the test program).
quorvi_add_gtest(linux_screen_capture_pixels_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/nv12_packing_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/allocation_count.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/frame_buffer_pool_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/video_frame_test.cpp
  LIBS linux_screen_capture_pixels quorvi_libyuv)
target_include_directories(linux_screen_capture_pixels_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)

# The conversion once more with only the compiler's generic vector
# operations (the code path of targets without SSE2, such as 64-bit Arm).
quorvi_add_gtest(linux_screen_capture_nv12_generic_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/nv12_packing_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/allocation_count.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/nv12_packing.cpp
  LIBS screen_frame_bus quorvi::common quorvi_libyuv)
target_include_directories(linux_screen_capture_nv12_generic_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
  ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_compile_definitions(linux_screen_capture_nv12_generic_tests PRIVATE NV12_GENERIC_VECTORS_ONLY)
