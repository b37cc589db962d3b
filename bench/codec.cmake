# codec_bench: throughput and memory of the content codings.
add_executable(codec_bench ${CMAKE_CURRENT_LIST_DIR}/codec_bench.cc)
target_link_libraries(codec_bench PRIVATE kestrova_codec PkgConfig::BROTLI benchmark::benchmark)
