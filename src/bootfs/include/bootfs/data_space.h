#pragma once

// Where the payloads of the data space lie, and the limits that 32-bit offsets and lengths put on
// them (payload_range.h). A block position's offset is its position_no's.

#include "layout.h"
#include "payload_range.h"

#include <cstdint>

namespace bootfs {

// Each next payload starts at the end of the one before, raised to a multiple of 512.
inline constexpr std::uint64_t next_payload_offset(std::uint64_t offset, std::uint64_t length) {
    std::uint64_t end = offset + length;
    std::uint64_t rest = end % payload_alignment;
    return rest == 0 ? end : end + payload_alignment - rest;
}

static_assert(next_payload_offset(67584, 1000) == 68608);
static_assert(next_payload_offset(67584, 512) == 68096);
static_assert(next_payload_offset(67584, 0) == 67584);

} // namespace bootfs
