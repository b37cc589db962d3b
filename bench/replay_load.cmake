# replay_load: a whole kestrova process replaying archives of 10,000 and
# 100,000 exchanges to a control-protocol client.
if(TARGET kestrova AND TARGET kestrova_testing)
  add_executable(replay_load ${CMAKE_CURRENT_LIST_DIR}/replay_load.cc)
  target_link_libraries(replay_load PRIVATE kestrova_bridge kestrova_storage kestrova_schema kestrova_net
                        kestrova_testing benchmark::benchmark)
  target_compile_definitions(replay_load PRIVATE KESTROVA_BINARY="$<TARGET_FILE:kestrova>")
  add_dependencies(replay_load kestrova)
endif()
