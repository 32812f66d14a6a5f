#pragma once

// What an update in place needs to know of the layout: which bytes the current entries name,
// which will never be written, and how each block position is switched from its old block to
// its new one so that a cut at any moment leaves it old, new, or without its magic.

#include "layout.h"
#include "partition_map.h"
#include "placement.h"

#include <array>
#include <cstddef>
#include <vector>

namespace bootfs {

using metadata = std::array<block_bytes, 1 + n_positions>; // the superblock, then positions 1 to 32

// The ranges that the entries of the marked positions name, of every type, empty ones left out.
std::vector<byte_range> named_ranges(const partition_map& m);

// The sector a device is taken to write whole.
inline constexpr std::size_t sector_size = 512;

enum class block_change {
    none,
    first_sector, // the blocks differ only within their first sector: one write switches them
    whole,        // the magic is cleared, the block written without it, then the magic
};

block_change change_between(const block_bytes& old_block, const block_bytes& new_block);

// The block positions (1 to 32) whose blocks change, in the order an update switches them, so
// that every file the new layout still lists stays listed by a marked position: a position
// switches only when every such file it drops is listed by another marked position at that
// moment, the lowest such position first. Where a cycle leaves no such position (two lists
// that each take files from the other), the lowest left switches next, and its dropped files
// are listed nowhere until the position that takes them is switched.
std::vector<int> switch_order(const metadata& old_blocks, const metadata& new_blocks);

} // namespace bootfs
