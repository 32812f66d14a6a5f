#pragma once

// What a payload holds, told from its first bytes: the compiler leaves a uImage header out and
// reports a kernel's text_offset, the listing names every kind, and both judge a configuration
// whose images are of the wrong kind.

#include "endian.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace bootfs {

// The bytes a recognition looks at; a uImage and a kernel Image are known by a whole header.
inline constexpr std::size_t header_size = 64;

// The arm64 Linux kernel Image header, as the kernel's boot protocol publishes it.
struct kernel_image_hdr {
    ulittle32_t code0;
    ulittle32_t code1;
    ulittle64_t text_offset;
    ulittle64_t image_size;
    ulittle64_t flags;
    ulittle64_t res2;
    ulittle64_t res3;
    ulittle64_t res4;
    ulittle32_t magic;
    ulittle32_t res5;
};
static_assert(sizeof(kernel_image_hdr) == header_size);
static_assert(offsetof(kernel_image_hdr, text_offset) == 8);
static_assert(offsetof(kernel_image_hdr, image_size) == 16);
static_assert(offsetof(kernel_image_hdr, magic) == 56);

inline constexpr std::uint32_t arm64_image_magic = 0x644D5241; // "ARM\x64"

enum class content_kind {
    unread,      // not looked at: a decoded map's contents until they are recognised
    empty,       // a length of 0
    outside,     // a payload that starts at or after the end of the partition
    uimage,      // a legacy U-Boot image header
    arm64_image, // an arm64 kernel Image
    device_tree, // a flattened device tree
    gzip,
    bmp,
    unknown,
};

struct payload_content {
    content_kind kind = content_kind::unread;
    std::uint64_t text_offset = 0; // of an arm64 kernel Image
    std::uint64_t image_size = 0;  // of an arm64 kernel Image, as its header gives it
    bool operator==(const payload_content&) const = default;
};

// Recognises the content whose first bytes are given (at most header_size are looked at).
// The uImage test comes first: a uImage is never taken for a kernel Image.
payload_content recognise(std::span<const std::uint8_t> first_bytes);

} // namespace bootfs
