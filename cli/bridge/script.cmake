# The kernel script and its host. Included by this directory's CMakeLists;
# also run as a script (cmake -P) to turn entrypoint.js into C++ bytes.
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ ${SRC} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(('[^']*',){16})" "\\1\n" bytes "${bytes}")
  file(WRITE ${DST}.tmp "${bytes}\n")
  file(COPY_FILE ${DST}.tmp ${DST} ONLY_IF_DIFFERENT)
  file(REMOVE ${DST}.tmp)
  return()
endif()

set(KESTROVA_ENTRYPOINT_INC ${CMAKE_CURRENT_BINARY_DIR}/gen/cli/bridge/entrypoint_js.inc)
add_custom_command(
  OUTPUT ${KESTROVA_ENTRYPOINT_INC}
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_CURRENT_SOURCE_DIR}/entrypoint.js
          -DDST=${KESTROVA_ENTRYPOINT_INC} -P ${CMAKE_CURRENT_SOURCE_DIR}/script.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/entrypoint.js ${CMAKE_CURRENT_SOURCE_DIR}/script.cmake
  COMMENT "Embedding entrypoint.js")

add_library(kestrova_bridge_script script_host.cc entrypoint_script.cc ${KESTROVA_ENTRYPOINT_INC})
target_include_directories(kestrova_bridge_script PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/gen)
target_link_libraries(kestrova_bridge_script PUBLIC kestrova_js kestrova_kernel
                      PRIVATE kestrova_json kestrova_logging Threads::Threads)
if(TARGET kestrova_bridge)
  target_link_libraries(kestrova_bridge PUBLIC kestrova_bridge_script)
endif()

foreach(t script_host_test entrypoint_test)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${t}.cc)
    kestrova_test(bridge_${t} ${t}.cc LIBS kestrova_bridge_script)
  endif()
endforeach()
