#!/usr/bin/env bash
# tavik-printer-app on armhf: its memory and CPU per card under qemu-user,
# beside one simulated module. Run by hand (not part of the bench build):
#
#   scripts/cross.sh --no-native          # once: the armhf build and sysroot
#   bench/printer-app/armhf.sh            # the armhf program under qemu-arm-static
#   bench/printer-app/armhf.sh --native   # the same with this machine's build
#   bench/printer-app/armhf.sh --libraries  # what it would add to the module
#
# Options: --cards N (10) cards to print; --time-scale X (1: the virtual
# printer takes a real printer's time for each card); --file F prints F
# (PNG, JPEG, PWG raster or PDF, told apart by its name) in place of the
# card picture cardcompose draws.
#
# Needs root: it runs in a network namespace of its own with only its
# loopback, so the module (TavikServer with its virtual printer, its GPIO,
# gadget and flash simulators, from the native build) and the application
# see nothing of this machine's network and send nothing onto it; the
# application asks only that module (broadcast=no), keeps its state and the
# module's key in a scratch folder and has no D-Bus system bus (no DNS-SD
# announcements).
# The cards go in through Debian's ipptool (print-job.test), one job each,
# all queued at once.
#
# It prints, for the application's process (under qemu-user the emulator's
# own memory and work are part of it):
#   VmRSS and VmHWM once the module's printer is added and idle, and again
#   after the cards; under qemu also the resident memory of the armhf
#   program's own address space (the mappings below 4 GiB, where
#   qemu-arm-static puts the 32-bit program; the rest is the emulator's,
#   whose own heap grew by tens of MB in runs that asked the program over
#   IPP several times a second: PAPPL starts a thread for each connection);
#   its CPU seconds (user + system, /proc/PID/stat) per card; the wall time
#   from the first job to the last card printed, per card. The run waits
#   for the cards on the virtual printer's side, so that its own polling
#   opens no IPP connections.
# --libraries (no root, nothing started) prints the armhf program's NEEDED
# entries, the shared libraries it loads (their NEEDED closure in the
# sysroot) beyond those the module's programs load (their NEEDED closure,
# and the image codecs they open by name: build-armhf/tavik-fs.img.libraries;
# the codecs' own closure is not counted, as the module's OpenCV is not
# Debian's), each stripped, their sum, and the program and those libraries
# as an xz squashfs, as the module's image packs files.
# Environment: TAVIK_BUILD_DIR (build), TAVIK_CROSS_DIR (build-armhf),
# TAVIK_ARMHF_SYSROOT (build-armhf/sysroot), TAVIK_BENCH_PORT (8651).
set -euo pipefail
CALLER=$PWD
cd "$(dirname "$0")/../.."
CARDS=10
SCALE=1
NATIVE=0
LIBRARIES=0
FILE=""
while [ $# -gt 0 ]; do
  case $1 in
    --cards) CARDS=${2:-}; shift 2 || shift ;;
    --time-scale) SCALE=${2:-}; shift 2 || shift ;;
    --file) FILE=$(cd "$CALLER" && realpath -m "${2:-}"); shift 2 || shift ;;
    --native) NATIVE=1; shift ;;
    --libraries) LIBRARIES=1; shift ;;
    *) echo "usage: bench/printer-app/armhf.sh [--native] [--cards N] [--time-scale X] [--file F]" >&2
       echo "       bench/printer-app/armhf.sh --libraries" >&2
       exit 2 ;;
  esac
done
if ! [[ "$CARDS" =~ ^[1-9][0-9]{0,2}$ ]]; then
  echo "armhf.sh: --cards takes 1 to 999" >&2
  exit 2
fi
if ! [[ "$SCALE" =~ ^[0-9]+(\.[0-9]+)?$ ]]; then
  echo "armhf.sh: --time-scale takes a positive number" >&2
  exit 2
fi
if [ -n "$FILE" ] && [ ! -f "$FILE" ]; then
  echo "armhf.sh: no file $FILE" >&2
  exit 2
fi
BUILD=$(realpath -m "${TAVIK_BUILD_DIR:-build}")
CROSS=$(realpath -m "${TAVIK_CROSS_DIR:-build-armhf}")
SYSROOT=$(realpath -m "${TAVIK_ARMHF_SYSROOT:-$CROSS/sysroot}")

if [ "$LIBRARIES" = 1 ]; then
  app=$CROSS/build/tools/printer-app/tavik-printer-app
  base=$CROSS/tavik-fs.img.libraries
  for f in "$app" "$base"; do
    [ -f "$f" ] || { echo "armhf.sh: no $f (scripts/cross.sh --no-native)" >&2; exit 1; }
  done
  needed() { arm-linux-gnueabihf-readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
  where() {
    local d
    for d in "$SYSROOT"/{lib/arm-linux-gnueabihf,usr/lib/arm-linux-gnueabihf,lib,usr/lib}; do
      [ -e "$d/$1" ] && { readlink -f "$d/$1"; return 0; }
    done
    echo "armhf.sh: $1 is not in $SYSROOT" >&2
    return 1
  }
  # The sonames that the sonames given load, one a line; a library the
  # module has (in `present`) comes with what it needs and is not followed.
  declare -A present=()
  closure() {
    local -A seen=()
    local queue=("$@") n
    while [ ${#queue[@]} -gt 0 ]; do
      n=${queue[0]}
      queue=("${queue[@]:1}")
      [ -n "${seen[$n]:-}" ] && continue
      seen[$n]=1
      [ -n "${present[$n]:-}" ] && continue
      n=$(where "$n") || exit 1
      queue+=($(needed "$n"))
    done
    printf '%s\n' "${!seen[@]}" | sort
  }
  work=$(mktemp -d /tmp/tavik-app-libs-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  echo "tavik-printer-app (armhf) NEEDED: $(needed "$app" | tr '\n' ' ')"
  # The C library's own parts (libpthread, libresolv, ...) come with libc.
  for n in $(closure $(grep -v '(opened' "$base")) $(awk '/\(opened/ {print $1}' "$base"); do
    present[$n]=1
  done
  extra=$(comm -13 <(printf '%s\n' "${!present[@]}" | sort) <(closure $(needed "$app")) |
    grep -vxE 'lib(pthread|resolv|dl|rt|util|anl)\.so\.[0-9.]+' || true)
  mkdir -p "$work/fs/usr/bin" "$work/fs/usr/lib"
  arm-linux-gnueabihf-strip -o "$work/fs/usr/bin/tavik-printer-app" "$app"
  total=0
  echo "libraries it loads beyond the module's programs' (stripped bytes):"
  for n in $extra; do
    arm-linux-gnueabihf-strip -o "$work/fs/usr/lib/$n" "$(where "$n")"
    size=$(stat -c %s "$work/fs/usr/lib/$n")
    total=$((total + size))
    printf '  %-28s %9d\n' "$n" "$size"
  done
  printf '  %d libraries, %d bytes; the program %d bytes\n' "$(wc -w <<<"$extra")" "$total" \
    "$(stat -c %s "$work/fs/usr/bin/tavik-printer-app")"
  mksquashfs "$work/fs" "$work/fs.sqfs" -noappend -quiet -comp xz -all-root -no-xattrs >/dev/null
  rm -rf "$work/fs/usr/lib"
  mksquashfs "$work/fs" "$work/app.sqfs" -noappend -quiet -comp xz -all-root -no-xattrs >/dev/null
  printf 'as xz squashfs: the program %d bytes, with the libraries %d bytes (/dev/mtd4: %d)\n' \
    "$(stat -c %s "$work/app.sqfs")" "$(stat -c %s "$work/fs.sqfs")" $((4 * 1024 * 1024))
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "armhf.sh: needs root (its own network namespace)" >&2
  exit 1
fi
PORT=${TAVIK_BENCH_PORT:-8651}
if [ "$NATIVE" = 1 ]; then
  APP=("$BUILD/tools/printer-app/tavik-printer-app")
  WHAT="native $(uname -m)"
else
  APP=(qemu-arm-static -L "$SYSROOT" "$CROSS/build/tools/printer-app/tavik-printer-app")
  WHAT="armhf under qemu-arm-static"
  command -v qemu-arm-static >/dev/null ||
    { echo "armhf.sh: no qemu-arm-static (scripts/cross.sh installs it)" >&2; exit 1; }
fi
for f in "${APP[-1]}" "$BUILD/server/TavikServer" "$BUILD/sim/sysroot/tavik-sysroot" \
    "$BUILD/sim/printer/tavik-printer-sim" "$BUILD/tools/cardcompose/cardcompose"; do
  [ -x "$f" ] || { echo "armhf.sh: no $f (scripts/cross.sh --no-native, scripts/build.sh)" >&2; exit 1; }
done
command -v ipptool >/dev/null || { echo "armhf.sh: no ipptool (Debian's cups-ipp-utils)" >&2; exit 1; }

# Everything below runs in a network namespace of its own.
if [ "${TAVIK_BENCH_NETNS:-}" != 1 ]; then
  args=(--cards "$CARDS" --time-scale "$SCALE")
  [ "$NATIVE" = 1 ] && args+=(--native)
  [ -n "$FILE" ] && args+=(--file "$FILE")
  TAVIK_BENCH_NETNS=1 exec unshare --net "$0" "${args[@]}"
fi
ip link set lo up

DIR=$(mktemp -d /tmp/tavik-app-bench-XXXXXX)
ROOT=$DIR/root
pids=()
finish() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$DIR"
}
trap finish EXIT
fail() {
  echo "armhf.sh: $*" >&2
  for log in "$DIR"/*.out "$DIR/app.log"; do
    [ -s "$log" ] && { echo "--- end of $log" >&2; tail -n 15 "$log" >&2; }
  done
  exit 1
}

# The module, as scripts/run.sh starts one: its sysroot, simulators, the
# boot's network bring-up, then TavikServer.
"$BUILD/sim/sysroot/tavik-sysroot" "$ROOT" --ports >/dev/null || fail "tavik-sysroot"
simulator() {  # NAME SOCKET PROGRAM ARGS...
  local name=$1 socket=$2
  shift 2
  "$@" >"$DIR/$name.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -S "$socket" ] && return 0; sleep 0.05; done
  fail "$name did not come up"
}
simulator gpio "$ROOT/dev/gpio" "$BUILD/sim/gpio/tavik-gpio-sim" "$ROOT"
simulator printer "$ROOT/dev/usblp0" "$BUILD/sim/printer/tavik-printer-sim" --root "$ROOT" \
  --time-scale "$SCALE" --hopper $((CARDS + 10))
simulator gadget "$ROOT/sim/gadget.ctl" "$BUILD/sim/gadget/tavik-gadget-sim" "$ROOT"
simulator mtd "$ROOT/dev/mtd4" "$BUILD/sim/mtd/tavik-mtd-sim" "$ROOT"
TAVIK_ROOT=$ROOT "$BUILD/ifsetup/ifsetup" >"$DIR/ifsetup.out" 2>&1 || true
TAVIK_ROOT=$ROOT "$BUILD/server/TavikServer" -c >"$DIR/server.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/11110) 2>/dev/null && break; sleep 0.1; done

# The card.
if [ -z "$FILE" ]; then
  FILE=$DIR/card.png
  "$BUILD/tools/cardcompose/cardcompose" -o "$DIR/card.prn" -p "$FILE" >/dev/null || fail "cardcompose"
fi

# The application, as scripts/run.sh starts it, told of the module only;
# the module keys it meets are kept in its scratch home, not this user's.
mkdir -p "$DIR/app" "$DIR/app/spool" "$DIR/tmp" "$DIR/home"
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$DIR/app/no-system-bus" SNAP_COMMON="$DIR/app" TMPDIR="$DIR/tmp" \
  HOME="$DIR/home" XDG_CONFIG_HOME="$DIR/home/.config" \
  "${APP[@]}" server -o server-port="$PORT" -o modules=127.0.0.1 -o broadcast=no \
  -o scan-interval=5 -o spool-directory="$DIR/app/spool" -o log-file="$DIR/app.log" \
  -o log-level=warn >"$DIR/app.out" 2>&1 &
APP_PID=$!
pids+=("$APP_PID")
URI=ipp://127.0.0.1:$PORT/ipp/print
started=$(date +%s.%N)
up=0
for _ in $(seq 600); do
  kill -0 "$APP_PID" 2>/dev/null || fail "the application ended"
  if ipptool -T 10 -q "$URI" get-printer-attributes.test 2>/dev/null; then up=1; break; fi
  sleep 0.2
done
[ "$up" = 1 ] || fail "the module's printer was not added within 120 s"
ready=$(date +%s.%N)
sleep 5  # idle: the module is asked again every scan-interval

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$APP_PID/stat"; }  # user + system ticks
mem() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$APP_PID/status"; }  # kB
guest() {  # kB resident below 4 GiB (smaps prints addresses of 8 digits there)
  awk '/^[0-9a-f]+-[0-9a-f]+ / {split($1, a, "-"); low = length(a[1]) <= 8}
       /^Rss:/ {if (low) kb += $2} END {print kb + 0}' "/proc/$APP_PID/smaps"
}
idle_rss=$(mem VmRSS) idle_hwm=$(mem VmHWM) idle_guest=$(guest)
cpu_before=$(cpu)
t0=$(date +%s.%N)
for i in $(seq "$CARDS"); do
  ipptool -T 60 -q -f "$FILE" -d job-name="card $i" "$URI" print-job.test >"$DIR/ipptool.out" 2>&1 ||
    fail "print-job $i: $(cat "$DIR/ipptool.out")"
done
# The cards as the printer finishes them, then no job left in the queue.
printed() { find "$ROOT/sim/printer/cards" -name 'card-*-front.png' 2>/dev/null | wc -l; }
for _ in $(seq $((CARDS * 1200))); do
  [ "$(printed)" -ge "$CARDS" ] && break
  kill -0 "$APP_PID" 2>/dev/null || fail "the application ended"
  sleep 0.1
done
t1=$(date +%s.%N)
cat >"$DIR/none-pending.test" <<'TEST'
{
  OPERATION Get-Jobs
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR keyword which-jobs not-completed
  STATUS successful-ok
  EXPECT !job-id
}
TEST
done_=0
for _ in $(seq 30); do
  if ipptool -T 10 -q "$URI" "$DIR/none-pending.test" 2>/dev/null; then done_=1; break; fi
  sleep 1
done
cpu_after=$(cpu)
[ "$done_" = 1 ] || fail "the jobs did not end ($(printed) of $CARDS cards printed)"
[ "$(printed)" -eq "$CARDS" ] || fail "$(printed) of $CARDS cards printed"
after_rss=$(mem VmRSS) after_hwm=$(mem VmHWM) after_guest=$(guest)

printf 'tavik-printer-app, %s, %d one-sided cards (%s, %d bytes), time scale %s\n' \
  "$WHAT" "$CARDS" "$(basename "$FILE")" "$(stat -c %s "$FILE")" "$SCALE"
printf '  start until the module'"'"'s printer answers  %6.1f s\n' "$(echo "$ready - $started" | bc)"
printf '  idle, one module          VmRSS %7d kB  VmHWM %7d kB\n' "$idle_rss" "$idle_hwm"
printf '  after the cards           VmRSS %7d kB  VmHWM %7d kB\n' "$after_rss" "$after_hwm"
if [ "$NATIVE" = 0 ]; then
  printf '  the armhf program'"'"'s own   %7d kB idle, %7d kB after the cards\n' "$idle_guest" "$after_guest"
fi
printf '  CPU (user + system)       %6.2f s per card (%.2f s for %d)\n' \
  "$(echo "scale=4; ($cpu_after - $cpu_before) / $ticks / $CARDS" | bc)" \
  "$(echo "scale=4; ($cpu_after - $cpu_before) / $ticks" | bc)" "$CARDS"
printf '  wall time                 %6.2f s per card (%.1f s for %d, first job to last card printed)\n' \
  "$(echo "scale=4; ($t1 - $t0) / $CARDS" | bc)" "$(echo "$t1 - $t0" | bc)" "$CARDS"
