if(VEXIL_SANITIZE STREQUAL "ON")
  set(VEXIL_SANITIZE "address;undefined")
endif()
if(VEXIL_SANITIZE AND NOT VEXIL_SANITIZE STREQUAL "OFF")
  string(REPLACE ";" "," _san "${VEXIL_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_san})
  # GCC 12's flow analysis under the sanitizers reports libstdc++'s own std::function and std::regex
  # members as maybe uninitialized, a known false positive; it stays a warning, not an error.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-error=maybe-uninitialized)
  endif()
  message(STATUS "Sanitizers: ${_san}")
endif()
