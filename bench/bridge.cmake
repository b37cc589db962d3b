# bridge_bench: throughput of a stream through a control data socket.
add_executable(bridge_bench ${CMAKE_CURRENT_LIST_DIR}/bridge_bench.cc)
target_link_libraries(bridge_bench PRIVATE kestrova_bridge benchmark::benchmark)
