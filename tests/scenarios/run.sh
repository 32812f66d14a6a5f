#!/bin/bash
# Runs both programs of a build over a fixed set of scenarios, every mode and refusal that a user
# can reach from a shell, and records what each left: standard output, standard error and the
# status of every command, and the files of its directory afterwards (images, exported trees,
# depfiles). Two builds that behave alike leave two equal records:
#
#     tests/scenarios/run.sh build/old /tmp/old && tests/scenarios/run.sh build/host /tmp/new
#     diff -r /tmp/old /tmp/new
#
# BUILD_DIR is a build directory with the programs and the tests' tools (tests/kelvo-fault-run,
# tests/libkelvo_fault.so); OUT_DIR is made anew. The scenarios run in OUT_DIR/work, whose path
# the records show as @WORK@, and so do a pid (/proc/PID) and a loop device's number
# (/dev/loopN), and a new image file's random suffix shows as XXXXXX. Scenarios with loop devices
# run as root only; elsewhere their record says "skipped", in both builds alike.

set -u
if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD_DIR OUT_DIR" >&2
    exit 2
fi
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
rm -rf "$2"
mkdir -p "$2/work"
out=$(cd "$2" && pwd)
work=$out/work
demo=$source_dir/examples/demo

export CONF=$build/kelvo-conf UNCONF=$build/kelvo-unconf
export FAULT_RUN=$build/tests/kelvo-fault-run FAULT_LIB=$build/tests/libkelvo_fault.so
export LC_ALL=C TZ=UTC
unset TERM
for tool in "$CONF" "$UNCONF" "$FAULT_RUN" "$FAULT_LIB"; do
    [ -e "$tool" ] || { echo "$0: $tool is missing" >&2; exit 2; }
done

scenario=
steps=0
count=0
loops=()

# begin NAME: a fresh directory for the scenario, the current directory until its end.
begin() {
    scenario=$1
    steps=0
    count=$((count + 1))
    mkdir -p "$work/$scenario" "$out/$scenario"
    cd "$work/$scenario" || exit 2
}

# step COMMAND: runs the command through bash in the scenario's directory, its input empty,
# and records what it printed and its status.
step() {
    local record=$out/$scenario/$steps
    steps=$((steps + 1))
    printf '%s\n' "$1" >"$record.command"
    bash -c "$1" </dev/null >"$record.stdout" 2>"$record.stderr"
    echo $? >"$record.status"
}

# The text a record shows of paths that differ from one run to the next.
normalise() {
    sed -i -E -e "s#$work#@WORK@#g" -e 's#/proc/[0-9]+/#/proc/PID/#g' \
        -e 's#/dev/loop[0-9]+#/dev/loopN#g' -e 's#^(bash: line [0-9]+:) +[0-9]+ #\1 PID #' \
        -e 's#(\.kelvo-conf\..*\.)[A-Za-z0-9]{6}$#\1XXXXXX#' "$@"
}

# end: copies what the scenario left, the new image files' suffixes masked.
end() {
    cd "$work" || exit 2
    local tree=$out/$scenario/tree
    cp -a "$work/$scenario" "$tree"
    find "$tree" -depth -name '.kelvo-conf.*' | while read -r f; do
        mv "$f" "$(dirname "$f")/$(basename "$f" | sed -E 's/\.[A-Za-z0-9]{6}$/.XXXXXX/')"
    done
    find "$tree" -type l -o -type p -o -type s | while read -r f; do
        rm "$f" && echo "special file" >"$f"
    done
    normalise "$out/$scenario"/*.stdout "$out/$scenario"/*.stderr
    find "$tree" -type f \( -name '*.d' -o -name boot.conf \) -exec sed -i -E "s#$work#@WORK@#g" {} +
    rm -rf "${work:?}/$scenario"
}

skip() {
    echo "skipped: $1" >"$out/$scenario/skipped"
    end
}

# patch FILE OFFSET HEX: writes the bytes given in hex at the offset, in place.
patch() {
    printf "$(printf '%s' "$3" | sed 's/../\\x&/g')" |
        dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

demo_conf() {
    cp -r "$demo" "${1:-conf}"
}

demo_image() {
    demo_conf conf.orig
    "$CONF" conf.orig "$1" >/dev/null
    rm -rf conf.orig
}

loop_over() {
    local dev
    dev=$(losetup --find --show "$@" 2>/dev/null) || return 1
    loops+=("$dev")
    echo "$dev"
}

detach_loops() {
    local dev
    for dev in "${loops[@]}"; do
        losetup -d "$dev" 2>/dev/null
    done
    loops=()
}
trap detach_loops EXIT

can_loop() {
    [ "$(id -u)" = 0 ] && [ -e /dev/loop-control ] && truncate -s 1M probe.img &&
        dev=$(loop_over probe.img) && losetup -d "$dev" && rm -f probe.img
}

# ---- the command line ---------------------------------------------------------------------

begin usage
step '$CONF'
step '$CONF conf'
step '$CONF --bogus conf out.img'
step '$CONF --help'
step '$CONF --version'
step '$CONF --depfile'
step '$CONF --update --check conf out.img'
step '$CONF --depfile x.d --check conf out.img'
step '$CONF --check --bogus conf out.img'
step '$CONF -- --update out.img'
step '$UNCONF'
step '$UNCONF --json out.img'
step '$UNCONF --list a b'
step '$UNCONF --help'
step '$UNCONF --version'
end

# ---- a full write -------------------------------------------------------------------------

begin full-write
demo_conf
step '$CONF conf out.img'
step '$CONF conf out.img'
step '$CONF --verify conf out.img'
end

begin full-write-depfile
demo_conf
step '$CONF --depfile out.d conf out.img'
step '$CONF --depfile out.img conf out.img'
step 'mkdir dir.d && $CONF --depfile dir.d conf out.img'
step '$CONF --depfile conf/Image.d conf out.img; echo status $?; cat conf/Image.d'
step '$CONF --depfile conf/Image conf out.img'
step '$CONF --depfile x.d conf "x*.img"'
step '$CONF --depfile=eq.d conf out.img'
end

begin full-write-strict
demo_conf
step '$CONF --strict conf out.img'
printf 'colour = red\n' >>conf/boot.conf
step '$CONF --strict conf out2.img'
step '$CONF conf out3.img'
end

begin full-write-device-id
demo_conf
step '$CONF --device-id board-7 conf out.img; echo status $?; $UNCONF --list out.img'
step '$CONF --device-id 0123456789abcdef0123456789abcdef conf out2.img'
step '$CONF --device-id "$(printf "a\nb")" conf out3.img'
step '$CONF --device-id " a" conf out4.img'
step '$CONF --device-id "" conf out5.img'
step '$CONF --device-id=other conf out.img'
end

begin full-write-dev-null
demo_conf
step '$CONF conf /dev/null'
step '$CONF --verify conf /dev/null'
step '$CONF --update conf /dev/null'
step '$CONF --check conf /dev/null'
end

begin full-write-other-names
demo_image out.img
demo_conf
ln out.img other.img
step '$CONF conf out.img'
step '$CONF --force conf out.img'
step 'cmp out.img other.img'
end

begin full-write-foreign
demo_conf
truncate -s 2M fat.img
mkfs.vfat -i 1234abcd --invariant fat.img >/dev/null 2>&1
cp fat.img fat2.img
step '$CONF conf fat.img'
step '$CONF --force conf fat2.img'
step '$UNCONF --list fat2.img'
end

begin full-write-other-board
demo_image out.img
demo_conf
sed -i 's/^device_id = .*/device_id = another-board/' conf/boot.conf
step '$CONF conf out.img'
end

begin full-write-missing-sources
demo_conf
rm conf/bl31.bin
step '$CONF conf out.img'
demo_conf conf2
rm -r conf2/files
step '$CONF conf2 out.img'
step '$CONF nowhere out.img'
mkdir empty
step '$CONF empty out.img'
mkdir -p isdir/boot.conf isdir/files
step '$CONF isdir out.img'
end

begin full-write-too-large
demo_conf
truncate -s 5G conf/Image
step '$CONF conf out.img'
end

# ---- the target's guards ------------------------------------------------------------------

begin target-guards
demo_conf
mkdir adir
mkfifo fifo
step '$CONF conf ""'
step '$CONF conf adir'
step '$CONF conf fifo'
step '$CONF conf /dev/zero'
step '$CONF conf conf/Image'
step '$CONF conf conf/boot.conf'
step '$CONF conf out.img >out.img'
step '$CONF conf out.img 2>>err.img; echo status $?; cat err.img; $CONF conf err.img 2>>err.img'
step '$CONF conf out.img >>conf/boot.conf'
step '$CONF conf /dev/kelvo-scenario-absent.img'
step '$CONF conf nodir/out.img'
step '$CONF --update conf absent.img'
step '$CONF --check conf absent.img'
step '$CONF --update conf adir'
step 'ln -s conf/Image link.img && $CONF conf link.img'
step 'exec 9<>locked.img; flock -x 9; $CONF conf locked.img'
step 'exec 9<>locked.img; flock -x 9; $CONF --update conf locked.img'
step 'ls -a'
end

# ---- configuration errors and warnings ----------------------------------------------------

conf_cases=0
conf_case() {
    conf_cases=$((conf_cases + 1))
    rm -rf conf
    demo_conf
    printf "$1" >conf/boot.conf
    step "\$CONF conf out-$conf_cases.img"
}

begin configuration
conf_case 'name = x\n'
conf_case 'no = 32\n'
conf_case 'no = -1\n'
conf_case 'no = first\n\tname = a\n\tlinux = Image\n\tatf = bl31.bin\n\tdtb = board.dtb\n'
conf_case 'no = 0\n\tname = a\n'
conf_case 'no = 0\n\tlinux = Image\n\tatf = bl31.bin\n\tdtb = board.dtb\n'
conf_case 'no = 0\n\tname = a\n\tlinux = Image\n\tlinux = Image\n'
conf_case 'no = 0\n\tname = a\n\tlinux = Image\n\tatf = bl31.bin\n\tdtb = board.dtb\nno = 0\n\tname = b\n'
conf_case 'device_id = a\ndevice_id = b\n'
conf_case 'device_id = 0123456789abcdef0123456789abcdef\n'
conf_case 'no = 0\n\tname = a\n\tlinux = missing\n'
conf_case 'no = 0\n\tname = a\n\tlinux = /proc/self/mem\n\tatf = bl31.bin\n\tdtb = board.dtb\n'
conf_case 'no = 0\n\tname = a\n\tlinux = files\n'
conf_case 'no = 0\n\tname = a\n\tlinux = /dev/null\n'
conf_case 'no = 0\n\tname = a\r\n\tlinux = Image\n\tatf = bl31.bin\n\tdtb = board.dtb\n'
conf_case '\xef\xbb\xbfno = 0\n\tname = a\n\tlinux = Image\n\tatf = bl31.bin\n\tdtb = board.dtb\n'
conf_case 'no = 0\n\tname = a\0b\n\tlinux = Image\n\tatf = bl31.bin\n\tdtb = board.dtb\n'
conf_case 'no = 0\n\tname = a\n\tbogus line\n\tcolour = red\n\tlinux = Image\n\tatf = bl31.bin\n\tdtb = board.dtb\n'
conf_case "no = 0\n\tname = $(printf 'n%.0s' {1..120})\n\tbootargs = $(printf 'b%.0s' {1..1900})\n\tlinux = Image\n\tatf = bl31.bin\n\tdtb = board.dtb\n"
conf_case 'no = 0\n\tname = a\n\tlinux = Image\n\tatf = Image\n\tdtb = bl31.bin\n\tinitramfs = empty\n'
conf_case '# nothing\n'
end

begin configuration-files
demo_conf
mkdir conf/files/sub
step '$CONF conf out.img'
touch conf/files/a-name-that-is-longer-than-31-chars
step '$CONF conf out2.img'
rm -r conf/files
mkdir conf/files
for i in $(seq 1 401); do : >"conf/files/f$i"; done
step '$CONF conf out3.img'
rm conf/files/f401
step '$CONF conf out4.img | tail -3'
printf 'no = 0\n\tname = a\n\tlinux = Image\n\tatf = bl31.bin\n\tdtb = board.dtb\n' >conf/boot.conf
for i in 1 2 3 4 5 6 7 8 9; do
    printf 'no = %d\n\tname = a\n\tlinux = Image\n\tatf = bl31.bin\n\tdtb = board.dtb\n' \
        $((i + 22)) >>conf/boot.conf
done
step '$CONF conf out5.img | grep -v "^ "'
step '$CONF --update conf out5.img | grep -v "^ "'
end

# ---- hostile partitions -------------------------------------------------------------------

# hostile NAME OFFSET HEX: the demo's image with bytes changed.
hostile() {
    cp demo.img "$1.img"
    patch "$1.img" "$2" "$3"
}

begin hostile
demo_image demo.img
demo_conf
hostile overlap 2072 00010a00
hostile name-line-feed 4000 610a6200
hostile bad-type 2056 00000001
hostile bad-type-letter 2056 0000007e
hostile file-name 6152 2e2e2f7800
hostile past-end 10256 7fffffff
hostile misaligned 10288 00018c01
hostile id-line-feed 16 610a6200
hostile no-magic 0 00
hostile bad-version 8 00000002
hostile twice 6192 626f6172642d726576322e64746200
head -c 1000 demo.img >short.img
: >empty.img
for card in overlap name-line-feed bad-type bad-type-letter file-name past-end misaligned \
    id-line-feed no-magic bad-version twice short empty; do
    step "\$UNCONF --list $card.img"
    step "\$UNCONF --list --json $card.img"
    step "\$UNCONF out-$card $card.img; echo status \$?; ls -R out-$card 2>/dev/null | head -20"
    step "\$CONF --check conf $card.img"
    step "cp $card.img up-$card.img && \$CONF --update conf up-$card.img"
done
end

# ---- an export, and the listing -----------------------------------------------------------

begin export
demo_image demo.img
step '$UNCONF exported demo.img'
step '$CONF exported again.img; echo status $?; cmp demo.img again.img'
step '$UNCONF exported demo.img'
step '$UNCONF demo.img newdir'
step '$UNCONF --list demo.img'
step '$UNCONF --list --json demo.img'
step '$UNCONF -l missing.img'
mkfifo fifo
step '$UNCONF --list fifo'
step '$UNCONF --list /dev/null'
step '$UNCONF x /dev/null'
step '$UNCONF --list demo.img >demo.img; $UNCONF --list demo.img'
step '$UNCONF nodir/x demo.img'
end

# ---- updates and checks -------------------------------------------------------------------

begin update
demo_image card.img
demo_conf
step '$CONF --check conf card.img'
step '$CONF --update conf card.img'
step '$CONF --update --verify conf card.img'
printf 'a newer kernel' >>conf/Image
step '$CONF --check conf card.img'
step '$CONF --update conf card.img'
step '$CONF --check conf card.img'
head -c 300000 /dev/zero | tr '\0' 'k' >conf/Image
step '$CONF --update --verify conf card.img'
printf 'no = 7\n\tname = seven\n\tlinux = Image\n\tatf = bl31.bin\n\tdtb = board.dtb\n' >>conf/boot.conf
step '$CONF --update --depfile card.d conf card.img'
sed -i 's/^device_id = .*/device_id = another-board/' conf/boot.conf
step '$CONF --check conf card.img'
step '$CONF --update conf card.img'
step '$CONF --update --force conf card.img'
step '$CONF --check --device-id kelvo-demo-board conf card.img'
step '$UNCONF --list card.img'
end

begin update-not-a-card
demo_conf
head -c 100000 /dev/zero >zeros.img
printf 'not a card' >text.img
step '$CONF --update conf zeros.img'
step '$CONF --check conf zeros.img'
step '$CONF --update conf text.img'
step '$CONF --check conf text.img'
truncate -s 2M fat.img
mkfs.vfat -i 1234abcd --invariant fat.img >/dev/null 2>&1
step '$CONF --update conf fat.img'
step '$CONF --check conf fat.img'
end

begin update-files
demo_image card.img
demo_conf
printf 'new file\n' >conf/files/new.txt
rm conf/files/uEnv.txt
step '$CONF --check conf card.img'
step '$CONF --update --verify conf card.img'
step '$UNCONF out card.img'
end

# ---- faults: through the preloaded library and over the in-process device ----------------

begin faults
demo_conf
demo_image old.img
cp old.img out.img
step 'LD_PRELOAD=$FAULT_LIB KELVO_FAULT="pwrite|copy_file_range@out.img+67584#1:run" KELVO_FAULT_RUN="kill -INT \$PPID" $CONF conf out.img; echo status $?; cmp old.img out.img'
step 'LD_PRELOAD=$FAULT_LIB KELVO_FAULT="pwrite|copy_file_range@out.img+67584#1:run" KELVO_FAULT_RUN="kill -HUP \$PPID" $CONF --update conf out.img'
step 'LD_PRELOAD=$FAULT_LIB KELVO_FAULT="pwrite@out.img#2:ENOSPC" $CONF conf out.img; echo status $?; cmp old.img out.img'
step 'LD_PRELOAD=$FAULT_LIB KELVO_FAULT="fsync@out.img#1:EIO" $CONF conf out.img; echo status $?; cmp old.img out.img'
step 'LD_PRELOAD=$FAULT_LIB KELVO_FAULT="vfprintf@stdout#1:EPIPE" $CONF conf out.img'
step 'LD_PRELOAD=$FAULT_LIB KELVO_FAULT="vfprintf@stdout:EPIPE" $CONF conf nowhere.img'
step 'LD_PRELOAD=$FAULT_LIB KELVO_FAULT="rename:EXDEV" $CONF conf out.img; echo status $?; cmp old.img out.img'
step 'LD_PRELOAD=$FAULT_LIB KELVO_FAULT="openat@faults:EOPNOTSUPP,pwrite@out.img#2:ENOSPC" $CONF conf out.img; echo status $?; cmp old.img out.img'
step 'LD_PRELOAD=$FAULT_LIB KELVO_FAULT="openat@faults:EOPNOTSUPP,pwrite|copy_file_range@out.img+67584#1:run" KELVO_FAULT_RUN="kill -TERM \$PPID" $CONF conf out.img; echo status $?; cmp old.img out.img'
step 'LD_PRELOAD=$FAULT_LIB KELVO_FAULT="openat@faults:EOPNOTSUPP,renameat@out.img:kill" $CONF conf out.img; echo status $?; ls -a'
step 'LD_PRELOAD=$FAULT_LIB KELVO_FAULT="openat@faults:EOPNOTSUPP" $CONF conf out.img; echo status $?; cmp old.img out.img'
step 'LD_PRELOAD=$FAULT_LIB KELVO_FAULT="pread@old.img#1:EIO" $UNCONF exp old.img'
step 'LD_PRELOAD=$FAULT_LIB KELVO_FAULT="pread@old.img#2:EIO" $UNCONF --list old.img'
step 'ls -a'
end

begin device-faults
demo_conf
demo_image old.img
cp old.img out.img
cp old.img card.img
printf 'a newer kernel' >>conf/Image
step 'KELVO_DEVICE_FAULT="write#2:EIO" $FAULT_RUN conf conf out.img; echo status $?; cmp old.img out.img'
step 'KELVO_DEVICE_FAULT="copy#2:EIO" $FAULT_RUN conf conf out.img; echo status $?; cmp old.img out.img'
step 'KELVO_DEVICE_FAULT="flush#2:EIO" $FAULT_RUN conf conf out.img; echo status $?; cmp old.img out.img'
step 'KELVO_DEVICE_FAULT="sync#1:EIO" $FAULT_RUN conf conf out.img; echo status $?; cmp old.img out.img'
step 'KELVO_DEVICE_FAULT="read#1:EIO" $FAULT_RUN conf conf out.img'
step 'KELVO_DEVICE_FAULT="read#3:EIO" $FAULT_RUN conf --verify conf out.img'
step 'KELVO_DEVICE_FAULT="copy#1:run" KELVO_DEVICE_FAULT_RUN="kill -TERM \$PPID" $FAULT_RUN conf conf out.img; echo status $?; cmp old.img out.img'
step 'KELVO_DEVICE_FAULT="copy#1:EIO" $FAULT_RUN conf --update conf card.img; echo status $?; cmp old.img card.img'
step 'KELVO_DEVICE_FAULT="write#1:EIO" $FAULT_RUN conf --update conf card.img; echo status $?; cmp old.img card.img'
step 'KELVO_DEVICE_FAULT="flush#1:EIO" $FAULT_RUN conf --update --verify conf card.img'
step 'KELVO_DEVICE_FAULT="read#2:EIO" $FAULT_RUN conf --check conf card.img'
step 'KELVO_DEVICE_FAULT="copy#1:run" KELVO_DEVICE_FAULT_RUN="kill -TERM \$PPID" $FAULT_RUN conf --update conf card.img'
step 'KELVO_DEVICE_FAULT="truncate#1:EIO" $FAULT_RUN conf --update conf card.img'
step 'KELVO_DEVICE_FAULT="read#1:EIO" $FAULT_RUN unconf exp old.img'
step 'KELVO_DEVICE_FAULT="copy#1:EIO" $FAULT_RUN unconf exp2 old.img'
step 'KELVO_DEVICE_FAULT="read#2:EIO" $FAULT_RUN unconf --list --json old.img'
step 'KELVO_DEVICE_FAULT="copy#1:EIO" $FAULT_RUN conf conf two.img \; conf conf three.img \; unconf --list three.img'
step 'KELVO_DEVICE_FAULT="copy#1:run" KELVO_DEVICE_FAULT_RUN="kill -TERM \$PPID" $FAULT_RUN conf conf four.img \; conf conf five.img'
step 'ls -a'
end

# ---- block devices ------------------------------------------------------------------------

begin loop-devices
if ! can_loop; then
    skip "no loop devices"
else
    demo_conf
    truncate -s 4M card.img
    dev=$(loop_over card.img)
    export DEV=$dev
    demo_image attached.img
    adev=$(loop_over attached.img)
    step '$CONF conf $DEV'
    step '$CONF --verify conf $DEV'
    step '$CONF --check conf $DEV'
    step '$CONF conf attached.img'
    step '$CONF --update conf attached.img'
    printf 'a newer kernel' >>conf/Image
    step '$CONF --update --verify conf $DEV'
    step 'LD_PRELOAD=$FAULT_LIB KELVO_FAULT="pwrite|copy_file_range@${DEV#/dev/}+67584#1:run" KELVO_FAULT_RUN="kill -TERM \$PPID" $CONF conf $DEV'
    step '$UNCONF --list $DEV'
    step '$CONF conf $DEV >card.img'
    truncate -s 100K small.img
    sdev=$(loop_over small.img)
    export SDEV=$sdev
    step '$CONF conf $SDEV'
    step '$CONF --check conf $SDEV'
    truncate -s 140K fits.img
    fdev=$(loop_over fits.img)
    export FDEV=$fdev
    cp -r "$demo" small
    step '$CONF small $FDEV'
    head -c 40000 /dev/zero | tr '\0' 'k' >small/Image
    step '$CONF --check small $FDEV'
    step '$CONF --update small $FDEV'
    step '$CONF --update --verify conf $FDEV'
    truncate -s 4M parted.img
    printf 'label: dos\n,1M\n,\n' | sfdisk parted.img >/dev/null 2>&1
    pdev=$(loop_over --partscan parted.img)
    export PDEV=$pdev
    step '$CONF conf $PDEV'
    step '$CONF --force conf $PDEV'
    detach_loops
    end
fi

echo "$count scenarios recorded in $out"
