# Emulated runs (the arm64 build under qemu-user) are several times slower:
# every ctest TIMEOUT is multiplied by this factor.
set(QUORVI_TEST_TIMEOUT_FACTOR 1 CACHE STRING "Multiplier for every test's TIMEOUT")

# In a cross build every suite runs under the emulator: test programs through
# CMAKE_CROSSCOMPILING_EMULATOR, the JavaScript suites in the target's Node.js,
# unpacked into QUORVI_TARGET_NODE_ROOT with its libraries (usr/bin/node,
# lib/, usr/lib/). Any arm64 program a test starts (node --test runs each file
# in a child process; suites start helper programs and the add-ons' host)
# reaches the emulator through binfmt_misc, so the library root travels in the
# environment (QEMU_LD_PREFIX) of every test rather than as -L; libraries the
# root lacks come from the :arm64 packages in the system's multiarch folders.
# QUORVI_NODE is the Node.js that runs the suites; build steps use
# QUORVI_HOST_NODE.
find_program(QUORVI_HOST_NODE node REQUIRED NO_CMAKE_FIND_ROOT_PATH)
if(CMAKE_CROSSCOMPILING)
  set(QUORVI_TARGET_NODE_ROOT "" CACHE PATH "Folder holding the target's Node.js (usr/bin/node) and its libraries")
  if(NOT EXISTS "${QUORVI_TARGET_NODE_ROOT}/usr/bin/node")
    message(FATAL_ERROR "QUORVI_TARGET_NODE_ROOT='${QUORVI_TARGET_NODE_ROOT}' holds no usr/bin/node: scripts/test-arm64 unpacks one")
  endif()
  set(QUORVI_NODE "${QUORVI_TARGET_NODE_ROOT}/usr/bin/node")
  set(QUORVI_NODE_COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${QUORVI_NODE})
  set(QUORVI_EMULATION_ENV "QEMU_LD_PREFIX=${QUORVI_TARGET_NODE_ROOT}")
else()
  find_program(QUORVI_NODE node REQUIRED)
  set(QUORVI_NODE_COMMAND ${QUORVI_NODE})
  set(QUORVI_EMULATION_ENV "")
endif()

# Every test starts without the caller's desktop session (its session bus,
# runtime folder with the PipeWire socket, PipeWire remote, display servers),
# so nothing of a test reaches the session the suites were started from;
# suites that need a desktop start a private one (tests/support/test-stack).
set(QUORVI_TEST_WITHOUT_SESSION
  DBUS_SESSION_BUS_ADDRESS=unset: XDG_RUNTIME_DIR=unset: PIPEWIRE_RUNTIME_DIR=unset: PIPEWIRE_REMOTE=unset:
  WAYLAND_DISPLAY=unset: DISPLAY=unset:)

# quorvi_add_gtest(<name> SOURCES ... [LIBS ...] [TIMEOUT s] [ENV k=v ...] [LABELS ...])
# One ctest entry per test program: suites that start daemons do it once per
# fixture inside the program, and ctest -j runs the programs side by side.
function(quorvi_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${QUORVI_TEST_TIMEOUT_FACTOR}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "${QUORVI_TEST_SANITIZER_ENV};${QUORVI_EMULATION_ENV};${ARG_ENV}"
    ENVIRONMENT_MODIFICATION "${QUORVI_TEST_WITHOUT_SESSION}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# quorvi_add_node_test(<name> FILES ... [ENV k=v ...] [TIMEOUT s] [DEPENDS targets...])
# Runs `node --test` on the given files in the real Node host. In sanitizer
# builds the runtime is preloaded because Node itself is not instrumented.
function(quorvi_add_node_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "FILES;ENV;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${QUORVI_TEST_TIMEOUT_FACTOR}")
  set(env "QUORVI_BUILD_DIR=${CMAKE_BINARY_DIR}" "QUORVI_SANITIZE=${QUORVI_SANITIZE}" ${QUORVI_EMULATION_ENV} ${ARG_ENV})
  if(QUORVI_NODE_PRELOAD)
    list(APPEND env "LD_PRELOAD=${QUORVI_NODE_PRELOAD}" ${QUORVI_NODE_SANITIZER_ENV})
  endif()
  add_test(NAME ${name} COMMAND ${QUORVI_NODE_COMMAND} --test --test-reporter=spec ${ARG_FILES}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${env}"
    ENVIRONMENT_MODIFICATION "${QUORVI_TEST_WITHOUT_SESSION}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# quorvi_add_benchmark(<name> SOURCES ... [LIBS ...]): built, never run by ctest.
function(quorvi_add_benchmark name)
  if(NOT QUORVI_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
