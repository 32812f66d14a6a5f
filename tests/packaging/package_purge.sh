#!/usr/bin/env bash
# Installs the packages of a build into a root of their own, as dpkg installs them on a machine,
# lets kelvo-boot's runs leave there what they leave, purges both packages and requires that
# nothing is left but what was there before: dpkg's own database. The maintainer scripts run
# outside a chroot, with DPKG_ROOT naming the root, as dpkg runs them for such a root.
#   package_purge.sh <build-dir>
set -euo pipefail
build=$1

if [ "$(id -u)" != 0 ] || ! command -v dpkg >/dev/null || ! command -v cpack >/dev/null; then
    echo "needs root, dpkg and cpack"
    exit 77
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-purge.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
(cd "$build" && cpack -G DEB -B "$scratch/deb" >/dev/null)
rm -rf "$scratch/deb/_CPack_Packages"

# A machine's /run, in which the runs make the lock's directory.
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/run"
touch "$root/var/lib/dpkg/status"
# Without the dependencies, which the root lacks: what dpkg says of them is shown on failure.
in_root() {
    dpkg --root="$root" --log=/dev/null --force-script-chrootless --force-depends "$@" \
        >"$scratch/dpkg.out" 2>&1 || { cat "$scratch/dpkg.out"; exit 1; }
}
tree() { (cd "$root" && find . -mindepth 1 ! -path './var/lib/dpkg/*' | LC_ALL=C sort); }
before=$(tree)

in_root --install "$scratch"/deb/kelvo-conf_*_"$(dpkg --print-architecture)".deb \
    "$scratch"/deb/kelvo-boot_*_all.deb
for file in etc/default/kelvo-boot usr/sbin/kelvo-boot-update usr/bin/kelvo-conf; do
    [ -f "$root/$file" ] || { echo "FAIL: /$file was not installed"; exit 1; }
done
# What the runs leave: the configuration, the kernels that kernel-install added, the card, the
# outcome, and the lock's directory.
mkdir -p "$root/var/lib/kelvo-boot/conf/files" "$root/var/lib/kelvo-boot/kernels/6.1.9" \
    "$root/run/kelvo-boot"
touch "$root/var/lib/kelvo-boot/conf/boot.conf" "$root/var/lib/kelvo-boot/card" \
    "$root/var/lib/kelvo-boot/outcome" "$root/run/kelvo-boot/update.lock"
ln -s /boot/vmlinuz-6.1.9 "$root/var/lib/kelvo-boot/kernels/6.1.9/image"

# A removal keeps the state and the conffiles, for a later install; a purge takes them all.
in_root --remove kelvo-boot
[ -f "$root/var/lib/kelvo-boot/card" ] || { echo "FAIL: a removal took the recorded card"; exit 1; }
in_root --purge kelvo-boot kelvo-conf
after=$(tree)
if [ "$after" != "$before" ]; then
    echo "FAIL: the purge left (- before the install, + after the purge):"
    diff <(echo "$before") <(echo "$after") || true
    exit 1
fi
echo "installed, removed and purged: nothing left"
