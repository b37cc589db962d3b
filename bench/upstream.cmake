# Upstream client: HTTP/2 and HTTP/1.1 downloads from loopback nginx, with
# curl fetching the same file in the same run for comparison.
add_executable(upstream_bench ${CMAKE_CURRENT_SOURCE_DIR}/upstream_bench.cc)
target_link_libraries(upstream_bench PRIVATE kestrova_http kestrova_tls kestrova_tls_testpeer
                      benchmark::benchmark)
