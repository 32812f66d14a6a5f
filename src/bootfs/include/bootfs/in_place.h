#pragma once

// What an update in place needs to know of the layout: which bytes the current entries name,
// which it never writes over, and the sector a device writes whole.

#include "layout.h"
#include "partition_map.h"
#include "placement.h"
#include "position_no.h"

#include <array>
#include <cstddef>
#include <vector>

namespace bootfs {

using metadata = std::array<block_bytes, 1 + n_positions>; // the superblock, then positions 1 to 32

// A position's block among the metadata's, which are kept in block order.
inline block_bytes& block_of(metadata& m, position_no no) {
    return m[static_cast<std::size_t>(no.block())];
}
inline const block_bytes& block_of(const metadata& m, position_no no) {
    return m[static_cast<std::size_t>(no.block())];
}

// The ranges that the entries of the marked positions name, of every type, empty ones left out.
std::vector<payload_range> named_ranges(const partition_map& m);

// The sector a device is taken to write whole.
inline constexpr std::size_t sector_size = 512;

} // namespace bootfs
