# What `cmake --install` puts under the prefix: the deliverables only (libraries, their public headers,
# the scanner application and the command-line tools), a pkg-config file and a CMake package for each
# library a host links. Programs and libraries find ours relative to themselves (no LD_LIBRARY_PATH,
# nothing of the build tree), whatever the prefix.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The SDK's own version (CaskorDentalOSXSDKVersionNumber); plat ships with it.
set(VEXIL_SDK_VERSION 1.0.0)
# plat is the scanner stack's own: it goes into a folder of its own, not beside the system's libraries.
set(VEXIL_PLAT_LIBDIR ${CMAKE_INSTALL_LIBDIR}/CaskorDentalOSXSDK)
# The application is started by the host program, not by a person: libexec, in a folder that also
# holds the link to the SDK it loads from its own folder.
set(VEXIL_APP_DIR ${CMAKE_INSTALL_LIBEXECDIR}/RibbexApp)

function(vexil_rpath_to out from to)
  file(RELATIVE_PATH rel ${CMAKE_INSTALL_PREFIX}/${from} ${CMAKE_INSTALL_PREFIX}/${to})
  if(rel STREQUAL "")
    set(${out} "$ORIGIN" PARENT_SCOPE)
  else()
    set(${out} "$ORIGIN/${rel}" PARENT_SCOPE)
  endif()
endfunction()

# Shared libraries carry a version and a soname.
set_target_properties(Vexil PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
string(REGEX MATCH "^[0-9]+" sdk_major ${VEXIL_SDK_VERSION})
set_target_properties(CaskorDentalOSXSDK plat PROPERTIES VERSION ${VEXIL_SDK_VERSION} SOVERSION ${sdk_major})
vexil_rpath_to(rpath ${CMAKE_INSTALL_LIBDIR} ${VEXIL_PLAT_LIBDIR})
set_target_properties(CaskorDentalOSXSDK PROPERTIES INSTALL_RPATH "${rpath}")
vexil_rpath_to(rpath ${VEXIL_APP_DIR} ${VEXIL_PLAT_LIBDIR})
set_target_properties(RibbexApp PROPERTIES INSTALL_RPATH "${rpath}")
vexil_rpath_to(rpath ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_LIBDIR})
set_target_properties(vexil-capture PROPERTIES INSTALL_RPATH "${rpath}")

set(vexil_include ${CMAKE_INSTALL_INCLUDEDIR}/vexil)
set(sdk_include ${CMAKE_INSTALL_INCLUDEDIR}/CaskorDentalOSXSDK)

# libVexil. The header keeps the include line of the project's own hosts: #include "core/Vexil.h".
install(TARGETS Vexil EXPORT VexilTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${vexil_include})
install(FILES ${PROJECT_SOURCE_DIR}/src/core/Vexil.h ${PROJECT_SOURCE_DIR}/src/core/errcodes.h
  DESTINATION ${vexil_include}/core)

# The JNI bridge, beside libVexil; the JVM loads it by its plain name, so the name link goes with it.
if(TARGET vexilJ)
  set_target_properties(vexilJ PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                                          INSTALL_RPATH "$ORIGIN")
  install(TARGETS vexilJ LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# The scanner SDK with its headers (C linkage, C++ declarations): #include "scanner-sdk/CaskorDentalOSXSDK.h".
install(TARGETS CaskorDentalOSXSDK EXPORT CaskorDentalOSXSDKTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${sdk_include})
install(FILES
  ${PROJECT_SOURCE_DIR}/scanner-sdk/CaskorDentalOSXSDK.h
  ${PROJECT_SOURCE_DIR}/scanner-sdk/calibrationData.h
  ${PROJECT_SOURCE_DIR}/scanner-sdk/calibrationTransfer.h
  ${PROJECT_SOURCE_DIR}/scanner-sdk/scannerInfo.h
  ${PROJECT_SOURCE_DIR}/scanner-sdk/sdkExport.h
  ${PROJECT_SOURCE_DIR}/scanner-sdk/sdkResources.h
  DESTINATION ${sdk_include}/scanner-sdk)
# Nothing links plat but the SDK and the application: no name link.
install(TARGETS plat LIBRARY DESTINATION ${VEXIL_PLAT_LIBDIR} NAMELINK_SKIP)

# The scanner application, and the link through which it finds the SDK in its own folder.
install(TARGETS RibbexApp RUNTIME DESTINATION ${VEXIL_APP_DIR})
file(RELATIVE_PATH sdk_from_app ${CMAKE_INSTALL_PREFIX}/${VEXIL_APP_DIR} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
set(sdk_soname libCaskorDentalOSXSDK.so.${sdk_major})
install(CODE "
  set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VEXIL_APP_DIR}/libCaskorDentalOSXSDK.so\")
  message(STATUS \"Installing: \${link}\")
  file(REMOVE \"\${link}\")
  file(CREATE_LINK \"${sdk_from_app}/${sdk_soname}\" \"\${link}\" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${link}\")")

# The command-line tools.
install(TARGETS vexil-capture make-sample-image RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# pkg-config files, written at install time: prefix is the one given to `cmake --install`, and libdir
# and includedir below it are written as ${prefix}/..., so that a moved prefix
# (pkg-config --define-prefix) moves them too.
function(vexil_install_pc name template version)
  file(READ ${template} text)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    set(libdir \"${CMAKE_INSTALL_LIBDIR}\")
    set(includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(pc_dir \"\${libdir}\")
    if(NOT IS_ABSOLUTE \"\${pc_dir}\")
      set(pc_dir \"\${prefix}/\${pc_dir}\")
    endif()
    foreach(v libdir includedir)
      if(NOT IS_ABSOLUTE \"\${\${v}}\")
        set(\${v} \"\\\${prefix}/\${\${v}}\")
      endif()
    endforeach()
    set(VERSION \"${version}\")
    string(CONFIGURE [==[${text}]==] pc @ONLY)
    set(pc_file \"\$ENV{DESTDIR}\${pc_dir}/pkgconfig/${name}.pc\")
    message(STATUS \"Installing: \${pc_file}\")
    file(WRITE \"\${pc_file}\" \"\${pc}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc_file}\")")
endfunction()
vexil_install_pc(vexil ${CMAKE_CURRENT_LIST_DIR}/vexil.pc.in ${PROJECT_VERSION})
vexil_install_pc(CaskorDentalOSXSDK ${CMAKE_CURRENT_LIST_DIR}/CaskorDentalOSXSDK.pc.in ${VEXIL_SDK_VERSION})

# CMake packages: find_package(Vexil) gives Vexil::Vexil, find_package(CaskorDentalOSXSDK) gives
# CaskorDentalOSXSDK::CaskorDentalOSXSDK.
function(vexil_install_package name version)
  set(dir ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/package/${name})
  install(EXPORT ${name}Targets NAMESPACE ${name}:: DESTINATION ${dir})
  file(WRITE ${gen}/${name}Config.cmake.in
    "@PACKAGE_INIT@\ninclude(\"\${CMAKE_CURRENT_LIST_DIR}/${name}Targets.cmake\")\ncheck_required_components(${name})\n")
  configure_package_config_file(${gen}/${name}Config.cmake.in ${gen}/${name}Config.cmake INSTALL_DESTINATION ${dir})
  write_basic_package_version_file(${gen}/${name}ConfigVersion.cmake VERSION ${version} COMPATIBILITY SameMajorVersion)
  install(FILES ${gen}/${name}Config.cmake ${gen}/${name}ConfigVersion.cmake DESTINATION ${dir})
endfunction()
vexil_install_package(Vexil ${PROJECT_VERSION})
vexil_install_package(CaskorDentalOSXSDK ${VEXIL_SDK_VERSION})
