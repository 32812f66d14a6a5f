#!/usr/bin/env bash
# Installs a build under a prefix into a staging directory, as packagers do with DESTDIR, and
# checks the tree: every file in its place with its mode, nothing outside the prefix but the
# hooks and the settings, which go into /etc whatever the prefix, and programs that compile and
# export the installed example.
#   install_tree.sh <cmake> <build-dir>
set -euo pipefail
cmake=$1 build=$2

stage=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-install.XXXXXX")
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage/root" "$cmake" --install "$build" --prefix /opt/kelvo >/dev/null

expected="etc/default/kelvo-boot f 644
etc/initramfs/post-update.d/zz-kelvo-boot f 755
etc/kernel/postinst.d/zz-kelvo-boot f 755
etc/kernel/postrm.d/zz-kelvo-boot f 755
opt/kelvo/bin/kelvo-conf f 755
opt/kelvo/bin/kelvo-unconf f 755
opt/kelvo/lib/kernel/install.d/90-kelvo-boot.install f 755
opt/kelvo/sbin/kelvo-boot-update f 755
opt/kelvo/share/doc/kelvo-conf/LICENSE f 644
opt/kelvo/share/doc/kelvo-conf/README.md f 644
opt/kelvo/share/doc/kelvo-conf/examples/demo/Image f 644
opt/kelvo/share/doc/kelvo-conf/examples/demo/bl31.bin f 644
opt/kelvo/share/doc/kelvo-conf/examples/demo/board-rev2.dtb f 644
opt/kelvo/share/doc/kelvo-conf/examples/demo/board.dtb f 644
opt/kelvo/share/doc/kelvo-conf/examples/demo/boot.conf f 644
opt/kelvo/share/doc/kelvo-conf/examples/demo/files/board-rev2.dtb l 777
opt/kelvo/share/doc/kelvo-conf/examples/demo/files/uEnv.txt f 644
opt/kelvo/share/doc/kelvo-conf/examples/demo/initramfs.uimg f 644
opt/kelvo/share/doc/kelvo-conf/examples/demo/splash.bmp f 644
opt/kelvo/share/doc/kelvo-conf/layout.md f 644
opt/kelvo/share/man/man1/kelvo-conf.1 f 644
opt/kelvo/share/man/man1/kelvo-unconf.1 f 644
opt/kelvo/share/man/man5/kelvo-boot.conf.5 f 644
opt/kelvo/share/man/man8/kelvo-boot-update.8 f 644"
actual=$(cd "$stage/root" && find . ! -type d -printf '%P %y %m\n' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
    echo "FAIL: the installed tree differs (- expected, + installed):"
    diff <(echo "$expected") <(echo "$actual") || true
    exit 1
fi

prefix="$stage/root/opt/kelvo"
examples="$prefix/share/doc/kelvo-conf/examples/demo"
if ! "$prefix/bin/kelvo-conf" "$examples" "$stage/demo.img" >"$stage/report"; then
    echo "FAIL: the installed kelvo-conf did not compile the installed example:"
    cat "$stage/report"
    exit 1
fi
if ! "$prefix/bin/kelvo-unconf" "$stage/export" "$stage/demo.img" ||
    ! "$prefix/bin/kelvo-conf" "$stage/export" "$stage/again.img" >/dev/null; then
    echo "FAIL: the installed programs did not export and recompile the example"
    exit 1
fi
if ! grep -Eq '^  [0-9a-f]{8}-[0-9a-f]{8} uEnv.txt ' "$stage/report"; then
    echo "FAIL: the installed example lost its extra files:"
    cat "$stage/report"
    exit 1
fi
echo "the installed tree under DESTDIR/opt/kelvo is complete and its programs work"
