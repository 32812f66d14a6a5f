#!/usr/bin/env bash
# Prints why the tests of the last ctest run in BUILD_DIR were skipped, one line a reason with
# how many tests it skipped, since ctest itself names skipped tests without their reason.
# Usage: tests/skip_reasons.sh BUILD_DIR
set -euo pipefail
log="$1/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $3 }
    / Skipped$/ { getline reason; count[reason]++; if (!(reason in first)) first[reason] = name }
    END {
        for (reason in count)
            printf "NOTE: %d skipped (%s, ...): %s\n", count[reason], first[reason], reason
    }' "$log" | sort
