#!/usr/bin/env bash
# The PC-tools package as a PC user gets it: cpack builds tavik-tools_*.deb,
# apt finds every dependency it declares, the package unpacks into a scratch
# root whose tavikctl runs (--help) with the libraries the package declared;
# the CUPS driver lands where cupsd finds it (backend world-executable, so
# that cupsd runs it as its own user) and its PPD passes cupstestppd;
# cmake --install puts the firmware programs in sbin and the PC tools in bin;
# the packaged tavik-fleet serves its packaged page; where the tree has
# PAPPL, tavik-printer-app and its systemd unit are in the package and run
# from it. Every packaged unit names its program where the package puts it
# (/usr/bin), and cmake --install's units name the install's bin folder.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
BUILD=$1
SCRATCH=$(mktemp -d /tmp/tavik-package-XXXXXX)
trap 'rm -rf "$SCRATCH"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# The tree built the printer application (PAPPL found).
APP=0
grep -q '^PAPPL_FOUND:INTERNAL=1$' "$BUILD/CMakeCache.txt" && APP=1
# unit_exec FILE: the program and arguments of the unit's ExecStart.
unit_exec() { sed -n 's/^ExecStart=//p' "$1"; }

(cd "$BUILD" && cpack -G DEB -B "$SCRATCH/out" >"$SCRATCH/cpack.log" 2>&1) ||
  { cat "$SCRATCH/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$SCRATCH"/out/tavik-tools_*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || fail "no tavik-tools package in $SCRATCH/out"
echo "package: $(basename "$deb")"

[ "$(dpkg-deb -f "$deb" Package)" = tavik-tools ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
for lib in libssl3 libopencv-core406 libzint2.11; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib"
done
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/tavikctl ./usr/bin/cardcompose ./usr/bin/tavik-mkimage \
    "./usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/wireshark/plugins/tvnp.lua"; do
  grep -q " $f\$" <<<"$contents" || fail "package lacks $f"
done
# The CUPS driver.
cups_files="lib/cups/backend/tavik lib/cups/filter/rastertotavik share/cups/model/tavik/tavik-card.ppd"
for f in $cups_files; do
  grep -q " ./usr/$f\$" <<<"$contents" || fail "package lacks /usr/$f"
done
for f in lib/cups/backend/tavik lib/cups/filter/rastertotavik; do
  grep -q "^-rwxr-xr-x root/root .* ./usr/$f\$" <<<"$contents" ||
    fail "/usr/$f is not 0755 root: $(grep " ./usr/$f\$" <<<"$contents")"
done
grep -qE "(^|, )cups(,|$| )" <<<"$depends" || fail "Depends lacks cups"

# The fleet dashboard and its page, and its systemd user unit.
for f in ./usr/bin/tavik-fleet ./usr/share/tavik-fleet/web/index.html \
    ./usr/share/tavik-fleet/web/app.js ./usr/lib/systemd/user/tavik-fleet.service; do
  grep -q " $f\$" <<<"$contents" || fail "package lacks $f"
done

# The driverless printer application and its systemd system unit; its
# libraries (PAPPL) are declared.
if [ "$APP" = 1 ]; then
  for f in ./usr/bin/tavik-printer-app ./usr/lib/systemd/system/tavik-printer-app.service; do
    grep -q " $f\$" <<<"$contents" || fail "package lacks $f"
  done
  grep -q "^-rwxr-xr-x root/root .* ./usr/bin/tavik-printer-app\$" <<<"$contents" ||
    fail "/usr/bin/tavik-printer-app is not 0755 root"
  grep -q "libpappl1" <<<"$depends" || fail "Depends lacks libpappl1"
fi

# apt would install it with every dependency satisfiable (a dry run: the
# machine is not changed).
apt-get install -s "$deb" >"$SCRATCH/apt.log" 2>&1 || { cat "$SCRATCH/apt.log" >&2; fail "apt"; }
grep -q "^Inst tavik-tools " "$SCRATCH/apt.log" || { cat "$SCRATCH/apt.log" >&2; fail "apt plan"; }

# Unpacked into a scratch root, the tools run, every library they load is
# found, and each library they name (their NEEDED entries) comes from a
# package the package declares (or from libc, which every system has); the
# libraries those load are their own packages' dependencies.
dpkg-deb -x "$deb" "$SCRATCH/root"
declared_libraries() {
  local tool=$1 so owner loaded
  loaded=$(ldd "$tool")
  if grep -q "not found" <<<"$loaded"; then fail "missing libraries: $loaded"; fi
  for so in $(readelf -d "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
      while read -r name; do awk -v n="$name" '$1 == n && $3 ~ /^\// {print $3}' <<<"$loaded"; done); do
    owner=$(dpkg -S "$(readlink -f "$so")" 2>/dev/null | head -n1 | cut -d: -f1) ||
      owner=$(dpkg -S "$so" 2>/dev/null | head -n1 | cut -d: -f1) || true
    [ -n "$owner" ] || fail "$so belongs to no package"
    case "$owner" in libc6) continue ;; esac
    grep -q "$owner" <<<"$depends" || fail "$so ($owner) is not in Depends ($(basename "$tool"))"
  done
}
tool="$SCRATCH/root/usr/bin/tavikctl"
help=$("$tool" --help) || fail "tavikctl --help exited non-zero"
grep -q "^usage: tavikctl" <<<"$help" || fail "tavikctl --help: $help"
declared_libraries "$tool"
if [ "$APP" = 1 ]; then
  app="$SCRATCH/root/usr/bin/tavik-printer-app"
  help=$("$app" --help </dev/null 2>&1) || fail "tavik-printer-app --help exited non-zero: $help"
  grep -q "^Usage: tavik-printer-app SUB-COMMAND" <<<"$help" || fail "tavik-printer-app --help: $help"
  declared_libraries "$app"
fi

# Each packaged systemd unit starts the program where the package put it.
units="lib/systemd/user/tavik-fleet.service"
[ "$APP" = 1 ] && units+=" lib/systemd/system/tavik-printer-app.service"
for u in $units; do
  exec_line=$(unit_exec "$SCRATCH/root/usr/$u")
  program=${exec_line%% *}
  case "$program" in /usr/bin/*) ;; *) fail "/usr/$u starts $program, not a program in /usr/bin" ;; esac
  [ -x "$SCRATCH/root$program" ] || fail "/usr/$u starts $program, which the package lacks"
done

# The packaged PPD is sound and its filter is where the package puts it.
if command -v cupstestppd >/dev/null; then
  cupstestppd -R "$SCRATCH/root" "$SCRATCH/root/usr/share/cups/model/tavik/tavik-card.ppd" \
    >"$SCRATCH/ppd.log" 2>&1 || { cat "$SCRATCH/ppd.log" >&2; fail "cupstestppd"; }
  if grep -q "Missing cupsFilter2" "$SCRATCH/ppd.log"; then cat "$SCRATCH/ppd.log" >&2; fail "filter"; fi
  for tool in "$SCRATCH/root/usr/lib/cups/backend/tavik" "$SCRATCH/root/usr/lib/cups/filter/rastertotavik"; do
    if ldd "$tool" | grep -q "not found"; then fail "missing libraries: $(ldd "$tool")"; fi
  done
  # The filter answers a wrong call with its usage, as CUPS filters do.
  usage=$("$SCRATCH/root/usr/lib/cups/filter/rastertotavik" 2>&1) && fail "rastertotavik without arguments succeeded"
  grep -q "^Usage:" <<<"$usage" || fail "rastertotavik usage: $usage"
fi

# The unpacked tavik-fleet serves the page it was packaged with.
fleet="$SCRATCH/root/usr/bin/tavik-fleet"
if [ -x "$fleet" ]; then
  "$fleet" --listen 127.0.0.1:0 --discover-every 0 >"$SCRATCH/fleet.out" 2>&1 &
  fleet_pid=$!
  for _ in $(seq 100); do grep -q "dashboard is at" "$SCRATCH/fleet.out" && break; sleep 0.05; done
  line=$(head -n1 "$SCRATCH/fleet.out")
  grep -q "(page from $SCRATCH/root/usr/share/tavik-fleet/web)" <<<"$line" ||
    { kill "$fleet_pid"; fail "tavik-fleet: $line"; }
  port=$(sed -E 's#.*http://127\.0\.0\.1:([0-9]+)/.*#\1#' <<<"$line")
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$port" >&3
  page=$(cat <&3)
  exec 3<&-
  kill "$fleet_pid"
  wait "$fleet_pid" || true
  grep -q "<title>Tavik fleet</title>" <<<"$page" || fail "tavik-fleet did not serve its page: $page"
fi

# The packaged dissector loads into tshark.
if command -v tshark >/dev/null; then
  plugin="$SCRATCH/root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/wireshark/plugins/tvnp.lua"
  tshark -G protocols -X "lua_script:$plugin" 2>/dev/null | grep -q "^Tavik TVNP	" ||
    fail "tshark does not load the packaged tvnp.lua"
fi

# cmake --install: firmware programs to sbin, PC tools to bin, the boot files.
cmake --install "$BUILD" --prefix "$SCRATCH/prefix" >"$SCRATCH/install.log" 2>&1 ||
  { cat "$SCRATCH/install.log" >&2; fail "cmake --install"; }
for f in sbin/TavikServer sbin/ifsetup bin/tavikctl bin/cardcompose bin/tavik-mkimage \
    bin/tavik-fleet share/tavik-fleet/web/index.html lib/systemd/user/tavik-fleet.service \
    etc/init.d/tavik lib/systemd/system/tavik.service lib/systemd/system/tavik-ifsetup.service $cups_files; do
  [ -e "$SCRATCH/prefix/$f" ] || fail "cmake --install left out $f"
done
[ "$(stat -c %a "$SCRATCH/prefix/lib/cups/backend/tavik")" = 755 ] ||
  fail "cmake --install: the backend is not 0755"
if [ "$APP" = 1 ]; then
  for f in bin/tavik-printer-app lib/systemd/system/tavik-printer-app.service; do
    [ -e "$SCRATCH/prefix/$f" ] || fail "cmake --install left out $f"
  done
fi
# The installed units start the programs the install put in its bin folder.
for u in $units; do
  program=$(unit_exec "$SCRATCH/prefix/$u" | cut -d' ' -f1)
  [ "$program" = "$SCRATCH/prefix/bin/$(basename "$u" .service)" ] ||
    fail "cmake --install: $u starts $program"
done
echo "1 passed, 0 failed"
