# The main job's fault and load suites: the add-on end to end against the
# embedded stack (tools/main-job/stack.mjs), each suite in a private network
# namespace. Labels: main-job-fault, main-job-load.
if(TARGET screen_capture_addon AND TARGET quorvi-test-producer AND TARGET quorvi-portal-service
   AND TARGET quorvi-vkcapture-test-client)
  # A hook that replays the receive path's fuzz inputs over the live socket.
  add_executable(quorvi-vkcapture-replay ${CMAKE_CURRENT_SOURCE_DIR}/tests/main_job/vkcapture_replay.cpp)
  target_link_libraries(quorvi-vkcapture-replay PRIVATE quorvi_vkcapture_test_client)

  quorvi_add_node_test(main_job_faults FILES tests/main_job/faults.test.mjs TIMEOUT 300 LABELS main-job-fault)
  quorvi_add_node_test(main_job_load FILES tests/main_job/load.test.mjs TIMEOUT 300 LABELS main-job-load)
  quorvi_add_node_test(main_job_memory FILES tests/main_job/memory.test.mjs TIMEOUT 300 LABELS main-job-load)
endif()

# Per-frame cost of the DMA-BUF hand-over to a native sink, against the floor
# of the descriptor work alone:
#   build/default/native/linux-screen-capture/main_job_dmabuf_handover_bench
quorvi_add_benchmark(main_job_dmabuf_handover_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/main_job/dmabuf_handover_bench.cpp
  LIBS napi_surface_linux_core)

# The whole roads (not built: node programs over the built add-on), see
# bench/main_job/road_bench.mjs:
#   node native/linux-screen-capture/bench/main_job/road_bench.mjs screen --build-dir build/default
#   unshare -n node native/linux-screen-capture/bench/main_job/road_bench.mjs game --build-dir build/default
#   node native/linux-screen-capture/bench/main_job/road_bench.mjs first-frame --build-dir build/default
#   unshare -n node native/linux-screen-capture/bench/main_job/road_bench.mjs cycles --build-dir build/default
