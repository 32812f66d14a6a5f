#pragma once

// Builds the blocks of a partition from values: what the compiler writes, and what a decoded
// map encodes back to.

#include "layout.h"
#include "partition_map.h"

#include <optional>
#include <span>
#include <string_view>

namespace bootfs {

// The superblock: the magic, version 1, default_conf 0 and the device identifier, cut to fit
// its field with a zero after it.
bootfs_sb encode_superblock(std::string_view device_id);

// A configuration block. Each image goes to its entry (1 to 8); the name and boot arguments
// are cut to fit their fields with a zero after them. None where a payload's range does not fit
// an entry's 32-bit fields.
std::optional<bootfs_conf> encode_conf(std::string_view name, std::string_view boot_args,
                                       std::span<const image_entry> images);

// A file list block, each file at its entry (1 to 51); none where a range does not fit.
std::optional<bootfs_files> encode_files(std::span<const file_entry> files);

// The block a decoded position came from, where its kind can be encoded (an unrecognised
// position keeps its bytes); none where a range does not fit.
std::optional<block_bytes> encode_position(const position& p);

template <typename Record> block_bytes to_block(const Record& r) {
    static_assert(sizeof(Record) == block_size && std::is_trivial_v<Record>);
    block_bytes block;
    std::memcpy(block.data(), &r, sizeof r);
    return block;
}

} // namespace bootfs
