// What a payload is taken for from its first bytes, and how many of them a reader hands over.

#include "bootfs/content_rules.h"
#include "bootfs/partition_map.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kt {
namespace {

using bootfs::content_kind;
using bootfs::payload_content;
using bootfs::payload_range;

// size bytes: head, then zeros.
std::vector<std::uint8_t> bytes(const std::string& head, std::size_t size) {
    // The head arrives as a std::string, so a literal with a zero in it ends there:
    // "\x1f\x8b\x08\x00" gives three bytes, and the zero fill below supplies the fourth.
    std::vector<std::uint8_t> b(head.begin(), head.end());
    // Pads with zeros up to size; a head longer than size would be cut here instead. An empty head
    // gives size zeros.
    b.resize(size, 0);
    return b;
}

// Takes the buffer by value and returns it changed, so calls can be nested to lay several fields
// over one another. It overwrites in place and never grows the buffer: offset plus the length of
// raw must fit in b.
std::vector<std::uint8_t> with(std::vector<std::uint8_t> b, std::size_t offset,
                               const std::string& raw) {
    std::copy(raw.begin(), raw.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
    return b;
}

// Builds the eight bytes from the lowest up, whatever the byte order of the host: 0x80000 becomes
// 00 00 08 00 00 00 00 00. The zeros are part of the string, so its length is 8 for any value.
std::string le64(std::uint64_t v) {
    std::string s;
    for (int i = 0; i < 8; ++i)
        s += static_cast<char>(v >> (8 * i));
    return s;
}

// The arm64 Image header: text_offset at 8, image_size at 16, "ARM\x64" at 56, little-endian.
std::vector<std::uint8_t> arm64(std::uint64_t text_offset, std::uint64_t image_size,
                                std::size_t size = 64) {
    // The innermost call runs first: zeros, then text_offset in bytes 8 to 15, image_size in 16 to
    // 23 and the magic in 56 to 59. A size below 60 would leave no room for the magic.
    return with(with(with(bytes("", size), 8, le64(text_offset)), 16, le64(image_size)), 56,
                "ARM\x64");
}

// None of the four bytes is zero, so the conversion from a plain literal keeps them all.
const std::string uimage_magic = "\x27\x05\x19\x56";

// Each kind is tried at the shortest input that is enough for it and one just below: 64 bytes for
// a uImage or an arm64 Image, 4 for a device tree, 3 for gzip and 14 for a BMP.
TEST(BootfsContent, Recognise) {
    struct case_ {
        const char* what;
        std::vector<std::uint8_t> first_bytes;
        payload_content content;
    };
    // Content given as a kind alone leaves text_offset and image_size at their defaults; only the
    // arm64 rows state them. The row with both magics fixes the precedence: bytes 0 to 3 say
    // uImage and bytes 56 to 59 say arm64, and uImage wins. The row with 0x0102030405060708 has a
    // different value in each byte, so a swapped or dropped byte shows.
    const case_ cases[] = {
        {"a uImage header", bytes(uimage_magic, 64), {content_kind::uimage}},
        {"a uImage header and more", bytes(uimage_magic, 4096), {content_kind::uimage}},
        {"a uImage magic without its whole header",
         bytes(uimage_magic, 63),
         {content_kind::unknown}},
        {"a uImage whose header holds the arm64 magic",
         with(arm64(0x80000, 0x1000), 0, uimage_magic),
         {content_kind::uimage}},
        {"an arm64 Image",
         arm64(0x80000, 0x123456),
         {content_kind::arm64_image, 0x80000, 0x123456}},
        {"an arm64 Image with 64-bit fields",
         arm64(0x100080000, 0x0102030405060708),
         {content_kind::arm64_image, 0x100080000, 0x0102030405060708}},
        {"an arm64 Image with zero fields", arm64(0, 0), {content_kind::arm64_image, 0, 0}},
        {"an arm64 magic without the whole header",
         with(bytes("", 63), 56, "ARM\x64"),
         {content_kind::unknown}},
        {"an arm64 magic elsewhere than at 56",
         with(bytes("", 64), 52, "ARM\x64"),
         {content_kind::unknown}},
        {"a device tree", bytes("\xd0\x0d\xfe\xed", 4), {content_kind::device_tree}},
        {"a device tree of a whole header",
         bytes("\xd0\x0d\xfe\xed", 64),
         {content_kind::device_tree}},
        {"a device tree magic cut short", bytes("\xd0\x0d\xfe", 3), {content_kind::unknown}},
        {"a device tree magic in the wrong byte order",
         bytes("\xed\xfe\x0d\xd0", 64),
         {content_kind::unknown}},
        {"gzip", bytes("\x1f\x8b\x08", 3), {content_kind::gzip}},
        {"gzip of a whole header", bytes("\x1f\x8b\x08\x00", 64), {content_kind::gzip}},
        {"gzip with a method other than deflate",
         bytes("\x1f\x8b\x07", 64),
         {content_kind::unknown}},
        {"gzip's magic alone", bytes("\x1f\x8b", 2), {content_kind::unknown}},
        {"a BMP file header", bytes("BM", 14), {content_kind::bmp}},
        {"a BMP of a whole header", bytes("BM", 64), {content_kind::bmp}},
        {"BM in 13 bytes", bytes("BM", 13), {content_kind::unknown}},
        {"BM alone", bytes("BM", 2), {content_kind::unknown}},
        {"text",
         bytes("console=ttyS2,1500000 root=/dev/mmcblk0p2 rw rootwait", 53),
         {content_kind::unknown}},
        {"zeros", bytes("", 64), {content_kind::unknown}},
        {"nothing", {}, {content_kind::unknown}},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        payload_content got = bootfs::recognise(c.first_bytes);
        EXPECT_EQ(got.kind, c.content.kind);
        // Compared for the other kinds too, so a recogniser that filled in the arm64 fields for,
        // say, a uImage would fail here.
        EXPECT_EQ(got.text_offset, c.content.text_offset);
        EXPECT_EQ(got.image_size, c.content.image_size);
    }
}

// A reader hands over min(64, data_len, size - data_off) bytes; an empty payload or one outside
// the partition is known without them. The bytes given are a gzip member's, cut to that length.
TEST(BootfsContent, ContentOfAPayloadInItsPartition) {
    // The partition ends at 0x100000, so a payload at size - 20 has 20 bytes left, however long
    // its entry says it is.
    constexpr std::uint64_t size = 1 << 20;
    struct case_ {
        const char* what;
        payload_range payload;
        std::uint64_t partition_size;
        std::size_t length;
        content_kind kind;
    };
    // For {size - 20, 100} the length is min(64, 100, 20) = 20. Emptiness is decided before
    // position: a length of 0 past the end is empty, not outside. In the last row the offset and
    // length add up to more than 32 bits hold, while 2^33 - 0xffffffff still leaves far more than
    // 64 bytes.
    const case_ cases[] = {
        {"a whole header", {0x10800, 1000}, size, 64, content_kind::gzip},
        {"a payload shorter than a header", {0x10800, 10}, size, 10, content_kind::gzip},
        {"a payload of 3 bytes", {0x10800, 3}, size, 3, content_kind::gzip},
        {"a payload of 2 bytes", {0x10800, 2}, size, 2, content_kind::unknown},
        {"a payload that runs past the end", {size - 20, 100}, size, 20, content_kind::gzip},
        {"2 bytes before the end", {size - 2, 100}, size, 2, content_kind::unknown},
        {"the last byte", {size - 1, 1}, size, 1, content_kind::unknown},
        {"starting at the end", {size, 100}, size, 0, content_kind::outside},
        {"starting past the end", {size + 5, 100}, size, 0, content_kind::outside},
        {"empty", {0x10800, 0}, size, 0, content_kind::empty},
        {"empty past the end", {size + 5, 0}, size, 0, content_kind::empty},
        {"in an empty partition", {0, 100}, 0, 0, content_kind::outside},
        {"at the top of a partition above 4 GiB",
         {0xffffffff, 0xffffffff},
         std::uint64_t{1} << 33,
         64,
         content_kind::gzip},
    };
    // Three bytes are enough to recognise gzip, so the length handed over decides the kind: 3
    // bytes or more give gzip, 1 or 2 give unknown.
    const std::vector<std::uint8_t> gzip = bytes("\x1f\x8b\x08\x00", 64);
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        // The same two steps a reader takes: ask how many bytes are wanted, then pass that many to
        // content_of. The buffer holds 64 bytes, so a larger n would make the span below run past
        // it.
        std::size_t n = bootfs::recognisable_length(c.payload, c.partition_size);
        EXPECT_EQ(n, c.length);
        std::span<const std::uint8_t> first(gzip.data(), n);
        // With n at 0 the span is empty, and the answer has to come from the range and the
        // partition size alone.
        EXPECT_EQ(bootfs::content_of(c.payload, c.partition_size, first).kind, c.kind);
    }
}

} // namespace
} // namespace kt

namespace kt {
namespace {

// What cannot boot as its key says, by key, stored length and content; everything else is
// left alone, however unlikely it looks.
TEST(BootfsContentRules, JudgeEachKeyByWhatItHolds) {
    using bootfs::content_fault;
    // An empty fault means the image is accepted.
    struct case_ {
        char letter;
        std::uint64_t length;
        content_kind content;
        std::optional<content_fault> fault;
    };
    const case_ cases[] = {
        // Required images may not be empty; optional ones may.
        {'L', 0, content_kind::empty, content_fault::empty},
        {'A', 0, content_kind::empty, content_fault::empty},
        {'D', 0, content_kind::empty, content_fault::empty},
        {'I', 0, content_kind::empty, {}},
        {'2', 0, content_kind::empty, {}},
        {'S', 0, content_kind::empty, {}},
        // A device tree is one.
        {'D', 40, content_kind::device_tree, {}},
        {'D', 40, content_kind::unknown, content_fault::not_a_device_tree},
        {'D', 40, content_kind::arm64_image, content_fault::not_a_device_tree},
        {'2', 40, content_kind::gzip, content_fault::not_a_device_tree},
        // The kernel: anything but a device tree or a picture (a uImage is a legacy kernel).
        {'L', 40, content_kind::device_tree, content_fault::wrong_kind},
        {'L', 40, content_kind::bmp, content_fault::wrong_kind},
        {'L', 40, content_kind::arm64_image, {}},
        {'L', 40, content_kind::uimage, {}},
        {'L', 40, content_kind::gzip, {}},
        {'L', 40, content_kind::unknown, {}},
        // The firmware: none of the other known kinds.
        {'A', 40, content_kind::uimage, content_fault::wrong_kind},
        {'A', 40, content_kind::arm64_image, content_fault::wrong_kind},
        {'A', 40, content_kind::device_tree, content_fault::wrong_kind},
        {'A', 40, content_kind::bmp, content_fault::wrong_kind},
        {'A', 40, content_kind::gzip, {}},
        {'A', 40, content_kind::unknown, {}},
        // The splash image: no kernel and no device tree.
        {'S', 40, content_kind::uimage, content_fault::wrong_kind},
        {'S', 40, content_kind::arm64_image, content_fault::wrong_kind},
        {'S', 40, content_kind::device_tree, content_fault::wrong_kind},
        {'S', 40, content_kind::bmp, {}},
        {'S', 40, content_kind::gzip, {}},
        // The initial RAM disk may be anything.
        {'I', 40, content_kind::device_tree, {}},
        {'I', 40, content_kind::arm64_image, {}},
        // What cannot be seen or was not looked at is judged by its length alone.
        {'D', 40, content_kind::outside, {}},
        {'D', 40, content_kind::unread, {}},
        {'L', 0, content_kind::unread, content_fault::empty},
    };
    for (const case_& c : cases) {
        // The rows have no description, so the trace is made of the letter, the length and the
        // number of the content kind.
        SCOPED_TRACE(std::string(1, c.letter) + " " + std::to_string(c.length) + " " +
                     std::to_string(static_cast<int>(c.content)));
        // The result of find_type is dereferenced unchecked, so a letter used in the table must
        // have a row of its own; an unknown letter would give a null pointer. The braces build a
        // payload_content from the kind alone.
        auto problem = bootfs::judge_image(*bootfs::find_type(c.letter), c.length, {c.content});
        // An ASSERT, since the lines below read both optionals. It leaves the whole test, so the
        // rows after a mismatch are not tried.
        ASSERT_EQ(problem.has_value(), c.fault.has_value());
        if (!problem) continue;
        EXPECT_EQ(problem->fault, *c.fault);
        // The kind found is compared for this fault only; the table makes no claim about it for
        // the others.
        if (problem->fault == content_fault::wrong_kind) {
            EXPECT_EQ(problem->found, c.content);
        }
    }
}

// These four are the kinds that the table above reports as wrong_kind. EXPECT_STREQ compares the
// characters, where EXPECT_EQ on two char pointers would compare addresses.
TEST(BootfsContentRules, KindsAreNamedWithTheirArticle) {
    EXPECT_STREQ(bootfs::kind_with_article(content_kind::uimage), "a uImage");
    EXPECT_STREQ(bootfs::kind_with_article(content_kind::arm64_image), "an arm64 kernel Image");
    EXPECT_STREQ(bootfs::kind_with_article(content_kind::device_tree), "a flattened device tree");
    EXPECT_STREQ(bootfs::kind_with_article(content_kind::bmp), "a BMP picture");
}

} // namespace
} // namespace kt
