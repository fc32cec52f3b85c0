# screen_capture_addon: the capture surface (src/napi_surface_linux) over the
# pixels, portal, PipeWire and game capture backends.
set(_nsl ${CMAKE_CURRENT_SOURCE_DIR}/src/napi_surface_linux)

# The surface's plain C++ part: the capture record and its lock rules, the
# frame hand-over, start, stop, diagnostics, the parked session and the
# backend information. No Node-API calls, so native tests can link it.
add_library(napi_surface_linux_core STATIC
  ${_nsl}/js_error.cpp
  ${_nsl}/start_options.cpp
  ${_nsl}/capture_inner.cpp
  ${_nsl}/frame_handover.cpp
  ${_nsl}/list_sources.cpp
  ${_nsl}/availability.cpp
  ${_nsl}/start.cpp
  ${_nsl}/stop.cpp
  ${_nsl}/diagnostics.cpp)
target_include_directories(napi_surface_linux_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(napi_surface_linux_core PUBLIC quorvi_napi linux_screen_capture_pixels screen_frame_bus
  quorvi::common)

find_path(QUORVI_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
quorvi_add_napi_addon(screen_capture_addon screen_capture_addon
  SOURCES
    ${_nsl}/registration.cpp
    ${_nsl}/module_functions.cpp
    ${_nsl}/screen_capture_class.cpp
    ${_nsl}/lifecycle_function.cpp
    ${_nsl}/task_runtime.cpp
    ${_nsl}/napi_util.cpp
    ${_nsl}/values.cpp
    ${_nsl}/backend_portal.cpp
    ${_nsl}/backend_pipewire.cpp
    ${_nsl}/backend_game.cpp
  LIBS napi_surface_linux_core linux_screen_capture_portal linux_screen_capture_pipewire linux_screen_capture_game
       Threads::Threads)
target_include_directories(screen_capture_addon SYSTEM PRIVATE ${QUORVI_ASIO_INCLUDE_DIR})
# Beside libpipewire and GLib the add-on needs only the C runtime, as
# encoder_probe_addon: the C++ runtime goes in statically and stays private
# (--exclude-libs, from quorvi_add_napi_addon), and --as-needed drops what
# the driver adds by default and nothing uses.
target_link_options(screen_capture_addon PRIVATE -Wl,--as-needed)
# Not in sanitizer builds: their runtimes take over the C++ runtime's
# allocation and unwinding entry points, which would then meet a private copy
# of the rest, and LeakSanitizer reports that copy's emergency exception pool
# as lost once the add-on is unloaded.
if(NOT QUORVI_SANITIZE)
  target_link_options(screen_capture_addon PRIVATE -static-libstdc++)
endif()
# The thread pools hand work over under the scheduler's mutex, which already
# orders it; Asio's extra handler fences add nothing and are invisible to
# TSan, so they are left out in every build.
target_compile_definitions(screen_capture_addon PRIVATE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_FENCED_BLOCK ASIO_DISABLE_VISIBILITY)

# Test-only add-on: native frame sink handles built on the counting TestSink.
quorvi_add_napi_addon(screen_capture_test_sink screen_capture_test_sink
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_sink_addon/test_sink_addon.cpp
  LIBS screen_frame_bus_test_sink)

quorvi_add_node_test(screen_capture_addon_surface
  FILES tests/addon_surface.test.mjs tests/addon_lifecycle.test.mjs)

set(_nsl_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/napi_surface)
quorvi_add_gtest(napi_surface_linux_tests
  SOURCES ${_nsl_tests}/start_rules_test.cpp ${_nsl_tests}/frame_handover_test.cpp
          ${_nsl_tests}/capture_lifecycle_test.cpp ${_nsl_tests}/fake_backends.cpp
          ${_nsl_tests}/addon_elf_test.cpp ${_nsl_tests}/async_body_failure_test.cpp
  LIBS napi_surface_linux_core screen_frame_bus_test_sink quorvi_test_support)
add_dependencies(napi_surface_linux_tests screen_capture_addon)
target_compile_definitions(napi_surface_linux_tests PRIVATE
  QUORVI_SCREEN_CAPTURE_ADDON="$<TARGET_FILE:screen_capture_addon>")

quorvi_add_node_test(screen_capture_addon_game_capture
  FILES tests/addon_game_capture.test.mjs
  ENV "QUORVI_VKCAPTURE_TEST_CLIENT=$<TARGET_FILE:quorvi-vkcapture-test-client>")

set(_nsl_desktop_env
  "QUORVI_TEST_STACK=${QUORVI_TEST_STACK}"
  "QUORVI_TEST_PRODUCER=$<TARGET_FILE:quorvi-test-producer>"
  "QUORVI_PORTAL_SERVICE=$<TARGET_FILE:quorvi-portal-service>"
  "G_SLICE=always-malloc")
quorvi_add_node_test(screen_capture_addon_screen_capture
  FILES tests/addon_screen_capture.test.mjs tests/addon_availability.test.mjs
  ENV ${_nsl_desktop_env} TIMEOUT 300 LABELS pipewire)
