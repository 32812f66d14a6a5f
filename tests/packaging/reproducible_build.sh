#!/usr/bin/env bash
# Builds the two programs from two copies of the source, unpacked at different paths and built
# in directories of different names, and requires byte-identical programs that name neither
# path: what distributions check before they trust a package.
#   reproducible_build.sh <cmake> <source-dir> <build-dir> [cmake arguments...]
# The build directory of the caller is left out of the copies.
set -euo pipefail
cmake=$1 source=$2 caller_build=$3
shift 3

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-reproducible.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
excludes=(--exclude=./build --exclude=./.git)
case "$caller_build" in
"$source"/*) excludes+=("--exclude=./${caller_build#"$source"/}") ;;
esac
trees=("$scratch/one/kelvo-conf" "$scratch/second-unpack/src")
builds=(build "../obj-x86")
for i in 0 1; do
    mkdir -p "${trees[$i]}"
    tar -C "$source" "${excludes[@]}" -cf - . | tar -C "${trees[$i]}" -xf -
    build="${trees[$i]}/${builds[$i]}"
    # Without the tests, as packagers often build: GoogleTest must not be needed then.
    "$cmake" -S "${trees[$i]}" -B "$build" -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
        "$@" >/dev/null
    "$cmake" --build "$build" --target kelvo-conf kelvo-unconf -j "$(nproc)" >/dev/null
done

status=0
for program in kelvo-conf kelvo-unconf; do
    first="${trees[0]}/${builds[0]}/$program"
    second="${trees[1]}/${builds[1]}/$program"
    if ! cmp -s "$first" "$second"; then
        echo "FAIL: $program differs between the two builds"
        status=1
    fi
    for path in "$scratch" "$source"; do
        if grep -q -a -F "$path" "$first"; then
            echo "FAIL: $program names the build path $path"
            status=1
        fi
    done
done
[ $status -eq 0 ] && echo "kelvo-conf and kelvo-unconf are identical in both builds and name no build path"
exit $status
