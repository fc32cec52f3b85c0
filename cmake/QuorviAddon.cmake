# Node-API add-ons are plain MODULE libraries: the napi_* symbols stay
# undefined and resolve from the host process at load time, so the link must
# never use -z defs / --no-undefined.
find_path(QUORVI_NODE_INCLUDE_DIR node_api.h PATHS /usr/include/node /usr/local/include/node REQUIRED)
# The lookup runs the build machine's node (QuorviTesting.cmake), which
# differs from the one that runs the suites in a cross build.
execute_process(
  COMMAND ${QUORVI_HOST_NODE} -p "require('path').dirname(require.resolve('node-addon-api/napi.h'))"
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE QUORVI_NODE_ADDON_API_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _napi_rc)
if(NOT _napi_rc EQUAL 0 OR NOT EXISTS "${QUORVI_NODE_ADDON_API_DIR}/napi.h")
  message(FATAL_ERROR "node-addon-api not found: run `npm ci` in ${CMAKE_SOURCE_DIR} first")
endif()

# Interface target for code that includes napi.h (the add-ons and test add-ons).
add_library(quorvi_napi INTERFACE)
target_include_directories(quorvi_napi SYSTEM INTERFACE ${QUORVI_NODE_INCLUDE_DIR} ${QUORVI_NODE_ADDON_API_DIR})
target_compile_definitions(quorvi_napi INTERFACE NAPI_VERSION=4 NAPI_CPP_EXCEPTIONS NODE_ADDON_API_DISABLE_DEPRECATED)

set(QUORVI_NAPI_ADDON_MAP ${CMAKE_CURRENT_LIST_DIR}/napi_addon.map)

# quorvi_add_napi_addon(<target> <output-name> SOURCES ... [LIBS ...])
function(quorvi_add_napi_addon target output_name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ".node" OUTPUT_NAME ${output_name}
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/addons)
  target_link_libraries(${target} PRIVATE quorvi_napi ${ARG_LIBS})
  # Hidden visibility covers our own code; what the headers of the C++ runtime
  # and of Asio mark default (template statics, typeinfo, guard variables,
  # many of them STB_GNU_UNIQUE) and whatever the static archives bring would
  # still be exported, merged process-wide with any other module's copies and
  # would keep the library from ever unloading. The version script leaves the
  # module entry alone in the dynamic symbol table.
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL
    -Wl,--version-script=${QUORVI_NAPI_ADDON_MAP})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${QUORVI_NAPI_ADDON_MAP})
endfunction()
