#pragma once

// What a payload looks like, from its first bytes.

#include <cstdint>

namespace unconf {

enum class content_kind {
    empty,       // a length of 0
    outside,     // it starts at or after the end of the partition
    arm64_image, // an arm64 kernel Image
    uimage,      // a legacy U-Boot image header (the compiler leaves one out, so one is nested)
    device_tree, // a flattened device tree
    gzip,
    bmp,
    unknown,
};

struct payload_content {
    content_kind kind;
    std::uint32_t text_offset; // of an arm64 kernel Image
};

// Reads at most the first 64 bytes of the payload that lie inside the partition.
payload_content look_at_payload(int fd, std::uint64_t partition_size, std::uint32_t data_off,
                                std::uint32_t data_len);

} // namespace unconf
