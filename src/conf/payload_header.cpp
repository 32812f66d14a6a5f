/*
 * Tells which known header, if any, a payload starts with, and reads the text offset from a kernel
 * Image.
 */
#include "payload_header.h"

#include <algorithm>
#include <cstring>

namespace conf {

namespace {

kernel_image_hdr as_kernel_header(const header_bytes& bytes) {
    kernel_image_hdr hdr;
    // Copied, since reading the byte array through a struct pointer would break the aliasing
    // rules.
    std::memcpy(&hdr, bytes.data(), sizeof hdr);
    return hdr;
}

} // namespace

header_kind classify_header(const header_bytes& bytes) {
    if (std::equal(uimage_magic.begin(), uimage_magic.end(), bytes.begin()))
        return header_kind::uimage;
    if (as_kernel_header(bytes).magic == arm64_image_magic) return header_kind::arm64_image;
    return header_kind::none;
}

std::uint32_t kernel_text_offset(const header_bytes& bytes) {
    // Keeps the low 32 bits of the 64-bit field.
    return static_cast<std::uint32_t>(as_kernel_header(bytes).text_offset);
}

} // namespace conf
