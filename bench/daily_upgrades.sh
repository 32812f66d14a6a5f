#!/usr/bin/env bash
# A year of weekly kernel upgrades on a card, driven through the kelvo-boot hooks as the
# package manager runs them: each week a new kernel and its initramfs are installed (the
# initramfs hook, then the kernel's postinst hook), the kernel before last is removed (its files
# deleted, then the postrm hook), and mid-week the newest kernel's initramfs is rebuilt (the
# initramfs hook), so that the card holds bytes no file holds any more. The card is a loop
# device over a file of CARD_MIB; the kernels and initramfs files are random bytes of Debian's
# cloud sizes, each within SPREAD percent. Each run's outcome is sorted: both kernels written,
# fewer kept, up to date, or failed, with the least room its refusal named against the data
# space. Needs root (a loop device, a mount namespace); runs in minutes, so it is no test.
#   bench/daily_upgrades.sh BUILD_DIR [SCRATCH_DIR]
# Settings in the environment: CARD_MIB (64), WEEKS (52), KERNEL_BYTES (14200000),
# INITRD_BYTES (13900000), SPREAD (5), SEED (1), KERNELS (2, kept).
set -euo pipefail

build=$(realpath "$1")
scratch=$(realpath -m "${2:-build/bench/daily}")
card_mib=${CARD_MIB:-64}
weeks=${WEEKS:-52}
kernel_bytes=${KERNEL_BYTES:-14200000}
initrd_bytes=${INITRD_BYTES:-13900000}
spread=${SPREAD:-5}
seed=${SEED:-1}
kept=${KERNELS:-2}
hooks=$(realpath "$(dirname "$0")/../src/hooks")

# The machine's fixed paths, /var/lib and /run, are the scratch directory's in a mount namespace
# of this run's own.
if [ -z "${KELVO_DAILY_INSIDE:-}" ]; then
    [ "$(id -u)" = 0 ] || { echo "needs root, for a loop device and a mount namespace"; exit 1; }
    rm -rf "$scratch"
    mkdir -p "$scratch"/{var,run,boot,dtbs,bin}
    truncate -s "$((card_mib << 20))" "$scratch/card.img"
    loop=$(losetup --find --show "$scratch/card.img")
    trap 'losetup -d "$loop"' EXIT
    status=0
    # shellcheck disable=SC2016 # expanded by the shell of the namespace
    KELVO_DAILY_INSIDE=$loop unshare --mount sh -c \
        'mount --bind "$1/var" /var/lib && mount --bind "$1/run" /run && shift && exec "$@"' \
        sh "$scratch" "$0" "$@" || status=$?
    exit $status
fi
card=$KELVO_DAILY_INSIDE

for program in kelvo-conf kelvo-unconf kelvo-boot-update; do
    ln -sf "$build/$program" "$scratch/bin/$program"
done
export PATH="$scratch/bin:$PATH"
head -c 120000 /dev/urandom >"$scratch/bl31.bin"
cat >"$scratch/settings" <<EOF
KELVO_BOOT_DEVICE=$card
KELVO_BOOT_ATF=$scratch/bl31.bin
KELVO_BOOT_DTB=board.dtb
KELVO_BOOT_DTB_DIRS=$scratch/dtbs/%v
KELVO_BOOT_KERNEL_DIR=$scratch/boot
KELVO_BOOT_BOOTARGS="root=/dev/mmcblk0p2 ro quiet"
KELVO_BOOT_KERNELS=$kept
EOF
export KELVO_BOOT_CONFIG=$scratch/settings

# A size within SPREAD percent of the given one, the same for the same seed and name.
sized() { # bytes name
    awk -v n="$1" -v s="$spread" -v seed="$seed" -v name="$2" 'BEGIN {
        h = seed; for (i = 1; i <= length(name); i++) h = (h * 31 + index("0123456789.-abcdefghijklmnopqrstuvwxyz", substr(name, i, 1))) % 1000003
        srand(h); printf "%d\n", n * (1 + s / 100 * (2 * rand() - 1)) }'
}
version() { echo "6.1.0-$(($1 + 10))-cloud-arm64"; }
new_initrd() { # version tag
    head -c "$(sized "$initrd_bytes" "$1-$2")" /dev/urandom >"$scratch/boot/initrd.img-$1"
}
install_files() { # version
    head -c "$(sized "$kernel_bytes" "$1")" /dev/urandom >"$scratch/boot/vmlinuz-$1"
    new_initrd "$1" 0
    mkdir -p "$scratch/dtbs/$1"
    # The same device tree every week, as a board's rarely changes.
    printf '\320\015\376\355board-tree' >"$scratch/dtbs/$1/board.dtb"
}

log=$scratch/runs.tsv
printf 'week\tevent\tstatus\toutcome\tneeded\thas\n' >"$log"
# Runs a hook as the package manager does and sorts its outcome.
run_hook() { # week event DEB_MAINT_PARAMS hook args...
    local week=$1 event=$2 params=$3 hook=$4 status=0
    shift 4
    env DEB_MAINT_PARAMS="$params" "$hook" "$@" >"$scratch/out" 2>&1 </dev/null || status=$?
    local line
    line=$(cut -d ' ' -f 2- "$scratch/var/kelvo-boot/outcome")
    local kind=written
    case $line in
    failed:*) kind=failed ;;
    *" of the "*" kernels asked"*) kind=fewer ;;
    *" is up to date"*) kind=up-to-date ;;
    esac
    # The least room the refusal of the kernels asked named, and the card's data space.
    local needed has
    needed=$(sed -n 's/.*need a data space of \([0-9]*\) bytes, and the card has \([0-9]*\).*/\1/p' "$scratch/out" | head -n 1)
    has=$(sed -n 's/.*need a data space of \([0-9]*\) bytes, and the card has \([0-9]*\).*/\2/p' "$scratch/out" | head -n 1)
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$week" "$event" "$status" "$kind" "${needed:--}" "${has:--}" >>"$log"
}

start=$(date +%s)
install_files "$(version 0)"
install_files "$(version 1)"
kelvo-boot-update --install --force >"$scratch/out" 2>&1 || { cat "$scratch/out"; exit 1; }
for week in $(seq 2 $((weeks + 1))); do
    v=$(version "$week")
    install_files "$v"
    run_hook "$week" initramfs configure "$hooks/initramfs-post-update" "$v" \
        "$scratch/boot/initrd.img-$v"
    run_hook "$week" install configure "$hooks/kernel-postinst" "$v" "$scratch/boot/vmlinuz-$v"
    old=$(version $((week - kept)))
    rm -f "$scratch/boot/vmlinuz-$old" "$scratch/boot/initrd.img-$old"
    rm -rf "${scratch:?}/dtbs/$old"
    run_hook "$week" remove remove "$hooks/kernel-postrm" "$old" "$scratch/boot/vmlinuz-$old"
    new_initrd "$v" mid-week
    run_hook "$week" rebuild configure "$hooks/initramfs-post-update" "$v" \
        "$scratch/boot/initrd.img-$v"
done

echo "$weeks weeks on a card of $card_mib MiB, kernels of $kernel_bytes and initramfs files of" \
    "$initrd_bytes bytes (+-$spread %), $kept kept, in $(($(date +%s) - start)) s:"
awk -F '\t' 'NR > 1 {
        runs[$4]++
        if ($5 != "-") {
            n[$4]++; if (!($4 in lo) || $5 < lo[$4]) lo[$4] = $5; if ($5 > hi[$4]) hi[$4] = $5; has = $6
        }
    }
    END {
        for (k in runs) {
            printf "  %-10s %4d runs", k, runs[k]
            if (n[k]) printf ", %d with a refusal naming %d to %d bytes against a data space of %d", n[k], lo[k], hi[k], has
            printf "\n"
        }
    }' "$log" | sort
echo "every run: $log"
