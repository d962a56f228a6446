set(VEXIL_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

# vexil_subsystem(<target> DIRS <dir>... [EXCLUDE <file>...] [LINK <lib>...])
# One OBJECT library per subsystem, from every .cpp directly inside the listed
# folders (relative to the source root). Adding a source file needs no CMake edit.
function(vexil_subsystem name)
  cmake_parse_arguments(A "" "" "DIRS;EXCLUDE;LINK" ${ARGN})
  # Every subsystem goes into libVexil and vexil_internal (src/CMakeLists.txt reads the list).
  set_property(GLOBAL APPEND PROPERTY VEXIL_PARTS ${name})
  set(srcs)
  foreach(d IN LISTS A_DIRS)
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  foreach(x IN LISTS A_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_SOURCE_DIR}/${x})
  endforeach()
  if(NOT srcs)
    # Header-only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src ${VEXIL_GENERATED_DIR})
    target_link_libraries(${name} INTERFACE ${A_LINK})
    return()
  endif()
  add_library(${name} OBJECT ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${VEXIL_GENERATED_DIR})
  target_link_libraries(${name} PUBLIC ${A_LINK})
  target_link_libraries(${name} PRIVATE vexil_warnings)
endfunction()
