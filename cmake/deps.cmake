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

# Debian's BoringSSL lives apart from OpenSSL so that the two never meet.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-multiarch
                OUTPUT_VARIABLE KESTROVA_MULTIARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT KESTROVA_MULTIARCH)
  execute_process(COMMAND gcc -print-multiarch
                  OUTPUT_VARIABLE KESTROVA_MULTIARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(BORINGSSL_LIBDIR /usr/lib/${KESTROVA_MULTIARCH}/android)
add_library(boringssl INTERFACE)
target_include_directories(boringssl SYSTEM INTERFACE /usr/include/android)
target_link_libraries(boringssl INTERFACE ${BORINGSSL_LIBDIR}/libssl.so ${BORINGSSL_LIBDIR}/libcrypto.so)
target_link_options(boringssl INTERFACE -Wl,-rpath,${BORINGSSL_LIBDIR})

# llhttp ships as C sources.
add_library(llhttp STATIC /usr/share/llhttp/api.c /usr/share/llhttp/http.c /usr/share/llhttp/llhttp.c)
target_include_directories(llhttp SYSTEM PUBLIC /usr/share/include/llhttp)
set_target_properties(llhttp PROPERTIES POSITION_INDEPENDENT_CODE ON)
