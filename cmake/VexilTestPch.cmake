# Precompiled header of the test executables: GoogleTest and the standard headers most tests use. It
# cuts the compile time of a test source by a third, and test sources are a third of a clean build. The
# test executables share one, made by a target of their flags (tests/CMakeLists.txt); their definitions
# that differ appear in none of its headers.
#
# Default: on, unless the compiler runs under a ccache that caches (CCACHE_DISABLE unset when
# configuring): ccache caches no compile that uses a precompiled header, and the shared cache of
# incremental builds then does better without it.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache" AND NOT DEFINED ENV{CCACHE_DISABLE})
  set(_vexil_test_pch_default OFF)
else()
  set(_vexil_test_pch_default ON)
endif()
option(VEXIL_TEST_PCH "Precompile GoogleTest and common standard headers for the tests" ${_vexil_test_pch_default})

set(VEXIL_TEST_PCH_HEADERS
    <gtest/gtest.h>
    <algorithm>
    <atomic>
    <chrono>
    <cmath>
    <cstdint>
    <cstring>
    <functional>
    <map>
    <memory>
    <mutex>
    <random>
    <sstream>
    <string>
    <thread>
    <vector>)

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
