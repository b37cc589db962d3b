# recorder_bench: recording through the Recorder (large bodies against curl,
# many small requests, peak memory for a 1 GiB body).
if(TARGET kestrova_bridge AND TARGET kestrova_tls_testpeer)
  add_executable(recorder_bench ${CMAKE_CURRENT_LIST_DIR}/recorder_bench.cc)
  target_link_libraries(recorder_bench PRIVATE kestrova_bridge kestrova_storage kestrova_tls_testpeer
                        benchmark::benchmark)
endif()
