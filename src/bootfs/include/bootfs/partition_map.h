#pragma once

// A partition as it stands, decoded without judging it: the superblock, what each block
// position holds and where each entry's payload lies. The exporter walks it to export, the
// listing prints it, and its findings are judged from it.

#include "content.h"
#include "image_types.h"
#include "layout.h"
#include "payload_range.h"
#include "position_no.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bootfs {

struct image_entry {
    int entry = 0;           // 1 to 8, counting unused entries too
    std::uint32_t type = 0;  // as stored, never 0
    char letter = 0;         // its lowest byte, which names the image
    const image_type* row{}; // the letter's row, or none
    payload_range payload;
    payload_content content; // filled in by whoever reads the payload's first bytes
    // Set bits above the letter: the exporter goes by the letter, a boot loader may not.
    bool has_other_bits() const { return type > 0xff; }
    bool operator==(const image_entry&) const = default;
};

struct file_entry {
    int entry = 0; // 1 to 51, counting unused entries too
    std::string name;
    payload_range payload;
    bool operator==(const file_entry&) const = default;
};

enum class position_kind { empty, configuration, file_list, unrecognised };

struct position {
    position_no no = *position_no::of_slot(0); // set by the decoder
    bool whole = false;                        // the partition holds all of its block
    position_kind kind = position_kind::empty;
    std::string name;      // of a configuration
    std::string boot_args; // of a configuration
    std::vector<image_entry> images;
    std::vector<file_entry> files;
    block_bytes block{}; // as read, zeros past the partition's end
    bool operator==(const position&) const = default;
};

struct partition_map {
    std::uint64_t size = 0;          // of the whole partition
    std::uint64_t metadata_read = 0; // the bytes of the superblock and block positions it holds
    magic_t magic{};
    std::uint32_t version = 0;
    std::uint32_t default_conf = 0;
    std::string device_id;
    std::array<position, n_positions> positions;
    std::uint64_t data_end = 0; // the end of the last non-empty payload, or the data space's start
    bool superblock_whole() const { return metadata_read >= block_size; }
    bool operator==(const partition_map&) const = default;
};

// Decodes the partition's first bytes (at most metadata_size are used; a partition that is
// shorter reads as if zeros followed) for a partition of the given size. Contents are left
// unknown.
partition_map decode_partition(std::span<const std::uint8_t> metadata,
                               std::uint64_t partition_size);

// Decodes one block position's bytes.
position decode_position(position_no no, const block_bytes& block);

// How many of a payload's first bytes recognise() needs and the partition holds.
std::size_t recognisable_length(const payload_range& payload, std::uint64_t partition_size);

// The content of a payload whose first recognisable_length() bytes are given.
payload_content content_of(const payload_range& payload, std::uint64_t partition_size,
                           std::span<const std::uint8_t> first_bytes);

} // namespace bootfs
