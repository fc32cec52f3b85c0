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

# The capture hook of our own: a library for the C++ suites and a program for
# end-to-end tests.
add_library(quorvi_vkcapture_test_client STATIC ${_gc_tests}/vkcapture_test_client/hook_client.cpp)
target_include_directories(quorvi_vkcapture_test_client PUBLIC ${_gc_tests}/vkcapture_test_client)
target_link_libraries(quorvi_vkcapture_test_client PUBLIC quorvi::common)
add_executable(quorvi-vkcapture-test-client ${_gc_tests}/vkcapture_test_client/main.cpp)
target_link_libraries(quorvi-vkcapture-test-client PRIVATE quorvi_vkcapture_test_client)

quorvi_add_gtest(game_capture_unit_tests
  SOURCES ${_gc_tests}/game_capture_protocol_test.cpp ${_gc_tests}/game_capture_import_test.cpp
  LIBS linux_screen_capture_game quorvi_vkcapture_test_client)
target_include_directories(game_capture_unit_tests PRIVATE ${_gc_tests})

# Runs each server in the program's own network namespace (entered before
# main), so the fixed abstract socket name never collides.
quorvi_add_gtest(game_capture_server_tests
  SOURCES ${_gc_tests}/game_capture_server_test.cpp
  LIBS linux_screen_capture_game quorvi_vkcapture_test_client)
target_include_directories(game_capture_server_tests PRIVATE ${_gc_tests})
target_compile_definitions(game_capture_server_tests PRIVATE
  QUORVI_VKCAPTURE_TEST_CLIENT="$<TARGET_FILE:quorvi-vkcapture-test-client>")
add_dependencies(game_capture_server_tests quorvi-vkcapture-test-client)

# The receive path's fuzz target: built with clang by its own small project
# and run for a bounded time. Only in the plain build (it carries its own
# sanitizers); skipped, not failed, without clang.
if(QUORVI_SANITIZE STREQUAL "")
  add_test(NAME game_capture_receive_fuzz
    COMMAND ${_gc_tests}/fuzz/run_fuzz.sh ${_gc_tests}/fuzz ${CMAKE_CURRENT_BINARY_DIR}/game_capture_fuzz 30)
  set_tests_properties(game_capture_receive_fuzz PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77 LABELS fuzz
    ENVIRONMENT_MODIFICATION "${QUORVI_TEST_WITHOUT_SESSION}")
endif()

quorvi_add_benchmark(game_capture_benchmark
  SOURCES ${_gc_tests}/game_capture_benchmark.cpp
  LIBS linux_screen_capture_game quorvi_vkcapture_test_client)

# The staging rows are whole-row loops written for the vectoriser.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set_source_files_properties(${_gc_src}/host_mapped.cpp PROPERTIES COMPILE_OPTIONS "-O3")
endif()
