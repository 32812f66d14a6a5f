#include "bootfs/content.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace bootfs {

namespace {

constexpr std::array<std::uint8_t, 4> uimage_magic{0x27, 0x05, 0x19, 0x56};
constexpr std::array<std::uint8_t, 4> device_tree_magic{0xd0, 0x0d, 0xfe, 0xed};
// The method byte after the two magic bytes is 8, deflate, in every gzip file.
constexpr std::array<std::uint8_t, 3> gzip_magic{0x1f, 0x8b, 0x08};
constexpr std::array<std::uint8_t, 2> bmp_magic{'B', 'M'};
// "BM" alone is common text; a BMP holds at least its 14-byte file header.
constexpr std::size_t bmp_file_header_size = 14;

template <std::size_t N>
bool starts_with(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, N>& magic) {
    return bytes.size() >= N && std::equal(magic.begin(), magic.end(), bytes.begin());
}

} // namespace

payload_content recognise(std::span<const std::uint8_t> first_bytes) {
    if (first_bytes.size() >= header_size) {
        if (starts_with(first_bytes, uimage_magic)) return {content_kind::uimage};
        kernel_image_hdr hdr;
        std::memcpy(&hdr, first_bytes.data(), sizeof hdr);
        if (hdr.magic.read() == arm64_image_magic)
            return {content_kind::arm64_image, hdr.text_offset.read(), hdr.image_size.read()};
    }
    if (starts_with(first_bytes, device_tree_magic)) return {content_kind::device_tree};
    if (starts_with(first_bytes, gzip_magic)) return {content_kind::gzip};
    if (first_bytes.size() >= bmp_file_header_size && starts_with(first_bytes, bmp_magic))
        return {content_kind::bmp};
    return {content_kind::unknown};
}

} // namespace bootfs
