add_executable(storage_bench ${CMAKE_CURRENT_SOURCE_DIR}/storage_bench.cc)
target_link_libraries(storage_bench PRIVATE kestrova_storage benchmark::benchmark)
