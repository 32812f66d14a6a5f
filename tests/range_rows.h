#pragma once

// Ranges in a test's table as [start, end), which reads more easily by the gaps and by where
// they meet than offset and length.

#include "bootfs/payload_range.h"

#include <cstdint>
#include <vector>

namespace kt {

struct between {
    std::uint64_t start, end;
};

inline std::vector<bootfs::payload_range> ranges(const std::vector<between>& spans) {
    std::vector<bootfs::payload_range> r;
    for (const between& b : spans)
        r.push_back(bootfs::range_between(b.start, b.end));
    return r;
}

} // namespace kt
