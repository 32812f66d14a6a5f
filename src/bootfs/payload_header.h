#pragma once

// The two headers recognised at the start of a payload: the compiler leaves a uImage header out
// and reports a kernel's text_offset; the exporter's listing names both.

#include "endian.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bootfs {

inline constexpr std::size_t header_size = 64;
using header_bytes = std::array<std::uint8_t, header_size>;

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
static_assert(offsetof(kernel_image_hdr, magic) == 56);

inline constexpr std::uint32_t arm64_image_magic = 0x644D5241; // "ARM\x64"
inline constexpr std::array<std::uint8_t, 4> uimage_magic{0x27, 0x05, 0x19, 0x56};

enum class header_kind { none, uimage, arm64_image };

inline kernel_image_hdr as_kernel_header(const header_bytes& bytes) {
    kernel_image_hdr hdr;
    std::memcpy(&hdr, bytes.data(), sizeof hdr);
    return hdr;
}

// The uImage test comes first: a uImage is never examined for the arm64 magic.
inline header_kind classify_header(const header_bytes& bytes) {
    if (std::equal(uimage_magic.begin(), uimage_magic.end(), bytes.begin()))
        return header_kind::uimage;
    if (as_kernel_header(bytes).magic == arm64_image_magic) return header_kind::arm64_image;
    return header_kind::none;
}

inline std::uint32_t kernel_text_offset(const header_bytes& bytes) {
    return static_cast<std::uint32_t>(as_kernel_header(bytes).text_offset);
}

} // namespace bootfs
