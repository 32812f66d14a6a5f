#!/usr/bin/env bash
# Side-by-side benchmark of both programs against the floor (cat) and against a FAT image of the
# same files. Usage: bench/run.sh BUILD_DIR [SCRATCH_DIR]
set -euo pipefail

build=$(realpath "$1")
scratch=$(realpath -m "${2:-build/bench}")
conf="$build/kelvo-conf"
unconf="$build/kelvo-unconf"
timer="$build/bench/libkelvo_sync_timer.so"
runs_small=${BENCH_RUNS_SMALL:-5}
runs_large=${BENCH_RUNS_LARGE:-3}

have_fat=yes
for tool in mkfs.vfat mcopy; do
    command -v "$tool" >/dev/null || have_fat=
done
[ -n "$have_fat" ] || echo "NOTE: no FAT comparison: apt-get install dosfstools mtools"

mkdir -p "$scratch"

# make_set NAME MIB_KERNEL MIB_INITRD: a realistic configuration directory
make_set() {
    local dir=$scratch/$1
    [ -f "$dir/.complete" ] && return
    rm -rf "$dir"
    mkdir -p "$dir/files"
    head -c "$(($2 << 20))" /dev/urandom >"$dir/Image"
    head -c "$(($3 << 20))" /dev/urandom >"$dir/initrd.img"
    head -c 120000 /dev/urandom >"$dir/bl31.bin"
    head -c 60000 /dev/urandom >"$dir/board.dtb"
    head -c 62000 /dev/urandom >"$dir/board-rev2.dtb"
    head -c 1000000 /dev/urandom >"$dir/splash.bmp"
    for i in $(seq 1 20); do head -c $((i * 20000)) /dev/urandom >"$dir/files/extra$i"; done
    cat >"$dir/boot.conf" <<CONF
device_id = bench
no = 0
name = main
bootargs = console=ttyS2,1500000 root=/dev/mmcblk0p2 rw
linux = Image
initramfs = initrd.img
atf = bl31.bin
dtb = board.dtb
splash = splash.bmp
no = 1
name = rev2
linux = Image
atf = bl31.bin
dtb = board-rev2.dtb
CONF
    touch "$dir/.complete"
}

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\\n\", $1 }"; }
elapsed() { calc "$2 - $1"; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# time_cmd LOG CMD...: appends the command's wall time (without a sync) to LOG; the caller's
# redirections apply to the command
time_cmd() {
    local log=$1 start end
    shift
    start=$(now)
    "$@"
    end=$(now)
    elapsed "$start" "$end" >>"$log"
}

time_sync() {
    local start end
    start=$(now)
    sync
    end=$(now)
    elapsed "$start" "$end" >>"$1"
}

bench_set() {
    local name=$1 runs=$2 dir=$scratch/$1 out=$scratch/out-$1
    local inputs=("$dir/Image" "$dir/initrd.img" "$dir/bl31.bin" "$dir/board.dtb"
                  "$dir/board-rev2.dtb" "$dir/splash.bmp" "$dir"/files/*)
    local logs=$scratch/logs-$1
    rm -rf "$logs"
    mkdir -p "$logs"
    cat "${inputs[@]}" >/dev/null # inputs hot in the page cache for every contender
    local bytes
    bytes=$(cat "${inputs[@]}" | wc -c)
    for _ in $(seq "$runs"); do
        rm -rf "$out" && mkdir -p "$out" && sync

        # kelvo-conf: copying, then its own flushes (fdatasync, fsync), timed apart by the
        # preloaded timer
        local start end sync_ns
        rm -f "$logs/sync-ns"
        start=$(now)
        KELVO_BENCH_SYNC_LOG=$logs/sync-ns LD_PRELOAD=$timer "$conf" "$dir" "$out/part.img" >/dev/null
        end=$(now)
        sync_ns=$(awk '{s += $1} END {print s}' "$logs/sync-ns")
        echo "$(calc "$(elapsed "$start" "$end") - $sync_ns / 1000000000")" >>"$logs/conf"
        echo "$(calc "$sync_ns / 1000000000")" >>"$logs/conf-sync"

        time_cmd "$logs/cat" cat "${inputs[@]}" >"$out/cat.img"
        time_sync "$logs/cat-sync"

        if [ -n "$have_fat" ]; then
            local kib=$((bytes / 1024 * 11 / 10 + 8192))
            start=$(now)
            mkfs.vfat -C "$out/fat.img" "$kib" >/dev/null
            mcopy -i "$out/fat.img" "${inputs[@]}" ::
            end=$(now)
            elapsed "$start" "$end" >>"$logs/fat"
            time_sync "$logs/fat-sync"
        fi

        time_cmd "$logs/unconf" "$unconf" "$out/export" "$out/part.img"
        time_sync "$logs/unconf-sync"
        # The floor for the export: the same payload bytes read back out of the image.
        time_cmd "$logs/cat-out" cat "$out/part.img" >"$out/cat-out.img"
        time_sync "$logs/cat-out-sync"
    done

    local rss_conf rss_unconf
    rm -rf "$out/rss-export"
    rss_conf=$( { /usr/bin/time -f %M "$conf" "$dir" "$out/part.img" >/dev/null; } 2>&1)
    rss_unconf=$( { /usr/bin/time -f %M "$unconf" "$out/rss-export" "$out/part.img" >/dev/null; } 2>&1)

    printf '\n%s set: %d MiB in %d files, median of %d runs (seconds)\n' "$name" \
        $((bytes >> 20)) "${#inputs[@]}" "$runs"
    printf '  %-22s %8s %8s   (sync: the flush to storage after the copy)\n' "" copy sync
    for what in conf cat fat unconf cat-out; do
        [ -f "$logs/$what" ] || continue
        printf '  %-22s %8.3f %8.3f\n' "$what" "$(median <"$logs/$what")" "$(median <"$logs/$what-sync")"
    done
    local conf_m cat_m unconf_m catout_m
    conf_m=$(median <"$logs/conf")
    cat_m=$(median <"$logs/cat")
    unconf_m=$(median <"$logs/unconf")
    catout_m=$(median <"$logs/cat-out")
    printf '  conf/cat   %.2f\n' "$(calc "$conf_m / $cat_m")"
    printf '  unconf/cat %.2f\n' "$(calc "$unconf_m / $catout_m")"
    if [ -f "$logs/fat" ]; then
        printf '  conf/fat   %.2f\n' "$(calc "$conf_m / $(median <"$logs/fat")")"
    fi
    printf '  peak RSS: kelvo-conf %s KiB, kelvo-unconf %s KiB\n' "$rss_conf" "$rss_unconf"
    rm -rf "$out"
}

# make_update_set NAME: the set NAME after a kernel upgrade, a new Image and all else the same
# files (hard links, so that the copy costs nothing); its old kernel boots a rescue slot.
make_update_set() {
    local dir=$scratch/$1 upd=$scratch/$1-update
    [ -f "$upd/.complete" ] && return
    rm -rf "$upd"
    cp -al "$dir" "$upd"
    rm -f "$upd/Image" "$upd/.complete" "$upd/boot.conf"
    cp "$dir/boot.conf" "$upd/boot.conf" # appended to below: not a link
    head -c "$(stat -c %s "$dir/Image")" /dev/urandom >"$upd/Image"
    ln "$dir/Image" "$upd/Image.old"
    cat >>"$upd/boot.conf" <<CONF
no = 2
name = rescue
linux = Image.old
atf = bl31.bin
dtb = board.dtb
CONF
    touch "$upd/.complete"
}

# A card that supports blkio throttling: a loop device whose writes the kernel holds to
# KELVO_BENCH_CARD_MBPS MB/s (default 25, an SD card's pace), and its reads, where a second
# argument says so, to KELVO_BENCH_CARD_READ_MBPS (default 90). Prints the device, or nothing
# where the machine does not allow it.
throttle_file=/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device
read_throttle_file=/sys/fs/cgroup/blkio/blkio.throttle.read_bps_device
card_mbps=${KELVO_BENCH_CARD_MBPS:-25}
card_read_mbps=${KELVO_BENCH_CARD_READ_MBPS:-90}
slow_card() {
    local backing=$1 size=$2 reads=${3:-} device
    [ "$(id -u)" = 0 ] && [ -w "$throttle_file" ] || return 0
    [ -z "$reads" ] || [ -w "$read_throttle_file" ] || return 0
    truncate -s "$size" "$backing"
    device=$(losetup -f --show "$backing" 2>/dev/null) || return 0
    local number
    number=$(lsblk -dno MAJ:MIN "$device" | tr -d ' ')
    if ! echo "$number $((card_mbps * 1000000))" >"$throttle_file" 2>/dev/null ||
        { [ -n "$reads" ] &&
            ! echo "$number $((card_read_mbps * 1000000))" >"$read_throttle_file" 2>/dev/null; }; then
        release_card "$device"
        return 0
    fi
    echo "$device"
}
release_card() {
    local number
    number=$(lsblk -dno MAJ:MIN "$1" | tr -d ' ')
    echo "$number 0" >"$throttle_file" 2>/dev/null || true
    echo "$number 0" >"$read_throttle_file" 2>/dev/null || true
    losetup -d "$1"
}

# bench_update NAME RUNS: a kernel upgrade written whole against written with --update, on an
# image file and, where it can be slowed to a card's pace, on a loop device; the times include
# the programs' own flushes, since a card is written when they return.
bench_update() {
    local name=$1 runs=$2 dir=$scratch/$1 upd=$scratch/$1-update out=$scratch/out-$1-update
    local logs=$scratch/logs-$1-update
    make_update_set "$name"
    rm -rf "$logs" "$out"
    mkdir -p "$logs" "$out"
    cat "$dir"/* "$upd/Image" >/dev/null 2>&1 || true
    local targets=("$out/part.img") card=""
    local set_bytes
    set_bytes=$(find -L "$upd" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
    card=$(slow_card "$out/card-backing.img" "$((set_bytes + (256 << 20)))" || true)
    if [ -n "$card" ]; then
        targets+=("$card")
        # A throttle left behind would slow whatever loop device takes the number next.
        trap 'release_card "$card"' EXIT
    fi
    for target in "${targets[@]}"; do
        local kind=image
        [ -b "$target" ] && kind=card
        for _ in $(seq "$runs"); do
            "$conf" --force "$dir" "$target" >/dev/null
            time_cmd "$logs/$kind-full" "$conf" "$upd" "$target" >"$logs/report"
            "$conf" --force "$dir" "$target" >/dev/null
            time_cmd "$logs/$kind-update" "$conf" --update "$upd" "$target" >"$logs/update-report"
        done
        awk '/^Total filesystem size/ { print $4 * 1024 }' "$logs/report" >"$logs/$kind-full-bytes"
        awk '/^Updated in place:/ { print $4 }' "$logs/update-report" >"$logs/$kind-update-bytes"
    done
    if [ -n "$card" ]; then
        release_card "$card"
        trap - EXIT
    fi

    printf '\n%s set, kernel upgrade: median of %d runs (seconds, bytes written)\n' "$name" "$runs"
    for kind in image card; do
        [ -f "$logs/$kind-full" ] || continue
        printf '  %-5s full write %8.3f s %12s bytes   --update %8.3f s %12s bytes\n' "$kind" \
            "$(median <"$logs/$kind-full")" "$(cat "$logs/$kind-full-bytes")" \
            "$(median <"$logs/$kind-update")" "$(cat "$logs/$kind-update-bytes")"
    done
    [ -n "$card" ] || echo "  (no card: a loop device with blkio throttling needs root and $throttle_file)"
    [ -n "$card" ] && echo "  (card: a loop device held to $card_mbps MB/s by blkio throttling)"
    rm -rf "$out"
}

# bench_busy RUNS: a full write of examples/demo into an image file on a quiet machine, and while
# another program's data waits in the page cache for a slow device: an ext4 on a loop device
# whose writes blkio throttling holds to KELVO_BENCH_SLOW_MBPS MB/s (default 5), with
# KELVO_BENCH_DIRTY_MIB MiB (default 60) written to it and not flushed. A run that flushes only
# its own writes takes as long on both; the ratio says how much longer it waits when busy.
slow_mbps=${KELVO_BENCH_SLOW_MBPS:-5}
dirty_mib=${KELVO_BENCH_DIRTY_MIB:-60}
bench_busy() {
    local runs=$1 out=$scratch/out-busy logs=$scratch/logs-busy
    local demo
    demo=$(realpath "$(dirname "$0")/../examples/demo")
    if [ "$(id -u)" != 0 ] || [ ! -w "$throttle_file" ] || ! command -v mkfs.ext4 >/dev/null; then
        printf '\nbusy machine: skipped (needs root, %s and mkfs.ext4)\n' "$throttle_file"
        return 0
    fi
    rm -rf "$logs" "$out"
    mkdir -p "$logs" "$out/slow"
    truncate -s $((dirty_mib * 4))M "$out/slow.img"
    mkfs.ext4 -q "$out/slow.img"
    local device
    device=$(losetup -f --show "$out/slow.img")
    local number
    number=$(lsblk -dno MAJ:MIN "$device" | tr -d ' ')
    mount "$device" "$out/slow"
    # Unthrottled first, so that the unmount does not wait at the slow pace.
    trap 'echo "$number 0" >"$throttle_file"; umount "$out/slow"; losetup -d "$device"' EXIT
    echo "$number $((slow_mbps * 1000000))" >"$throttle_file"
    for _ in $(seq "$runs"); do
        sync
        rm -f "$out/part.img"
        time_cmd "$logs/quiet" "$conf" "$demo" "$out/part.img" >/dev/null
        # Another program's data, dirty in the page cache and not yet on its way.
        dd if=/dev/urandom of="$out/slow/dirty" bs=1M count="$dirty_mib" conv=notrunc \
            status=none
        rm -f "$out/part.img"
        time_cmd "$logs/busy" "$conf" "$demo" "$out/part.img" >/dev/null
    done
    echo "$number 0" >"$throttle_file"
    umount "$out/slow"
    losetup -d "$device"
    trap - EXIT
    local quiet busy
    quiet=$(median <"$logs/quiet")
    busy=$(median <"$logs/busy")
    printf '\nbusy machine: examples/demo into an image file, median of %d runs (seconds)\n' "$runs"
    printf '  quiet %8.3f   busy %8.3f   (%d MiB dirty for a device held to %d MB/s)\n' \
        "$quiet" "$busy" "$dirty_mib" "$slow_mbps"
    printf '  busy/quiet %.2f\n' "$(calc "$busy / $quiet")"
    rm -rf "$out"
}

# bench_card_move RUNS: an update whose new kernel fits only once the old one, which no file
# holds any more, is copied to another place on the card, on a loop device held to a card's pace
# for writes and reads; against the floor of writing the new bytes once and reading the moved
# ones once at that pace.
bench_card_move() {
    local runs=$1 base=$scratch/card-move out=$scratch/out-card-move logs=$scratch/logs-card-move
    local unit=$((8 << 20))
    rm -rf "$base" "$out" "$logs"
    mkdir -p "$base"/{a,b,c}/files "$out" "$logs"
    head -c 120000 /dev/urandom >"$base/bl31.bin"
    head -c 60000 /dev/urandom >"$base/board.dtb"
    head -c $((2 * unit)) /dev/urandom >"$base/Image-0"
    head -c "$unit" /dev/urandom >"$base/Image-1"
    head -c $((3 * unit)) /dev/urandom >"$base/Image-3"
    slot() { printf 'no = %s\nname = %s\nlinux = %s\natf = %s\ndtb = %s\n' "$1" "$2" \
        "$base/$3" "$base/bl31.bin" "$base/board.dtb"; }
    { slot 0 gone Image-0; slot 1 board Image-1; } >"$base/a/boot.conf"
    slot 1 board Image-1 >"$base/b/boot.conf"
    slot 1 board Image-3 >"$base/c/boot.conf"
    # The old kernel between two free ranges of twice its size once slot 0 is gone.
    local card
    card=$(slow_card "$out/card-backing.img" "$((67584 + 180224 + 5 * unit))" reads || true)
    if [ -z "$card" ]; then
        printf '\ncard-to-card move: no card (a loop device with blkio throttling of writes and'
        printf ' reads needs root and %s)\n' "$read_throttle_file"
        return
    fi
    trap 'release_card "$card"' EXIT
    for _ in $(seq "$runs"); do
        "$conf" --force "$base/a" "$card" >/dev/null
        "$conf" --update "$base/b" "$card" >/dev/null
        # The old kernel's file is gone: only the card holds its bytes.
        time_cmd "$logs/update" "$conf" --update "$base/c" "$card" >"$logs/report"
    done
    release_card "$card"
    trap - EXIT
    local written moved
    written=$(awk '/^Updated in place:/ { print $4 }' "$logs/report")
    moved=$(awk '/^Updated in place:/ { print $(NF-2) }' "$logs/report")
    printf '\ncard-to-card move: median of %d runs on a card of %d MB/s writes, %d MB/s reads\n' \
        "$runs" "$card_mbps" "$card_read_mbps"
    printf '  --update     %8.3f s   %12s bytes written, %12s bytes moved on the card\n' \
        "$(median <"$logs/update")" "$written" "$moved"
    local floor
    floor=$(calc "$written / ($card_mbps * 1000000) + $moved / ($card_read_mbps * 1000000)")
    printf '  floor        %8.3f s   (the new bytes written once, the moved ones read once)\n' "$floor"
    printf '  update/floor %.2f\n' "$(calc "$(median <"$logs/update") / $floor")"
    rm -rf "$out" "$base"
}

echo "kelvo benchmark: $conf"
echo "scratch: $scratch ($(df -h --output=fstype,avail "$scratch" | tail -1))"
# BENCH_PARTS picks what runs, by default all of it.
parts=" ${BENCH_PARTS:-small large update card-move busy} "
[[ $parts == *" small "* ]] && make_set small 24 12 && bench_set small "$runs_small"
[[ $parts == *" large "* || $parts == *" update "* ]] && make_set large 96 900
[[ $parts == *" large "* ]] && bench_set large "$runs_large"
[[ $parts == *" update "* ]] && bench_update large "$runs_large"
[[ $parts == *" card-move "* ]] && bench_card_move "$runs_large"
[[ $parts == *" busy "* ]] && bench_busy "$runs_small"
true
