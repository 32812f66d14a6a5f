#pragma once

// Partition metadata written byte by byte at the offsets of docs/layout.md, without the
// library's records: a decoder and an encoder that agreed on a wrong layout would still fail
// against it.

#include "bootfs/layout.h"
#include "bootfs/partition_map.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kt {

class metadata_bytes {
  public:
    static constexpr std::size_t full_size = 67584; // the superblock and 32 block positions

    // A superblock with its magic and version 1, and zeros everywhere else.
    metadata_bytes() : bytes_(full_size, 0) {
        put(0, ":BOOTFS:");
        be32(8, 1);
    }

    static std::size_t position(int slot) { return 2048 * static_cast<std::size_t>(slot + 1); }

    // Raw bytes at an offset, no zero added.
    metadata_bytes& put(std::size_t offset, std::string_view raw) {
        std::copy(raw.begin(), raw.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
        return *this;
    }

    metadata_bytes& be32(std::size_t offset, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes_[offset + static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(v >> (24 - 8 * i));
        return *this;
    }

    metadata_bytes& version(std::uint32_t v) { return be32(8, v); }
    metadata_bytes& device_id(std::string_view raw) { return field(16, 32, raw); }

    metadata_bytes& conf(int slot, std::string_view name, std::string_view boot_args = "") {
        put(position(slot), ":BFCONF:");
        return this->name(slot, name).args(slot, boot_args);
    }
    metadata_bytes& name(int slot, std::string_view raw) {
        return field(position(slot) + 1952, 96, raw);
    }
    metadata_bytes& args(int slot, std::string_view raw) {
        return field(position(slot) + 104, 1848, raw);
    }
    // Entry 1 to 8; a type of 0 leaves the entry unused whatever its offset and length.
    metadata_bytes& image(int slot, int entry, std::uint32_t type, std::uint32_t off,
                          std::uint32_t len) {
        std::size_t at = position(slot) + 8 + 12 * static_cast<std::size_t>(entry - 1);
        return be32(at, type).be32(at + 4, off).be32(at + 8, len);
    }

    metadata_bytes& file_list(int slot) { return put(position(slot), ":BFILES:"); }
    // Entry 1 to 51; the name is stored as given, up to the field's width.
    metadata_bytes& file(int slot, int entry, std::string_view name, std::uint32_t off,
                         std::uint32_t len) {
        std::size_t at = position(slot) + 8 + 40 * static_cast<std::size_t>(entry - 1);
        return field(at, 32, name).be32(at + 32, off).be32(at + 36, len);
    }

    metadata_bytes& truncate(std::size_t size) {
        bytes_.resize(size);
        return *this;
    }

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

    bootfs::block_bytes block(int slot) const {
        bootfs::block_bytes b{};
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position(slot)), b.size(),
                    b.begin());
        return b;
    }

    bootfs::partition_map decode(std::uint64_t partition_size) const {
        return bootfs::decode_partition(bytes_, partition_size);
    }

  private:
    // Clears a text field and stores raw in it, cut to the field's width.
    metadata_bytes& field(std::size_t offset, std::size_t width, std::string_view raw) {
        std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), width, 0);
        return put(offset, raw.substr(0, width));
    }

    std::vector<std::uint8_t> bytes_;
};

} // namespace kt
