// The blocks the encoder builds, byte by byte, and that a decoded position encodes back to the
// block it came from.

#include "bootfs/encode.h"
#include "bootfs/text.h"
#include "bootfs_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kt {
namespace {

using bootfs::block_bytes;
using bootfs::position_kind;

// The length is passed along, so zeros inside the range are kept in the string. The caller must
// keep offset + n within the 2048 bytes of the block.
std::string slice(const block_bytes& block, std::size_t offset, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(block.data()) + offset, n);
}

// Gives two lower-case digits for each byte with nothing between them, the form in which the tests
// write the bytes they expect.
std::string hex(const block_bytes& block, std::size_t offset, std::size_t n) {
    return bootfs::hex_bytes(slice(block, offset, n));
}

// A text field's expected bytes: the text, then zeros to the field's width.
std::string padded(const std::string& text, std::size_t width) {
    // The text must not be longer than the width: the subtraction is unsigned and would wrap round
    // to a huge count.
    return text + std::string(width - text.size(), '\0');
}

// Fills the letter and the row from the type in the way the decoder reports them, so that an entry
// built here can be compared with a decoded one. For a type without a row, such as X, the row is
// null. The offset and length are 32 bits wide here, so a larger range has to be set afterwards.
bootfs::image_entry image(int entry, std::uint32_t type, std::uint32_t off, std::uint32_t len) {
    auto letter = static_cast<char>(type & 0xff);
    return {entry, type, letter, bootfs::find_type(letter), {off, len}, {}};
}

TEST(BootfsEncode, Superblock) {
    struct case_ {
        const char* what;
        std::string device_id;
        std::string stored;
    };
    // The field is 32 bytes wide, but at most 31 are text, so that a zero always follows. The cut
    // counts bytes and not characters: 30 letters and the two bytes of an accented one make 32,
    // and only the first of those two is kept.
    const case_ cases[] = {
        {"none", "", ""},
        {"short", "board-7", "board-7"},
        {"31 bytes", std::string(31, 'a'), std::string(31, 'a')},
        {"32 bytes, cut to 31", std::string(32, 'a'), std::string(31, 'a')},
        {"longer", std::string(40, 'a'), std::string(31, 'a')},
        {"cut inside a character", std::string(30, 'a') + "\xc3\xa9",
         std::string(30, 'a') + "\xc3"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        block_bytes b = bootfs::to_block(bootfs::encode_superblock(c.device_id));
        // The magic, version 1 and default configuration 0, all from the encoder, as only the
        // device id is passed in.
        EXPECT_EQ(hex(b, 0, 16), "3a424f4f5446533a"
                                 "00000001"
                                 "00000000");
        EXPECT_EQ(slice(b, 16, 32), padded(c.stored, 32));
        // The rest of the block, 48 + 2000 = 2048, so that an id too long for its field cannot
        // spill over unseen.
        EXPECT_EQ(slice(b, 48, 2000), std::string(2000, '\0'));
    }
}

// The entry number places an image, not its place in the list given.
TEST(BootfsEncode, ConfigurationImagesGoToTheirEntries) {
    // Given out of order and with a gap, so that writing them one after another would put them in
    // the wrong entries.
    const bootfs::image_entry images[] = {
        image(3, 'D', 0x11800, 0x100),
        image(1, 'L', 0x10800, 0x1000),
        image(8, 0x01000053, 0xffffffff, 1),
    };
    block_bytes b = bootfs::to_block(bootfs::encode_conf("s", "", images).value());
    EXPECT_EQ(hex(b, 0, 8), "3a4246434f4e463a");
    // Entries 1 to 3, of 12 bytes each. Entry 2 was not given and must be zeros, since a type of 0
    // marks it as unused.
    EXPECT_EQ(hex(b, 8, 36), "0000004c0001080000001000"
                             "000000000000000000000000"
                             "000000440001180000000100");
    // Entries 4 to 7: 4 * 12 = 48 bytes from 8 + 3 * 12 = 44.
    EXPECT_EQ(slice(b, 44, 48), std::string(48, '\0'));
    // Entry 8 starts at 8 + 7 * 12 = 92. Its type is stored whole, with the bit above the letter.
    EXPECT_EQ(hex(b, 92, 12), "01000053ffffffff00000001");
}

// A range that an entry's 32-bit fields cannot hold makes no block, where a narrowing would
// name other bytes; the largest values that fit are stored as they are.
TEST(BootfsEncode, ARangeBeyondTheEntryFieldsMakesNoBlock) {
    struct case_ {
        const char* what;
        bootfs::payload_range range;
        bool fits;
    };
    // Offset and length are judged one by one: the first row ends far beyond 4 GiB and still fits.
    // In the last, 0x100010800 cut to 32 bits would be 0x10800, a believable offset that points at
    // the wrong bytes.
    const case_ cases[] = {
        {"largest offset and length", {0xffffffff, 0xffffffff}, true},
        {"offset at 4 GiB", {bootfs::data_space_limit, 1}, false},
        {"length of 4 GiB", {0x10800, bootfs::data_space_limit}, false},
        {"offset that wraps to a small one", {bootfs::data_space_limit + 0x10800, 1}, false},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        bootfs::image_entry i = image(1, 'L', 0, 0);
        // Set here because the helper's own parameters are 32 bits wide and would narrow the range
        // before the encoder saw it.
        i.payload = c.range;
        const bootfs::image_entry images[] = {i};
        const bootfs::file_entry files[] = {{1, "f", c.range}};
        // The same range also goes through encode_position as a file list, to show that the
        // refusal is passed on by that way in as well.
        bootfs::position p;
        p.kind = bootfs::position_kind::file_list;
        p.files = {files[0]};
        auto conf = bootfs::encode_conf("s", "", images);
        auto list = bootfs::encode_files(files);
        ASSERT_EQ(conf.has_value(), c.fits);
        ASSERT_EQ(list.has_value(), c.fits);
        EXPECT_EQ(bootfs::encode_position(p).has_value(), c.fits);
        // A refused range leaves no block to look into.
        if (!c.fits) continue;
        // Entry 1 starts at byte 8: the type L, then the offset and the length with all their bits
        // set.
        EXPECT_EQ(hex(bootfs::to_block(*conf), 8, 12), "0000004cffffffffffffffff");
        // The first file's range starts behind the magic and the 32 bytes of the name: 8 + 32 =
        // 40.
        EXPECT_EQ(hex(bootfs::to_block(*list), 40, 8), "ffffffffffffffff");
    }
}

TEST(BootfsEncode, ConfigurationTextIsCutWithAZeroAfterIt) {
    struct case_ {
        const char* what;
        std::string name, boot_args;
        std::string stored_name, stored_args;
    };
    // 1846 + 2 = 1848 bytes, one more than can be stored with a zero after them, so the cut falls
    // between the two bytes of the last character.
    const std::string utf8_args = std::string(1846, 'b') + "\xc3\xa9";
    // The longest texts stored are 95 bytes of name and 1847 of arguments, one less than the
    // widths of 96 and 1848. The rows take each limit, one byte more, and far more.
    const case_ cases[] = {
        {"short", "Demo", "console=ttyS2", "Demo", "console=ttyS2"},
        {"empty", "", "", "", ""},
        {"name of 95 bytes", std::string(95, 'n'), "", std::string(95, 'n'), ""},
        {"name of 96 bytes", std::string(96, 'n'), "", std::string(95, 'n'), ""},
        {"name of 200 bytes", std::string(200, 'n'), "", std::string(95, 'n'), ""},
        {"boot_args of 1847 bytes", "s", std::string(1847, 'b'), "s", std::string(1847, 'b')},
        {"boot_args of 1848 bytes", "s", std::string(1848, 'b'), "s", std::string(1847, 'b')},
        {"boot_args of 5000 bytes", "s", std::string(5000, 'b'), "s", std::string(1847, 'b')},
        {"boot_args cut inside a character", "s", utf8_args, "s", utf8_args.substr(0, 1847)},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        block_bytes b = bootfs::to_block(bootfs::encode_conf(c.name, c.boot_args, {}).value());
        EXPECT_EQ(hex(b, 0, 8), "3a4246434f4e463a");
        // No images were given, so all eight entries are zeros. With the magic, the arguments and
        // the name, the four checks cover the block: 8 + 96 + 1848 + 96 = 2048.
        EXPECT_EQ(slice(b, 8, 96), std::string(96, '\0'));
        EXPECT_EQ(slice(b, 104, 1848), padded(c.stored_args, 1848));
        EXPECT_EQ(slice(b, 1952, 96), padded(c.stored_name, 96));
    }
}

TEST(BootfsEncode, FileListEntriesGoToTheirEntries) {
    // Also out of order. The name of 32 bytes has to lose its last one, and entry 7 has a name but
    // a range of zeros.
    const bootfs::file_entry files[] = {
        {51, "last", {0x11800, 5}},
        {1, std::string(32, 'f'), {0x10800, 0x1000}},
        {7, "x", {0, 0}},
    };
    block_bytes b = bootfs::to_block(bootfs::encode_files(files).value());

    std::string expected(2048, '\0');
    auto put = [&](std::size_t offset, const std::string& raw) {
        // Replaces as many bytes as it writes, so the expected block stays 2048 bytes long.
        expected.replace(offset, raw.size(), raw);
    };
    put(0, ":BFILES:");
    // Only 31 letters: the last byte of the 32-byte field stays zero.
    put(8, std::string(31, 'f'));
    // The explicit length is needed, as the literal begins with a zero byte.
    put(8 + 32, std::string("\x00\x01\x08\x00\x00\x00\x10\x00", 8));
    put(8 + 40 * 6, "x");
    put(8 + 40 * 50, "last");
    // The last entry starts at 8 + 40 * 50 = 2008, and its offset and length fill the final eight
    // bytes of the block, 2040 to 2047.
    put(8 + 40 * 50 + 32, std::string("\x00\x01\x18\x00\x00\x00\x00\x05", 8));
    // Compared as hex, so that a failure prints readable digits rather than raw zeros.
    EXPECT_EQ(bootfs::hex_bytes(slice(b, 0, 2048)), bootfs::hex_bytes(expected));
}

// What the compiler writes decodes to the values it was built from.
TEST(BootfsEncode, DecodingAnEncodedPositionGivesItBack) {
    // The block is left unset here; the loop below fills it from the encoder.
    auto conf = [](int slot, std::string name, std::string args,
                   std::vector<bootfs::image_entry> images) {
        bootfs::position p;
        p.no = bootfs::position_no::of_slot(slot).value();
        p.kind = position_kind::configuration;
        p.name = std::move(name);
        p.boot_args = std::move(args);
        p.images = std::move(images);
        return p;
    };
    auto list = [](int slot, std::vector<bootfs::file_entry> files) {
        bootfs::position p;
        p.no = bootfs::position_no::of_slot(slot).value();
        p.kind = position_kind::file_list;
        p.files = std::move(files);
        return p;
    };
    struct case_ {
        const char* what;
        bootfs::position p;
    };
    // Only values that survive both ways can be used: texts no longer than 95, 1847 and 31 bytes,
    // since a longer one would come back cut, and entries in ascending order, since that is how
    // the decoder lists them.
    const case_ cases[] = {
        {"an empty position", bootfs::position{}},
        {"a configuration",
         conf(0, "Demo Linux", "console=ttyS2,1500000 root=/dev/mmcblk0p2 rw rootwait",
              {image(1, 'L', 0x10800, 0x6000), image(2, 'I', 0x16800, 6000),
               image(3, 'A', 0x18000, 3000), image(4, 'D', 0x18c00, 149),
               image(5, 'S', 0x18e00, 246)})},
        {"a configuration with gaps, stray bits and an unknown type",
         conf(31, std::string(95, 'n'), std::string(1847, 'b'),
              {image(2, 0x0100004c, 0x10800, 0), image(5, 'X', 0xffffffff, 0xffffffff),
               image(8, '2', 0x20000, 1)})},
        {"a configuration with nothing in it", conf(4, "", "", {})},
        {"a file list", list(2, {{1, "a.txt", {0x10800, 5}},
                                 {2, std::string(31, 'f'), {0x10a00, 0}},
                                 {51, "caf\xc3\xa9", {0xffffffff, 0xffffffff}}})},
        {"an empty file list", list(3, {})},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        bootfs::position p = c.p;
        // The decoder keeps the block it was given in the position, so the expected position needs
        // the same block before the two are compared.
        p.block = bootfs::encode_position(p).value();
        EXPECT_EQ(bootfs::decode_position(p.no, p.block), p);
    }
}

// Blocks such as the compiler writes encode back byte for byte; so does an unrecognised block,
// which the encoder keeps as it was read.
TEST(BootfsEncode, DecodedBlocksEncodeBackToTheirBytes) {
    metadata_bytes bytes;
    bytes.conf(0, "s0", "ro quiet")
        .image(0, 1, 'L', 0x10800, 0x1000)
        .image(0, 2, 'A', 0x11800, 0x200)
        .image(0, 3, 'D', 0x11a00, 0x100);
    bytes.file_list(1).file(1, 1, "a", 0x11c00, 1).file(1, 2, "b", 0x11e00, 0);
    // Text in the middle of a block without a magic makes slot 2 unrecognised.
    bytes.put(metadata_bytes::position(2) + 100, "not a record");
    // One letter of the magic differs and the last byte is set, so an encoder that rebuilt this
    // block as a configuration, or dropped its end, would be noticed.
    bytes.put(metadata_bytes::position(3), ":BFCONX:")
        .put(metadata_bytes::position(3) + 2047, "\xff");
    struct case_ {
        int slot;
        position_kind kind;
    };
    const case_ cases[] = {
        {0, position_kind::configuration}, {1, position_kind::file_list},
        {2, position_kind::unrecognised},  {3, position_kind::unrecognised},
        {4, position_kind::empty},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.slot);
        bootfs::position p = bootfs::decode_position(bootfs::position_no::of_slot(c.slot).value(),
                                                     bytes.block(c.slot));
        // The kind is settled first, so that the comparison below tests the way back for that kind
        // and not for another.
        ASSERT_EQ(p.kind, c.kind);
        // All 2048 bytes must agree, including the zeros in unused entries and behind the texts.
        EXPECT_EQ(bootfs::encode_position(p), bytes.block(c.slot));
    }
}

} // namespace
} // namespace kt
