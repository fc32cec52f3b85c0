# Portal: the desktop portal ScreenCast client over private session-bus
# connections (GDBus), and the portal service of our own that the tests, the
# add-on's end-to-end tests and the main job talk to.
pkg_check_modules(QUORVI_GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)

add_library(linux_screen_capture_portal STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/portal/connection.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/portal/request_listener.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/portal/session.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/portal/handshake.cpp)
target_include_directories(linux_screen_capture_portal PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(linux_screen_capture_portal PUBLIC quorvi::common PkgConfig::QUORVI_GIO)

# The portal service of our own, a standalone program (see its README.md).
pkg_check_modules(QUORVI_JSON_GLIB REQUIRED IMPORTED_TARGET json-glib-1.0)
add_executable(quorvi-portal-service ${CMAKE_CURRENT_SOURCE_DIR}/tools/portal-service/main.cpp)
target_link_libraries(quorvi-portal-service PRIVATE PkgConfig::QUORVI_GIO PkgConfig::QUORVI_JSON_GLIB)
set_target_properties(quorvi-portal-service PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# G_SLICE=always-malloc: plain malloc, so that the sanitizers see every
# GLib allocation. Under TSan the uninstrumented GLib internals are
# suppressed (see the file).
set(_portal_test_env "QUORVI_PORTAL_SERVICE=$<TARGET_FILE:quorvi-portal-service>" "G_SLICE=always-malloc")
if(QUORVI_SANITIZE STREQUAL "thread")
  list(APPEND _portal_test_env
    "TSAN_OPTIONS=${QUORVI_TSAN_OPTIONS}:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tests/tsan-glib.supp")
endif()
quorvi_add_gtest(linux_screen_capture_portal_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/portal_values_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/portal_listener_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/portal_handshake_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/portal_test_support.cpp
  LIBS linux_screen_capture_portal PkgConfig::QUORVI_JSON_GLIB
  ENV ${_portal_test_env})
target_compile_definitions(linux_screen_capture_portal_tests PRIVATE
  QUORVI_PRIVATE_BUS_CONFIG="${CMAKE_CURRENT_SOURCE_DIR}/tests/support/private-bus.conf")
add_dependencies(linux_screen_capture_portal_tests quorvi-portal-service)
