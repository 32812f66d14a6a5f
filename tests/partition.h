#pragma once

// Reads the records of a partition image as a boot loader would, for assertions.

#include "bootfs/image_types.h"
#include "bootfs/layout.h"
#include "bootfs/text_field.h"
#include "harness.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kt {

template <typename Record> Record read_record(const fs::path& image, std::uint64_t offset) {
    std::string bytes = read_file(image, offset, sizeof(Record));
    if (bytes.size() != sizeof(Record))
        throw std::runtime_error("partition too short for a record");
    Record r;
    std::memcpy(&r, bytes.data(), sizeof r);
    return r;
}

inline std::uint64_t position_offset(int slot) {
    return bootfs::block_size * static_cast<std::uint64_t>(slot + 1);
}

inline std::string block_at(const fs::path& image, int slot) {
    return read_file(image, position_offset(slot), bootfs::block_size);
}

struct image_ref {
    char type;
    std::uint32_t off;
    std::uint32_t len;
    bool operator==(const image_ref&) const = default;
};

struct file_ref {
    std::string name;
    std::uint32_t off;
    std::uint32_t len;
    bool operator==(const file_ref&) const = default;
};

inline bool has_magic(const std::string& block, const bootfs::magic_t& magic) {
    return block.compare(0, magic.size(), magic.data(), magic.size()) == 0;
}

inline std::optional<bootfs::bootfs_conf> conf_block(const fs::path& image, int slot) {
    auto c = read_record<bootfs::bootfs_conf>(image, position_offset(slot));
    if (c.magic != bootfs::conf_magic) return std::nullopt;
    return c;
}

inline std::vector<image_ref> used_images(const bootfs::bootfs_conf& c) {
    std::vector<image_ref> refs;
    for (const bootfs::bootfs_image& e : c.images)
        if (e.type != 0) refs.push_back({static_cast<char>(e.type & 0xff), e.data_off, e.data_len});
    return refs;
}

inline std::optional<std::vector<file_ref>> file_list_block(const fs::path& image, int slot) {
    auto b = read_record<bootfs::bootfs_files>(image, position_offset(slot));
    if (b.magic != bootfs::files_magic) return std::nullopt;
    std::vector<file_ref> refs;
    for (const bootfs::bootfs_file& f : b.files)
        if (f.name[0] != 0)
            refs.push_back({std::string(bootfs::read_text_field(f.name)), f.data_off, f.data_len});
    return refs;
}

} // namespace kt
