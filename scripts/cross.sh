#!/usr/bin/env bash
# Cross-builds the module's programs for 32-bit ARM (armhf) and runs the unit
# tests that need no network namespace under qemu-arm-static.
#
#   scripts/cross.sh            install what is missing, build, test
#   scripts/cross.sh --no-test  build only
#
# The compilers come from Debian's crossbuild-essential-armhf. The armhf
# libraries (Debian's :armhf development packages of OpenSSL, libevent,
# OpenCV, FreeType, FriBidi, zint, PC/SC lite, GoogleTest) are unpacked into
# a sysroot, build-armhf/sysroot, with mmdebstrap rather than installed into
# this machine with dpkg --add-architecture: libevent-dev and libopencv-dev
# are not co-installable across architectures (Multi-Arch: no), so their
# armhf versions would remove the host's and break the native build. The
# first run downloads about 150 MB; later runs reuse the sysroot (remove it to
# refresh). Not part of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
RUN_TESTS=1
[ "${1:-}" = "--no-test" ] && RUN_TESTS=0

OUT=${TAVIK_CROSS_DIR:-build-armhf}
SYSROOT=${TAVIK_ARMHF_SYSROOT:-$PWD/$OUT/sysroot}
BUILD=$OUT/build
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

HOST_PACKAGES=(crossbuild-essential-armhf qemu-user-static mmdebstrap binutils-arm-linux-gnueabihf)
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

# The armhf libraries the firmware and its unit tests link.
ARMHF_PACKAGES=libc6-dev,libstdc++-12-dev,libssl-dev,libevent-dev,libopencv-core-dev,libopencv-imgproc-dev,libopencv-imgcodecs-dev,libfreetype-dev,libfribidi-dev,libzint-dev,libpcsclite-dev,libgtest-dev,libgmock-dev
if [ ! -e "$SYSROOT/usr/include/event2/event.h" ]; then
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

# Programs for the module, and the unit tests. Benchmarks stay native.
TARGETS=(TavikServer)
# The network bring-up tool joins when its folder is in the tree.
[ -f ifsetup/CMakeLists.txt ] && TARGETS+=(ifsetup)
LAUNCHER=()
command -v ccache >/dev/null && LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf-toolchain.cmake" -DTAVIK_ARMHF_SYSROOT="$SYSROOT" \
  -DTAVIK_BENCH=OFF "${LAUNCHER[@]}" >/dev/null
JOBS=${TAVIK_BUILD_JOBS:-2}
cmake --build "$BUILD" --target "${TARGETS[@]}" -- -j"$JOBS"

echo
echo "armhf programs (stripped sizes):"
mkdir -p "$OUT/stripped"
for t in "${TARGETS[@]}"; do
  bin=$(find "$BUILD" -type f -name "$t" -perm -u+x | head -n1)
  arm-linux-gnueabihf-strip -o "$OUT/stripped/$t" "$bin"
  printf '  %-12s %8d bytes  %s\n' "$t" "$(stat -c %s "$OUT/stripped/$t")" \
    "$(arm-linux-gnueabihf-readelf -h "$OUT/stripped/$t" | sed -n 's/ *Machine: *//p')"
done
[ "$RUN_TESTS" = 1 ] || exit 0

# Unit tests that run inside one process. Left out: server/ (its tests start
# programs in network namespaces) and the cases that start another program
# (the simulators, cardcompose): this machine runs armhf programs only when
# they are started through qemu-arm-static, not by a plain exec; and the
# run under valgrind, which has no ARM tool on this machine.
UNIT_DIRS=(base config framework net platform printer render sim_gpio sim_printer smartcard)
SKIP='^(PrinterProgram|GpioSimProgram|CardCompose)\.|_valgrind$'
test_targets=()
for d in "${UNIT_DIRS[@]}"; do
  test_targets+=($(sed -n 's/^ *tavik_test(\([A-Za-z0-9_]*\).*/\1/p' "tests/unit/$d/CMakeLists.txt"))
done
cmake --build "$BUILD" --target "${test_targets[@]}" -- -j"$JOBS"
echo
echo "cross: running the unit tests under qemu-arm-static"
status=0
for d in "${UNIT_DIRS[@]}"; do
  ctest --test-dir "$BUILD/tests/unit/$d" --output-on-failure -j"$JOBS" -E "$SKIP" || status=1
done
exit "$status"
