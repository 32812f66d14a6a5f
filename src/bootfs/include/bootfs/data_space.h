#pragma once

// Where things lie in a partition: the block positions, the payloads of the data space, and the
// limits that 32-bit offsets and lengths put on them.

#include "layout.h"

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

// data_off and data_len are 32-bit: a payload must start below 4 GiB and be shorter than 4 GiB,
// or its entries would carry wrapped values.
inline constexpr std::uint64_t data_space_limit = std::uint64_t{1} << 32;
inline constexpr std::uint64_t max_payload_length = data_space_limit - 1;

inline constexpr bool payload_fits(std::uint64_t offset, std::uint64_t length) {
    return offset < data_space_limit && length <= max_payload_length;
}

static_assert(position_offset(0) == 2048 && position_offset(31) + block_size == data_space_start);
static_assert(next_payload_offset(67584, 1000) == 68608);
static_assert(next_payload_offset(67584, 512) == 68096);
static_assert(next_payload_offset(67584, 0) == 67584);

} // namespace bootfs
