if(VEXIL_SANITIZE STREQUAL "ON")
  set(VEXIL_SANITIZE "address;undefined")
endif()
# Environment entries every test gets (tests/CMakeLists.txt), passed on to the processes tests start.
set(VEXIL_TEST_ENV "")
if(VEXIL_SANITIZE AND NOT VEXIL_SANITIZE STREQUAL "OFF")
  string(REPLACE ";" "," _san "${VEXIL_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_san})
  # GCC 12's flow analysis under the sanitizers reports libstdc++'s own std::function and std::regex
  # members as maybe uninitialized, a known false positive; it stays a warning, not an error.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-error=maybe-uninitialized)
  endif()
  # Leaks that other libraries leave at exit are suppressed by name (cmake/lsan.supp).
  if("address" IN_LIST VEXIL_SANITIZE OR "leak" IN_LIST VEXIL_SANITIZE)
    set(VEXIL_TEST_ENV "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp:print_suppressions=0")
  endif()
  message(STATUS "Sanitizers: ${_san}")
endif()
