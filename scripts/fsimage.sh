#!/usr/bin/env bash
# Assembles the module's application file system from a firmware build and
# wraps it into a "tavik-fs" upgrade image for /dev/mtd4:
#
#   scripts/fsimage.sh BUILD VERSION IMAGE [MKIMAGE]
#
# BUILD is a configured and built tree (build-armhf/build for the module);
# its firmware install component, stripped, makes the file system: the
# programs TavikServer and ifsetup, the boot script /etc/init.d/tavik and
# the systemd units, at the paths the tree was configured for (the armhf
# build uses the prefix /usr). MKIMAGE is the PC tool tavik-mkimage (default
# build/tools/fwimage/tavik-mkimage of this checkout).
#
# The file system is squashfs, xz-compressed: the application part is
# replaced whole by an upgrade and never written in place on the module, so
# a read-only file system fits, and it is the smallest and quickest to
# mount (JFFS2 compresses node by node, scans the whole partition at every
# mount and writes its own markers, so the partition would no longer read
# back as the image that was flashed). Settings stay in /flash, apart.
#
# Prints the image's size and the shared libraries the module's base system
# must provide (the programs' own NEEDED entries, and the image codecs they
# open by name), also written to IMAGE.libraries. Leaves the unpacked tree in IMAGE.root for a look.
set -euo pipefail
if [ $# -lt 3 ]; then
  echo "usage: scripts/fsimage.sh BUILD VERSION IMAGE [MKIMAGE]" >&2
  exit 2
fi
BUILD=$(realpath -m "$1")
VERSION=$2
IMAGE=$(realpath -m "$3")
MKIMAGE=$(realpath -m "${4:-$(dirname "$0")/../build/tools/fwimage/tavik-mkimage}")
for tool in mksquashfs readelf strings; do
  command -v "$tool" >/dev/null || { echo "fsimage: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
[ -x "$MKIMAGE" ] || { echo "fsimage: no $MKIMAGE (build the PC tools first)" >&2; exit 1; }

STAGE=$IMAGE.root
rm -rf "$STAGE" "$IMAGE.squashfs"
mkdir -p "$STAGE"
umask 022
# The install component strips with the tree's own strip (the cross one for
# armhf) and gives programs 0755 and data files 0644.
DESTDIR=$STAGE cmake --install "$BUILD" --component firmware --strip >/dev/null

# Same bytes for the same programs: owner root, fixed times.
mksquashfs "$STAGE" "$IMAGE.squashfs" -noappend -quiet -comp xz -all-root -no-xattrs \
  -mkfs-time 0 -all-time 0 >/dev/null
"$MKIMAGE" fs "$VERSION" "$IMAGE.squashfs" "$IMAGE" >/dev/null
rm -f "$IMAGE.squashfs"

# The libraries the programs load: by the names their NEEDED entries give,
# and the ones they open by name when first used (the image codecs).
programs=$(find "$STAGE" -type f -perm -u+x -exec sh -c 'head -c 4 "$1" | grep -q ELF' _ {} \; -print)
needed=$(for p in $programs; do readelf -d "$p" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; done | sort -u)
opened=$(for p in $programs; do strings -a "$p" | grep -oE 'lib[A-Za-z0-9_+-]+\.so\.[0-9][0-9.]*'; done |
  sort -u | grep -vxF "$needed" || true)
{
  echo "$needed"
  [ -z "$opened" ] || echo "$opened" | sed 's/$/ (opened when first used)/'
} >"$IMAGE.libraries"

printf '%s: %d bytes (tavik-fs %s, squashfs xz)\n' "$IMAGE" "$(stat -c %s "$IMAGE")" "$VERSION"
echo "shared libraries the module's base system must provide:"
sed 's/^/  /' "$IMAGE.libraries"
