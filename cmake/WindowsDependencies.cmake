# The dependencies of the MinGW-w64 cross-build, from the prefixes that
# scripts/windows-deps builds (YANTU_WINDOWS_PREFIXES, on the find root path).
# Everything but Qt links statically.
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL 3 REQUIRED)
# Windows' own libraries that static OpenSSL needs.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)

find_library(YANTU_ZLIB libz.a REQUIRED)
set(ZLIB_LIBRARY ${YANTU_ZLIB} CACHE FILEPATH "" FORCE)
find_package(ZLIB REQUIRED)

# libarchive's static build names its library libarchive_static.a.
find_library(LibArchive_LIBRARY NAMES archive_static archive REQUIRED)
find_package(LibArchive REQUIRED)
# The static library: without this every call is declared as a DLL import.
set_property(TARGET LibArchive::LibArchive APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC)
set_property(TARGET LibArchive::LibArchive APPEND PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)

find_package(CURL CONFIG REQUIRED)

# Header-only, copied from Debian's packages.
find_path(YANTU_HEADERS_DIR asio.hpp REQUIRED)
add_library(spdlog::spdlog INTERFACE IMPORTED)
target_include_directories(spdlog::spdlog INTERFACE ${YANTU_HEADERS_DIR})
# Debian's spdlog is configured for an external fmt; both used header-only.
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_HEADER_ONLY FMT_HEADER_ONLY)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${YANTU_HEADERS_DIR})

find_path(YANTU_HTTPLIB_DIR httplib.h REQUIRED)
add_library(httplib::httplib INTERFACE IMPORTED)
target_include_directories(httplib::httplib INTERFACE ${YANTU_HTTPLIB_DIR})
target_compile_definitions(httplib::httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(httplib::httplib INTERFACE OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32)
