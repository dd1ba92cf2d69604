#!/usr/bin/env bash
# Installs what is missing, builds, and runs TavikServer on the simulated
# platform: a sysroot in ./run/root with the module's files and sbin stubs,
# the GPIO simulator for the LED and the reset button, and the virtual card
# printer. Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
BUILD_DIR=${TAVIK_BUILD_DIR:-build}
ROOT="$PWD/run/root"

# The settings in run/root/flash survive from run to run, as on the module;
# remove run/root for a factory-fresh start.
"$BUILD_DIR/sim/sysroot/tavik-sysroot" "$ROOT"
export TAVIK_ROOT="$ROOT"

pids=()
stop_simulators() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_simulators EXIT
trap 'exit 130' INT TERM

# Starts a simulator in the background and waits for its device socket.
start_simulator() {
  local name=$1 socket=$2
  shift 2
  "$@" >"$ROOT/sim/$name.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    [ -S "$socket" ] && return 0
    sleep 0.05
  done
  echo "run: $name did not come up, see $ROOT/sim/$name.out" >&2
  exit 1
}

start_simulator gpio "$ROOT/dev/gpio" "$BUILD_DIR/sim/gpio/tavik-gpio-sim" "$ROOT"

# The virtual card printer serves $ROOT/dev/usblp0 with the identity that
# $ROOT/proc/bus/usb/devices shows (Vendor=0016 ProdID=0101, TAVIK TC-D200).
start_simulator printer "$ROOT/dev/usblp0" "$BUILD_DIR/sim/printer/tavik-printer-sim" --root "$ROOT"

# ---- USB GADGET SIMULATOR ---------------------------------------------------
# The module's USB device port with a PC on it: serves $ROOT/dev/usbtavik
# while the bridge has loaded g_usbtavik; the PC side is tavik-usb.
GADGET_SIM="$BUILD_DIR/sim/gadget/tavik-gadget-sim"
TAVIKUSB="$PWD/$BUILD_DIR/tools/usbpc/tavik-usb"
if [ -x "$GADGET_SIM" ]; then
  start_simulator gadget "$ROOT/sim/gadget.ctl" "$GADGET_SIM" "$ROOT"
fi
# ---- END OF USB GADGET SIMULATOR --------------------------------------------

# ---- OCP SHELL PORT ---------------------------------------------------------
# The OCP shell listens on port 23, which needs root. Run as a user, a stored
# port below 1024 becomes 2323 (the port is bytes 20-23 of the 28-byte record
# /flash/tavik_ocp; a missing record gets the factory settings with 2323).
OCP_RECORD="$ROOT/flash/tavik_ocp"
if [ "$(id -u)" -ne 0 ]; then
  if [ ! -f "$OCP_RECORD" ]; then
    # enabled, echo, no TLS, no login, eject on close, port 2323, 300000 ms
    printf '\x01\0\0\0\x01\0\0\0\0\0\0\0\0\0\0\0\x01\0\0\0\x13\x09\0\0\xe0\x93\x04\0' >"$OCP_RECORD"
  elif [ "$(od -An -tu4 -j20 -N4 "$OCP_RECORD" | tr -d ' ')" -lt 1024 ]; then
    printf '\x13\x09\0\0' | dd of="$OCP_RECORD" bs=1 seek=20 conv=notrunc status=none
  fi
fi
OCP_PORT=23
if [ -f "$OCP_RECORD" ]; then OCP_PORT=$(od -An -tu4 -j20 -N4 "$OCP_RECORD" | tr -d ' '); fi
# ---- END OF OCP SHELL PORT --------------------------------------------------

TAVIKCTL="$PWD/$BUILD_DIR/tools/tavikctl/tavikctl"
CARDCOMPOSE="$PWD/$BUILD_DIR/tools/cardcompose/cardcompose"
cat <<MSG

TavikServer is starting on the simulated module in $ROOT
with the virtual card printer on its USB port. Connect like this, from
another terminal:

  $TAVIKCTL discover
  $TAVIKCTL --host 127.0.0.1 status
  $TAVIKCTL --host 127.0.0.1 open cardin move 0 cardout close
  $CARDCOMPOSE -o /tmp/card.prn -p /tmp/card-preview.png
  $TAVIKCTL --host 127.0.0.1 print /tmp/card.prn
  telnet 127.0.0.1 $OCP_PORT          (OCP shell: help, OpenDevice, GetStatus, InitPage, ...)
  nc 127.0.0.1 $OCP_PORT < $PWD/ocp/examples/card.ocp   (composes and prints a card)

  The PC on the module's USB port (the bridge shows the printer's identity):
  TAVIK_ROOT=$ROOT $TAVIKUSB status
  TAVIK_ROOT=$ROOT $TAVIKUSB login admin pelun
  TAVIK_ROOT=$ROOT $TAVIKUSB mac
  TAVIK_ROOT=$ROOT $TAVIKUSB print /tmp/card.prn

  ports           spool 9100 (raw print images), SDK 11110 (TVNP over TLS),
                  admin 11111 (TLS), discovery 11119/udp, OCP shell $OCP_PORT (telnet)
  printed cards   $ROOT/sim/printer/cards/: card-NNNN-SIDE.png as the card is seen
                  (held landscape; for portrait cards: echo view portrait | nc -NU
                  $ROOT/sim/printer.ctl), and one PNG per panel as fed
  printer         $ROOT/sim/printer/transcript.log; control: echo state | nc -NU $ROOT/sim/printer.ctl
  wireshark       tshark -i lo -X lua_script:$PWD/$BUILD_DIR/tools/wireshark/tvnp.lua -Y 'tvnp || tvnp_discovery'
                  (TVNP on 9100 and plain 11110, discovery on 11119)
  settings        $ROOT/flash (tavik_service, tavik_ocp, tavik_user; admin password "pelun")
  shell commands  $ROOT/sim/commands.log (reboot, insmod, ifconfig, ... are stubs)
  status LED      $ROOT/sim/gpio.log
  reset button    echo press | nc -NU $ROOT/sim/gpio.ctl   (then: release, state, leds)
  USB gadget      $ROOT/sim/gadget.log (driver loads, notices, requests); the gadget goes
                  away while the printer is unplugged: echo unplug | nc -NU $ROOT/sim/printer.ctl
                  (then: plug), and echo state | nc -NU $ROOT/sim/gadget.ctl shows it

Ctrl-C stops everything.

MSG

status=0
"$BUILD_DIR/server/TavikServer" -c || status=$?
exit "$status"
