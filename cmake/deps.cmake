# Every dependency comes from Debian packages (scripts/install-deps).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(MOZJS REQUIRED IMPORTED_TARGET mozjs-102)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

# BoringSSL: Debian's source package with our overlay and patches, built once
# per machine into static libraries (third_party/boringssl/build.sh) that
# every build links, sanitizer and fuzzer builds included. The configure step
# builds them when the cache lacks this version of the patch.
set(KESTROVA_CACHE "/var/cache/kestrova" CACHE PATH "machine-wide cache of built dependencies")
file(GLOB_RECURSE KESTROVA_BORINGSSL_INPUTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/third_party/boringssl/*)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KESTROVA_BORINGSSL_INPUTS})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env KESTROVA_CACHE=${KESTROVA_CACHE}
          ${CMAKE_SOURCE_DIR}/third_party/boringssl/build.sh
  OUTPUT_VARIABLE BORINGSSL_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE boringssl_result)
if(NOT boringssl_result EQUAL 0)
  message(FATAL_ERROR "third_party/boringssl/build.sh failed")
endif()
# The headers' real directory: it stays the same while only sources change.
file(REAL_PATH ${BORINGSSL_PREFIX}/include BORINGSSL_INCLUDE_DIR)
add_library(boringssl INTERFACE)
target_include_directories(boringssl SYSTEM INTERFACE ${BORINGSSL_INCLUDE_DIR})
target_link_libraries(boringssl INTERFACE
  ${BORINGSSL_PREFIX}/lib/libssl.a ${BORINGSSL_PREFIX}/lib/libcrypto.a Threads::Threads)

# Node, a test peer only (never linked): scripts/install-deps installs this
# version into the cache.
set(KESTROVA_NODE "${KESTROVA_CACHE}/node-26.10.0/bin/node")

# llhttp ships as C sources.
add_library(llhttp STATIC /usr/share/llhttp/api.c /usr/share/llhttp/http.c /usr/share/llhttp/llhttp.c)
target_include_directories(llhttp SYSTEM PUBLIC /usr/share/include/llhttp)
set_target_properties(llhttp PROPERTIES POSITION_INDEPENDENT_CODE ON)
