# Archive tools (cut, edit): the built kestrova against cp of the same bytes.
add_executable(tools_bench ${CMAKE_CURRENT_SOURCE_DIR}/tools_bench.cc)
target_link_libraries(tools_bench PRIVATE kestrova_storage kestrova_schema benchmark::benchmark)
target_compile_definitions(tools_bench PRIVATE KESTROVA_BIN="$<TARGET_FILE:kestrova>")
add_dependencies(tools_bench kestrova)
