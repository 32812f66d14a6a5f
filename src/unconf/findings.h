#pragma once

// What makes a partition unsound: anything that a boot loader or an export would trip over,
// or that the compiler never writes.

#include "partition_map.h"

#include <string>
#include <vector>

namespace unconf {

struct finding {
    const char* kind;    // one fixed word a script can match, such as "past-end"
    std::string message; // may hold the partition's own text, unescaped
};

std::vector<finding> find_faults(const partition_map& m);

} // namespace unconf
