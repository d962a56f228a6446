# Third-party libraries, all from Debian packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread filesystem date_time system)

find_path(INIPARSER_INCLUDE_DIR iniparser.h PATH_SUFFIXES iniparser REQUIRED)
find_library(INIPARSER_LIBRARY iniparser REQUIRED)
add_library(vexil_iniparser INTERFACE)
target_include_directories(vexil_iniparser SYSTEM INTERFACE ${INIPARSER_INCLUDE_DIR})
target_link_libraries(vexil_iniparser INTERFACE ${INIPARSER_LIBRARY})

# FANN (single precision): the autofocus networks.
find_path(FANN_INCLUDE_DIR fann.h REQUIRED)
find_library(FANN_LIBRARY fann REQUIRED)
add_library(vexil_fann INTERFACE)
target_include_directories(vexil_fann SYSTEM INTERFACE ${FANN_INCLUDE_DIR})
target_link_libraries(vexil_fann INTERFACE ${FANN_LIBRARY})

# libmd: the MD5 routines behind the device logins.
find_path(LIBMD_INCLUDE_DIR md5.h REQUIRED)
find_library(LIBMD_LIBRARY md REQUIRED)
add_library(vexil_md INTERFACE)
target_include_directories(vexil_md SYSTEM INTERFACE ${LIBMD_INCLUDE_DIR})
target_link_libraries(vexil_md INTERFACE ${LIBMD_LIBRARY})

# OpenCV: core and imgproc only (Debian's lighter -dev packages ship no CMake config).
find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
find_library(OPENCV_CORE_LIBRARY opencv_core REQUIRED)
find_library(OPENCV_IMGPROC_LIBRARY opencv_imgproc REQUIRED)
add_library(vexil_opencv INTERFACE)
target_include_directories(vexil_opencv SYSTEM INTERFACE ${OPENCV_INCLUDE_DIR})
target_link_libraries(vexil_opencv INTERFACE ${OPENCV_IMGPROC_LIBRARY} ${OPENCV_CORE_LIBRARY})
set(VEXIL_HAVE_OPENCV ON)
# OpenCV's photo module (inpainting), a reference of the benchmarks only.
find_library(OPENCV_PHOTO_LIBRARY opencv_photo)
if(OPENCV_PHOTO_LIBRARY)
  add_library(vexil_opencv_photo INTERFACE)
  target_link_libraries(vexil_opencv_photo INTERFACE ${OPENCV_PHOTO_LIBRARY} vexil_opencv)
  target_compile_definitions(vexil_opencv_photo INTERFACE VEXIL_HAVE_OPENCV_PHOTO=1)
endif()

find_package(TIFF REQUIRED)
find_package(JPEG REQUIRED)
add_library(vexil_jpeg INTERFACE)
target_link_libraries(vexil_jpeg INTERFACE JPEG::JPEG)

find_package(ZLIB REQUIRED)
add_library(vexil_zlib INTERFACE)
target_link_libraries(vexil_zlib INTERFACE ZLIB::ZLIB)

# DCMTK's IJG 12-bit codec for 12-bit JPEG (libdcmtk-dev): its JPEG classes live in dcmjpeg over ijg12,
# with dcmimgle, dcmdata, ofstd and oflog beneath them.
find_path(DCMTK_INCLUDE_DIR dcmtk/dcmjpeg/djcodece.h REQUIRED)
find_library(DCMTK_IJG12_LIBRARY ijg12 REQUIRED)
find_library(DCMTK_DCMJPEG_LIBRARY dcmjpeg REQUIRED)
find_library(DCMTK_DCMIMGLE_LIBRARY dcmimgle REQUIRED)
find_library(DCMTK_DCMDATA_LIBRARY dcmdata REQUIRED)
find_library(DCMTK_OFLOG_LIBRARY oflog REQUIRED)
find_library(DCMTK_OFSTD_LIBRARY ofstd REQUIRED)
add_library(vexil_dcmtk INTERFACE)
target_include_directories(vexil_dcmtk SYSTEM INTERFACE ${DCMTK_INCLUDE_DIR})
target_link_libraries(vexil_dcmtk INTERFACE ${DCMTK_DCMJPEG_LIBRARY} ${DCMTK_IJG12_LIBRARY} ${DCMTK_DCMIMGLE_LIBRARY}
                      ${DCMTK_DCMDATA_LIBRARY} ${DCMTK_OFLOG_LIBRARY} ${DCMTK_OFSTD_LIBRARY})

# Scanner stack: Qt 6 Widgets (alerts, the run loop, windows), libusb-1.0 (the USB host layer),
# SimpleIni (the SDK's and the app's ini files).
find_package(Qt6 REQUIRED COMPONENTS Widgets UiTools)
add_library(vexil_qt INTERFACE)
target_link_libraries(vexil_qt INTERFACE Qt6::Widgets)
# QUiLoader: windows built from Qt Designer forms at run time.
add_library(vexil_qt_uitools INTERFACE)
target_link_libraries(vexil_qt_uitools INTERFACE Qt6::UiTools)

find_path(LIBUSB_INCLUDE_DIR libusb.h PATH_SUFFIXES libusb-1.0 REQUIRED)
find_library(LIBUSB_LIBRARY usb-1.0 REQUIRED)
add_library(vexil_libusb INTERFACE)
target_include_directories(vexil_libusb SYSTEM INTERFACE ${LIBUSB_INCLUDE_DIR})
target_link_libraries(vexil_libusb INTERFACE ${LIBUSB_LIBRARY})

# xmlrpc-c's client over its libcurl transport: the control box's XML-RPC link.
find_path(XMLRPC_INCLUDE_DIR xmlrpc-c/client.h REQUIRED)
foreach(lib xmlrpc_client xmlrpc xmlrpc_xmlparse xmlrpc_xmltok xmlrpc_util)
  find_library(XMLRPC_LIB_${lib} ${lib} REQUIRED)
endforeach()
find_package(CURL REQUIRED)
add_library(vexil_xmlrpc INTERFACE)
target_include_directories(vexil_xmlrpc SYSTEM INTERFACE ${XMLRPC_INCLUDE_DIR})
target_link_libraries(vexil_xmlrpc INTERFACE ${XMLRPC_LIB_xmlrpc_client} ${XMLRPC_LIB_xmlrpc} ${XMLRPC_LIB_xmlrpc_xmlparse}
                      ${XMLRPC_LIB_xmlrpc_xmltok} ${XMLRPC_LIB_xmlrpc_util} CURL::libcurl)

# Debian's SimpleIni instantiates its templates in libsimpleini; the narrow (UTF-8) document
# needs no converter.
find_path(SIMPLEINI_INCLUDE_DIR SimpleIni.h REQUIRED)
find_library(SIMPLEINI_LIBRARY simpleini REQUIRED)
add_library(vexil_simpleini INTERFACE)
target_include_directories(vexil_simpleini SYSTEM INTERFACE ${SIMPLEINI_INCLUDE_DIR})
target_compile_definitions(vexil_simpleini INTERFACE SI_NO_CONVERSION)
target_link_libraries(vexil_simpleini INTERFACE ${SIMPLEINI_LIBRARY})

# OpenSSL's libcrypto: the salted password hash of the scanner SDK's service window.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
add_library(vexil_openssl INTERFACE)
target_link_libraries(vexil_openssl INTERFACE OpenSSL::Crypto)
