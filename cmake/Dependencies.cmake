# Every third-party library, from Debian's packages (scripts/install-deps), behind one interface target.
# ngtcp2 is built from Debian's source package with one fix (BundledNgtcp2.cmake).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
option(TEVLA_SYSTEM_NGTCP2 "Link Debian's packaged ngtcp2 instead of the patched build of its source" OFF)
if(TEVLA_SYSTEM_NGTCP2)
  pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
  add_library(tevla::ngtcp2 ALIAS PkgConfig::NGTCP2)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/BundledNgtcp2.cmake)
endif()
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(LIBYAML REQUIRED IMPORTED_TARGET yaml-0.1)
# The two programs allocate and free a few small blocks per forwarded request on one thread;
# tcmalloc's per-thread caches do that in a fraction of glibc's time. The sanitizer build keeps
# glibc's allocator, which ASan replaces.
option(TEVLA_TCMALLOC "Link the programs with gperftools' tcmalloc" ON)
if(TEVLA_TCMALLOC AND NOT TEVLA_SANITIZE)
  pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc_minimal)
endif()

add_library(tevla_deps INTERFACE)
target_compile_definitions(tevla_deps INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_STD_INVOKE_RESULT
  SPDLOG_FMT_EXTERNAL)
target_link_libraries(tevla_deps INTERFACE
  Boost::headers Threads::Threads CURL::libcurl nlohmann_json::nlohmann_json yaml-cpp
  fmt::fmt spdlog::spdlog
  tevla::ngtcp2 PkgConfig::GNUTLS PkgConfig::SODIUM PkgConfig::QRENCODE PkgConfig::LIBYAML)
