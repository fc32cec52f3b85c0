# One switch for the whole tree so that every library, test program and
# add-on in a build shares one sanitizer runtime.
if(QUORVI_SANITIZE STREQUAL "address")
  set(QUORVI_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # Node is not built with ASan: the add-on loads only with the runtime preloaded.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so OUTPUT_VARIABLE _asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so OUTPUT_VARIABLE _ubsan OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(QUORVI_NODE_PRELOAD "${_asan}:${_ubsan}")
  set(QUORVI_NODE_SANITIZER_ENV "ASAN_OPTIONS=detect_leaks=0" "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
  set(QUORVI_TEST_SANITIZER_ENV "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0" "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
elseif(QUORVI_SANITIZE STREQUAL "thread")
  set(QUORVI_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libtsan.so OUTPUT_VARIABLE _tsan OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(QUORVI_NODE_PRELOAD "${_tsan}")
  # This runtime (GCC 12's) guesses where a library's dynamic TLS block
  # starts and how long it is from the 16 bytes in front of it, a header only
  # old glibc versions wrote. Today's glibc takes the block from malloc, so a
  # block that happens to sit 16 bytes into a page hands the runtime whatever
  # the previous heap chunk holds, and on the first thread_local that a new
  # thread of a dlopen()ed library touches it dies resetting the shadow of
  # hundreds of terabytes ("failed to allocate 0x1ed8... bytes", errno 12).
  # The guess adds nothing with this glibc (the malloc interceptor already
  # resets a new block's shadow), so it is off in every test process:
  # QUORVI_TSAN_OPTIONS starts every TSAN_OPTIONS a test sets.
  set(QUORVI_TSAN_OPTIONS "halt_on_error=1:intercept_tls_get_addr=0")
  # Node itself is not instrumented: its own internals (V8 workers, worker
  # ports, GLib under the add-on) are suppressed for every node suite.
  set(QUORVI_NODE_SANITIZER_ENV "TSAN_OPTIONS=${QUORVI_TSAN_OPTIONS}:report_signal_unsafe=0:suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan-node.supp")
  set(QUORVI_TEST_SANITIZER_ENV "TSAN_OPTIONS=${QUORVI_TSAN_OPTIONS}:second_deadlock_stack=1")
elseif(NOT QUORVI_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUORVI_SANITIZE must be empty, 'address' or 'thread'")
endif()

if(QUORVI_SANITIZER_FLAGS)
  add_compile_options(${QUORVI_SANITIZER_FLAGS})
  add_link_options(${QUORVI_SANITIZER_FLAGS})
endif()
