# Capture state machine: the health of one PipeWire stream.
add_library(linux_screen_capture_state STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/capture_state.cpp)
target_include_directories(linux_screen_capture_state PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(linux_screen_capture_state PUBLIC quorvi::common)

quorvi_add_gtest(linux_screen_capture_state_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/capture_state_test.cpp
  LIBS linux_screen_capture_state)
