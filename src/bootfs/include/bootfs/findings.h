#pragma once

// What makes a partition unsound: anything that a boot loader or an export would trip over,
// or that the compiler never writes.

#include "partition_map.h"

#include <string>
#include <string_view>
#include <vector>

namespace bootfs {

struct finding {
    const char* kind;    // one fixed word a script can match, such as "past-end"
    std::string message; // may hold the partition's own text, unescaped
    // By the kind's text: two literals of one word need not be one pointer.
    bool operator==(const finding& other) const {
        return std::string_view(kind) == other.kind && message == other.message;
    }
};

// The findings in a fixed order: the superblock's, each position's in block order, where the
// payloads lie, and last the payloads that overlap.
std::vector<finding> find_faults(const partition_map& m);

} // namespace bootfs
