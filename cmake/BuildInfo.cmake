# Build facts for the library's version record. "unknown" where git is absent.
set(VEXIL_GIT_COMMIT "unknown")
set(VEXIL_GIT_BRANCH "unknown")
set(VEXIL_GIT_COMMIT_DATE "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _out RESULT_VARIABLE _rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_rc EQUAL 0 AND _out)
    set(VEXIL_GIT_COMMIT "${_out}")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _out RESULT_VARIABLE _rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_rc EQUAL 0 AND _out)
    set(VEXIL_GIT_BRANCH "${_out}")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ci
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _out RESULT_VARIABLE _rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_rc EQUAL 0 AND _out)
    set(VEXIL_GIT_COMMIT_DATE "${_out}")
  endif()
endif()
string(TIMESTAMP VEXIL_BUILD_TIME "%Y-%m-%d %H:%M:%S")
cmake_host_system_information(RESULT VEXIL_BUILD_HOST QUERY HOSTNAME)
if(NOT VEXIL_BUILD_HOST)
  set(VEXIL_BUILD_HOST "unknown")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/buildinfo.h.in ${CMAKE_BINARY_DIR}/generated/vexil_buildinfo.h @ONLY)
