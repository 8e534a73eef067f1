# The portable module: what a wheel ships to any Linux with glibc 2.28 or newer.
#
# Every C library goes inside the module: Debian's own static archives of
# OpenSSL, SQLite and zlib, and libcurl, simdjson and libsecp256k1 built from
# Debian's sources of the installed versions (scripts/portable_deps.sh; Debian
# ships no position-independent archive of them). Their headers are the
# installed ones, so the core compiles exactly as in the development build
# (and its objects come from the compiler cache).
#
# The toolchain's glibc is newer than the floor, so some of the calls these
# objects make bind to symbol versions older systems lack;
# zorvane_portable_module() redirects each to the version the floor has
# (src/compat/glibc_floor.cpp), and cmake/check_glibc_floor.cmake fails the
# build if any is left. auditwheel then tags the wheel by what is left.
set(ZORVANE_GLIBC_FLOOR 2.28)

set(ZORVANE_DEPS_DIR "${CMAKE_CURRENT_SOURCE_DIR}/build/deps" CACHE PATH
    "Where scripts/portable_deps.sh keeps the static libcurl and the sources of simdjson and libsecp256k1")
execute_process(COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/scripts/portable_deps.sh" "${ZORVANE_DEPS_DIR}"
                RESULT_VARIABLE _zv_deps_rc)
if(NOT _zv_deps_rc EQUAL 0)
  message(FATAL_ERROR "scripts/portable_deps.sh failed")
endif()

# Static archives only from here on: a library missing as one fails the
# configuration instead of slipping in as a shared dependency.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(ZLIB REQUIRED)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${ZORVANE_DEPS_DIR}/curl/lib/libcurl.a"
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")

# simdjson's own single-file library; third-party code, so its warnings are not ours.
add_library(zorvane_simdjson STATIC "${ZORVANE_DEPS_DIR}/simdjson/simdjson.cpp")
target_compile_options(zorvane_simdjson PRIVATE -w)
target_compile_definitions(zorvane_simdjson PUBLIC SIMDJSON_THREADS_ENABLED=1)  # as Debian builds it
add_library(simdjson::simdjson ALIAS zorvane_simdjson)

# libsecp256k1 as Debian configures it for amd64 (x86-64 assembly, the
# default table sizes), with the one optional module the signers use.
enable_language(C)
set(_zv_secp "${ZORVANE_DEPS_DIR}/secp256k1")
add_library(zorvane_secp256k1 STATIC "${_zv_secp}/src/secp256k1.c" "${_zv_secp}/src/precomputed_ecmult.c"
            "${_zv_secp}/src/precomputed_ecmult_gen.c")
target_include_directories(zorvane_secp256k1 PRIVATE "${_zv_secp}/include" "${_zv_secp}/src")
target_compile_definitions(zorvane_secp256k1 PRIVATE ENABLE_MODULE_RECOVERY=1 ECMULT_WINDOW_SIZE=15
                           ECMULT_GEN_PREC_BITS=4 $<$<STREQUAL:${CMAKE_SYSTEM_PROCESSOR},x86_64>:USE_ASM_X86_64=1>)
target_compile_options(zorvane_secp256k1 PRIVATE -w)
add_library(PkgConfig::SECP256K1 ALIAS zorvane_secp256k1)

# The glibc symbols redirected to their versions at the floor: the names
# src/compat/glibc_floor.cpp forwards (ZV_FORWARD) or stands in for (__wrap_).
file(STRINGS "${CMAKE_CURRENT_SOURCE_DIR}/src/compat/glibc_floor.cpp" _zv_floor_lines
     REGEX "^ZV_FORWARD\\([A-Za-z0-9_]+,|__wrap_[A-Za-z0-9_]+")
set(ZORVANE_GLIBC_WRAPPED)
foreach(line IN LISTS _zv_floor_lines)
  if(line MATCHES "^ZV_FORWARD\\(([A-Za-z0-9_]+),")
    list(APPEND ZORVANE_GLIBC_WRAPPED "${CMAKE_MATCH_1}")
  elseif(line MATCHES "__wrap_([A-Za-z0-9_]+)")
    list(APPEND ZORVANE_GLIBC_WRAPPED "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES ZORVANE_GLIBC_WRAPPED)

function(zorvane_portable_module target)
  target_sources(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src/compat/glibc_floor.cpp"
                 "${CMAKE_CURRENT_SOURCE_DIR}/src/compat/sqlite_locks.cpp")
  # The static SQLite and OpenSSL load extensions and use libm.
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS} m)
  foreach(sym IN LISTS ZORVANE_GLIBC_WRAPPED)
    target_link_options(${target} PRIVATE "LINKER:--wrap=${sym}")
  endforeach()
  # Before glibc 2.34 the threads and dynamic-loading functions live in
  # libpthread and libdl: the module asks for both, so they are loaded
  # wherever it is (on newer systems they are empty).
  target_link_options(${target} PRIVATE "LINKER:--push-state,--no-as-needed"
                      "LINKER:-l:libpthread.so.0,-l:libdl.so.2" "LINKER:--pop-state")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:${target}> -DFLOOR=${ZORVANE_GLIBC_FLOOR}
            -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_glibc_floor.cmake"
    VERBATIM)
endfunction()
