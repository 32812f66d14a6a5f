#pragma once

#include "bootfs/layout.h"

#include <cstdint>

namespace conf {

// Each next payload starts at the end of the one before, raised to a multiple of 512.
inline std::uint64_t next_payload_offset(std::uint64_t offset, std::uint64_t length) {
    std::uint64_t end = offset + length;
    std::uint64_t rest = end % bootfs::payload_alignment;
    return rest == 0 ? end : end + bootfs::payload_alignment - rest;
}

} // namespace conf
