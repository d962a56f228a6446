# Precompiled headers: the standard headers most of libVexil's sources use, and for the test executables
# GoogleTest besides. Parsing them is a sixth of a library source's compile time and a third of a test
# source's. The test executables share one header, made by a target of their flags (tests/CMakeLists.txt);
# the library's parts share one (cmake/VexilTargets.cmake). A header that does not fit a source is an
# error under VEXIL_WERROR (-Winvalid-pch).
#
# Default: on, unless the compiler runs under a ccache that caches (CCACHE_DISABLE unset when
# configuring): ccache caches no compile that uses a precompiled header, and the shared cache of
# incremental builds then does better without it.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache" AND NOT DEFINED ENV{CCACHE_DISABLE})
  set(_vexil_pch_default OFF)
else()
  set(_vexil_pch_default ON)
endif()
option(VEXIL_PCH "Precompile common standard headers for libVexil's sources" ${_vexil_pch_default})
option(VEXIL_TEST_PCH "Precompile GoogleTest and common standard headers for the tests" ${_vexil_pch_default})

set(VEXIL_PCH_HEADERS
    <algorithm>
    <atomic>
    <chrono>
    <cmath>
    <condition_variable>
    <cstdint>
    <cstdio>
    <cstdlib>
    <cstring>
    <functional>
    <list>
    <map>
    <memory>
    <mutex>
    <sstream>
    <stdexcept>
    <string>
    <unordered_map>
    <utility>
    <vector>)

# vexil_lib_pch(<target>): the library's header for one of its parts; a source with options of its own
# (SKIP_PRECOMPILE_HEADERS) compiles without. One target makes it with the library's flags and no
# definitions at all: GCC takes a header only where every definition it was made with is also set.
function(vexil_lib_pch target)
  if(NOT VEXIL_PCH)
    return()
  endif()
  if(NOT TARGET vexil_lib_pch)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/vexil_lib_pch.cpp CONTENT "")
    add_library(vexil_lib_pch OBJECT ${CMAKE_BINARY_DIR}/vexil_lib_pch.cpp)
    target_link_libraries(vexil_lib_pch PRIVATE vexil_warnings)
    target_precompile_headers(vexil_lib_pch PRIVATE ${VEXIL_PCH_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM vexil_lib_pch)
endfunction()

set(VEXIL_TEST_PCH_HEADERS <gtest/gtest.h> ${VEXIL_PCH_HEADERS} <random> <thread>)

# vexil_test_pch_maker(<target> <options>... LINK <libs>...): the target that makes the header, with the
# test executables' own compile options and the libraries that give their flags (one of them its main).
# An executable, as they are: its objects are position-independent the same way.
function(vexil_test_pch_maker target)
  cmake_parse_arguments(A "" "" "LINK" ${ARGN})
  if(VEXIL_TEST_PCH)
    file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp CONTENT "")
    add_executable(${target} ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
    target_compile_options(${target} PRIVATE ${A_UNPARSED_ARGUMENTS})
    target_link_libraries(${target} PRIVATE ${A_LINK})
    target_precompile_headers(${target} PRIVATE ${VEXIL_TEST_PCH_HEADERS})
  endif()
endfunction()

# vexil_test_pch(<target> <maker>): the header for a test executable (C++ sources only).
function(vexil_test_pch target maker)
  if(VEXIL_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM ${maker})
  endif()
endfunction()
