# msgpack-cxx headers (header-only). Debian's libmsgpack-cxx-dev depends on the
# distribution's default Boost, which conflicts with the newer Boost this build
# needs for Boost.JSON, so its headers are unpacked instead of installed: by
# scripts/setup.sh into .deps/msgpack, or here into the build tree, so that a
# plain `pip install .` works on a fresh clone too.
set(_msgpack_local ${CMAKE_CURRENT_SOURCE_DIR}/.deps/msgpack/usr/include)
set(_msgpack_build ${CMAKE_BINARY_DIR}/_deps/msgpack)

find_path(MSGPACK_INCLUDE_DIR msgpack.hpp
  PATHS ${_msgpack_local} ${_msgpack_build}/usr/include NO_DEFAULT_PATH)
if(NOT MSGPACK_INCLUDE_DIR)
  find_path(MSGPACK_INCLUDE_DIR msgpack.hpp)
endif()

if(NOT MSGPACK_INCLUDE_DIR)
  find_program(ZV_APT_GET apt-get)
  find_program(ZV_DPKG dpkg)
  if(ZV_APT_GET AND ZV_DPKG)
    message(STATUS "msgpack-cxx headers: unpacking Debian's libmsgpack-cxx-dev into the build tree")
    file(MAKE_DIRECTORY ${_msgpack_build}/deb)
    execute_process(COMMAND ${ZV_APT_GET} download -q libmsgpack-cxx-dev
      WORKING_DIRECTORY ${_msgpack_build}/deb RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    file(GLOB _debs ${_msgpack_build}/deb/libmsgpack-cxx-dev_*.deb)
    if(_rc EQUAL 0 AND _debs)
      list(GET _debs 0 _deb)
      execute_process(COMMAND ${ZV_DPKG} -x ${_deb} ${_msgpack_build} RESULT_VARIABLE _rc)
    endif()
    unset(MSGPACK_INCLUDE_DIR CACHE)
    find_path(MSGPACK_INCLUDE_DIR msgpack.hpp PATHS ${_msgpack_build}/usr/include NO_DEFAULT_PATH)
  endif()
endif()

if(NOT MSGPACK_INCLUDE_DIR)
  message(FATAL_ERROR
    "msgpack-cxx headers not found. On Debian run `apt-get update` (so that `apt-get download "
    "libmsgpack-cxx-dev` works), or unpack that package's headers and pass "
    "-DMSGPACK_INCLUDE_DIR=<dir containing msgpack.hpp>.")
endif()
