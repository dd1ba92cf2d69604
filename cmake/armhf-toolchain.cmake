# Cross build for the module's 32-bit ARM (armhf) with Debian's cross
# compilers (crossbuild-essential-armhf) against a sysroot of Debian armhf
# packages. scripts/cross.sh makes the sysroot and passes its path as
# TAVIK_ARMHF_SYSROOT; programs built here run on this machine through
# qemu-arm-static (ctest and test discovery use it as the emulator).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

if(NOT TAVIK_ARMHF_SYSROOT)
  set(TAVIK_ARMHF_SYSROOT "$ENV{TAVIK_ARMHF_SYSROOT}")
endif()
if(NOT TAVIK_ARMHF_SYSROOT OR NOT EXISTS "${TAVIK_ARMHF_SYSROOT}/usr/include")
  message(FATAL_ERROR "set TAVIK_ARMHF_SYSROOT to an armhf sysroot (scripts/cross.sh makes one)")
endif()
# Try-compiles see the same sysroot.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVIK_ARMHF_SYSROOT)
set(CMAKE_SYSROOT "${TAVIK_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${TAVIK_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the sysroot's armhf .pc files and prefixes their paths.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TAVIK_ARMHF_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${TAVIK_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${TAVIK_ARMHF_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The run-time libraries' own dependencies are found in the sysroot too.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,-rpath-link,${TAVIK_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf -Wl,-rpath-link,${TAVIK_ARMHF_SYSROOT}/lib/arm-linux-gnueabihf")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L "${TAVIK_ARMHF_SYSROOT}")
