# The outside libraries, found once for every module. scripts/install-deps installs them.
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(TBB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Snappy REQUIRED)
find_package(zstd REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS url)
find_package(CLI11 CONFIG REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

# `nuv_allocator`: programs that link it allocate through jemalloc with its settings
# (crates/nuv-cli/allocator.cpp) when the library is installed; the sanitizer build keeps the
# sanitizers' own allocator, and without the library it adds nothing.
add_library(nuv_allocator INTERFACE)
if(NOT NUV_SANITIZE)
  pkg_check_modules(JEMALLOC IMPORTED_TARGET jemalloc)
  if(TARGET PkgConfig::JEMALLOC)
    target_sources(nuv_allocator INTERFACE "${CMAKE_SOURCE_DIR}/crates/nuv-cli/allocator.cpp")
    target_link_libraries(nuv_allocator INTERFACE PkgConfig::JEMALLOC)
  endif()
endif()
