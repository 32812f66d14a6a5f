#pragma once

// The on-disk layout of the boot partition. A boot loader we do not control reads it, so every
// record mirrors its table exactly and the build refuses one that drifts.

#include "endian.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace bootfs {

inline constexpr std::size_t block_size = 2048;
inline constexpr int n_positions = 32;                             // blocks 1 to 32, one per slot
inline constexpr std::uint64_t data_space_start = 33 * block_size; // 67584
inline constexpr std::uint64_t payload_alignment = 512;
inline constexpr std::size_t magic_size = 8;

using magic_t = std::array<char, magic_size>;
inline constexpr magic_t sb_magic{':', 'B', 'O', 'O', 'T', 'F', 'S', ':'};
inline constexpr magic_t conf_magic{':', 'B', 'F', 'C', 'O', 'N', 'F', ':'};
inline constexpr magic_t files_magic{':', 'B', 'F', 'I', 'L', 'E', 'S', ':'};

inline constexpr std::uint32_t format_version = 1;

struct bootfs_sb {
    magic_t magic;
    ubig32_t version;
    ubig32_t default_conf;
    char device_id[32];
    std::uint8_t res[2000];
};
static_assert(sizeof(bootfs_sb) == block_size);
static_assert(offsetof(bootfs_sb, version) == 8);
static_assert(offsetof(bootfs_sb, default_conf) == 12);
static_assert(offsetof(bootfs_sb, device_id) == 16);
static_assert(offsetof(bootfs_sb, res) == 48);

struct bootfs_image {
    ubig32_t type;     // image type letter as a character code; 0 marks an unused entry
    ubig32_t data_off; // byte offset of the payload from the start of the partition
    ubig32_t data_len; // payload length in bytes
};
static_assert(sizeof(bootfs_image) == 12);
static_assert(offsetof(bootfs_image, data_off) == 4);
static_assert(offsetof(bootfs_image, data_len) == 8);

inline constexpr int conf_images = 8;

struct bootfs_conf {
    magic_t magic;
    bootfs_image images[conf_images];
    char boot_args[1848];
    char name[96];
};
static_assert(sizeof(bootfs_conf) == block_size);
static_assert(offsetof(bootfs_conf, images) == 8);
static_assert(offsetof(bootfs_conf, boot_args) == 104);
static_assert(offsetof(bootfs_conf, name) == 1952);

struct bootfs_file {
    char name[32]; // empty (first byte zero) marks an unused entry
    ubig32_t data_off;
    ubig32_t data_len;
};
static_assert(sizeof(bootfs_file) == 40);
static_assert(offsetof(bootfs_file, data_off) == 32);
static_assert(offsetof(bootfs_file, data_len) == 36);

inline constexpr int files_per_block = 51;

struct bootfs_files {
    magic_t magic;
    bootfs_file files[files_per_block];
};
static_assert(sizeof(bootfs_files) == block_size);
static_assert(offsetof(bootfs_files, files) == 8);

static_assert(std::is_trivial_v<bootfs_sb> && std::is_trivial_v<bootfs_conf> &&
              std::is_trivial_v<bootfs_files>);

// A block as read from a partition, and the records it may hold.
using block_bytes = std::array<std::uint8_t, block_size>;

template <typename Record> Record record_from(const block_bytes& block) {
    static_assert(sizeof(Record) == block_size && std::is_trivial_v<Record>);
    Record r;
    std::memcpy(&r, block.data(), sizeof r);
    return r;
}

inline bool has_magic(const block_bytes& block, const magic_t& magic) {
    return std::memcmp(block.data(), magic.data(), magic.size()) == 0;
}

} // namespace bootfs
