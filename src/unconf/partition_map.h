#pragma once

// A partition as it stands, read without judging it: the superblock, what each block position
// holds and where each entry's payload lies. Its findings are judged from this model.

#include "bootfs/image_types.h"
#include "bootfs/layout.h"
#include "payload_content.h"

#include <cstdint>
#include <string>
#include <vector>

namespace unconf {

struct payload_ref {
    std::uint32_t data_off;
    std::uint32_t data_len;
    std::uint64_t end() const { return std::uint64_t{data_off} + data_len; }
};

struct image_entry {
    int entry;                     // 1 to 8, counting unused entries too
    std::uint32_t type;            // as stored
    const bootfs::image_type* row; // none for a type that no key stands for
    payload_ref payload;
    payload_content content;
};

struct file_entry {
    int entry; // 1 to 51, counting unused entries too
    std::string name;
    payload_ref payload;
};

enum class position_kind { empty, configuration, file_list, unrecognised };

struct position {
    int slot; // its block is slot + 1
    position_kind kind;
    std::string name;      // of a configuration
    std::string boot_args; // of a configuration
    std::vector<image_entry> images;
    std::vector<file_entry> files;
};

struct partition_map {
    std::uint64_t size;          // of the whole partition
    std::uint64_t metadata_read; // the bytes of the superblock and block positions it holds
    bootfs::magic_t magic;
    std::uint32_t version;
    std::string device_id;
    std::vector<position> positions; // all 32, in order
    std::uint64_t data_end; // the end of the last non-empty payload, or the data space's start
};

// Opens the block device or image file read-only and reads its map; a partition too short for
// its metadata reads as if zeros followed.
partition_map read_partition_map(const char* blk_dev);

} // namespace unconf
