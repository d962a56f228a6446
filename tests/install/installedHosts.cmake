# Installs the build into a temporary prefix, checks that the installed tree holds the deliverables only
# and needs nothing of the source or build tree, then builds tiny hosts against it the two ways a host
# does (pkg-config, find_package) and runs them, with the installed tools and the application.
#   -DBUILD_DIR -DSOURCE_DIR          the build to install and the tree it came from
#   -DHOSTS=<dir>                     the hosts' sources (copied away before building)
#   -DCC -DCXX -DGENERATOR            compilers and generator of the hosts' builds
#   -DVEXIL_VERSION -DSDK_VERSION     the packages' versions
#   -DWITH_JNI=1|0                    whether the JNI bridge was built
string(RANDOM LENGTH 10 tag)
set(base $ENV{TMPDIR})
if(NOT base)
  set(base /tmp)
endif()
set(tmp ${base}/vexil-install-${tag})
set(P ${tmp}/prefix)
file(MAKE_DIRECTORY ${tmp})

# Nothing from the calling environment may lead the hosts' builds or runs elsewhere.
foreach(v LD_LIBRARY_PATH LIBRARY_PATH CPATH C_INCLUDE_PATH CPLUS_INCLUDE_PATH CMAKE_PREFIX_PATH PKG_CONFIG_PATH
          CFLAGS CXXFLAGS LDFLAGS)
  unset(ENV{${v}})
endforeach()
set(ENV{PKG_CONFIG_PATH} ${P}/lib/pkgconfig)
set(ENV{PLAT_LOG_STDERR} 0)

# Failures are gathered (a global property, whatever the scope) and reported once the folder is gone.
function(fail text)
  set_property(GLOBAL APPEND_STRING PROPERTY install_errors "${text}\n")
endfunction()
function(failed out)
  get_property(e GLOBAL PROPERTY install_errors)
  if(e)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Runs a command (the remaining arguments) in dir, leaving its exit status in rc; a failure is recorded
# with the command's output.
macro(run step dir)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE out TIMEOUT 120)
  if(NOT rc EQUAL 0)
    fail("${step}: exit ${rc}\n${out}")
  endif()
endmacro()

# Whether text names the source or the build tree (the build tree may lie inside the source tree).
function(names_tree text out)
  string(FIND "${text}" "${SOURCE_DIR}" a)
  string(FIND "${text}" "${BUILD_DIR}" b)
  if(a GREATER -1 OR b GREATER -1)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(in_prefix path out)
  string(FIND "${path}" "${P}/" at)
  if(at EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(check_tree)
  run("cmake --install" ${tmp} ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${P})
  if(NOT rc EQUAL 0)
    return()
  endif()

  # The deliverables and nothing else (no test program, simulator, fuzz target or benchmark).
  set(expected
      bin/make-sample-image bin/vexil-capture
      include/CaskorDentalOSXSDK/scanner-sdk/CaskorDentalOSXSDK.h
      include/CaskorDentalOSXSDK/scanner-sdk/calibrationData.h
      include/CaskorDentalOSXSDK/scanner-sdk/calibrationTransfer.h
      include/CaskorDentalOSXSDK/scanner-sdk/scannerInfo.h include/CaskorDentalOSXSDK/scanner-sdk/sdkExport.h
      include/CaskorDentalOSXSDK/scanner-sdk/sdkResources.h
      include/vexil/core/Vexil.h include/vexil/core/errcodes.h
      lib/CaskorDentalOSXSDK/libplat.so.1 lib/CaskorDentalOSXSDK/libplat.so.${SDK_VERSION}
      lib/libCaskorDentalOSXSDK.so lib/libCaskorDentalOSXSDK.so.1 lib/libCaskorDentalOSXSDK.so.${SDK_VERSION}
      lib/libVexil.so lib/libVexil.so.${VEXIL_MAJOR} lib/libVexil.so.${VEXIL_VERSION}
      lib/pkgconfig/CaskorDentalOSXSDK.pc lib/pkgconfig/vexil.pc
      libexec/RibbexApp/RibbexApp libexec/RibbexApp/libCaskorDentalOSXSDK.so)
  if(WITH_JNI)
    list(APPEND expected lib/libvexilJ.so lib/libvexilJ.so.${VEXIL_MAJOR} lib/libvexilJ.so.${VEXIL_VERSION})
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${P} ${P}/*)
  list(FILTER files EXCLUDE REGEX "^lib/cmake/(Vexil|CaskorDentalOSXSDK)/[^/]+\\.cmake$")
  list(SORT files)
  list(SORT expected)
  if(NOT files STREQUAL expected)
    string(REPLACE ";" "\n  " got "${files}")
    fail("installed files differ from the deliverables:\n  ${got}")
  endif()
  foreach(f lib/cmake/Vexil/VexilConfig.cmake lib/cmake/CaskorDentalOSXSDK/CaskorDentalOSXSDKConfig.cmake)
    if(NOT EXISTS ${P}/${f})
      fail("missing ${f}")
    endif()
  endforeach()

  # Text files name the prefix, never the trees the build came from.
  file(GLOB_RECURSE texts ${P}/lib/pkgconfig/* ${P}/lib/cmake/*)
  foreach(f IN LISTS texts)
    file(READ ${f} text)
    names_tree("${text}" bad)
    if(bad)
      fail("${f} names the source or build tree")
    endif()
  endforeach()

  # Programs and libraries: a soname for each library, a search path relative to the file, and every
  # dependency found without the build tree.
  file(GLOB_RECURSE elves ${P}/bin/* ${P}/libexec/*/RibbexApp ${P}/lib/*.so.*.*)
  foreach(f IN LISTS elves)
    execute_process(COMMAND readelf -d ${f} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      fail("readelf -d ${f} failed")
      continue()
    endif()
    if(f MATCHES "\\.so\\." AND NOT dyn MATCHES "\\(SONAME\\)")
      fail("${f} has no soname")
    endif()
    string(REGEX MATCHALL "\\((RPATH|RUNPATH)\\)[^\n]*" lines "${dyn}")
    foreach(l IN LISTS lines)
      string(REGEX REPLACE "^[^[]*\\[(.*)\\]$" "\\1" paths "${l}")
      string(REPLACE ":" ";" paths "${paths}")
      foreach(p IN LISTS paths)
        if(NOT p MATCHES "^\\$ORIGIN(/|$)")
          fail("${f}: search path not relative to the file: ${p}")
        endif()
      endforeach()
    endforeach()
    # Outside its debug information a file names no folder of the building machine (__FILE__ in the
    # log and exception macros).
    get_filename_component(name ${f} NAME)
    execute_process(COMMAND objcopy --strip-debug ${f} ${tmp}/stripped-${name} RESULT_VARIABLE rc)
    if(rc EQUAL 0)
      file(STRINGS ${tmp}/stripped-${name} paths REGEX "${SOURCE_DIR}/")
      if(paths)
        list(LENGTH paths n)
        list(GET paths 0 first)
        fail("${f}: ${n} strings outside the debug information name the source tree, e.g. ${first}")
      endif()
      file(REMOVE ${tmp}/stripped-${name})
    else()
      fail("objcopy --strip-debug ${f} failed")
    endif()
    execute_process(COMMAND ldd ${f} OUTPUT_VARIABLE deps ERROR_VARIABLE deps RESULT_VARIABLE rc)
    names_tree("${deps}" bad)
    if(NOT rc EQUAL 0 OR deps MATCHES "not found" OR bad)
      fail("ldd ${f}:\n${deps}")
    endif()
  endforeach()
endfunction()

# Flags of the packages' pkg-config files, each path inside the prefix.
function(pc_flags package out)
  execute_process(COMMAND pkg-config --cflags --libs ${package} OUTPUT_VARIABLE flags RESULT_VARIABLE rc
                  ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    fail("pkg-config ${package}: ${err}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  foreach(f IN LISTS flags)
    if(f MATCHES "^-[IL](.*)$")
      in_prefix("${CMAKE_MATCH_1}" inside)
      if(NOT inside)
        fail("pkg-config ${package}: ${f} lies outside the prefix")
      endif()
    endif()
  endforeach()
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

# The hosts, from a copy of their sources; each run on a folder of its own.
function(run_hosts kind dir)
  file(MAKE_DIRECTORY ${tmp}/${kind}-root ${tmp}/${kind}-root/Config ${tmp}/${kind}-sdk)
  run("${kind} vexilHost" ${tmp} ${dir}/vexilHost ${tmp}/${kind}-root ${VEXIL_VERSION})
  if(rc EQUAL 0 AND NOT EXISTS ${tmp}/${kind}-root/Logs/Vexil.log)
    fail("${kind} vexilHost: no log in its data root")
  endif()
  run("${kind} sdkHost" ${tmp} ${dir}/sdkHost ${tmp}/${kind}-sdk ${SDK_VERSION})
endfunction()

# A prefix moved elsewhere: pkg-config --define-prefix takes the prefix from where the .pc files lie,
# and every path of the flags must follow it.
function(check_pc_moved package)
  set(moved ${tmp}/moved/lib/pkgconfig)
  file(MAKE_DIRECTORY ${moved})
  file(COPY ${P}/lib/pkgconfig/${package}.pc DESTINATION ${moved})
  execute_process(COMMAND pkg-config --define-prefix --cflags --libs ${package} OUTPUT_VARIABLE flags
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    fail("pkg-config --define-prefix ${package}: ${err}")
    return()
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  foreach(f IN LISTS flags)
    if(f MATCHES "^-[IL](.*)$" AND NOT CMAKE_MATCH_1 MATCHES "^${tmp}/moved/")
      fail("pkg-config --define-prefix ${package}: ${f} does not follow the moved prefix")
    endif()
  endforeach()
endfunction()

function(check_pkg_config)
  set(dir ${tmp}/pkg-config)
  file(MAKE_DIRECTORY ${dir})
  set(kept $ENV{PKG_CONFIG_PATH})
  set(ENV{PKG_CONFIG_PATH} ${tmp}/moved/lib/pkgconfig)
  check_pc_moved(vexil)
  check_pc_moved(CaskorDentalOSXSDK)
  set(ENV{PKG_CONFIG_PATH} ${kept})
  pc_flags(vexil vexil_flags)
  pc_flags(CaskorDentalOSXSDK sdk_flags)
  run("cc with pkg-config" ${dir} ${CC} -std=c99 -Wall -Wextra -pedantic -Werror ${tmp}/src/vexilHost.c
      ${vexil_flags} -Wl,-rpath,${P}/lib -o vexilHost)
  set(rc_c ${rc})
  run("c++ with pkg-config" ${dir} ${CXX} -Wall -Wextra -Werror ${tmp}/src/sdkHost.cpp ${sdk_flags}
      -Wl,-rpath,${P}/lib -o sdkHost)
  if(rc_c EQUAL 0 AND rc EQUAL 0)
    run_hosts(pkg-config ${dir})
  endif()
endfunction()

function(check_find_package)
  set(dir ${tmp}/find-package)
  run("find_package configure" ${tmp} ${CMAKE_COMMAND} -S ${tmp}/src -B ${dir} -G ${GENERATOR}
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${P}
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
      -DVEXIL_VERSION=${VEXIL_VERSION} -DSDK_VERSION=${SDK_VERSION})
  if(NOT rc EQUAL 0)
    return()
  endif()
  foreach(package Vexil CaskorDentalOSXSDK)
    file(STRINGS ${dir}/CMakeCache.txt found REGEX "^${package}_DIR:PATH=")
    string(REPLACE "${package}_DIR:PATH=" "" found "${found}")
    if(NOT found STREQUAL "${P}/lib/cmake/${package}")
      fail("find_package(${package}) found ${found}, not the installed package")
    endif()
  endforeach()
  run("find_package build" ${tmp} ${CMAKE_COMMAND} --build ${dir})
  if(rc EQUAL 0)
    run_hosts(find-package ${dir})
  endif()
endfunction()

# The installed tools capture from the demo device; the installed application loads its SDK (it then
# refuses the patient id "a/b" with its usage line, exit code 2, before it opens a window).
function(check_programs)
  set(R ${tmp}/demo)
  file(MAKE_DIRECTORY ${R}/Config ${R}/Samples ${R}/Images ${R}/Temp ${R}/Logs)
  file(WRITE ${R}/Config/vexil.ini "[LOGFILE]\nLogFilePath = ${R}/Logs\n[PATHS]\nImagesDir = ${R}/Images\n"
       "TempDir = ${R}/Temp\nSamplesDir = ${R}/Samples\nConfigFiles = ${R}/Config\nReadOnlyDir = ${R}\n")
  run("make-sample-image" ${tmp} ${P}/bin/make-sample-image ${R}/Samples/db_image_pan0.tif)
  run("vexil-capture" ${tmp} ${P}/bin/vexil-capture --root ${R} --out ${R}/Images/demo.tif)
  if(rc EQUAL 0 AND NOT EXISTS ${R}/Images/demo.tif)
    fail("vexil-capture wrote no image")
  endif()
  file(MAKE_DIRECTORY ${tmp}/app/run)
  file(CHMOD ${tmp}/app/run PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PLAT_ROOT=${tmp}/app QT_QPA_PLATFORM=offscreen
                          XDG_RUNTIME_DIR=${tmp}/app/run
                          ${P}/libexec/RibbexApp/RibbexApp a/b
                  WORKING_DIRECTORY ${tmp} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 30)
  if(NOT rc EQUAL 2)
    fail("RibbexApp: exit ${rc} where its usage line was due\n${out}")
  endif()
endfunction()

string(REGEX MATCH "^[0-9]+" VEXIL_MAJOR ${VEXIL_VERSION})
file(COPY ${HOSTS}/ DESTINATION ${tmp}/src)
check_tree()
failed(bad)
if(NOT bad)
  check_pkg_config()
  check_find_package()
  check_programs()
endif()

file(REMOVE_RECURSE ${tmp})
get_property(errors GLOBAL PROPERTY install_errors)
if(errors)
  message(FATAL_ERROR "${errors}")
endif()
