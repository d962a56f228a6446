# Precompiled header of the test executables: GoogleTest and the standard headers most tests use. It
# halves the compile time of a test source, which is most of a clean build; each test executable
# builds its own from its own flags.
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

# vexil_test_pch(<target>): the header for a test executable (C++ sources only).
function(vexil_test_pch target)
  if(VEXIL_TEST_PCH)
    target_precompile_headers(${target} PRIVATE ${VEXIL_TEST_PCH_HEADERS})
  endif()
endfunction()
