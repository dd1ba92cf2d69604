#!/usr/bin/env bash
# Cross-builds the module's programs for 32-bit ARM (armhf), prints their
# sizes, makes the flashable file-system image and proves the armhf build:
# every unit test runs under qemu-arm-static, and every end-to-end test (a
# native build's tests, simulators and PC tools) drives the armhf
# TavikServer and ifsetup under qemu-arm-static. It also builds the
# driverless printer application, tavik-printer-app, for armhf (not part of
# the image: bench/printer-app/armhf.sh measures it under qemu).
#
#   scripts/cross.sh              install what is missing, build, image, test
#   scripts/cross.sh --no-test    build and image only
#   scripts/cross.sh --no-native  the armhf part only: no native build (the
#                                 image takes tavik-mkimage from the build
#                                 there is) and no tests
#
# Environment: TAVIK_FS_VERSION names the image's version (default: the
# project's version and the commit), TAVIK_BUILD_JOBS the build's jobs (2).
#
# The compilers come from Debian's crossbuild-essential-armhf. The armhf
# libraries (Debian's :armhf development packages of OpenSSL, libevent,
# OpenCV, FreeType, FriBidi, zint, PC/SC lite, GoogleTest, PAPPL) are unpacked into
# a sysroot, build-armhf/sysroot, with mmdebstrap rather than installed into
# this machine with dpkg --add-architecture: libevent-dev and libopencv-dev
# are not co-installable across architectures (Multi-Arch: no), so their
# armhf versions would remove the host's and break the native build. The
# first run downloads about 150 MB; later runs reuse the sysroot (remove it to
# refresh). Not part of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
RUN_TESTS=1
NATIVE=1
for arg in "$@"; do
  case "$arg" in
    --no-test) RUN_TESTS=0 ;;
    --no-native) NATIVE=0; RUN_TESTS=0 ;;
    *) echo "usage: scripts/cross.sh [--no-test] [--no-native]" >&2; exit 2 ;;
  esac
done

OUT=${TAVIK_CROSS_DIR:-build-armhf}
SYSROOT=${TAVIK_ARMHF_SYSROOT:-$PWD/$OUT/sysroot}
BUILD=$OUT/build
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

HOST_PACKAGES=(crossbuild-essential-armhf qemu-user-static mmdebstrap binutils-arm-linux-gnueabihf squashfs-tools)
missing=()
for p in "${HOST_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "cross: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The armhf libraries the firmware and its unit tests link, and PAPPL for
# tavik-printer-app (its -dev package brings what pappl.pc requires: Avahi's
# client, GnuTLS, libjpeg, libpng, libusb, PAM, zlib).
ARMHF_PACKAGES=libc6-dev,libstdc++-12-dev,libssl-dev,libevent-dev,libopencv-core-dev,libopencv-imgproc-dev,libopencv-imgcodecs-dev,libfreetype-dev,libfribidi-dev,libzint-dev,libpcsclite-dev,libgtest-dev,libgmock-dev,nlohmann-json3-dev,libzip-dev,libsqlite3-dev,libcups2-dev,libcupsimage2-dev,libpappl-dev
# Made again when one of them is missing (a sysroot from before it joined).
if [ ! -e "$SYSROOT/usr/include/event2/event.h" ] || [ ! -e "$SYSROOT/usr/include/nlohmann/json.hpp" ] \
   || [ ! -e "$SYSROOT/usr/include/zip.h" ] || [ ! -e "$SYSROOT/usr/include/sqlite3.h" ] \
   || [ ! -e "$SYSROOT/usr/include/cups/raster.h" ] || [ ! -e "$SYSROOT/usr/include/pappl/pappl.h" ]; then
  echo "cross: unpacking the armhf libraries into $SYSROOT"
  rm -rf "$SYSROOT.new"
  mkdir -p "$(dirname "$SYSROOT")"
  # The same Debian release and mirrors as this machine.
  $SUDO mmdebstrap --quiet --variant=extract --architectures=armhf \
    --aptopt='APT::Install-Recommends "false"' --include="$ARMHF_PACKAGES" \
    bookworm "$SYSROOT.new" \
    "deb http://deb.debian.org/debian bookworm main" \
    "deb http://deb.debian.org/debian bookworm-updates main" \
    "deb http://deb.debian.org/debian-security bookworm-security main"
  rm -rf "$SYSROOT"
  mv "$SYSROOT.new" "$SYSROOT"
fi
# Unpacking runs no maintainer scripts, so the links that update-alternatives
# would make (BLAS and LAPACK, which OpenCV's image codecs pull in) are made
# here.
for alt in blas/libblas.so.3 lapack/liblapack.so.3; do
  lib=$SYSROOT/usr/lib/arm-linux-gnueabihf
  [ -e "$lib/$alt" ] && [ ! -e "$lib/$(basename "$alt")" ] && ln -s "$alt" "$lib/$(basename "$alt")"
done

# The module's build: its programs and, for the tests, every unit test.
# Benchmarks stay native. The prefix /usr is the module's layout (the boot
# script names /usr/sbin).
LAUNCHER=()
command -v ccache >/dev/null && LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf-toolchain.cmake" -DTAVIK_ARMHF_SYSROOT="$SYSROOT" \
  -DCMAKE_INSTALL_PREFIX=/usr -DTAVIK_BENCH=OFF "${LAUNCHER[@]}" >/dev/null
JOBS=${TAVIK_BUILD_JOBS:-2}
TARGETS=(TavikServer ifsetup tavik_printer_app)
[ "$RUN_TESTS" = 1 ] && TARGETS+=(tavik_unit_tests)
cmake --build "$BUILD" --target "${TARGETS[@]}" -- -j"$JOBS"
# The PC side (tavik-mkimage for the image; simulators, clients and the
# end-to-end tests) is this machine's own build.
if [ "$NATIVE" = 1 ]; then
  echo
  echo "cross: the native build (PC tools, simulators, tests)"
  scripts/build.sh
fi

echo
echo "armhf programs (stripped sizes):"
mkdir -p "$OUT/stripped"
for t in TavikServer ifsetup tavik-printer-app; do
  bin=$(find "$BUILD" -type f -name "$t" -perm -u+x | head -n1)
  arm-linux-gnueabihf-strip -o "$OUT/stripped/$t" "$bin"
  printf '  %-17s %8d bytes  %s\n' "$t" "$(stat -c %s "$OUT/stripped/$t")" \
    "$(arm-linux-gnueabihf-readelf -h "$OUT/stripped/$t" | sed -n 's/ *Machine: *//p')"
done
# 64-bit time and file offsets: the programs call the C library's 64-bit
# time and file functions, and none of the 32-bit ones they replace.
echo "64-bit time and file functions TavikServer calls:"
syms=$(arm-linux-gnueabihf-readelf --dyn-syms -W "$OUT/stripped/TavikServer" | awk '$7 == "UND" {print $8}' | sed 's/@.*//')
echo "$syms" | grep -E '64(_r)?$' | sort -u | tr '\n' ' ' | fold -s -w 76 | sed 's/^/  /'
echo
legacy=$(echo "$syms" | grep -xE 'time|gettimeofday|clock_gettime|nanosleep|stat|fstat|lstat|lseek|readdir|localtime_r|gmtime_r|mktime|select|ppoll|setsockopt|getsockopt|ioctl' || true)
if [ -n "$legacy" ]; then
  echo "cross: TavikServer still calls 32-bit time or file functions: $legacy" >&2
  exit 1
fi
# Debian bookworm's armhf PAPPL and libcups keep a 32-bit time_t, this
# build a 64-bit one: a time passed to or from one of their functions is
# misread on armhf. The functions whose declarations name time_t that
# tavik-printer-app calls, so that a new one is seen.
app_syms=$(arm-linux-gnueabihf-readelf --dyn-syms -W "$OUT/stripped/tavik-printer-app" |
  awk '$7 == "UND" {print $8}' | sed 's/@.*//' | sort -u)
timed=$(cat "$SYSROOT"/usr/include/pappl/*.h "$SYSROOT"/usr/include/cups/*.h | grep -h 'time_t' |
  grep -oE '\b(pappl|cups|http|ipp)[A-Za-z0-9_]+[[:space:]]*\(' | tr -d '( \t' | sort -u || true)
app_timed=$(comm -12 <(echo "$app_syms") <(echo "$timed") | tr '\n' ' ')
echo "PAPPL and CUPS functions with a (32-bit) time_t that tavik-printer-app calls: ${app_timed:-none}"

echo
VERSION=${TAVIK_FS_VERSION:-$(sed -n 's/^project(tavik.* VERSION \([0-9.]*\)).*/\1/p' CMakeLists.txt)-$(git rev-parse --short HEAD 2>/dev/null || echo local)}
scripts/fsimage.sh "$BUILD" "$VERSION" "$OUT/tavik-fs.img"
# The module's /dev/mtd4 as the flash simulator has it (sim/sysroot/Sysroot.h):
# 4 MiB in 64 KiB erase blocks. An upgrade erases the image's blocks and one
# more when it ends on a block boundary.
MTD4_SIZE=$((4 * 1024 * 1024))
ERASE_BLOCK=$((64 * 1024))
size=$(stat -c %s "$OUT/tavik-fs.img")
erase=$(( (size / ERASE_BLOCK + 1) * ERASE_BLOCK ))
printf 'the image takes %d of the %d bytes of /dev/mtd4 (%d erased)\n' "$size" "$MTD4_SIZE" "$erase"
if [ "$erase" -gt "$MTD4_SIZE" ]; then
  echo "cross: the image does not fit /dev/mtd4" >&2
  exit 1
fi
[ "$RUN_TESTS" = 1 ] || exit 0

# Which tests leave out what under emulation, and why, is printed with the
# results (ctest's skipped tests with the reasons the tests give).
report_skips() {
  local log=$1/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  # gtest writes "FILE:LINE: Skipped" and the test's reason on the next line.
  grep -h -A1 ': Skipped$' "$log" | grep -v '^--$' | sed 's/^/  /' || true
}
started=$(date +%s)
status=0
echo
echo "cross: every unit test, armhf under qemu-arm-static"
# valgrind (framework_startstop_valgrind) cannot run an emulated program; the
# armhf build leaves that one test out.
ctest --test-dir "$BUILD" -L unit --output-on-failure -j"$JOBS" || status=1
report_skips "$BUILD"
echo
echo "cross: every end-to-end test against the armhf TavikServer and ifsetup"
TAVIK_FIRMWARE_DIR=$PWD/$BUILD TAVIK_FIRMWARE_EMULATOR="qemu-arm-static -L $SYSROOT" \
  ctest --test-dir build -L e2e --output-on-failure -j"$JOBS" || status=1
report_skips build
echo "cross: tests took $(( ($(date +%s) - started) / 60 )) min"
exit "$status"
