#pragma once

// What makes a partition unsound: anything that a boot loader or an export would trip over,
// or that the compiler never writes.

#include "partition_map.h"

#include <string>
#include <vector>

namespace bootfs {

struct finding {
    const char* kind;    // one fixed word a script can match, such as "past-end"
    std::string message; // may hold the partition's own text, unescaped
    bool operator==(const finding&) const = default;
};

// The findings in a fixed order: the superblock's, each position's in block order, where the
// payloads lie, and last the payloads that overlap.
std::vector<finding> find_faults(const partition_map& m);

} // namespace bootfs
