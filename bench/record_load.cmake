# record_load: small HTTPS requests recorded by a whole kestrova process
# under load, against the same client fetching from nginx directly.
if(TARGET kestrova AND TARGET kestrova_tls_testpeer)
  add_executable(record_load ${CMAKE_CURRENT_LIST_DIR}/record_load.cc)
  target_link_libraries(record_load PRIVATE kestrova_tls_testpeer kestrova_tls kestrova_http kestrova_json
                        kestrova_testing benchmark::benchmark)
  target_compile_definitions(record_load PRIVATE KESTROVA_BINARY="$<TARGET_FILE:kestrova>")
  add_dependencies(record_load kestrova)
endif()
