#!/usr/bin/env bash
# Checks the Debian packages that `make deb` built: their control fields and dependencies, the
# exact list of files with owners and modes, programs for the right processor that are stripped
# (and, for arm64, static), and that the packaged programs compile the packaged example; for
# kelvo-boot, its conffiles, its postrm and its program's version. Runs lintian where it is
# installed; an error, a warning or an informational tag fails the check.
#   check_deb.sh <version> <license> <package.deb>...
set -euo pipefail
version=$1 license=$2
shift 2

failures=0
fail() {
    echo "FAIL: $deb: $*"
    failures=$((failures + 1))
}

doc=usr/share/doc/kelvo-conf
conf_files="-rw-r--r-- root/root ./$doc/README.md
-rw-r--r-- root/root ./$doc/changelog.gz
-rw-r--r-- root/root ./$doc/copyright
-rw-r--r-- root/root ./$doc/examples/demo/Image
-rw-r--r-- root/root ./$doc/examples/demo/bl31.bin
-rw-r--r-- root/root ./$doc/examples/demo/board-rev2.dtb
-rw-r--r-- root/root ./$doc/examples/demo/board.dtb
-rw-r--r-- root/root ./$doc/examples/demo/boot.conf
lrwxrwxrwx root/root ./$doc/examples/demo/files/board-rev2.dtb
-rw-r--r-- root/root ./$doc/examples/demo/files/uEnv.txt
-rw-r--r-- root/root ./$doc/examples/demo/initramfs.uimg
-rw-r--r-- root/root ./$doc/examples/demo/splash.bmp
-rw-r--r-- root/root ./$doc/layout.md
-rw-r--r-- root/root ./usr/share/man/man1/kelvo-conf.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/kelvo-unconf.1.gz
-rw-r--r-- root/root ./usr/share/man/man5/kelvo-boot.conf.5.gz
-rwxr-xr-x root/root ./usr/bin/kelvo-conf
-rwxr-xr-x root/root ./usr/bin/kelvo-unconf"
static_files="-rw-r--r-- root/root ./usr/share/lintian/overrides/kelvo-conf"
boot_conffiles="/etc/default/kelvo-boot
/etc/initramfs/post-update.d/zz-kelvo-boot
/etc/kernel/postinst.d/zz-kelvo-boot
/etc/kernel/postrm.d/zz-kelvo-boot"
boot_files="-rw-r--r-- root/root ./etc/default/kelvo-boot
-rwxr-xr-x root/root ./etc/initramfs/post-update.d/zz-kelvo-boot
-rwxr-xr-x root/root ./etc/kernel/postinst.d/zz-kelvo-boot
-rwxr-xr-x root/root ./etc/kernel/postrm.d/zz-kelvo-boot
-rwxr-xr-x root/root ./usr/lib/kernel/install.d/90-kelvo-boot.install
-rwxr-xr-x root/root ./usr/sbin/kelvo-boot-update
-rw-r--r-- root/root ./usr/share/doc/kelvo-boot/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/kelvo-boot/copyright
-rw-r--r-- root/root ./usr/share/man/man8/kelvo-boot-update.8.gz"

for deb in "$@"; do
    field() { dpkg-deb --field "$deb" "$1"; }
    arch=$(field Architecture) package=$(field Package)
    case "$package/$arch" in
    kelvo-conf/amd64) machine="X86-64" static=no runner=() ;;
    kelvo-conf/arm64) machine="AArch64" static=yes runner=(qemu-aarch64-static) ;;
    kelvo-boot/all) machine="" static=no runner=() ;;
    *) fail "unexpected package '$package' for the architecture '$arch'"; continue ;;
    esac
    doc=usr/share/doc/$package

    [ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
    [[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] ||
        fail "Maintainer '$(field Maintainer)' is not a name and an address"
    [ -n "$(field Section)" ] && [ -n "$(field Priority)" ] || fail "no Section or Priority"
    description=$(field Description)
    [ "$(echo "$description" | wc -l)" -ge 3 ] && [ -n "$(echo "$description" | head -1)" ] ||
        fail "the description lacks a synopsis or a long description"
    depends=$(field Depends)
    if [ "$package" = kelvo-boot ]; then
        [ "$depends" = "kelvo-conf (>= $version), linux-base" ] || fail "Depends is '$depends'"
    elif [ $static = yes ]; then
        [ -z "$depends" ] || fail "a static build depends on '$depends'"
    else
        # With or without a version: nettle's package gives no minimum for its symbols.
        for library in libblkid1 libnettle8 libc6 libstdc++6; do
            [[ ", $depends," =~ ", $library"[\ ,] ]] || fail "Depends '$depends' lacks $library"
        done
    fi

    if [ "$package" = kelvo-boot ]; then
        expected=$boot_files
        conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles | LC_ALL=C sort)
        [ "$conffiles" = "$boot_conffiles" ] || fail "the conffiles are '$conffiles'"
        dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - ./postrm | grep -q '^-rwxr-xr-x ' ||
            fail "the postrm is missing or not executable"
    else
        expected=$conf_files
        [ $static = yes ] && expected="$expected
$static_files"
    fi
    actual=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | LC_ALL=C sort -k3)
    expected=$(echo "$expected" | LC_ALL=C sort -k3)
    if [ "$actual" != "$expected" ]; then
        fail "the files differ (- expected, + packaged):"
        diff <(echo "$expected") <(echo "$actual") || true
    fi

    tree=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-deb.XXXXXX")
    dpkg-deb --extract "$deb" "$tree"
    programs=(kelvo-conf kelvo-unconf)
    if [ "$package" = kelvo-boot ]; then
        programs=()
        [ "$(sh "$tree/usr/sbin/kelvo-boot-update" --version)" = "kelvo-boot-update $version" ] ||
            fail "kelvo-boot-update does not say version $version"
    fi
    for program in "${programs[@]}"; do
        binary="$tree/usr/bin/$program"
        readelf -h "$binary" | grep -q "Machine:.*$machine" || fail "$program is not for $machine"
        if readelf -S "$binary" | grep -Eq '\.(symtab|debug_info|comment) '; then
            fail "$program is not stripped"
        fi
        if [ $static = yes ] && readelf -l "$binary" | grep -q INTERP; then
            fail "$program is not static"
        fi
    done
    for page in "$tree"/usr/share/man/man*/*.gz "$tree/$doc/changelog.gz"; do
        gzip -t "$page" || fail "${page#"$tree"/} is not valid gzip"
    done
    zcat "$tree/$doc/changelog.gz" | head -1 | grep -q "^kelvo-conf ($version) " ||
        fail "the changelog does not begin with version $version"
    tail -n +3 "$tree/$doc/copyright" | cmp -s - "$license" ||
        fail "the copyright file does not hold the license"

    if [ ${#programs[@]} -eq 0 ]; then
        true # nothing to compile with
    elif [ ${#runner[@]} -eq 0 ] || command -v "${runner[0]}" >/dev/null; then
        if ! "${runner[@]}" "$tree/usr/bin/kelvo-conf" "$tree/$doc/examples/demo" "$tree/demo.img" \
                >/dev/null ||
            ! "${runner[@]}" "$tree/usr/bin/kelvo-unconf" "$tree/export" "$tree/demo.img"; then
            fail "the packaged programs do not compile and export the packaged example"
        fi
    else
        echo "NOTE: ${runner[0]} is not installed: the $arch programs were not run"
    fi
    rm -rf "$tree"

    if command -v lintian >/dev/null; then
        # lintian warns that it runs as root, which is how CI runs; that is no finding.
        if ! lintian -I --fail-on error,warning,info "$deb" \
            2> >(grep -v 'running with root privileges' >&2); then
            fail "lintian reports errors, warnings or informational tags"
        fi
    else
        echo "NOTE: lintian is not installed: $deb was not checked by it"
    fi
    echo "$(basename "$deb"): $(stat -c %s "$deb") bytes, Depends: ${depends:-nothing}"
done

if [ $failures -ne 0 ]; then
    echo "$failures package check(s) failed"
    exit 1
fi
echo "all $# package(s) passed their checks"
