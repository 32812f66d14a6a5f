#!/usr/bin/env bash
# Builds the whole card image for examples/demo into <output-dir>/card.img, as genimage.cfg
# lays it out: the boot partition compiled from examples/demo (boot.img, its report in
# boot.txt) and a small ext4 root file system made from root/.
#   examples/card/build.sh <output-dir>
# KELVO_CONF names the compiler; by default it is this tree's build/host/kelvo-conf where that
# has been built, else kelvo-conf on PATH.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 <output-dir>" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$(dirname "$here")")
out=$1
conf=${KELVO_CONF:-}
if [ -z "$conf" ]; then
    conf=kelvo-conf
    if [ -x "$top/build/host/kelvo-conf" ]; then conf=$top/build/host/kelvo-conf; fi
fi

mkdir -p "$out"
# A card built before must not stand in for one that fails now.
rm -rf "$out/boot.img" "$out/boot.txt" "$out/card.img" "$out/genimage-tmp"
if ! "$conf" "$top/examples/demo" "$out/boot.img" >"$out/boot.txt"; then
    cat "$out/boot.txt" >&2
    exit 1
fi
genimage --config "$here/genimage.cfg" --rootpath "$here/root" --inputpath "$out" \
    --outputpath "$out" --tmppath "$out/genimage-tmp"
rm -rf "$out/genimage-tmp"
echo "$out/card.img: $(stat -c %s "$out/card.img") bytes; the boot partition's report is in $out/boot.txt"
