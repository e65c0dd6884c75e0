# ngtcp2 built from Debian 12's own source package (0.12.1+dfsg-1+deb12u1: the same version and
# Debian's patches as libngtcp2-dev) plus five changes of ours from cmake/patches/, linked statically.
# The packaged 0.12.1 never frees a peer's unidirectional stream, so a tunnel that receives one
# report stream per request grows without bound; the fix is upstream only from 0.13, which Debian 12
# does not ship. And it acknowledges after an eighth of the RTT, microseconds on a fast path, so
# every small request cost an acknowledgement packet of its own; ours waits at least 1 ms, and
# sends what is owed with any packet that goes out anyway; nor does a lone ACK draw another, nor
# a small packet an ACK of its own before two full-sized packets' worth of bytes came. And it pads
# a path challenge's answer to the whole datagram (64 KiB on loopback), which could stall a
# connection whose client changed ports. And a client that moved back to its old address while
# path MTU discovery ran failed an assertion that ngtcp2 keeps in release builds, aborting the
# relay. -DTEVLA_SYSTEM_NGTCP2=ON links the packaged library instead (it keeps all five faults).
#
# The sources are fetched once per build tree from Debian's archive and checked against the SHA-256
# sums of the package's signed .dsc; TEVLA_NGTCP2_TARBALLS names a folder that already holds the two
# files, for building offline. Defines the imported target tevla::ngtcp2.

set(TEVLA_NGTCP2_TARBALLS "" CACHE PATH
  "Folder holding ngtcp2_0.12.1+dfsg.orig.tar.xz and its Debian tarball (default: download)")

set(_ng_version "0.12.1+dfsg")
set(_ng_debian "${_ng_version}-1+deb12u1")
set(_ng_files
  "ngtcp2_${_ng_version}.orig.tar.xz"
  "ngtcp2_${_ng_debian}.debian.tar.xz")
set(_ng_sums
  "b327a39b1a7510554542602656c4844e1c6c3fe51df34d10cc5792dfcd2043a3"
  "a6ca965520533abe7b95685e885688bdb19587119c4f8277c211e62aa1fdb1fd")
set(_ng_mirrors
  "https://deb.debian.org/debian/pool/main/n/ngtcp2"
  "http://deb.debian.org/debian/pool/main/n/ngtcp2")

set(_ng_root "${CMAKE_BINARY_DIR}/_deps/ngtcp2")
set(_ng_src "${_ng_root}/src")
set(_ng_prefix "${_ng_root}/install")
set(_ng_patches
  "${CMAKE_CURRENT_LIST_DIR}/patches/ngtcp2-close-received-uni-streams.patch"
  "${CMAKE_CURRENT_LIST_DIR}/patches/ngtcp2-fewer-lone-acks.patch"
  "${CMAKE_CURRENT_LIST_DIR}/patches/ngtcp2-ack-small-packets-later.patch"
  "${CMAKE_CURRENT_LIST_DIR}/patches/ngtcp2-path-response-padding.patch"
  "${CMAKE_CURRENT_LIST_DIR}/patches/ngtcp2-pmtud-on-return-to-old-path.patch")

# One stamp for the prepared source: the patches of ours are part of it, so editing one prepares again.
set(_ng_patch_text "")
foreach(_p IN LISTS _ng_patches)
  file(READ "${_p}" _text)
  string(APPEND _ng_patch_text "${_text}")
endforeach()
string(SHA256 _ng_patch_sum "${_ng_patch_text}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_ng_patches})
set(_ng_stamp "${_ng_root}/prepared-${_ng_debian}-${_ng_patch_sum}")

if(NOT EXISTS "${_ng_stamp}")
  # The build steps' stamps go too: a tree built from other patches builds the new source anew.
  file(REMOVE_RECURSE "${_ng_root}" "${CMAKE_BINARY_DIR}/ngtcp2_bundled-prefix")
  file(MAKE_DIRECTORY "${_ng_root}/download")
  foreach(_name _sum IN ZIP_LISTS _ng_files _ng_sums)
    set(_dest "${_ng_root}/download/${_name}")
    if(TEVLA_NGTCP2_TARBALLS)
      file(COPY_FILE "${TEVLA_NGTCP2_TARBALLS}/${_name}" "${_dest}" RESULT _copied)
      if(_copied)
        message(FATAL_ERROR "ngtcp2 sources: cannot copy ${TEVLA_NGTCP2_TARBALLS}/${_name}: ${_copied}")
      endif()
    else()
      set(_got FALSE)
      foreach(_mirror IN LISTS _ng_mirrors)
        file(DOWNLOAD "${_mirror}/${_name}" "${_dest}" STATUS _status TLS_VERIFY ON)
        list(GET _status 0 _code)
        if(_code EQUAL 0)
          set(_got TRUE)
          break()
        endif()
        list(GET _status 1 _why)
        message(STATUS "ngtcp2 sources: ${_mirror}/${_name}: ${_why}")
      endforeach()
      if(NOT _got)
        message(FATAL_ERROR "ngtcp2 sources: could not download ${_name}; put it and its companion "
          "tarball in a folder and pass -DTEVLA_NGTCP2_TARBALLS=FOLDER, or -DTEVLA_SYSTEM_NGTCP2=ON")
      endif()
    endif()
    file(SHA256 "${_dest}" _actual)
    if(NOT _actual STREQUAL _sum)
      message(FATAL_ERROR "ngtcp2 sources: ${_name} has SHA-256 ${_actual}, expected ${_sum}")
    endif()
  endforeach()

  list(GET _ng_files 0 _orig)
  list(GET _ng_files 1 _deb)
  file(ARCHIVE_EXTRACT INPUT "${_ng_root}/download/${_orig}" DESTINATION "${_ng_root}/unpack")
  file(ARCHIVE_EXTRACT INPUT "${_ng_root}/download/${_deb}" DESTINATION "${_ng_root}/unpack/ngtcp2-${_ng_version}")
  file(RENAME "${_ng_root}/unpack/ngtcp2-${_ng_version}" "${_ng_src}")

  # Debian's own patches in the order of their series file, then ours.
  file(STRINGS "${_ng_src}/debian/patches/series" _series REGEX "^[^#]")
  set(_all_patches)
  foreach(_p IN LISTS _series)
    string(STRIP "${_p}" _p)
    list(APPEND _all_patches "${_ng_src}/debian/patches/${_p}")
  endforeach()
  list(APPEND _all_patches ${_ng_patches})
  foreach(_p IN LISTS _all_patches)
    execute_process(COMMAND patch -p1 --forward --batch -i "${_p}"
      WORKING_DIRECTORY "${_ng_src}" RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "ngtcp2 sources: ${_p} does not apply:\n${_out}")
    endif()
  endforeach()
  file(TOUCH "${_ng_stamp}")
endif()

include(ExternalProject)
set(_ng_libs "${_ng_prefix}/lib/libngtcp2_static.a" "${_ng_prefix}/lib/libngtcp2_crypto_gnutls_static.a")
ExternalProject_Add(ngtcp2_bundled
  SOURCE_DIR "${_ng_src}"
  BINARY_DIR "${_ng_root}/build"
  INSTALL_DIR "${_ng_prefix}"
  CMAKE_ARGS
    -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
    -DCMAKE_INSTALL_LIBDIR=lib
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DENABLE_SHARED_LIB=OFF -DENABLE_STATIC_LIB=ON
    -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF -DENABLE_BORINGSSL=OFF -DENABLE_PICOTLS=OFF
    -DENABLE_WOLFSSL=OFF -DENABLE_JEMALLOC=OFF
    -DCMAKE_DISABLE_FIND_PACKAGE_Libev=ON -DCMAKE_DISABLE_FIND_PACKAGE_Libnghttp3=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_CUnit=ON
  BUILD_BYPRODUCTS ${_ng_libs}
  UPDATE_DISCONNECTED ON)

file(MAKE_DIRECTORY "${_ng_prefix}/include")
add_library(tevla_ngtcp2_core STATIC IMPORTED GLOBAL)
set_target_properties(tevla_ngtcp2_core PROPERTIES IMPORTED_LOCATION "${_ng_prefix}/lib/libngtcp2_static.a")
add_library(tevla_ngtcp2_crypto STATIC IMPORTED GLOBAL)
set_target_properties(tevla_ngtcp2_crypto PROPERTIES
  IMPORTED_LOCATION "${_ng_prefix}/lib/libngtcp2_crypto_gnutls_static.a")
add_library(tevla_ngtcp2 INTERFACE)
add_library(tevla::ngtcp2 ALIAS tevla_ngtcp2)
# The crypto helper calls into the core, so it comes first on the link line.
target_link_libraries(tevla_ngtcp2 INTERFACE tevla_ngtcp2_crypto tevla_ngtcp2_core)
target_include_directories(tevla_ngtcp2 INTERFACE "${_ng_prefix}/include")
target_compile_definitions(tevla_ngtcp2 INTERFACE NGTCP2_STATICLIB)
add_dependencies(tevla_ngtcp2 ngtcp2_bundled)
