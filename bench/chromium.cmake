# chromium_bench: page-load time of the demo site in Chromium, directly and
# through kestrova (record and replay, interleaved), and kestrova-chromium's
# memory over a large download. Needs Debian's chromium.
if(TARGET kestrova_chromium_testrun)
  add_executable(chromium_bench ${CMAKE_CURRENT_LIST_DIR}/chromium_bench.cc)
  target_link_libraries(chromium_bench PRIVATE kestrova_chromium kestrova_chromium_testrun
                        kestrova_testing kestrova_json benchmark::benchmark)
  add_dependencies(chromium_bench kestrova kestrova-chromium)
endif()
