# The system's libraries, all from Debian, found through pkg-config.
# Each becomes an imported target PkgConfig::NAME that folders link by name.
find_package(PkgConfig REQUIRED)
pkg_check_modules(OPENSSL   REQUIRED IMPORTED_TARGET openssl)
pkg_check_modules(LIBEVENT  REQUIRED IMPORTED_TARGET libevent libevent_pthreads)
# OpenCV: the whole library's opencv4.pc where it is installed; otherwise
# (the armhf sysroot holds only the modules used) the three modules by name.
pkg_check_modules(OPENCV             IMPORTED_TARGET opencv4)
if(NOT OPENCV_FOUND)
  find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
  set(OPENCV_MODULE_LIBRARIES)
  foreach(module core imgproc imgcodecs)
    find_library(OPENCV_${module}_LIBRARY opencv_${module} REQUIRED)
    list(APPEND OPENCV_MODULE_LIBRARIES ${OPENCV_${module}_LIBRARY})
  endforeach()
  add_library(PkgConfig::OPENCV INTERFACE IMPORTED)
  set_target_properties(PkgConfig::OPENCV PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${OPENCV_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES "${OPENCV_MODULE_LIBRARIES}")
endif()
pkg_check_modules(FREETYPE  REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(FRIBIDI   REQUIRED IMPORTED_TARGET fribidi)
pkg_check_modules(PCSC      REQUIRED IMPORTED_TARGET libpcsclite)

# Debian's libzint ships no pkg-config file.
find_path(ZINT_INCLUDE_DIR zint.h REQUIRED)
find_library(ZINT_LIBRARY zint REQUIRED)
if(NOT TARGET Zint::zint)
  add_library(Zint::zint UNKNOWN IMPORTED)
  set_target_properties(Zint::zint PROPERTIES
    IMPORTED_LOCATION ${ZINT_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${ZINT_INCLUDE_DIR})
endif()

# libcups and libcupsimage for the CUPS driver of the PC tools (tools/cups).
# Debian ships no pkg-config file for them.
find_path(CUPS_INCLUDE_DIR cups/cups.h REQUIRED)
find_library(CUPS_LIBRARY cups REQUIRED)
find_library(CUPSIMAGE_LIBRARY cupsimage REQUIRED)
if(NOT TARGET Cups::cups)
  add_library(Cups::cups UNKNOWN IMPORTED)
  set_target_properties(Cups::cups PROPERTIES
    IMPORTED_LOCATION ${CUPS_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${CUPS_INCLUDE_DIR})
  add_library(Cups::cupsimage UNKNOWN IMPORTED)
  set_target_properties(Cups::cupsimage PROPERTIES
    IMPORTED_LOCATION ${CUPSIMAGE_LIBRARY}
    INTERFACE_LINK_LIBRARIES Cups::cups)
endif()
