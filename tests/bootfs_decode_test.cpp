// decode_partition on metadata crafted in memory: what each field and entry decodes to, which
// entries count as used, what a short partition leaves, and where the data space ends.

#include "bootfs/partition_map.h"
#include "bootfs_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kt {
namespace {

using bootfs::partition_map;
using bootfs::payload_range;
using bootfs::position_kind;

// Equal to 131072 bytes, which leaves room after the 67584 bytes of metadata. Some tests name
// payloads beyond it, since decoding keeps the ranges as they are stored.
constexpr std::uint64_t partition_size = 0x20000;

// Reduces the decoded images to their entry numbers, in the order the decoder lists them, so that
// one comparison shows which entries counted as used.
std::vector<int> image_entries(const bootfs::position& p) {
    std::vector<int> entries;
    for (const bootfs::image_entry& i : p.images)
        entries.push_back(i.entry);
    return entries;
}

// The same reduction for a file list, whose entries run from 1 to 51.
std::vector<int> file_entries(const bootfs::position& p) {
    std::vector<int> entries;
    for (const bootfs::file_entry& f : p.files)
        entries.push_back(f.entry);
    return entries;
}

// Every byte given literally, so that this test does not share the library's idea of where a
// field lies: the superblock, the kernel entry of slot 0 and one file in a file list in slot 2.
TEST(BootfsDecode, MetadataWrittenByHand) {
    // 67584 is 33 blocks of 2048 bytes: the superblock and 32 positions. What is not written below
    // stays zero, which is what makes the other positions empty.
    std::vector<std::uint8_t> bytes(67584, 0);
    auto put = [&](std::size_t offset, std::initializer_list<std::uint8_t> raw) {
        std::copy(raw.begin(), raw.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    };
    // Bytes 0 to 7 are the magic, 8 to 11 the version with its lowest byte last, 12 to 15 the
    // default configuration, and the device id starts at 16.
    put(0, {0x3a, 0x42, 0x4f, 0x4f, 0x54, 0x46, 0x53, 0x3a, 0x00, 0x00, 0x00,
            0x01, 0x00, 0x00, 0x00, 0x00, 'b',  'o',  'a',  'r',  'd'});
    // Slot 0 is the block right after the superblock. Behind the 8 bytes of magic stands entry 1
    // as three big-endian integers: type 0x4c, offset 0x10800 and length 0x1000.
    put(2048, {0x3a, 0x42, 0x46, 0x43, 0x4f, 0x4e, 0x46, 0x3a, // :BFCONF:
               0x00, 0x00, 0x00, 0x4c, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x10, 0x00});
    // The boot arguments start where the eight image entries end: 8 + 8 * 12 = 104.
    put(2048 + 104, {'r', 'o'});
    // The name follows the 1848 bytes of boot arguments, 104 + 1848 = 1952, and its 96 bytes end
    // the block at 2048.
    put(2048 + 1952, {'k', '1'});
    // Slot 2 starts at 2048 * 3 = 6144. Its first file entry follows the magic directly, so the
    // name begins at byte 8 of the block.
    put(6144, {0x3a, 0x42, 0x46, 0x49, 0x4c, 0x45, 0x53, 0x3a, // :BFILES:
               'a', '.', 't', 'x', 't'});
    // The offset and the length stand behind the 32 bytes of the name: 0x11800 and 5.
    put(6144 + 8 + 32, {0x00, 0x01, 0x18, 0x00, 0x00, 0x00, 0x00, 0x05});

    partition_map m = bootfs::decode_partition(bytes, partition_size);

    EXPECT_EQ(m.size, partition_size);
    EXPECT_EQ(m.metadata_read, 67584u);
    EXPECT_EQ(m.magic, bootfs::sb_magic);
    EXPECT_EQ(m.version, 1u);
    EXPECT_EQ(m.default_conf, 0u);
    EXPECT_EQ(m.device_id, "board");

    const bootfs::position& conf = m.positions[0];
    EXPECT_EQ(conf.kind, position_kind::configuration);
    EXPECT_EQ(conf.name, "k1");
    EXPECT_EQ(conf.boot_args, "ro");
    ASSERT_EQ(conf.images.size(), 1u);
    const bootfs::image_entry& kernel = conf.images[0];
    // Entry numbers count from 1, while the vector's index counts from 0.
    EXPECT_EQ(kernel.entry, 1);
    EXPECT_EQ(kernel.type, 0x4cu);
    EXPECT_EQ(kernel.letter, 'L');
    // An ASSERT, because the next line reads through the pointer, which is null for a type without
    // a row.
    ASSERT_NE(kernel.row, nullptr);
    EXPECT_EQ(kernel.row->conf_var, "linux");
    EXPECT_EQ(kernel.payload, (payload_range{0x10800, 0x1000}));
    EXPECT_FALSE(kernel.has_other_bits());

    const bootfs::position& list = m.positions[2];
    EXPECT_EQ(list.kind, position_kind::file_list);
    ASSERT_EQ(list.files.size(), 1u);
    EXPECT_EQ(list.files[0].entry, 1);
    EXPECT_EQ(list.files[0].name, "a.txt");
    EXPECT_EQ(list.files[0].payload, (payload_range{0x11800, 5}));

    // The buffer holds all 33 blocks, so each position is whole, the empty ones included; whole
    // tells how much was read, not what was found.
    for (const bootfs::position& p : m.positions) {
        EXPECT_TRUE(p.whole) << "slot " << p.no.slot();
        if (p.no.slot() != 0 && p.no.slot() != 2) {
            EXPECT_EQ(p.kind, position_kind::empty) << "slot " << p.no.slot();
        }
    }
    // The kernel ends at 0x10800 + 0x1000 = 0x11800 and the file at 0x11800 + 5 = 0x11805, so the
    // file sets the end.
    EXPECT_EQ(m.data_end, 0x11805u);
}

TEST(BootfsDecode, SuperblockIntegersAreBigEndian) {
    struct case_ {
        std::uint32_t version;
        std::uint32_t default_conf;
        std::string raw; // bytes 8 to 15
    };
    // The strings are built with an explicit length of 8, since a literal taken without one would
    // end at its first zero. In the last row a little-endian reader would get 1 and 0x04030201
    // instead.
    const case_ cases[] = {
        {1, 0, std::string("\0\0\0\x01\0\0\0\0", 8)},
        {2, 7, std::string("\0\0\0\x02\0\0\0\x07", 8)},
        {0x01000000, 0x01020304, std::string("\x01\0\0\0\x01\x02\x03\x04", 8)},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.version);
        // The eight bytes replace the version that the constructor of metadata_bytes wrote, and
        // set the default configuration behind it.
        partition_map m = metadata_bytes().put(8, c.raw).decode(partition_size);
        EXPECT_EQ(m.version, c.version);
        EXPECT_EQ(m.default_conf, c.default_conf);
    }
}

// A field without a zero is text up to its full width, and a reader never runs on into the
// field or block after it.
TEST(BootfsDecode, TextFieldsEndAtTheirFirstZeroOrTheirWidth) {
    metadata_bytes bytes;
    // The 32 bytes of the id fill 16 to 47, and the text at 48 touches them, so a reader that
    // looked for a zero beyond the field would return "reserved" too.
    bytes.device_id(std::string(32, 'd')).put(48, "reserved");
    // Both texts fill their fields: the arguments run straight into the name, and the name into
    // the magic of the next block, with no zero between them.
    bytes.conf(0, std::string(96, 'n'), std::string(1848, 'b'));
    bytes.conf(1, std::string("x\0yz", 4), std::string("ro\0rw", 5));
    // The offset and the length are made of the letters A and B, so a file name read past its 32
    // bytes would pick up visible text instead of stopping at a zero byte.
    bytes.file_list(2)
        .file(2, 1, std::string(32, 'f'), 0x41414141, 0x42424242)
        .file(2, 2, std::string("ab\0cd", 5), 0x10800, 1);
    partition_map m = bytes.decode(partition_size);

    struct case_ {
        const char* what;
        // A plain function pointer is enough, as the lambdas below capture nothing. Those for file
        // names use at(), which throws when the list is too short, where an index would read
        // outside the vector.
        std::string (*read)(const partition_map&);
        std::string text;
    };
    const case_ cases[] = {
        {"device_id at full width", [](const partition_map& p) { return p.device_id; },
         std::string(32, 'd')},
        {"name at full width, before the next block's magic",
         [](const partition_map& p) { return p.positions[0].name; }, std::string(96, 'n')},
        {"boot_args at full width, before the name",
         [](const partition_map& p) { return p.positions[0].boot_args; }, std::string(1848, 'b')},
        {"file name at full width, before its offset",
         [](const partition_map& p) { return p.positions[2].files.at(0).name; },
         std::string(32, 'f')},
        {"name up to its zero", [](const partition_map& p) { return p.positions[1].name; }, "x"},
        {"boot_args up to its zero",
         [](const partition_map& p) { return p.positions[1].boot_args; }, "ro"},
        {"file name up to its zero",
         [](const partition_map& p) { return p.positions[2].files.at(1).name; }, "ab"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.read(m), c.text);
    }
    // The same letters must still come out as integers: the name's full width takes nothing from
    // the fields behind it.
    EXPECT_EQ(m.positions[2].files.at(0).payload, (payload_range{0x41414141, 0x42424242}));
}

// Unused entries may stand anywhere, carry stray offsets and lengths, and never end the list;
// entry numbers count them.
TEST(BootfsDecode, UnusedEntriesAreSkippedWhereverTheyStand) {
    metadata_bytes bytes;
    // Entries 2 and 5 have type 0 with a range that looks real; 3, 6 and 7 are all zeros. A reader
    // that stopped at the first unused entry would miss 4 and 8.
    bytes.conf(0, "s0")
        .image(0, 1, 'L', 0x10800, 0x1000)
        .image(0, 2, 0, 0x10800, 0x1000)
        .image(0, 4, 'A', 0x11800, 0x200)
        .image(0, 5, 0, 0xffffffff, 0xffffffff)
        .image(0, 8, 'D', 0x11a00, 0x100);
    // For a file the first byte of the name decides: entry 2 has a range but no name, and entry 3
    // has text only after a zero byte. Entry 51 is the last that fits, as 8 + 51 * 40 = 2048.
    bytes.file_list(1)
        .file(1, 1, "first", 0x11c00, 1)
        .file(1, 2, "", 0x11e00, 2)
        // Entry 3: text after a zero first byte, and a length.
        .put(metadata_bytes::position(1) + 8 + 40 * 2, std::string("\0zz", 3))
        .be32(metadata_bytes::position(1) + 8 + 40 * 2 + 36, 7)
        .file(1, 51, "last", 0x12000, 3);
    partition_map m = bytes.decode(partition_size);

    EXPECT_EQ(image_entries(m.positions[0]), (std::vector<int>{1, 4, 8}));
    ASSERT_EQ(m.positions[0].images.size(), 3u);
    EXPECT_EQ(m.positions[0].images[1].letter, 'A');
    // The vector holds used entries only, without gaps, so index 2 is entry 8.
    EXPECT_EQ(m.positions[0].images[2].payload, (payload_range{0x11a00, 0x100}));
    EXPECT_EQ(file_entries(m.positions[1]), (std::vector<int>{1, 51}));
    ASSERT_EQ(m.positions[1].files.size(), 2u);
    EXPECT_EQ(m.positions[1].files[1].name, "last");
    // The unused entry at 0xffffffff would have put the end near 8 GiB.
    EXPECT_EQ(m.data_end, 0x12003u);
}

// The lowest byte names the image; any other set bit is kept, and shown by has_other_bits().
TEST(BootfsDecode, ImageTypesByTheirLowestByte) {
    struct case_ {
        std::uint32_t type;
        char letter;
        const char* conf_var; // nullptr: no row
        bool other_bits;
    };
    const case_ cases[] = {
        {0x0000004c, 'L', "linux", false}, {0x00000049, 'I', "initramfs", false},
        {0x00000041, 'A', "atf", false},   {0x00000044, 'D', "dtb", false},
        {0x00000032, '2', "dtb2", false},  {0x00000053, 'S', "splash", false},
        {0x0100004c, 'L', "linux", true},  {0x00004953, 'S', "splash", true},
        {0x80000044, 'D', "dtb", true},    {0x00000058, 'X', nullptr, false},
        {0x0000006c, 'l', nullptr, false}, {0x00000100, '\0', nullptr, true},
        {0x4c000000, '\0', nullptr, true},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.type);
        // The image goes to entry 3 with nothing before it, so the test also shows that the number
        // comes from the place in the block and not from the count of images found.
        partition_map m =
            metadata_bytes().conf(0, "s0").image(0, 3, c.type, 0x10800, 16).decode(partition_size);
        ASSERT_EQ(m.positions[0].images.size(), 1u);
        const bootfs::image_entry& i = m.positions[0].images[0];
        EXPECT_EQ(i.entry, 3);
        EXPECT_EQ(i.type, c.type);
        EXPECT_EQ(i.letter, c.letter);
        if (c.conf_var) {
            ASSERT_NE(i.row, nullptr);
            EXPECT_EQ(i.row->conf_var, c.conf_var);
        } else {
            EXPECT_EQ(i.row, nullptr);
        }
        EXPECT_EQ(i.has_other_bits(), c.other_bits);
    }
}

// Only the magic makes a position a configuration or a file list; any other non-zero byte
// makes it unrecognised, and only all zeros make it empty.
TEST(BootfsDecode, PositionKindsByMagicAndContent) {
    struct case_ {
        const char* what;
        std::size_t at; // in the block
        std::string raw;
        position_kind kind;
    };
    // The byte at 2047 is the last of the block, so a check for emptiness that stops early would
    // miss it. An empty raw writes nothing and leaves the block all zeros.
    const case_ cases[] = {
        {"all zeros", 0, "", position_kind::empty},
        {"a configuration", 0, ":BFCONF:", position_kind::configuration},
        {"a file list", 0, ":BFILES:", position_kind::file_list},
        {"one byte at the block's end", 2047, "\x01", position_kind::unrecognised},
        {"one byte inside", 1000, "\x80", position_kind::unrecognised},
        {"the superblock's magic", 0, ":BOOTFS:", position_kind::unrecognised},
        {"a magic cut short", 0, ":BFCONF", position_kind::unrecognised},
        {"a magic in lower case", 0, ":bfconf:", position_kind::unrecognised},
        {"a magic one byte in", 1, ":BFCONF:", position_kind::unrecognised},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        metadata_bytes bytes;
        // Slot 5 starts at 2048 * 6 = 12288, and the row's offset counts from there.
        bytes.put(metadata_bytes::position(5) + c.at, c.raw);
        partition_map m = bytes.decode(partition_size);
        const bootfs::position& p = m.positions[5];
        EXPECT_EQ(p.no.slot(), 5);
        EXPECT_EQ(p.kind, c.kind);
        EXPECT_TRUE(p.whole);
        // The block is kept byte for byte whatever the kind, which also lets an unrecognised one
        // be written back.
        EXPECT_EQ(p.block, bytes.block(5));
        // Nothing written in slot 5 may change the kind of a neighbour.
        for (const bootfs::position& other : m.positions) {
            if (other.no.slot() != 5) {
                EXPECT_EQ(other.kind, position_kind::empty);
            }
        }
    }
}

// Metadata shorter than the superblock and 32 positions reads as if zeros followed; a block it
// does not hold whole is not whole.
TEST(BootfsDecode, ShortMetadataIsPaddedWithZeros) {
    metadata_bytes full;
    // The letter in the last byte of each block makes a cut one byte short lose something that is
    // not zero, so the comparison of the blocks below can notice it.
    for (int slot = 0; slot < 32; ++slot)
        full.conf(slot, "s" + std::to_string(slot)).put(metadata_bytes::position(slot) + 2047, "z");
    struct case_ {
        std::size_t size;
        bool superblock_whole;
        int whole_positions; // slots below this are whole
    };
    // The sizes stand on both sides of a block's end: at 2047 the superblock lacks one byte, at
    // 4096 slot 0 is complete, and at 67583 slot 31 lacks its last. 70000 is more than the
    // metadata takes, and the surplus is ignored.
    const case_ cases[] = {
        {0, false, 0},   {2047, false, 0},  {2048, true, 0},   {4095, true, 0},
        {4096, true, 1}, {67583, true, 31}, {67584, true, 32}, {70000, true, 32},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.size);
        metadata_bytes bytes = full;
        // For 70000 this lengthens the buffer with zeros instead of cutting it.
        bytes.truncate(c.size);
        // The partition size is passed separately and stays 1 MiB, however few bytes of metadata
        // were given.
        partition_map m = bytes.decode(1 << 20);
        EXPECT_EQ(m.size, 1u << 20);
        EXPECT_EQ(m.metadata_read, std::min<std::size_t>(c.size, 67584));
        EXPECT_EQ(m.superblock_whole(), c.superblock_whole);
        // The expected bytes: the full metadata with zeros from the cut onwards. For a size of
        // 67584 or more the fill starts at the end and changes nothing.
        std::vector<std::uint8_t> padded = full.bytes();
        std::fill(padded.begin() +
                      static_cast<std::ptrdiff_t>(std::min<std::size_t>(c.size, 67584)),
                  padded.end(), 0);
        for (const bootfs::position& p : m.positions) {
            SCOPED_TRACE(p.no.slot());
            EXPECT_EQ(p.whole, p.no.slot() < c.whole_positions);
            EXPECT_EQ(0, std::memcmp(p.block.data(),
                                     padded.data() + metadata_bytes::position(p.no.slot()), 2048));
        }
    }
}

// A cut inside a record drops what lies past it and keeps what lies before.
TEST(BootfsDecode, ACutInsideARecordKeepsWhatLiesBeforeIt) {
    metadata_bytes bytes;
    bytes.device_id("board");
    bytes.conf(0, "s0", "ro").image(0, 1, 'L', 0x10800, 0x1000).image(0, 2, 'A', 0x11800, 0x200);

    // The device id starts at 16, so a cut at 20 leaves four of its letters. The magic and the
    // version lie before the cut and still decode.
    partition_map sb = metadata_bytes(bytes).truncate(20).decode(20);
    EXPECT_EQ(sb.magic, bootfs::sb_magic);
    EXPECT_EQ(sb.version, 1u);
    EXPECT_EQ(sb.device_id, "boar");
    EXPECT_FALSE(sb.superblock_whole());
    EXPECT_EQ(sb.positions[0].kind, position_kind::empty);

    // The cut at 2068 falls right behind entry 1. The magic is there, so the position is still a
    // configuration, but entry 2 reads as type 0 and counts as unused, and the name and arguments
    // read as empty.
    partition_map conf = metadata_bytes(bytes).truncate(2048 + 8 + 12).decode(2048 + 8 + 12);
    const bootfs::position& p = conf.positions[0];
    EXPECT_EQ(p.kind, position_kind::configuration);
    EXPECT_FALSE(p.whole);
    EXPECT_EQ(image_entries(p), (std::vector<int>{1}));
    EXPECT_EQ(p.name, "");
    EXPECT_EQ(p.boot_args, "");
}

// The data space ends at the furthest end of a payload that takes room, never before its start.
TEST(BootfsDecode, DataEnd) {
    struct case_ {
        const char* what;
        std::vector<payload_range> images; // slot 0, from entry 1
        std::vector<payload_range> files;  // a file list in slot 1, from entry 1
        std::uint64_t data_end;
    };
    // 67584 is 0x10800, the start of the data space and the lowest possible result: a payload
    // ending at 0x810 does not lower it. The end is not held to the partition size either, as
    // 0x20010 lies beyond 0x20000. The last row needs 64-bit sums: 0xffffffff + 0xffffffff =
    // 0x1fffffffe.
    const case_ cases[] = {
        {"no payloads", {}, {}, 67584},
        {"one image", {{0x10800, 0x1000}}, {}, 0x11800},
        {"the furthest of images and files",
         {{0x10800, 0x1000}, {0x20000, 0x10}},
         {{0x18000, 0x100}},
         0x20010},
        {"a file reaching furthest", {{0x10800, 0x10}}, {{0x30000, 1}}, 0x30001},
        {"empty payloads take no room",
         {{0x10800, 0x200}, {0xf0000000, 0}},
         {{0xffffffff, 0}},
         0x10a00},
        {"a payload inside the metadata", {{0x800, 0x10}}, {}, 67584},
        {"an end past 4 GiB", {{0xffffffff, 0xffffffff}}, {}, 0x1fffffffe},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        metadata_bytes bytes;
        bytes.conf(0, "s0").file_list(1);
        // The index counts from 0 and the entries from 1. A row may give at most 8 images, as a
        // ninth entry would be written into the boot arguments.
        for (std::size_t i = 0; i < c.images.size(); ++i)
            bytes.image(0, static_cast<int>(i) + 1, 'L', c.images[i].offset, c.images[i].length);
        // Each file gets a name such as f0, because an entry with an empty name would count as
        // unused and its range would not matter.
        for (std::size_t i = 0; i < c.files.size(); ++i)
            bytes.file(1, static_cast<int>(i) + 1, "f" + std::to_string(i), c.files[i].offset,
                       c.files[i].length);
        EXPECT_EQ(bytes.decode(partition_size).data_end, c.data_end);
    }
}

} // namespace
} // namespace kt
