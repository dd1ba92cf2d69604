#!/usr/bin/env bash
# Installs what is missing, builds, and runs TavikServer on the simulated
# platform: a sysroot in ./run/root with the module's files and sbin stubs,
# the GPIO simulator for the LED and the reset button, and the virtual card
# printer. Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
RUN_DIR="$PWD/run"
GUIDE="$RUN_DIR/README.txt"
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  cat <<'USAGE'
usage: ./scripts/run.sh

Installs what is missing, builds the firmware, the simulators and the PC
tools, and runs the simulated module until Ctrl-C. Its first screen says
where to look; everything else (each tool's commands, the simulators'
controls and files) is written to run/README.txt at every start, and the
module's log to run/log/TavikServer.log.
USAGE
  if [ -f "$GUIDE" ]; then printf '\n%s (from the last run):\n\n' "$GUIDE"; cat "$GUIDE"; fi
  exit 0
fi
scripts/deps.sh
# Only what runs here; ./scripts/test.sh builds the tests and benchmarks.
scripts/build.sh tavik_run_programs
BUILD_DIR=${TAVIK_BUILD_DIR:-build}
ROOT="$PWD/run/root"

# The settings in run/root/flash survive from run to run, as on the module;
# remove run/root for a factory-fresh start. tavik-sysroot makes the sysroot
# and reads the stored settings: the OCP port, then the service ports. The
# OCP shell's port 23 needs root: run as a user, a stored port below 1024
# becomes 2323 (--user-ports).
USER_PORTS=()
if [ "$(id -u)" -ne 0 ]; then USER_PORTS=(--user-ports); fi
OCP_PORT="" PORTS_LINE=""
{ read -r OCP_PORT; read -r PORTS_LINE; } < <("$BUILD_DIR/sim/sysroot/tavik-sysroot" "$ROOT" \
  "${USER_PORTS[@]}" --ports) || true
[ -n "$PORTS_LINE" ] || { echo "run: tavik-sysroot could not make $ROOT" >&2; exit 1; }
export TAVIK_ROOT="$ROOT"

pids=()
stop_simulators() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_simulators EXIT
trap 'exit 130' INT TERM

# Waits up to SECONDS for a line matching PATTERN in FILE (a program's
# output saying it is ready); false when it never comes.
wait_for_line() {
  local file=$1 pattern=$2 seconds=$3
  for _ in $(seq $((seconds * 10))); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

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
start_simulator gadget "$ROOT/sim/gadget.ctl" "$GADGET_SIM" "$ROOT"
# ---- END OF USB GADGET SIMULATOR --------------------------------------------

# ---- FLASH SIMULATOR --------------------------------------------------------
# The kernel and file-system partitions /dev/mtd3 and /dev/mtd4, kept in
# $ROOT/sim/mtd3.img and mtd4.img (tavik-sysroot installs a firmware in each
# the first time; upgrades survive from run to run, as on the module).
start_simulator mtd "$ROOT/dev/mtd4" "$BUILD_DIR/sim/mtd/tavik-mtd-sim" "$ROOT"
# ---- END OF FLASH SIMULATOR -------------------------------------------------

# ---- BOOT: NETWORK BRING-UP ---------------------------------------------------
# As on the module, ifsetup runs before TavikServer: it writes
# $ROOT/etc/network/interfaces from the system record; its ifconfig and ifup
# are the sysroot's stubs.
"$BUILD_DIR/ifsetup/ifsetup" >"$ROOT/sim/ifsetup.out" 2>&1 || true
# ---- END OF BOOT: NETWORK BRING-UP ---------------------------------------------

TAVIKCTL="$PWD/$BUILD_DIR/tools/tavikctl/tavikctl"
CARDCOMPOSE="$PWD/$BUILD_DIR/tools/cardcompose/cardcompose"
MKIMAGE="$PWD/$BUILD_DIR/tools/fwimage/tavik-mkimage"
CARDS="$PWD/$BUILD_DIR/tools/cards/tavik-cards"
EXAMPLES="$PWD/tools/cards/examples"
# Everything a user may want beyond the first screen goes to the guide.
mkdir -p "$RUN_DIR/log"
: >"$GUIDE"
cat >>"$GUIDE" <<MSG

TavikServer is starting on the simulated module in $ROOT
with the virtual card printer on its USB port. Connect like this, from
another terminal:

  $TAVIKCTL discover
  $TAVIKCTL --host 127.0.0.1 status
  $TAVIKCTL --host 127.0.0.1 open cardin move 0 cardout close
  $CARDCOMPOSE -o /tmp/card.prn -p /tmp/card-preview.png
  $TAVIKCTL --host 127.0.0.1 print /tmp/card.prn   (follows the card until it is out; --no-wait)
  telnet 127.0.0.1 $OCP_PORT          (OCP shell: help, OpenDevice, GetStatus, InitPage, ...)
  nc 127.0.0.1 $OCP_PORT < $PWD/ocp/examples/card.ocp   (composes and prints a card)

  Cards from a list (a design, a CSV file and its photos; tools/cards/README.md):
  $CARDS preview $EXAMPLES/badge.json --list $EXAMPLES/staff.csv --row 2 -o /tmp/badge.png
  $CARDS ocp $EXAMPLES/badge.json --list $EXAMPLES/staff.csv --row 1 --exit | nc 127.0.0.1 $OCP_PORT
  $CARDS run $EXAMPLES/badge.json --list $EXAMPLES/staff.csv --module 127.0.0.1   (its port and TLS by discovery)
  $CARDS runs          (then: status ID, pause ID, resume ID, reprint ID ROW, export ID)

  The PC on the module's USB port (the bridge shows the printer's identity):
  TAVIK_ROOT=$ROOT $TAVIKUSB status
  TAVIK_ROOT=$ROOT $TAVIKUSB login admin pelun
  TAVIK_ROOT=$ROOT $TAVIKUSB mac
  TAVIK_ROOT=$ROOT $TAVIKUSB module        (the module's kernel and file-system versions)
  TAVIK_ROOT=$ROOT $TAVIKUSB print /tmp/card.prn      (waits for the card too; --no-wait)

Administer the module (admin password "pelun"; the password is asked for
when --password is not given):

  $TAVIKCTL --host 127.0.0.1 --password pelun admin versions
  $MKIMAGE fs 2.1.0 /etc/hostname /tmp/rootfs.img
  $TAVIKCTL --host 127.0.0.1 --password pelun admin upgrade /tmp/rootfs.img
  $PWD/scripts/fsimage.sh $PWD/$BUILD_DIR 2.1.0 /tmp/tavik-fs.img   (the programs' file system;
      ./scripts/cross.sh makes the module's armhf one, build-armhf/tavik-fs.img)
  $TAVIKCTL --host 127.0.0.1 --password pelun admin upgrade /tmp/tavik-fs.img
  $TAVIKCTL --host 127.0.0.1 --password pelun admin config get svc
  $TAVIKCTL --host 127.0.0.1 --password pelun admin config set svc sdk_port=11112
  $TAVIKCTL --host 127.0.0.1 --password pelun admin users add alice s3cret
  $TAVIKCTL --host 127.0.0.1 --password pelun admin usb      (also: ethernet, reboot, reset)
  $TAVIKCTL --host 127.0.0.1 admin fingerprint   (the module's TLS key, as tavikctl knows it)

  ports           $PORTS_LINE,
                  admin 11111 (TLS), discovery 11119/udp
                  (from the settings in $ROOT/flash; changes apply at the next run)
  printed cards   $ROOT/sim/printer/cards/: card-NNNN-SIDE.png as the card is seen
                  (held landscape; for portrait cards: echo view portrait | nc -NU
                  $ROOT/sim/printer.ctl), and one PNG per panel as fed
  printer         $ROOT/sim/printer/transcript.log; control: echo state | nc -NU $ROOT/sim/printer.ctl
  wireshark       tshark -i lo -X lua_script:$PWD/$BUILD_DIR/tools/wireshark/tvnp.lua -Y 'tvnp || tvnp_discovery'
                  (TVNP on 9100 and plain 11110, discovery on 11119)
  settings        $ROOT/flash (tavik_service, tavik_ocp, tavik_user; admin password "pelun")
  shell commands  $ROOT/sim/commands.log (reboot, insmod, ifconfig, ... are stubs)
  network (boot)  $ROOT/sim/ifsetup.out, $ROOT/etc/network/interfaces (ifsetup, from tavik_system)
  flash           $ROOT/sim/mtd3.img, mtd4.img, $ROOT/sim/mtd.log; control: echo help | nc -NU $ROOT/sim/mtd.ctl
  status LED      $ROOT/sim/gpio.log
  reset button    echo press | nc -NU $ROOT/sim/gpio.ctl   (then: release, state, leds)
  USB gadget      $ROOT/sim/gadget.log (driver loads, notices, requests); the gadget goes
                  away while the printer is unplugged: echo unplug | nc -NU $ROOT/sim/printer.ctl
                  (then: plug), and echo state | nc -NU $ROOT/sim/gadget.ctl shows it

Ctrl-C stops everything.

MSG

# ---- FLEET DASHBOARD ---------------------------------------------------------
# tavik-fleet shows this module in the browser (named by address, so it
# sends no discovery broadcast onto this machine's network); on an office
# network it finds every module by itself.
FLEET="$BUILD_DIR/tools/fleet/tavik-fleet"
FLEET_PORT=${TAVIK_FLEET_PORT:-11180}
# The example list's photos, in a photo folder the Cards page may name.
PHOTOS="$(dirname "$ROOT")/cards/photos"
install -d -m 700 "$PHOTOS" "$PHOTOS/examples"
install -m 600 tools/cards/examples/*.jpg "$PHOTOS/examples/"
"$FLEET" --listen "127.0.0.1:$FLEET_PORT" --module 127.0.0.1 --discover-every 0 \
  --cards "$(dirname "$ROOT")/cards" >"$ROOT/sim/fleet.out" 2>&1 &
pids+=($!)
if wait_for_line "$ROOT/sim/fleet.out" "dashboard is at" 5; then
  cat >>"$GUIDE" <<MSG
Every module at a glance, with its administration, in the browser
(tavik-fleet; the admin password is "pelun"):

  http://127.0.0.1:$FLEET_PORT/
  http://127.0.0.1:$FLEET_PORT/#/cards   (design a card, see it as it will print, print a
                                 list: try tools/cards/examples/staff.csv)

  A module's key is shown on its card ("not confirmed yet"): confirm it
  there (it is the fingerprint printed below) before the dashboard sends
  the module any password. Photos for the Cards page come from folders
  under $PHOTOS (--photos-root): the example list's are in "examples".

  (its output: $ROOT/sim/fleet.out; on a real network run
  $PWD/$FLEET, which finds the modules by discovery; beyond this PC
  --listen 0.0.0.0:$FLEET_PORT --login-file FILE serves HTTPS only and
  prints its certificate's fingerprint; --help tells more)

MSG
else
  echo "run: the fleet dashboard did not start: $(cat "$ROOT/sim/fleet.out")" >&2
fi
# ---- END OF FLEET DASHBOARD --------------------------------------------------

# ---- CUPS -------------------------------------------------------------------
# The simulated module as a CUPS queue of this machine: what to install and
# type, so that any application prints cards on it.
if [ -x /usr/lib/cups/backend/tavik ] && [ -f /usr/share/cups/model/tavik/tavik-card.ppd ]; then
  CUPS_INSTALL="  (the CUPS driver is installed: /usr/lib/cups/backend/tavik)"
else
  CUPS_INSTALL="  (cd $BUILD_DIR && cpack -G DEB) && sudo apt install ./$BUILD_DIR/package/tavik-tools_*.deb"
fi
cat >>"$GUIDE" <<MSG
Print from any application through this machine's CUPS (the tavik-tools
package carries the backend, the filter and the PPD):

$CUPS_INSTALL
  lpinfo -v | grep tavik                 (the module as CUPS finds it)
  sudo lpadmin -p Card -E -v tavik://127.0.0.1 -m tavik/tavik-card.ppd
  lp -d Card photo.jpg
  lp -d Card -o sides=two-sided-long-edge front-back.pdf
  lpstat -l -p Card                      (media-empty after: echo hopper 0 | nc -NU $ROOT/sim/printer.ctl)
  (the backend keeps the module's key in /var/cache/cups/tavik/known_modules; a new key after
   rm -r run/root stops the queue: delete the module's line there, or set the key in the URI,
   sudo lpadmin -p Card -v 'tavik://127.0.0.1?pin=SHA256:...', then cupsenable Card)

MSG
# ---- END OF CUPS ------------------------------------------------------------

# ---- SMART-CARD ENCODERS ----------------------------------------------------
# The module's PC/SC daemon with the encoders' virtual readers (contact
# "Gemalto PC Twin Reader", contactless "DE-ABCM COMBI") in its own
# namespaces, and a virtual card in the internal slot of each. TavikServer
# finds the daemon through PCSCLITE_CSOCK_NAME, never the host's pcscd.
export PCSCLITE_CSOCK_NAME="$ROOT/run/pcscd/pcscd.comm"
VIRTUAL_CARDS="$BUILD_DIR/tests/tavik-virtual-cards"
if [ "$(id -u)" -ne 0 ]; then
  echo "run: the smart-card encoders need root (pcscd runs in its own namespaces)" >&2
else
  "$VIRTUAL_CARDS" "$ROOT" >"$ROOT/sim/cards.out" 2>&1 &
  pids+=($!)
  if wait_for_line "$ROOT/sim/cards.out" '^ready' 20; then
    cat >>"$GUIDE" <<MSG
A contact and a contactless virtual card sit in the printer's internal
encoders (the module's pcscd: $ROOT/sim/pcscd.out). A card stays powered
while its connection lasts, so power on, talk and power off in one line:

  $PWD/$BUILD_DIR/tools/tavikctl/tavikctl --host 127.0.0.1 ic on ic apdu 00A4000C023F00 ic off
  $PWD/$BUILD_DIR/tools/tavikctl/tavikctl --host 127.0.0.1 rf on rf apdu 00A4000C023F00 rf off
  $PWD/$BUILD_DIR/tools/tavikctl/tavikctl --host 127.0.0.1 options
  $PWD/$BUILD_DIR/tools/tavikctl/tavikctl --host 127.0.0.1 mag write T1=HELLO T2=12345
  $PWD/$BUILD_DIR/tools/tavikctl/tavikctl --host 127.0.0.1 mag read T1,T2

In the OCP shell (after OpenDevice): ICPowerOn IN, ICTransmit IN 00A4000C023F00,
ICPowerOff IN (RFPowerOn/RFTransmit/RFPowerOff for the contactless card).
From the PC on the USB port: power on, then the stored result and ATR:

  TAVIK_ROOT=$ROOT $PWD/$BUILD_DIR/tools/usbpc/tavik-usb vendor 0x40 0xF0 0x1000 01
  TAVIK_ROOT=$ROOT $PWD/$BUILD_DIR/tools/usbpc/tavik-usb vendor 0xC0 0xF0 0x1234 64

MSG
  else
    echo "run: the virtual cards did not come up, see $ROOT/sim/cards.out" >&2
  fi
fi
# ---- END OF SMART-CARD ENCODERS ---------------------------------------------

# ---- MODULE KEY ---------------------------------------------------------------
# The module makes its TLS key at its first start. Once the admin port
# listens, show the key's fingerprint: what tavikctl stores at first contact
# (~/.config/tavik/known_modules) and checks at every TLS connection.
(
  for _ in $(seq 100); do
    key=$("$TAVIKCTL" --host 127.0.0.1 --timeout 2000 admin fingerprint 2>/dev/null) || true
    if [ "${key:0:7}" = "SHA256:" ]; then
      {
        printf '\nModule key (tavikctl --host 127.0.0.1 admin fingerprint):\n  %s\n' "${key//$'\n'/$'\n'  }"
        printf '  a new key after rm -r run/root: tavikctl --accept-new-key trusts it once\n\n'
      } >>"$GUIDE"
      printf '  module key  %s (confirm it on the dashboard)\n' "${key%%$'\n'*}"
      exit 0
    fi
    sleep 0.2
  done
) &
pids+=($!)
# ---- END OF MODULE KEY --------------------------------------------------------

# ---- FIRST SCREEN -------------------------------------------------------------
# Where to look, in a few lines; the guide holds the rest.
FLEET_LINE="the dashboard did not start: see $ROOT/sim/fleet.out"
if grep -q "dashboard is at" "$ROOT/sim/fleet.out" 2>/dev/null; then
  FLEET_LINE="http://127.0.0.1:$FLEET_PORT/   (admin password \"pelun\"; Cards page: #/cards)"
fi
cat <<MSG

The simulated module runs here (TavikServer, its virtual card printer, the
PC tools). Connect like this, from another terminal:

  dashboard   $FLEET_LINE
  OCP shell   telnet 127.0.0.1 $OCP_PORT
  tavikctl    $TAVIKCTL --host 127.0.0.1 status
  CUPS        sudo lpadmin -p Card -E -v tavik://127.0.0.1 -m tavik/tavik-card.ppd   (driver: see the guide)

Everything else (card runs, printing, the USB port, administration, the
encoders, the simulators' controls and files): $GUIDE
The module's log: $RUN_DIR/log/TavikServer.log     Ctrl-C stops everything.

MSG
# ---- END OF FIRST SCREEN ------------------------------------------------------

status=0
"$BUILD_DIR/server/TavikServer" -c >>"$RUN_DIR/log/TavikServer.log" 2>&1 || status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 130 ]; then
  echo "run: TavikServer ended with status $status; the end of its log:" >&2
  tail -n 5 "$RUN_DIR/log/TavikServer.log" >&2
fi
exit "$status"
