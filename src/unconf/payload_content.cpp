/*
 * Tells what a payload is from its first bytes. look_at_payload settles the empty and outside
 * cases without reading, then reads as much of a header as the payload and the partition both
 * hold, and classify compares those bytes with known headers, the full-length ones first. The
 * number of bytes read travels with the buffer, so zero padding is not taken for content.
 */
#include "payload_content.h"

#include "bootfs/payload_header.h"
#include "os/io.h"
#include "partition.h"

#include <algorithm>
#include <initializer_list>

namespace unconf {

namespace {

bool starts_with(const bootfs::header_bytes& bytes, std::size_t n,
                 std::initializer_list<std::uint8_t> magic) {
    return n >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

payload_content classify(const bootfs::header_bytes& bytes, std::size_t n) {
    // The header check needs the full 64 bytes; a payload of 40 bytes goes straight to the short
    // magics.
    if (n == bootfs::header_size) {
        switch (bootfs::classify_header(bytes)) {
        case bootfs::header_kind::uimage:
            return {content_kind::uimage, 0};
        case bootfs::header_kind::arm64_image:
            return {content_kind::arm64_image, bootfs::kernel_text_offset(bytes)};
        case bootfs::header_kind::none:
            break;
        }
    }
    if (starts_with(bytes, n, {0xd0, 0x0d, 0xfe, 0xed})) return {content_kind::device_tree, 0};
    // The method byte after the two magic bytes is 8, deflate, in every gzip file.
    if (starts_with(bytes, n, {0x1f, 0x8b, 0x08})) return {content_kind::gzip, 0};
    // "BM" alone is common text; a BMP holds at least its 14-byte file header.
    if (n >= 14 && starts_with(bytes, n, {'B', 'M'})) return {content_kind::bmp, 0};
    return {content_kind::unknown, 0};
}

} // namespace

payload_content look_at_payload(int fd, std::uint64_t partition_size, std::uint32_t data_off,
                                std::uint32_t data_len) {
    if (data_len == 0) return {content_kind::empty, 0};
    // Must come before the subtraction below, which would wrap for an offset past the end.
    if (data_off >= partition_size) return {content_kind::outside, 0};
    // A payload of 100 bytes that starts 10 bytes before the partition's end gives 10.
    std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>({bootfs::header_size, data_len, partition_size - data_off}));
    bootfs::header_bytes bytes{};
    os::read_result r = os::read_full(fd, bytes.data(), want, data_off);
    if (r.error != 0) fail_reading(r.error);
    return classify(bytes, r.done);
}

} // namespace unconf
