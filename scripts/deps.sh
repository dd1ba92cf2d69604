#!/usr/bin/env bash
# Installs every Debian package the firmware, its simulators, its tests and
# its benchmarks need. Quick and silent when nothing is missing.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config
  # libraries the firmware links
  libssl-dev libevent-dev libopencv-dev libfreetype-dev libfribidi-dev
  libzint-dev libpcsclite-dev
  # the PC tools' card production (designs, lists, photo archives, run queue)
  libzip-dev libsqlite3-dev
  # the CUPS driver of the PC tools, and the CUPS server and filters (PDF,
  # images) its tests run
  libcups2-dev libcupsimage2-dev cups cups-daemon cups-client cups-filters
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  pcscd vsmartcard-vpcd vsmartcard-vpicc python3-virtualsmartcard python3-pycryptodome
  fonts-dejavu-core p910nd telnet valgrind iproute2 util-linux
  netcat-openbsd openssl procps
  # fuzzing (scripts/fuzz.sh: clang with libFuzzer, ASan and UBSan)
  clang libclang-rt-dev
  # the boot script under BusyBox, the package test, the TVNP dissector test
  busybox dpkg-dev tshark
  # tavik-fleet (JSON) and its tests in a real browser (Debian's chromium,
  # driven by playwright-core from npm: scripts/browser-deps.sh)
  nlohmann-json3-dev chromium
  # the module's file-system image (scripts/fsimage.sh) and its test
  squashfs-tools
  # tavik-printer-app (PAPPL; PDF pages through poppler's pdftoppm) and its
  # test's own D-Bus and Avahi daemons, ippfind and ipptool
  libpappl-dev poppler-utils dbus-daemon avahi-daemon avahi-utils cups-ipp-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js and npm run the browser tests; a machine that has them (from
# Debian or elsewhere) keeps its own.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  for p in nodejs npm; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
fi

if [ ${#missing[@]} -eq 0 ]; then
  "$(dirname "$0")/browser-deps.sh"
  exit 0
fi

echo "deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; they may not.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# pcscd and avahi-daemon are started by the tests that need them, never as
# system services here.
if command -v systemctl >/dev/null 2>&1; then
  $SUDO systemctl disable --now pcscd.socket pcscd.service >/dev/null 2>&1 || true
  $SUDO systemctl disable --now avahi-daemon.socket avahi-daemon.service >/dev/null 2>&1 || true
fi
"$(dirname "$0")/browser-deps.sh"
