#!/usr/bin/env bash
# Installs what is missing, builds, and runs TavikServer on the simulated
# platform: a sysroot in ./run/root with the module's files and sbin stubs,
# the GPIO simulator for the LED and the reset button, and the virtual card
# printer. Ctrl-C stops everything.
#
# --modules N (1 to 8) runs N simulated modules, each with its own sysroot
# (run/root, run/module2/root, ...), simulators, printer serial number and
# TavikServer in its own network namespace, joined to this machine by the
# bridge tavikbr0 (198.18.250.1/24; the modules are .2, .3, ...; the bridge
# has no physical port, so nothing leaves this machine). Needs root; as a
# user one module runs, as without --modules.
#
# Environment:
#   TAVIK_BUILD_DIR     the build tree (default build)
#   TAVIK_RUN_NO_BUILD  set to 1: skip deps.sh and the build (a test that
#                       has built already)
#   TAVIK_RUN_DIR       where the sysroots, logs and guide live (default ./run)
#   TAVIK_FLEET_PORT    the dashboard's port on 127.0.0.1 (default 11180)
#   TAVIK_APP_PORT      the driverless printer's port (default 8631)
#   TAVIK_RUN_NET       the bridge's network, three numbers (default 198.18.250)
#   TAVIK_RUN_BRIDGE    the bridge's name (default tavikbr0; up to 12
#                       characters: the namespaces are NAMEm1.., the
#                       bridge's ports NAMEv1..)
set -euo pipefail
cd "$(dirname "$0")/.."
RUN_DIR=${TAVIK_RUN_DIR:-$PWD/run}
GUIDE="$RUN_DIR/README.txt"
MODULES=1
while [ $# -gt 0 ]; do
  case $1 in
    --help | -h)
      cat <<'USAGE'
usage: ./scripts/run.sh [--modules N]

Installs what is missing, builds the firmware, the simulators and the PC
tools, and runs the simulated module until Ctrl-C. Its first screen says
where to look; everything else (each tool's commands, the simulators'
controls and files) is written to run/README.txt at every start, and the
module's log to run/log/TavikServer.log.

--modules N (1 to 8, as root) runs N modules, each in its own network
namespace on the bridge tavikbr0 (198.18.250.2, .3, ...), with its own
sysroot (run/root, run/module2/root, ...) and printer serial number.
USAGE
      if [ -f "$GUIDE" ]; then printf '\n%s (from the last run):\n\n' "$GUIDE"; cat "$GUIDE"; fi
      exit 0
      ;;
    --modules)
      MODULES=${2:-}
      shift 2 || shift
      ;;
    --modules=*)
      MODULES=${1#--modules=}
      shift
      ;;
    *)
      echo "run: unknown option $1 (see --help)" >&2
      exit 2
      ;;
  esac
done
if ! [[ "$MODULES" =~ ^[1-8]$ ]]; then
  echo "run: --modules takes a number from 1 to 8" >&2
  exit 2
fi
if [ "$MODULES" -gt 1 ] && [ "$(id -u)" -ne 0 ]; then
  echo "run: several modules need root (each runs in its own network namespace); running one module"
  MODULES=1
fi
if [ "${TAVIK_RUN_NO_BUILD:-}" != 1 ]; then
  scripts/deps.sh
  # Only what runs here; ./scripts/test.sh builds the tests and benchmarks.
  scripts/build.sh tavik_run_programs
fi
BUILD_DIR=${TAVIK_BUILD_DIR:-build}
BUILD_ABS=$(cd "$BUILD_DIR" && pwd)

# ---- MODULES ------------------------------------------------------------------
# Module K's sysroot, address and network. One module runs here on
# 127.0.0.1; several each get a network namespace NAMEmK whose eth0 (MAC
# 02:1b:2c:3e:fa:0K) is joined by a veth pair NAMEvK to the bridge, which
# holds this machine's address NET.1.
RUN_NET=${TAVIK_RUN_NET:-198.18.250}
BRIDGE=${TAVIK_RUN_BRIDGE:-tavikbr0}
if ! [[ "$RUN_NET" =~ ^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]] ||
  ! [[ "$BRIDGE" =~ ^[a-zA-Z0-9_]{1,12}$ ]]; then
  echo "run: TAVIK_RUN_NET takes three numbers (198.18.250), TAVIK_RUN_BRIDGE a name of up to 12 letters and digits" >&2
  exit 2
fi
ROOTS=() ADDRS=() NETNS=() OCP_PORTS=() PORTS_LINES=() LOGS=()
for k in $(seq "$MODULES"); do
  if [ "$k" -eq 1 ]; then
    ROOTS[k]="$RUN_DIR/root" LOGS[k]="$RUN_DIR/log/TavikServer.log"
  else
    ROOTS[k]="$RUN_DIR/module$k/root" LOGS[k]="$RUN_DIR/module$k/log/TavikServer.log"
  fi
  if [ "$MODULES" -eq 1 ]; then
    ADDRS[k]=127.0.0.1 NETNS[k]=""
  else
    ADDRS[k]="$RUN_NET.$((k + 1))" NETNS[k]="${BRIDGE}m$k"
  fi
done
ROOT=${ROOTS[1]}
HOST=${ADDRS[1]}

# Removes the namespaces, the bridge's ports and the bridge: those of this
# run at its end, and those a killed run left at the next start.
NET_MADE=0
net_down() {
  for k in $(seq 8); do
    ip netns del "${BRIDGE}m$k" 2>/dev/null || true
    ip link del "${BRIDGE}v$k" 2>/dev/null || true
  done
  ip link del "$BRIDGE" 2>/dev/null || true
}

net_up() {
  net_down
  NET_MADE=1
  ip link add "$BRIDGE" type bridge &&
    ip addr add "$RUN_NET.1/24" broadcast "$RUN_NET.255" dev "$BRIDGE" &&
    ip link set "$BRIDGE" up
}

# Module K's namespace, its eth0 and the bridge's port.
module_net() {
  local k=$1 ns=${NETNS[$1]} veth="${BRIDGE}v$1"
  ip netns add "$ns" &&
    ip link add "$veth" type veth peer name eth0 netns "$ns" &&
    ip link set "$veth" master "$BRIDGE" &&
    ip link set "$veth" up &&
    ip -n "$ns" link set lo up &&
    ip -n "$ns" link set eth0 address "$(printf '02:1b:2c:3e:fa:%02x' "$k")" &&
    ip -n "$ns" addr add "${ADDRS[$k]}/24" broadcast "$RUN_NET.255" dev eth0 &&
    ip -n "$ns" link set eth0 up &&
    ip -n "$ns" route add 255.255.255.255/32 dev eth0
}

# Module K's printer serial number: the first module's is the virtual
# printer's own (TD2A0012345), the others count on from it.
serial_for() { printf 'TD2A00123%02d' $((44 + $1)); }

# Runs a command in module K's network (here when it has none), with its
# sysroot and PC/SC daemon.
# MODULE_CMD: the command that runs ARGS as module K (its sysroot, its
# PC/SC socket, its namespace). Started in the background as a simple
# command, its $! is the program itself (ip netns exec and env exec it), so
# that stopping the run stops the program, not a shell around it.
module_cmd() {
  local k=$1
  shift
  MODULE_CMD=(env "TAVIK_ROOT=${ROOTS[$k]}" "PCSCLITE_CSOCK_NAME=${ROOTS[$k]}/run/pcscd/pcscd.comm" "$@")
  if [ -n "${NETNS[$k]}" ]; then MODULE_CMD=(ip netns exec "${NETNS[$k]}" "${MODULE_CMD[@]}"); fi
}
in_module() {
  module_cmd "$@"
  "${MODULE_CMD[@]}"
}
# ---- END OF MODULES -----------------------------------------------------------

pids=()
stop_simulators() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$NET_MADE" -eq 1 ]; then net_down; fi
}
trap stop_simulators EXIT
trap 'exit 130' INT TERM
# What a killed run left (it may have had more modules than this one).
if [ "$(id -u)" -eq 0 ]; then net_down; fi
if [ "$MODULES" -gt 1 ] && ! net_up; then
  echo "run: cannot make the bridge $BRIDGE ($RUN_NET.1/24)" >&2
  exit 1
fi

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

# Starts a simulator of the module at ROOT in the background and waits for
# its device socket.
start_simulator() {
  local root=$1 name=$2 socket=$3
  shift 3
  "$@" >"$root/sim/$name.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    [ -S "$socket" ] && return 0
    sleep 0.05
  done
  echo "run: $name did not come up, see $root/sim/$name.out" >&2
  exit 1
}

GADGET_SIM="$BUILD_DIR/sim/gadget/tavik-gadget-sim"
TAVIKUSB="$BUILD_ABS/tools/usbpc/tavik-usb"

# Everything of module K but its TavikServer: its sysroot, its network, its
# simulators and the boot's network bring-up.
start_module() {
  local k=$1 root=${ROOTS[$1]}
  # The settings in run/root/flash survive from run to run, as on the
  # module; remove run/root for a factory-fresh start. tavik-sysroot makes
  # the sysroot and reads the stored settings: the OCP port, then the
  # service ports. The OCP shell's port 23 needs root: run as a user, a
  # stored port below 1024 becomes 2323 (--user-ports).
  local user_ports=() ocp="" ports=""
  if [ "$(id -u)" -ne 0 ]; then user_ports=(--user-ports); fi
  { read -r ocp; read -r ports; } < <("$BUILD_DIR/sim/sysroot/tavik-sysroot" "$root" \
    "${user_ports[@]}" --ports) || true
  [ -n "$ports" ] || { echo "run: tavik-sysroot could not make $root" >&2; exit 1; }
  OCP_PORTS[k]=$ocp PORTS_LINES[k]=$ports
  mkdir -p "$(dirname "${LOGS[$k]}")"
  if [ -n "${NETNS[$k]}" ] && ! module_net "$k"; then
    echo "run: cannot make the network namespace ${NETNS[$k]} of module $k" >&2
    exit 1
  fi

  start_simulator "$root" gpio "$root/dev/gpio" "$BUILD_DIR/sim/gpio/tavik-gpio-sim" "$root"

  # The virtual card printer serves $root/dev/usblp0 with the identity that
  # $root/proc/bus/usb/devices shows (Vendor=0016 ProdID=0101, TAVIK
  # TC-D200), each module's with its own serial number.
  start_simulator "$root" printer "$root/dev/usblp0" "$BUILD_DIR/sim/printer/tavik-printer-sim" \
    --root "$root" --serial "$(serial_for "$k")"

  # ---- USB GADGET SIMULATOR -------------------------------------------------
  # The module's USB device port with a PC on it: serves $root/dev/usbtavik
  # while the bridge has loaded g_usbtavik; the PC side is tavik-usb.
  start_simulator "$root" gadget "$root/sim/gadget.ctl" "$GADGET_SIM" "$root"
  # ---- END OF USB GADGET SIMULATOR ------------------------------------------

  # ---- FLASH SIMULATOR ------------------------------------------------------
  # The kernel and file-system partitions /dev/mtd3 and /dev/mtd4, kept in
  # $root/sim/mtd3.img and mtd4.img (tavik-sysroot installs a firmware in
  # each the first time; upgrades survive from run to run, as on the module).
  start_simulator "$root" mtd "$root/dev/mtd4" "$BUILD_DIR/sim/mtd/tavik-mtd-sim" "$root"
  # ---- END OF FLASH SIMULATOR -----------------------------------------------

  # ---- BOOT: NETWORK BRING-UP -----------------------------------------------
  # As on the module, ifsetup runs before TavikServer: it writes
  # $root/etc/network/interfaces from the system record; its ifconfig and
  # ifup are the sysroot's stubs.
  in_module "$k" "$BUILD_DIR/ifsetup/ifsetup" >"$root/sim/ifsetup.out" 2>&1 || true
  # ---- END OF BOOT: NETWORK BRING-UP ----------------------------------------
}

for k in $(seq "$MODULES"); do start_module "$k"; done
OCP_PORT=${OCP_PORTS[1]} PORTS_LINE=${PORTS_LINES[1]}
export TAVIK_ROOT="$ROOT"

TAVIKCTL="$BUILD_ABS/tools/tavikctl/tavikctl"
CARDCOMPOSE="$BUILD_ABS/tools/cardcompose/cardcompose"
MKIMAGE="$BUILD_ABS/tools/fwimage/tavik-mkimage"
CARDS="$BUILD_ABS/tools/cards/tavik-cards"
EXAMPLES="$PWD/tools/cards/examples"
# Everything a user may want beyond the first screen goes to the guide.
mkdir -p "$RUN_DIR/log"
: >"$GUIDE"
# One module on this machine's loopback; several on the bridge.
CAPTURE_IF=lo DISCOVER_TO=""
if [ "$MODULES" -gt 1 ]; then
  CAPTURE_IF=$BRIDGE DISCOVER_TO=" --to $RUN_NET.255"
  {
    printf '\n%s simulated modules, each in its own network namespace on the bridge %s\n' \
      "$MODULES" "$BRIDGE"
    printf '(this machine is %s.1 there; nothing leaves this machine):\n\n' "$RUN_NET"
    for k in $(seq "$MODULES"); do
      printf '  module %s  %-14s printer %s  sysroot %s\n' "$k" "${ADDRS[$k]}" \
        "$(serial_for "$k")" "${ROOTS[$k]}"
      printf '            log %s, namespace %s\n' "${LOGS[$k]}" "${NETNS[$k]}"
    done
    printf '\nThe commands below are for module 1 (%s); for another module use its\n' "$HOST"
    printf 'address, and its sysroot in place of %s.\n' "$ROOT"
  } >>"$GUIDE"
fi
cat >>"$GUIDE" <<MSG

TavikServer is starting on the simulated module in $ROOT
with the virtual card printer on its USB port. Connect like this, from
another terminal:

  $TAVIKCTL discover$DISCOVER_TO
  $TAVIKCTL --host $HOST status
  $TAVIKCTL --host $HOST open cardin move 0 cardout close
  $CARDCOMPOSE -o /tmp/card.prn -p /tmp/card-preview.png
  $TAVIKCTL --host $HOST print /tmp/card.prn   (follows the card until it is out; --no-wait)
  telnet $HOST $OCP_PORT          (OCP shell: help, OpenDevice, GetStatus, InitPage, ...)
  nc $HOST $OCP_PORT < $PWD/ocp/examples/card.ocp   (composes and prints a card)

  Cards from a list (a design, a CSV file and its photos; tools/cards/README.md):
  $CARDS preview $EXAMPLES/badge.json --list $EXAMPLES/staff.csv --row 2 -o /tmp/badge.png
  $CARDS ocp $EXAMPLES/badge.json --list $EXAMPLES/staff.csv --row 1 --exit | nc $HOST $OCP_PORT
  $CARDS run $EXAMPLES/badge.json --list $EXAMPLES/staff.csv --module $HOST --data $(dirname "$ROOT")/cards
               (its port and TLS by discovery; --data: the dashboard's folder here, so
               its Cards page shows the run; without it both use ~/.local/share/tavik-cards)
  $CARDS runs --data $(dirname "$ROOT")/cards   (then: status ID, pause ID, resume ID, reprint ID ROW, export ID)

  The PC on the module's USB port (the bridge shows the printer's identity):
  TAVIK_ROOT=$ROOT $TAVIKUSB status
  TAVIK_ROOT=$ROOT $TAVIKUSB login admin pelun
  TAVIK_ROOT=$ROOT $TAVIKUSB mac
  TAVIK_ROOT=$ROOT $TAVIKUSB module        (the module's kernel and file-system versions)
  TAVIK_ROOT=$ROOT $TAVIKUSB print /tmp/card.prn      (waits for the card too; --no-wait)

Administer the module (admin password "pelun"; the password is asked for
when --password is not given):

  $TAVIKCTL --host $HOST --password pelun admin versions
  $MKIMAGE fs 2.1.0 /etc/hostname /tmp/rootfs.img
  $TAVIKCTL --host $HOST --password pelun admin upgrade /tmp/rootfs.img
  $PWD/scripts/fsimage.sh $BUILD_ABS 2.1.0 /tmp/tavik-fs.img   (the programs' file system;
      ./scripts/cross.sh makes the module's armhf one, build-armhf/tavik-fs.img)
  $TAVIKCTL --host $HOST --password pelun admin upgrade /tmp/tavik-fs.img
  $TAVIKCTL --host $HOST --password pelun admin config get svc
  $TAVIKCTL --host $HOST --password pelun admin config set svc sdk_port=11112
  $TAVIKCTL --host $HOST --password pelun admin users add alice s3cret
  $TAVIKCTL --host $HOST --password pelun admin usb      (also: ethernet, reboot, reset)
  $TAVIKCTL --host $HOST admin fingerprint   (the module's TLS key, as tavikctl knows it)

  ports           $PORTS_LINE,
                  admin 11111 (TLS), discovery 11119/udp
                  (from the settings in $ROOT/flash; changes apply at the next run)
  printed cards   $ROOT/sim/printer/cards/: card-NNNN-SIDE.png as the card is seen
                  (held landscape; for portrait cards: echo view portrait | nc -NU
                  $ROOT/sim/printer.ctl), and one PNG per panel as fed
  printer         $ROOT/sim/printer/transcript.log; control: echo state | nc -NU $ROOT/sim/printer.ctl
  wireshark       tshark -i $CAPTURE_IF -X lua_script:$BUILD_ABS/tools/wireshark/tvnp.lua -Y 'tvnp || tvnp_discovery'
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
FLEET_MODULES=()
for k in $(seq "$MODULES"); do FLEET_MODULES+=(--module "${ADDRS[$k]}"); done
"$FLEET" --listen "127.0.0.1:$FLEET_PORT" "${FLEET_MODULES[@]}" --discover-every 0 \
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
  $BUILD_ABS/tools/fleet/tavik-fleet, which finds the modules by discovery; beyond this PC
  --listen 0.0.0.0:$FLEET_PORT --login-file FILE serves HTTPS only and
  prints its certificate's fingerprint; --help tells more)

MSG
else
  echo "run: the fleet dashboard did not start: $(cat "$ROOT/sim/fleet.out")" >&2
fi
# ---- END OF FLEET DASHBOARD --------------------------------------------------

# ---- DRIVERLESS PRINTER -----------------------------------------------------
# tavik-printer-app makes each module an IPP Everywhere printer, so that a
# PC, a Mac or a phone prints with no driver. Here it asks only the run's
# modules (no discovery broadcast) and does not announce itself by DNS-SD
# (no system bus: nothing multicast onto this machine's network); on an
# office network it finds the modules and announces their printers.
APP="$BUILD_DIR/tools/printer-app/tavik-printer-app"
APP_PORT=${TAVIK_APP_PORT:-8631}
APP_LINE=""
if [ -x "$APP" ]; then
  APP_DIR="$(dirname "$ROOT")/printer-app"
  install -d -m 700 "$APP_DIR"
  APP_MODULES=""
  for k in $(seq "$MODULES"); do APP_MODULES+="${APP_MODULES:+,}${ADDRS[$k]}"; done
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$APP_DIR/no-system-bus" SNAP_COMMON="$APP_DIR" \
    "$APP" server -o server-port="$APP_PORT" -o modules="$APP_MODULES" -o broadcast=no \
    -o scan-interval=5 -o spool-directory="$APP_DIR/spool" \
    -o log-file="$RUN_DIR/log/printer-app.log" >"$ROOT/sim/printer-app.out" 2>&1 &
  pids+=($!)
  app_up=0
  for _ in $(seq 50); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$APP_PORT") 2>/dev/null; then app_up=1; break; fi
    sleep 0.1
  done
  if [ "$app_up" -eq 1 ]; then
    APP_LINE="ipp://127.0.0.1:$APP_PORT/ipp/print   (no driver; page, beep and cleaning: http://127.0.0.1:$APP_PORT/)"
    cat >>"$GUIDE" <<MSG
Each module is also an IPP Everywhere printer (tavik-printer-app on PAPPL):
any computer or phone prints to it with no driver.

  http://127.0.0.1:$APP_PORT/                      (its printers, jobs, supplies and settings)
    a printer's page: "Identify Printer" beeps it; "Clean the printer" cleans it
    (open the cover, empty the hopper, put the cleaning card in, press Clean)
  ipptool -tv ipp://127.0.0.1:$APP_PORT/ipp/print get-printer-attributes.test
  sudo lpadmin -p CardIPP -E -v ipp://127.0.0.1:$APP_PORT/ipp/print -m everywhere
  lp -d CardIPP photo.jpg

  Windows: Settings, Printers & scanners, Add device (or "Add manually",
  "Select a shared printer by name": http://HOST:$APP_PORT/ipp/print);
  macOS: Printers & Scanners, Add Printer, IP, address HOST:$APP_PORT,
  protocol IPP, queue /ipp/print. On an office network the application
  announces its printers, and phones list them in their print dialogs.
  With several modules each has its own printer (/ipp/print/NAME, listed
  on the page). Here it is not announced (nothing leaves this machine).
  (its log: $RUN_DIR/log/printer-app.log)

MSG
  else
    echo "run: the driverless printer did not start: see $ROOT/sim/printer-app.out" >&2
  fi
fi
# ---- END OF DRIVERLESS PRINTER ----------------------------------------------

# ---- CUPS -------------------------------------------------------------------
# The simulated module as a CUPS queue of this machine: what to install and
# type, so that any application prints cards on it. Several modules: a
# queue each (Card1, Card2, ...) and the class Cards that prints on
# whichever is free.
CUPS_ADD=("sudo lpadmin -p Card -E -v tavik://$HOST -m tavik/tavik-card.ppd")
CUPS_QUEUE=Card
if [ "$MODULES" -gt 1 ]; then
  CUPS_ADD=() CUPS_CLASS="" CUPS_QUEUE=Card1
  for k in $(seq "$MODULES"); do
    CUPS_ADD+=("sudo lpadmin -p Card$k -E -v tavik://${ADDRS[$k]} -m tavik/tavik-card.ppd")
    CUPS_CLASS+="sudo lpadmin -p Card$k -c Cards; "
  done
  CUPS_ADD+=("${CUPS_CLASS}sudo cupsenable Cards; sudo cupsaccept Cards   (lp -d Cards: any free module)")
fi
CUPS_LINES=$(printf '  %s\n' "${CUPS_ADD[@]}")
if [ -x /usr/lib/cups/backend/tavik ] && [ -f /usr/share/cups/model/tavik/tavik-card.ppd ]; then
  CUPS_INSTALL="  (the CUPS driver is installed: /usr/lib/cups/backend/tavik)"
else
  PACKAGE_DIR="./$BUILD_DIR/package"
  if [ "${BUILD_DIR:0:1}" = / ]; then PACKAGE_DIR="$BUILD_DIR/package"; fi
  CUPS_INSTALL="  (cd $BUILD_DIR && cpack -G DEB) && sudo apt install $PACKAGE_DIR/tavik-tools_*.deb"
fi
cat >>"$GUIDE" <<MSG
Print from any application through this machine's CUPS (the tavik-tools
package carries the backend, the filter and the PPD):

$CUPS_INSTALL
  lpinfo -v | grep tavik                 (the module as CUPS finds it)
$CUPS_LINES
  lp -d $CUPS_QUEUE photo.jpg
  lp -d $CUPS_QUEUE -o sides=two-sided-long-edge front-back.pdf
  lpstat -l -p $CUPS_QUEUE                      (media-empty after: echo hopper 0 | nc -NU $ROOT/sim/printer.ctl)
  (the backend keeps the module's key in /var/cache/cups/tavik/known_modules; a new key after
   rm -r run/root stops the queue: delete the module's line there, or set the key in the URI,
   sudo lpadmin -p $CUPS_QUEUE -v 'tavik://$HOST?pin=SHA256:...', then cupsenable $CUPS_QUEUE)

MSG
# ---- END OF CUPS ------------------------------------------------------------

# ---- SMART-CARD ENCODERS ----------------------------------------------------
# The module's PC/SC daemon with the encoders' virtual readers (contact
# "Gemalto PC Twin Reader", contactless "DE-ABCM COMBI") in its own
# namespaces, and a virtual card in the internal slot of each. TavikServer
# finds the daemon through PCSCLITE_CSOCK_NAME, never the host's pcscd.
# Each module has its own.
export PCSCLITE_CSOCK_NAME="$ROOT/run/pcscd/pcscd.comm"
VIRTUAL_CARDS="$BUILD_DIR/tests/tavik-virtual-cards"
if [ "$(id -u)" -ne 0 ]; then
  echo "run: the smart-card encoders need root (pcscd runs in its own namespaces)" >&2
else
  for k in $(seq "$MODULES"); do
    "$VIRTUAL_CARDS" "${ROOTS[$k]}" >"${ROOTS[$k]}/sim/cards.out" 2>&1 &
    pids+=($!)
  done
  cards_ready=1
  for k in $(seq "$MODULES"); do
    if ! wait_for_line "${ROOTS[$k]}/sim/cards.out" '^ready' 20; then
      echo "run: the virtual cards did not come up, see ${ROOTS[$k]}/sim/cards.out" >&2
      cards_ready=0
    fi
  done
  if [ "$cards_ready" -eq 1 ]; then
    cat >>"$GUIDE" <<MSG
A contact and a contactless virtual card sit in the printer's internal
encoders (the module's pcscd: $ROOT/sim/pcscd.out). A card stays powered
while its connection lasts, so power on, talk and power off in one line:

  $BUILD_ABS/tools/tavikctl/tavikctl --host $HOST ic on ic apdu 00A4000C023F00 ic off
  $BUILD_ABS/tools/tavikctl/tavikctl --host $HOST rf on rf apdu 00A4000C023F00 rf off
  $BUILD_ABS/tools/tavikctl/tavikctl --host $HOST options
  $BUILD_ABS/tools/tavikctl/tavikctl --host $HOST mag write T1=HELLO T2=12345
  $BUILD_ABS/tools/tavikctl/tavikctl --host $HOST mag read T1,T2

In the OCP shell (after OpenDevice): ICPowerOn IN, ICTransmit IN 00A4000C023F00,
ICPowerOff IN (RFPowerOn/RFTransmit/RFPowerOff for the contactless card).
From the PC on the USB port: power on, then the stored result and ATR:

  TAVIK_ROOT=$ROOT $BUILD_ABS/tools/usbpc/tavik-usb vendor 0x40 0xF0 0x1000 01
  TAVIK_ROOT=$ROOT $BUILD_ABS/tools/usbpc/tavik-usb vendor 0xC0 0xF0 0x1234 64

MSG
  fi
fi
# ---- END OF SMART-CARD ENCODERS ---------------------------------------------

# ---- MODULE KEY ---------------------------------------------------------------
# The module makes its TLS key at its first start. Once the admin port
# listens, show the key's fingerprint: what tavikctl stores at first contact
# (~/.config/tavik/known_modules) and checks at every TLS connection.
# Several modules: one line each, "module 2 key ...".
for k in $(seq "$MODULES"); do
  (
    host=${ADDRS[$k]} label="module key"
    if [ "$MODULES" -gt 1 ]; then label="module $k key"; fi
    for _ in $(seq 100); do
      key=$("$TAVIKCTL" --host "$host" --timeout 2000 admin fingerprint 2>/dev/null) || true
      if [ "${key:0:7}" = "SHA256:" ]; then
        {
          printf '\nModule key (tavikctl --host %s admin fingerprint):\n  %s\n' "$host" \
            "${key//$'\n'/$'\n'  }"
          printf '  a new key after rm -r %s: tavikctl --accept-new-key trusts it once\n\n' \
            "${ROOTS[$k]#"$PWD/"}"
        } >>"$GUIDE"
        printf '  %s  %s (confirm it on the dashboard)\n' "$label" "${key%%$'\n'*}"
        exit 0
      fi
      sleep 0.2
    done
  ) &
  pids+=($!)
done
# ---- END OF MODULE KEY --------------------------------------------------------

# ---- FIRST SCREEN -------------------------------------------------------------
# Where to look, in a few lines; the guide holds the rest.
FLEET_LINE="the dashboard did not start: see $ROOT/sim/fleet.out"
if grep -q "dashboard is at" "$ROOT/sim/fleet.out" 2>/dev/null; then
  FLEET_LINE="http://127.0.0.1:$FLEET_PORT/   (admin password \"pelun\"; Cards page: #/cards)"
fi
if [ "$MODULES" -eq 1 ]; then
  cat <<MSG

The simulated module runs here (TavikServer, its virtual card printer, the
PC tools). Connect like this, from another terminal:

  dashboard   $FLEET_LINE
  OCP shell   telnet $HOST $OCP_PORT
  tavikctl    $TAVIKCTL --host $HOST status
  CUPS        ${CUPS_ADD[0]}   (driver: see the guide)
MSG
  if [ -n "$APP_LINE" ]; then printf '  driverless  %s\n' "$APP_LINE"; fi
  cat <<MSG

Everything else (card runs, printing, the USB port, administration, the
encoders, the simulators' controls and files): $GUIDE
The module's log: $RUN_DIR/log/TavikServer.log     Ctrl-C stops everything.

MSG
else
  cat <<MSG

$MODULES simulated modules run here, each in its own network namespace on the
bridge $BRIDGE (TavikServer, its virtual card printer with its own serial
number), with the PC tools. Connect like this, from another terminal:

  dashboard   $FLEET_LINE
  modules     ${ADDRS[*]}
  OCP shell   telnet $HOST $OCP_PORT   (any module's address)
  tavikctl    $TAVIKCTL --host $HOST status   (any module's address)
MSG
  printf '  CUPS        %s\n' "${CUPS_ADD[0]}"
  printf '              %s\n' "${CUPS_ADD[@]:1}"
  if [ -n "$APP_LINE" ]; then printf '  driverless  %s\n' "$APP_LINE"; fi
  cat <<MSG

Everything else (the modules' sysroots, card runs, printing, the USB port,
administration, the encoders, the simulators' controls and files): $GUIDE
The modules' logs: $RUN_DIR/log/TavikServer.log, $RUN_DIR/moduleN/log/     Ctrl-C stops everything.

MSG
fi
# ---- END OF FIRST SCREEN ------------------------------------------------------

status=0
if [ "$MODULES" -eq 1 ]; then
  # In the background, so that a SIGTERM to this script (not only Ctrl-C
  # to the terminal's whole group) ends the run: bash runs its trap only
  # once the foreground program has ended.
  "$BUILD_DIR/server/TavikServer" -c >>"$RUN_DIR/log/TavikServer.log" 2>&1 &
  server=$!
  pids+=("$server")
  wait "$server" || status=$?
  if [ "$status" -ne 0 ] && [ "$status" -ne 130 ]; then
    echo "run: TavikServer ended with status $status; the end of its log:" >&2
    tail -n 5 "$RUN_DIR/log/TavikServer.log" >&2
  fi
  exit "$status"
fi
# Several modules: every TavikServer in its namespace; the first to end
# ends the run (Ctrl-C ends them all).
servers=()
for k in $(seq "$MODULES"); do
  module_cmd "$k" "$BUILD_DIR/server/TavikServer" -c
  "${MODULE_CMD[@]}" >>"${LOGS[$k]}" 2>&1 &
  servers[k]=$!
  pids+=($!)
done
wait -n "${servers[@]}" || status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 130 ]; then
  for k in $(seq "$MODULES"); do
    if ! kill -0 "${servers[$k]}" 2>/dev/null; then
      echo "run: TavikServer of module $k (${ADDRS[$k]}) ended with status $status; the end of its log:" >&2
      tail -n 5 "${LOGS[$k]}" >&2
    fi
  done
fi
exit "$status"
