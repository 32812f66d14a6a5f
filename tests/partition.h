/*
 * Decodes the head of a partition image and turns single positions into small values that a test
 * can compare. Every query starts from the image's path and a slot, decodes the image anew and
 * picks one position, so it sees whatever the last program run left in the file. Nothing is kept
 * between calls. A position of another kind than the one asked for comes back as an empty
 * optional.
 */
#pragma once

// Reads a partition image through the format library, for assertions.

#include "bootfs/partition_map.h"
#include "harness.h"

#include <optional>
#include <string>
#include <vector>

namespace kt {

// The tests name a position by its slot, as a configuration does; one out of range fails them.
inline bootfs::position_no slot_no(int slot) {
    return bootfs::position_no::of_slot(slot).value();
}

inline std::string block_at(const fs::path& image, int slot) {
    return read_file(image, slot_no(slot).offset(), bootfs::block_size);
}

// Only the bytes before the data space are loaded; the file's full size is passed beside them
// because their count does not tell it.
inline bootfs::partition_map read_map(const fs::path& image) {
    std::string bytes = read_file(image, 0, bootfs::data_space_start);
    return bootfs::decode_partition(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, fs::file_size(image));
}

// Offsets count from the start of the image. The defaulted equality lets whole lists be compared,
// order included.
struct image_ref {
    char type;
    std::uint64_t off;
    std::uint64_t len;
    bool operator==(const image_ref&) const = default;
};

struct file_ref {
    std::string name;
    std::uint64_t off;
    std::uint64_t len;
    bool operator==(const file_ref&) const = default;
};

inline std::optional<bootfs::position> position_of(const fs::path& image, int slot,
                                                   bootfs::position_kind kind) {
    // The array is ordered by the position's index, so the slot is converted first instead of
    // being used as the subscript.
    bootfs::position p = read_map(image).positions[slot_no(slot).index()];
    if (p.kind != kind) return std::nullopt;
    return p;
}

inline std::optional<bootfs::position> conf_block(const fs::path& image, int slot) {
    return position_of(image, slot, bootfs::position_kind::configuration);
}

inline std::vector<image_ref> used_images(const bootfs::position& c) {
    std::vector<image_ref> refs;
    for (const bootfs::image_entry& e : c.images)
        refs.push_back({e.letter, e.payload.offset, e.payload.length});
    return refs;
}

inline std::optional<std::vector<file_ref>> file_list_block(const fs::path& image, int slot) {
    auto p = position_of(image, slot, bootfs::position_kind::file_list);
    if (!p) return std::nullopt;
    std::vector<file_ref> refs;
    for (const bootfs::file_entry& f : p->files)
        refs.push_back({f.name, f.payload.offset, f.payload.length});
    return refs;
}

} // namespace kt
