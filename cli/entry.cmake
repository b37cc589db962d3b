# The kestrova executable: the entry point over every command package. The
# store, schema, kernel and bridge packages come in through the commands
# that use them.
add_library(kestrova_entry entry.cc)
target_link_libraries(kestrova_entry PUBLIC kestrova_flags kestrova_version)
foreach(lib kestrova_cmd_run kestrova_cmd_cut kestrova_cmd_edit kestrova_cmd_login kestrova_cmd_mcp
            kestrova_cmd_browser kestrova_cmd_recording kestrova_cmd_computers kestrova_cmd_config
            kestrova_logging)
  if(TARGET ${lib})
    target_link_libraries(kestrova_entry PUBLIC ${lib})
  endif()
endforeach()

add_executable(kestrova main.cc ${KESTROVA_VERSION_STAMP})
add_dependencies(kestrova kestrova_version_stamp)
target_link_libraries(kestrova PRIVATE kestrova_entry)
# Start-up steps of packages that may not be built yet.
if(TARGET kestrova_schema)
  target_link_libraries(kestrova PRIVATE kestrova_schema)
  target_compile_definitions(kestrova PRIVATE KESTROVA_HAVE_SCHEMA=1)
endif()
if(TARGET kestrova_browser)
  target_link_libraries(kestrova PRIVATE kestrova_browser)
  target_compile_definitions(kestrova PRIVATE KESTROVA_HAVE_BROWSER=1)
endif()

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/entry_test.cc)
  kestrova_test(entry_test entry_test.cc LIBS kestrova_entry)
  add_dependencies(entry_test kestrova)
  target_compile_definitions(entry_test PRIVATE KESTROVA_BIN="$<TARGET_FILE:kestrova>")
endif()
