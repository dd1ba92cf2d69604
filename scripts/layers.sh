#!/bin/sh
# Shows, per folder, which other folders its #include "folder/..." lines
# reach, and checks that the layers run one way:
#   base <- protocol <- platform <- config <- printer <- smartcard <- framework
#        <- net <- render <- ocp, usb <- ifsetup, server
# protocol/ is the floor the firmware and the PC tools share (the status
# words, the print image format, the TVNP codec, the USB local requests).
# A product folder includes only folders to its left; ifsetup/ links base,
# protocol, platform and config only. The two products meet on that floor:
#   tools/ (the PC programs) include base, protocol, platform, config and
#          render, never the module's printer link, services or simulators;
#   sim/   (the simulated module's devices) includes base, protocol,
#          platform, config, printer and render, never tools/.
# No product folder includes sim/, tools/, tests/ or bench/. Exits 1 on a
# wrong-way include.
# Usage: scripts/layers.sh [source folder]
cd "${1:-$(dirname "$0")/..}" || exit 2

order="base protocol platform config printer smartcard framework net render ocp usb ifsetup server"
rank() {
  i=0
  for d in $order; do
    [ "$d" = "$1" ] && { echo $i; return; }
    i=$((i + 1))
  done
  echo 99
}
# Folders on one level may not include each other either.
level() {
  case $1 in usb) rank ocp ;; server) rank ifsetup ;; *) rank "$1" ;; esac
}

status=0
for d in $order sim tools tests bench; do
  [ -d "$d" ] || continue
  includes=$(grep -rhoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/[^"]*"' "$d" \
    --include='*.h' --include='*.cc' --include='*.c' | sed -E 's/.*"([^"]*)".*/\1/' | sort -u)
  reach=$(echo "$includes" | sed -n 's#/.*##p' | sort -u | grep -vx "$d" | tr '\n' ' ')
  echo "$d -> ${reach:-(nothing)}"
  for inc in $includes; do
    top=${inc%%/*}
    [ "$top" = "$d" ] && continue
    case $d in
      tests|bench) continue ;;
      ifsetup) case $top in base|protocol|platform|config) continue ;; esac ;;
      sim) case $top in base|protocol|platform|config|printer|render) continue ;; esac ;;
      tools) case $top in base|protocol|platform|config|render) continue ;; esac ;;
      *)
        case $top in sim|tools|tests|bench) ;;
          *) [ "$(level "$top")" -lt "$(level "$d")" ] && continue ;;
        esac ;;
    esac
    echo "  wrong way: $d includes $inc" >&2
    status=1
  done
done
[ $status -eq 0 ] && echo "layers: one way"
exit $status
