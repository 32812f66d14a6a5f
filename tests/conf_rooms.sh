#!/bin/bash
# The compiler's rooms (src/conf/input, target, write, update) build on each other in one
# direction: a file may include a header of another room only where that room includes nothing
# of its own. Lists every include that climbs back, one line each, and fails on any.
#
#     tests/conf_rooms.sh [SOURCE_DIR]
#
# A file at the top of src/conf (the driver) is in no room: it may include any.

set -u
cd "${1:-$(dirname "$0")/..}/src/conf" || exit 2

# "from to file" for each include of one room's header by a file of another room.
edges=$(grep -H '^#include "[a-z_]*/' */*.cpp */*.h |
    sed -E 's#^([a-z_]+)/([^:]+):\#include "([a-z_]+)/.*#\1 \3 \1/\2#' |
    awk '$1 != $2 && system("test -d " $2) == 0')

climbing=0
while read -r from to file; do
    [ -n "$from" ] || continue
    if printf '%s\n' "$edges" | awk -v f="$from" -v t="$to" '$1 == t && $2 == f { found = 1 }
                                                           END { exit !found }'; then
        echo "climbs: $file includes $to/, which includes $from/"
        climbing=$((climbing + 1))
    fi
done <<<"$edges"
echo "$climbing includes climb between rooms"
[ "$climbing" -eq 0 ]
