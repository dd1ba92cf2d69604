#!/bin/sh
# Shows, per folder, which other folders its #include "folder/..." lines
# reach, and checks that the layers run one way:
#   base <- platform <- config <- printer <- smartcard <- framework <- net
#        <- render <- ocp, usb <- ifsetup, server
# A product folder includes only folders to its left. sim/ and tools/ may
# use the product's lower layers (and tools/ the TVNP codec in net/ and the
# simulators' PRN decoder; sim/ the settings records' field names that the
# PC tools use); ifsetup/ links base, platform and config only;
# no product folder includes sim/, tools/, tests/ or bench/. Exits 1 on a
# wrong-way include.
# Usage: scripts/layers.sh [source folder]
cd "${1:-$(dirname "$0")/..}" || exit 2

order="base platform config printer smartcard framework net render ocp usb ifsetup server"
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
      ifsetup) case $top in base|platform|config) continue ;; esac ;;
      sim)
        case $top in base|platform|config|printer|render) continue ;; esac
        case $inc in tools/client/RecordFields.h) continue ;; esac ;;
      tools)
        case $top in base|platform|config|printer|render) continue ;; esac
        case $inc in net/TvnpPacket.h|net/TvnpCommands.h|sim/printer/PrnDecoder.h) continue ;; esac ;;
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
