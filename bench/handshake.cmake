# TLS handshakes with and without the X25519MLKEM768 share, and ML-KEM-768.
add_executable(handshake_bench ${CMAKE_CURRENT_LIST_DIR}/handshake_bench.cc)
target_link_libraries(handshake_bench PRIVATE kestrova_tls kestrova_tls_testpeer boringssl
                      benchmark::benchmark)
