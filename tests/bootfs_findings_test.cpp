// The findings of a decoded partition: one kind at a time on a small sound partition with one
// thing changed, each with the message exactly as the listing shows it.

#include "bootfs/findings.h"
#include "bootfs_bytes.h"
#include "unconf/finding_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kt {
namespace {

// Slot 0 holds a configuration with linux, atf and dtb; slot 2 a file list with one file.
metadata_bytes sound() {
    // The payloads are packed so that small shifts cause trouble: linux starts at 0x10800, which
    // is 67584, the first byte after the block positions, and ends at 0x11800 exactly where atf
    // starts; atf ends at 0x11a00 where dtb starts. Each start is a multiple of 512. Only this
    // metadata is built, no payload bytes, so the cases here judge offsets and lengths and not
    // contents.
    metadata_bytes m;
    m.device_id("board");
    m.conf(0, "s0", "console=ttyS2")
        .image(0, 1, 'L', 0x10800, 0x1000)
        .image(0, 2, 'A', 0x11800, 0x200)
        .image(0, 3, 'D', 0x11a00, 0x100);
    // Position 1 stays all zeros between the configuration and the list, so cases can put a second
    // configuration there. file_list() writes only the magic; the 50 entries not filled in remain
    // zero.
    m.file_list(2).file(2, 1, "readme", 0x11c00, 5);
    return m;
}
// Passed to decode() separately from the bytes, which end at 67584. 0x20000 leaves free room after
// readme's end at 0x11c05, where cases place further payloads such as 0x12000 without touching the
// fixture's own.
constexpr std::uint64_t sound_size = 0x20000;

// Each finding as the listing words it: its kind's code and its message.
using found = std::vector<std::pair<std::string, std::string>>;

// Flattens the findings to pairs in the order find_faults() returns them. Comparing the result
// with ==, as the tests do, therefore checks order, count and repeats as well as wording, and an
// empty list means that no finding at all may appear.
found findings_of(const bootfs::partition_map& m) {
    found got;
    for (const bootfs::finding& f : bootfs::find_faults(m))
        got.emplace_back(bootfs::traits(f.kind).code, unconf::finding_text(m, f));
    return got;
}

struct case_ {
    const char* what;
    // A plain function pointer, so a lambda given here must not capture: whatever a case needs has
    // to be built inside its body.
    void (*change)(metadata_bytes&);
    found findings;
    // Last and with a default, so most rows can leave it out. It is the partition's size as told
    // to decode(), not the number of bytes at hand; a case that calls truncate() has to give the
    // matching size itself.
    std::uint64_t size = sound_size;
};

// Runs each row on its own copy of the fixture, so rows do not affect one another and may be
// reordered or removed freely.
void expect_findings(const std::vector<case_>& cases) {
    for (const case_& c : cases) {
        // Adds the row's description to a failure message; without it a mismatch would point only
        // at the shared comparison below. EXPECT_EQ does not stop the loop, so later rows still
        // run.
        SCOPED_TRACE(c.what);
        metadata_bytes bytes = sound();
        c.change(bytes);
        EXPECT_EQ(findings_of(bytes.decode(c.size)), c.findings);
    }
}

// For rows that vary nothing or only the partition's size.
void unchanged(metadata_bytes&) {}

// The accepted side of the limits that other tests cross. Text may fill its field except for one
// ending zero: 95 of 96 bytes, 31 of 32. A payload's end is exclusive, so readme ending at 0x11c05
// fits a partition of exactly 0x11c05 bytes. Payloads of length 0 are exempt from the checks on
// place and overlap.
TEST(BootfsFindings, SoundPartitions) {
    expect_findings({
        {"the fixture", unchanged, {}},
        {"the last payload ending at the partition's end", unchanged, {}, 0x11c05},
        {"a name of 95 bytes", [](metadata_bytes& m) { m.name(0, std::string(95, 'n')); }, {}},
        {"a device_id of 31 bytes",
         [](metadata_bytes& m) { m.device_id(std::string(31, 'd')); },
         {}},
        {"a file name of 31 bytes",
         [](metadata_bytes& m) { m.file(2, 1, std::string(31, 'f'), 0x11c00, 5); },
         {}},
        {"optional images",
         [](metadata_bytes& m) {
             // Entries 4 and 7 stay unused, so gaps between entries are accepted too. The new
             // payloads start past readme, each on its own multiple of 512, to keep placement
             // findings out.
             m.image(0, 5, 'I', 0x12000, 0x100).image(0, 6, '2', 0x12200, 1);
             m.image(0, 8, 'S', 0x12400, 2);
         },
         {}},
        {"a second configuration sharing every payload of the first",
         [](metadata_bytes& m) {
             // Lists the same three ranges in another order than slot 0. Ranges with equal start
             // and length count as one shared payload, not as an overlap, and the entry number
             // does not decide which image is which.
             m.conf(1, "s1")
                 .image(1, 1, 'A', 0x11800, 0x200)
                 .image(1, 2, 'D', 0x11a00, 0x100)
                 .image(1, 3, 'L', 0x10800, 0x1000);
         },
         {}},
        {"one payload under several types and a file name",
         [](metadata_bytes& m) {
             // The type '2' entry takes dtb's exact range and the file takes the kernel's. Sharing
             // depends on the range alone, so differing types, or an image and a file, do not
             // matter.
             m.image(0, 4, '2', 0x11a00, 0x100).file(2, 2, "kernel", 0x10800, 0x1000);
         },
         {}},
        {"an empty payload inside another",
         [](metadata_bytes& m) { m.image(0, 4, 'S', 0x10900, 0); },
         {}},
        {"an empty payload in the metadata and past the end",
         [](metadata_bytes& m) { m.image(0, 4, 'S', 0, 0).file(2, 2, "empty", 0x30000, 0); },
         {}},
    });
}

TEST(BootfsFindings, Superblock) {
    const std::string no_magic = "the superblock does not begin with the magic :BOOTFS:";
    // The version is judged only when the magic is intact: with both wrong, only no-magic appears,
    // and the partition of 0 bytes gets no version finding either. At 100 bytes the magic survives
    // but slot 0 is cut off, hence no-configuration. At 67583 just the last byte of position 31 is
    // lost, so slots 0 and 2 still decode, and their payloads, from 67584 on, all lie past the
    // end. Block 4 is slot 3, since slot n starts at 2048 * (n + 1).
    expect_findings({
        {"short: the superblock alone",
         [](metadata_bytes& m) { m.truncate(100); },
         {{"short-partition", "the partition holds only 100 of the 67584 bytes of its superblock "
                              "and block positions"},
          {"no-configuration", "the partition holds no configuration"}},
         100},
        {"short: one byte less than the block positions",
         [](metadata_bytes& m) { m.truncate(67583); },
         {{"short-partition", "the partition holds only 67583 of the 67584 bytes of its "
                              "superblock and block positions"},
          {"past-end", "no=0 image 1 (linux) 00010800-00011800 ends past the end of the partition "
                       "(67583 bytes)"},
          {"past-end", "no=0 image 2 (atf) 00011800-00011a00 ends past the end of the partition "
                       "(67583 bytes)"},
          {"past-end", "no=0 image 3 (dtb) 00011a00-00011b00 ends past the end of the partition "
                       "(67583 bytes)"},
          {"past-end", "file list 2 file 1 (readme) 00011c00-00011c05 ends past the end of the "
                       "partition (67583 bytes)"}},
         67583},
        {"short: nothing at all",
         [](metadata_bytes& m) { m.truncate(0); },
         {{"short-partition", "the partition holds only 0 of the 67584 bytes of its superblock "
                              "and block positions"},
          {"no-magic", no_magic},
          {"no-configuration", "the partition holds no configuration"}},
         0},
        {"no magic", [](metadata_bytes& m) { m.put(7, ";"); }, {{"no-magic", no_magic}}},
        {"a block that carries neither magic",
         [](metadata_bytes& m) { m.put(4 * 2048, "junk"); },
         {{"unmarked-block", "no=3: block 4 carries no magic; an update may have been cut short"}}},
        // Without the superblock's magic no position lost its own: no finding for each.
        {"no magic, and blocks that carry neither",
         [](metadata_bytes& m) { m.put(7, ";").put(4 * 2048, "junk").put(9 * 2048, "x"); },
         {{"no-magic", no_magic}}},
        {"no magic and another version",
         [](metadata_bytes& m) { m.put(0, "?").version(2); },
         {{"no-magic", no_magic}}},
        {"version 2",
         [](metadata_bytes& m) { m.version(2); },
         {{"wrong-version", "the superblock's version is 2, not 1"}}},
        {"version 1 in the wrong byte order",
         [](metadata_bytes& m) { m.version(0x01000000); },
         {{"wrong-version", "the superblock's version is 16777216, not 1"}}},
        {"version 0",
         [](metadata_bytes& m) { m.version(0); },
         {{"wrong-version", "the superblock's version is 0, not 1"}}},
        {"a line feed in the device_id",
         [](metadata_bytes& m) { m.device_id("a\nb"); },
         {{"line-feed", "the device_id contains a line feed"}}},
        {"a device_id of 32 bytes",
         [](metadata_bytes& m) { m.device_id(std::string(32, 'd')); },
         {{"invalid-name", "the device_id fills its 32 bytes without an ending zero"}}},
        {"a device_id of 32 bytes that ends in a line feed",
         [](metadata_bytes& m) { m.device_id(std::string(31, 'd') + "\n"); },
         {{"line-feed", "the device_id contains a line feed"},
          {"invalid-name", "the device_id fills its 32 bytes without an ending zero"}}},
    });
}

TEST(BootfsFindings, ConfigurationText) {
    // The checks on a name are independent, so one name can give two findings: 96 blanks are both
    // only blanks and unterminated, and a line feed counts as a blank as well as a line feed. An
    // empty name has its own wording. For a configuration's name the invalid-name findings come
    // before line-feed, while for the device_id line-feed comes first.
    expect_findings({
        {"an empty name in slot 1",
         [](metadata_bytes& m) {
             // The new slot needs its own linux, atf and dtb, or missing-image findings would join
             // the one under test. Reusing slot 0's ranges keeps overlaps out.
             m.conf(1, "")
                 .image(1, 1, 'L', 0x10800, 0x1000)
                 .image(1, 2, 'A', 0x11800, 0x200)
                 .image(1, 3, 'D', 0x11a00, 0x100);
         },
         {{"invalid-name", "no=1 has an empty name"}}},
        {"a name of blanks",
         [](metadata_bytes& m) { m.name(0, " \t "); },
         {{"invalid-name", "the name of no=0 is only blanks"}}},
        {"a name of a blank and a line feed",
         [](metadata_bytes& m) { m.name(0, " \n"); },
         {{"invalid-name", "the name of no=0 is only blanks"},
          {"line-feed", "the name of no=0 contains a line feed"}}},
        {"a name of 96 bytes",
         [](metadata_bytes& m) { m.name(0, std::string(96, 'n')); },
         {{"invalid-name", "the name of no=0 fills its 96 bytes without an ending zero"}}},
        {"a name of 96 blanks",
         [](metadata_bytes& m) { m.name(0, std::string(96, ' ')); },
         {{"invalid-name", "the name of no=0 is only blanks"},
          {"invalid-name", "the name of no=0 fills its 96 bytes without an ending zero"}}},
        {"a line feed in the name",
         [](metadata_bytes& m) { m.name(0, "s\n0"); },
         {{"line-feed", "the name of no=0 contains a line feed"}}},
        {"a line feed in the boot arguments",
         [](metadata_bytes& m) { m.args(0, "ro\nquiet"); },
         {{"line-feed", "the bootargs of no=0 contain a line feed"}}},
        {"a line feed in the name of slot 31",
         [](metadata_bytes& m) {
             // Slot 31 is the last position: it starts at 2048 * 32 = 65536 and ends at 67584, the
             // end of the metadata. The row shows that the walk over the positions reaches it.
             m.conf(31, "\n")
                 .image(31, 1, 'L', 0x10800, 0x1000)
                 .image(31, 2, 'A', 0x11800, 0x200)
                 .image(31, 3, 'D', 0x11a00, 0x100);
         },
         {{"invalid-name", "the name of no=31 is only blanks"},
          {"line-feed", "the name of no=31 contains a line feed"}}},
    });
}

TEST(BootfsFindings, ConfigurationImages) {
    // The lowest byte of the type is the letter. 0x0100004c has 0x4c, 'L', there and still counts
    // as linux, with type-bits for the rest; 0x4c00 has 0 there and is unknown, although 'L' sits
    // one byte higher. Case matters: 'l' is 0x6c and leaves the kernel missing. linux, atf and dtb
    // are required, each reported separately and in that order.
    expect_findings({
        {"an unknown type",
         [](metadata_bytes& m) { m.image(0, 4, 'X', 0x12000, 0x10); },
         {{"unknown-type", "no=0 image 4 has the unknown type 0x00000058"}}},
        {"an unknown type in place of the kernel",
         [](metadata_bytes& m) { m.image(0, 1, 'l', 0x10800, 0x1000); },
         {{"unknown-type", "no=0 image 1 has the unknown type 0x0000006c"},
          {"missing-image", "no=0 has no linux image"}}},
        {"no letter, only higher bits",
         [](metadata_bytes& m) { m.image(0, 4, 0x4c00, 0x12000, 0x10); },
         {{"unknown-type", "no=0 image 4 has the unknown type 0x00004c00"}}},
        // The letter still names the image, so the kernel is not missing.
        {"bits above the kernel's letter",
         [](metadata_bytes& m) { m.image(0, 1, 0x0100004c, 0x10800, 0x1000); },
         {{"type-bits",
           "no=0 image 1 (linux) has the type 0x0100004c: bits above its letter are set"}}},
        {"two kernels sharing one payload",
         [](metadata_bytes& m) { m.image(0, 4, 'L', 0x10800, 0x1000); },
         {{"duplicate-type", "no=0 has 2 linux images"}}},
        {"three splash images",
         [](metadata_bytes& m) {
             // The three entries share one range, so only their types are at fault. Duplicates are
             // counted by type and not by payload, and give one finding with the count.
             m.image(0, 4, 'S', 0x12000, 0x10).image(0, 6, 'S', 0x12000, 0x10);
             // 0x200053 is 'S' (0x53) with a higher bit set, so it gives type-bits and still
             // counts as the third splash image.
             m.image(0, 8, 0x200053, 0x12000, 0x10);
         },
         {{"type-bits",
           "no=0 image 8 (splash) has the type 0x00200053: bits above its letter are set"},
          {"duplicate-type", "no=0 has 3 splash images"}}},
        {"no firmware",
         [](metadata_bytes& m) { m.image(0, 2, 0, 0x11800, 0x200); },
         {{"missing-image", "no=0 has no atf image"}}},
        {"no images",
         [](metadata_bytes& m) {
             // Type 0 marks an entry unused. The block keeps its magic and name, so it remains a
             // configuration, one that lacks every required image, and no-configuration does not
             // appear.
             m.image(0, 1, 0, 0, 0).image(0, 2, 0, 0, 0).image(0, 3, 0, 0, 0);
         },
         {{"missing-image", "no=0 has no linux image"},
          {"missing-image", "no=0 has no atf image"},
          {"missing-image", "no=0 has no dtb image"}}},
    });
}

TEST(BootfsFindings, FileNames) {
    // For the expected message only. The lambda below cannot capture it and still convert to a
    // function pointer, so it builds the same string again; the two must be changed together.
    const std::string f32(32, 'f');
    // A repeated name is a fault here because the payloads differ: readme is 0x11c00 with length
    // 5, the repeat is 0x12000 with length 1. The later entry is reported and refers back to the
    // first, also across blocks. Entry 51 is the last that fits: it starts at 8 + 40 * 50 = 2008
    // and ends at 2048, the end of its block.
    expect_findings({
        {"the name .",
         [](metadata_bytes& m) { m.file(2, 1, ".", 0x11c00, 5); },
         {{"invalid-name", "file list 2 file 1 (.) is not a plain file name"}}},
        {"the name ..",
         [](metadata_bytes& m) { m.file(2, 1, "..", 0x11c00, 5); },
         {{"invalid-name", "file list 2 file 1 (..) is not a plain file name"}}},
        {"a name with a slash",
         [](metadata_bytes& m) { m.file(2, 1, "a/b", 0x11c00, 5); },
         {{"invalid-name", "file list 2 file 1 (a/b) is not a plain file name"}}},
        {"a name of 32 bytes",
         [](metadata_bytes& m) { m.file(2, 1, std::string(32, 'f'), 0x11c00, 5); },
         {{"invalid-name", "file list 2 file 1 (" + f32 +
                               ") fills its 32 bytes without an "
                               "ending zero"}}},
        {"a name twice in one block",
         [](metadata_bytes& m) { m.file(2, 51, "readme", 0x12000, 1); },
         {{"duplicate-name",
           "file list 2 file 51 (readme) repeats the name of file list 2 file 1 (readme)"}}},
        {"a name twice, in two blocks",
         [](metadata_bytes& m) { m.file_list(5).file(5, 3, "readme", 0x12000, 1); },
         {{"duplicate-name",
           "file list 5 file 3 (readme) repeats the name of file list 2 file 1 (readme)"}}},
        {"a name three times, named after the first",
         [](metadata_bytes& m) {
             // The two repeats lie at 0x12000 and 0x12200, apart from each other and from readme,
             // so they give duplicate-name alone and no overlap.
             m.file(2, 2, "readme", 0x12000, 1).file(2, 3, "readme", 0x12200, 1);
         },
         {{"duplicate-name",
           "file list 2 file 2 (readme) repeats the name of file list 2 file 1 (readme)"},
          {"duplicate-name",
           "file list 2 file 3 (readme) repeats the name of file list 2 file 1 (readme)"}}},
    });
}

// Besides readme, 7 full lists in positions 3 to 9 and n names in position 10: 358 + n names.
void many_files(metadata_bytes& m, int n) {
    // Positions 3 to 10 are free in the fixture. n must stay within 1 to 51: entry 52 would start
    // at offset 2048 of its block and so write into position 11.
    for (int slot = 3; slot <= 10; ++slot) {
        m.file_list(slot);
        // slot * 100 + entry is unique because entry stays below 100: slot 3 ends with f351 and
        // slot 4 begins with f401. Every entry shares readme's range, so hundreds of files add no
        // placement or overlap finding.
        for (int entry = 1; entry <= (slot < 10 ? 51 : n); ++entry)
            m.file(slot, entry, "f" + std::to_string(slot * 100 + entry), 0x11c00, 5);
    }
}

// The compiler takes 400 files from files/: more distinct names than that would not compile
// again. A name listed twice alike is one file, as the export makes it.
TEST(BootfsFindings, TooManyFiles) {
    // With n = 42 there are 358 + 42 = 400 names, the limit itself, which is accepted; n = 43
    // gives 401 and one finding for the whole partition.
    expect_findings({
        {"400 names", [](metadata_bytes& m) { many_files(m, 42); }, {}},
        {"400 names, one listed twice alike",
         [](metadata_bytes& m) {
             many_files(m, 42);
             // Same name, offset and length as the fixture's entry, so this 401st entry adds no
             // name to the count and is no duplicate-name either. With another offset or length it
             // would be one.
             m.file(10, 43, "readme", 0x11c00, 5);
         },
         {}},
        {"401 names",
         [](metadata_bytes& m) { many_files(m, 43); },
         {{"too-many-files", "the file lists name 401 files; kelvo-conf takes 400"}}},
    });
}

TEST(BootfsFindings, WherePayloadsLie) {
    // These checks go entry by entry, so two entries naming one payload give two findings, unlike
    // overlaps. The end is exclusive: 0x11c05 is 72709, one more than the 72708 bytes of the first
    // row. Ends need more than 32 bits: 0xfffffe00 + 0x400 is 0x100000200, which cut to 32 bits
    // would be 0x200 and seem to lie inside the partition. One entry can be both in the metadata
    // and misaligned.
    expect_findings({
        {"one byte past the end",
         unchanged,
         {{"past-end", "file list 2 file 1 (readme) 00011c00-00011c05 ends past the end of the "
                       "partition (72708 bytes)"}},
         0x11c04},
        {"past the end, once for each entry that names it",
         [](metadata_bytes& m) { m.file(2, 2, "copy", 0x11c00, 5); },
         {{"past-end", "file list 2 file 1 (readme) 00011c00-00011c05 ends past the end of the "
                       "partition (72708 bytes)"},
          {"past-end", "file list 2 file 2 (copy) 00011c00-00011c05 ends past the end of the "
                       "partition (72708 bytes)"}},
         0x11c04},
        {"in the metadata",
         [](metadata_bytes& m) { m.image(0, 2, 'A', 0x800, 0x10); },
         {{"in-metadata", "no=0 image 2 (atf) 00000800-00000810 lies in the superblock and block "
                          "positions, before 00010800"}}},
        {"an unknown type in the metadata",
         [](metadata_bytes& m) { m.image(0, 4, 'X', 0, 0x10); },
         {{"unknown-type", "no=0 image 4 has the unknown type 0x00000058"},
          {"in-metadata", "no=0 image 4 (type 0x00000058) 00000000-00000010 lies in the superblock "
                          "and block positions, before 00010800"}}},
        {"across the data space's start, over the kernel",
         [](metadata_bytes& m) { m.image(0, 2, 'A', 0x10600, 0x400); },
         {{"in-metadata", "no=0 image 2 (atf) 00010600-00010a00 lies in the superblock and block "
                          "positions, before 00010800"},
          {"overlap", "no=0 image 1 (linux) 00010800-00011800 overlaps no=0 image 2 (atf) "
                      "00010600-00010a00"}}},
        {"off a multiple of 512, once for each entry that names it",
         [](metadata_bytes& m) {
             // Both entries move to the identical range, 0x30 past dtb's usual start. As one
             // shared payload they do not overlap, which leaves just the two misaligned findings.
             m.image(0, 3, 'D', 0x11a30, 0x100).file(2, 1, "readme", 0x11a30, 0x100);
         },
         {{"misaligned", "no=0 image 3 (dtb) 00011a30-00011b30 does not start on a multiple of "
                         "512 bytes"},
          {"misaligned", "file list 2 file 1 (readme) 00011a30-00011b30 does not start on a "
                         "multiple of 512 bytes"}}},
        {"in the metadata and off a multiple of 512",
         [](metadata_bytes& m) { m.file(2, 1, "readme", 0x804, 5); },
         {{"in-metadata", "file list 2 file 1 (readme) 00000804-00000809 lies in the superblock "
                          "and block positions, before 00010800"},
          {"misaligned", "file list 2 file 1 (readme) 00000804-00000809 does not start on a "
                         "multiple of 512 bytes"}}},
        {"an empty payload anywhere",
         [](metadata_bytes& m) { m.file(2, 2, "none", 0x11c07, 0); },
         {}},
        {"an end above 4 GiB",
         [](metadata_bytes& m) { m.file(2, 1, "readme", 0xfffffe00, 0x400); },
         {{"past-end", "file list 2 file 1 (readme) fffffe00-100000200 ends past the end of the "
                       "partition (131072 bytes)"}}},
    });
}

// One finding for each payload that starts before the furthest end reached so far, naming the
// payload that reaches it.
TEST(BootfsFindings, Overlaps) {
    // Payloads are taken by start, and at equal starts the shorter first. In the row with big,
    // linux (to 0x11800) comes before big (to 0x12800), so big is reported against linux. The
    // furthest end is then 0x12800, and atf, dtb and readme, starting at 0x11800, 0x11a00 and
    // 0x11c00, are each reported against big. Merely touching is no overlap: linux may end at
    // 0x11800 where atf starts, but not at 0x11801.
    expect_findings({
        {"the firmware inside the kernel",
         [](metadata_bytes& m) { m.image(0, 2, 'A', 0x10a00, 0x200); },
         {{"overlap", "no=0 image 2 (atf) 00010a00-00010c00 overlaps no=0 image 1 (linux) "
                      "00010800-00011800"}}},
        {"one byte in common",
         [](metadata_bytes& m) { m.image(0, 1, 'L', 0x10800, 0x1001); },
         {{"overlap", "no=0 image 2 (atf) 00011800-00011a00 overlaps no=0 image 1 (linux) "
                      "00010800-00011801"}}},
        {"the same start, the shorter first",
         [](metadata_bytes& m) { m.file(2, 2, "x", 0x10800, 0x10); },
         {{"overlap", "no=0 image 1 (linux) 00010800-00011800 overlaps file list 2 file 2 (x) "
                      "00010800-00010810"}}},
        {"one payload over all the others",
         [](metadata_bytes& m) { m.file(2, 2, "big", 0x10800, 0x2000); },
         {{"overlap", "file list 2 file 2 (big) 00010800-00012800 overlaps no=0 image 1 (linux) "
                      "00010800-00011800"},
          {"overlap", "no=0 image 2 (atf) 00011800-00011a00 overlaps file list 2 file 2 (big) "
                      "00010800-00012800"},
          {"overlap", "no=0 image 3 (dtb) 00011a00-00011b00 overlaps file list 2 file 2 (big) "
                      "00010800-00012800"},
          {"overlap", "file list 2 file 1 (readme) 00011c00-00011c05 overlaps file list 2 file 2 "
                      "(big) 00010800-00012800"}}},
        {"entries sharing the overlapping payload give one finding",
         [](metadata_bytes& m) {
             // The image and the file name the same range, which counts as one payload in the
             // comparison. The finding names it by the image entry.
             m.image(0, 2, 'A', 0x10a00, 0x200).file(2, 2, "fw", 0x10a00, 0x200);
         },
         {{"overlap", "no=0 image 2 (atf) 00010a00-00010c00 overlaps no=0 image 1 (linux) "
                      "00010800-00011800"}}},
    });
}

// Superblock, then positions in block order, then where payloads lie, then overlaps.
// Contents are what the listing recognised from each payload's first bytes; the findings
// judge them by the image's key.
TEST(BootfsFindings, ContentsThatCannotBoot) {
    using bootfs::content_kind;
    // Separate from case_ because the content is set in the decoded map; the fixture's bytes
    // contain no payloads from which it could be recognised.
    struct content_case {
        const char* what;
        int entry; // of slot 0: 1 linux, 2 atf, 3 dtb
        content_kind content;
        found findings;
    };
    // Unknown content is judged differently by image: linux and atf are accepted with it, as the
    // first row shows, and are reported only when recognised as something that does not fit. A dtb
    // must be recognised as a device tree, so unknown is already a fault there.
    const content_case cases[] = {
        {"sound contents", 3, content_kind::device_tree, {}},
        {"a dtb that is none",
         3,
         content_kind::unknown,
         {{"wrong-kind", "no=0 image 3 (dtb) is not a flattened device tree"}}},
        {"a device tree as the kernel",
         1,
         content_kind::device_tree,
         {{"wrong-kind", "no=0 image 1 (linux) is a flattened device tree"}}},
        {"a picture as the kernel",
         1,
         content_kind::bmp,
         {{"wrong-kind", "no=0 image 1 (linux) is a BMP picture"}}},
        {"a kernel as the firmware",
         2,
         content_kind::arm64_image,
         {{"wrong-kind", "no=0 image 2 (atf) is an arm64 kernel Image"}}},
        {"a uImage as the firmware",
         2,
         content_kind::uimage,
         {{"wrong-kind", "no=0 image 2 (atf) is a uImage"}}},
    };
    for (const content_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Decoded anew for each row, since the loop below overwrites the contents in the map.
        bootfs::partition_map m = sound().decode(sound_size);
        // Gives the entry under test the row's content and the others contents that raise no
        // finding. For the BMP row, linux becomes bmp, atf unknown and dtb device_tree, so the one
        // finding expected can come only from linux.
        for (bootfs::image_entry& i : m.positions[0].images)
            i.content = {i.entry == c.entry ? c.content
                         : i.entry == 3     ? content_kind::device_tree
                                            : content_kind::unknown};
        EXPECT_EQ(findings_of(m), c.findings);
    }
    // A required image of no bytes is empty whether or not its content was looked at; the
    // partition it lies past the end of is a finding of its own.
    metadata_bytes bytes = sound();
    // The entry keeps its type, so the image counts as present and gives empty-image instead of
    // missing-image. Optional images may be empty, as the splash rows in SoundPartitions show.
    bytes.image(0, 1, 'L', 0x10800, 0);
    // The parentheses around the expected value keep the preprocessor from taking the comma inside
    // the braces as a separator between macro arguments.
    EXPECT_EQ(findings_of(bytes.decode(sound_size)),
              (found{{"empty-image", "no=0 image 1 (linux) is empty"}}));
}

TEST(BootfsFindings, FixedOrder) {
    // Findings are grouped by check and not by entry. File a/b appears twice, apart: its name is
    // reported while the positions are walked, its place only after that walk is finished. Slot 1
    // comes before the list in slot 2 even though it is written last here.
    expect_findings({
        {"several at once",
         [](metadata_bytes& m) {
             m.version(2).name(0, "").image(0, 2, 'A', 0x10a00, 0x200);
             // 0x800 is inside the metadata but is a multiple of 512, so misaligned does not join
             // in.
             m.file(2, 2, "a/b", 0x800, 0x10);
             // The unknown image takes dtb's exact range, so it adds no second overlap to the one
             // between atf and linux.
             m.conf(1, "s1").image(1, 1, 'Q', 0x11a00, 0x100);
         },
         {{"wrong-version", "the superblock's version is 2, not 1"},
          {"invalid-name", "no=0 has an empty name"},
          {"unknown-type", "no=1 image 1 has the unknown type 0x00000051"},
          {"missing-image", "no=1 has no linux image"},
          {"missing-image", "no=1 has no atf image"},
          {"missing-image", "no=1 has no dtb image"},
          {"invalid-name", "file list 2 file 2 (a/b) is not a plain file name"},
          {"in-metadata", "file list 2 file 2 (a/b) 00000800-00000810 lies in the superblock and "
                          "block positions, before 00010800"},
          {"overlap", "no=0 image 2 (atf) 00010a00-00010c00 overlaps no=0 image 1 (linux) "
                      "00010800-00011800"}}},
    });
}

} // namespace
} // namespace kt
