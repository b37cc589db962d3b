# player_bench: replay through the Player (start-up on 10,000 exchanges,
# answering 50 streams at a time, re-encoding a 256 MiB body as gzip).
if(TARGET kestrova_bridge)
  add_executable(player_bench ${CMAKE_CURRENT_LIST_DIR}/player_bench.cc)
  target_link_libraries(player_bench PRIVATE kestrova_bridge kestrova_storage kestrova_codec
                        benchmark::benchmark)
endif()
