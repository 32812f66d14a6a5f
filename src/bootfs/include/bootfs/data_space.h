#pragma once

// Where things lie in a partition: the block positions, the payloads of the data space, and the
// limits that 32-bit offsets and lengths put on them (payload_range.h).

#include "layout.h"
#include "payload_range.h"

#include <cstdint>

namespace bootfs {

// Block position of configuration slot 0 to 31.
inline constexpr std::uint64_t position_offset(int slot) {
    return block_size * static_cast<std::uint64_t>(slot + 1);
}

// Each next payload starts at the end of the one before, raised to a multiple of 512.
inline constexpr std::uint64_t next_payload_offset(std::uint64_t offset, std::uint64_t length) {
    std::uint64_t end = offset + length;
    std::uint64_t rest = end % payload_alignment;
    return rest == 0 ? end : end + payload_alignment - rest;
}

static_assert(position_offset(0) == 2048 && position_offset(31) + block_size == data_space_start);
static_assert(next_payload_offset(67584, 1000) == 68608);
static_assert(next_payload_offset(67584, 512) == 68096);
static_assert(next_payload_offset(67584, 0) == 67584);

} // namespace bootfs
