#pragma once

// The two headers recognised at the start of a payload.

#include "bootfs/endian.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace conf {

inline constexpr std::size_t header_size = 64;
using header_bytes = std::array<std::uint8_t, header_size>;

// The arm64 Linux kernel Image header, as the kernel's boot protocol publishes it.
struct kernel_image_hdr {
    bootfs::ulittle32_t code0;
    bootfs::ulittle32_t code1;
    bootfs::ulittle64_t text_offset;
    bootfs::ulittle64_t image_size;
    bootfs::ulittle64_t flags;
    bootfs::ulittle64_t res2;
    bootfs::ulittle64_t res3;
    bootfs::ulittle64_t res4;
    bootfs::ulittle32_t magic;
    bootfs::ulittle32_t res5;
};
static_assert(sizeof(kernel_image_hdr) == header_size);
static_assert(offsetof(kernel_image_hdr, text_offset) == 8);
static_assert(offsetof(kernel_image_hdr, magic) == 56);

inline constexpr std::uint32_t arm64_image_magic = 0x644D5241; // "ARM\x64"
inline constexpr std::array<std::uint8_t, 4> uimage_magic{0x27, 0x05, 0x19, 0x56};

enum class header_kind { none, uimage, arm64_image };

// The uImage test comes first: a uImage is never examined for the arm64 magic.
header_kind classify_header(const header_bytes& bytes);

std::uint32_t kernel_text_offset(const header_bytes& bytes);

} // namespace conf
