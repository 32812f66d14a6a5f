// The partition the compiler writes: the report a user reads and the bytes a boot loader reads.

#include "harness.h"
#include "partition.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace kt {
namespace {

// Runs the partition compiler on small configurations and checks the result from two sides, the
// printed report and the raw bytes of the image. A test writes its payload files first, hands the
// text of boot.conf to compile(), then compares the output with an expected report and reads
// blocks back from img. The expected offsets follow one layout: a 2048-byte superblock, 32 blocks
// of 2048 bytes, then the data space at 0x10800 (33 * 2048 = 67584), where payloads start on
// 512-byte boundaries. Slot n of the configuration lands in block n, and lists of extra files go
// into blocks that no slot has taken.
class ConfLayout : public ::testing::Test {
  protected:
    void SetUp() override { make_conf_dir(conf, ""); }

    // Writes a payload into the configuration directory and returns its resolved path.
    std::string payload(const std::string& name, const std::string& content) {
        write_file(conf / name, content);
        return (conf / name).string();
    }
    // Replaces boot.conf on every call but leaves the payloads and the earlier image in place, so
    // a test can compile several times in a row and change just one input between the runs.
    run_result compile(const std::string& boot_conf) {
        write_file(conf / "boot.conf", boot_conf);
        return run_conf({conf.string(), img.string()});
    }
    // The image keys name the payloads k, a and d, so a test has to write these three before it
    // compiles a slot. extra comes last and therefore still belongs to this slot; slot() results
    // can be joined, because the next "no" line opens the next slot.
    static std::string slot(int no, const std::string& extra = "") {
        return "no = " + std::to_string(no) + "\nname = s" + std::to_string(no) +
               "\nlinux = k\natf = a\ndtb = d\n" + extra;
    }

    // Has to stay the first member: conf and img are initialised from it, and members are
    // initialised in the order of their declaration.
    scratch_dir dir;
    fs::path conf = dir / "conf";
    fs::path img = dir / "out.img";
};

// With no slot and no file the image ends where the data space would start, at 67584 bytes or
// exactly 66 KiB.
TEST_F(ConfLayout, EmptyConfigurationGivesSuperblockAndZeroBlocksOnly) {
    run_result r = compile("");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "WARNING: " + (conf / "boot.conf").string() +
                  " defines no configuration\n"
                  "Data space:\n\n\nBoot configurations:\n\nTotal filesystem size 66 KiB\n\n");
    EXPECT_EQ(r.err, "");
    std::string bytes = read_file(img);
    ASSERT_EQ(bytes.size(), 67584u);
    // The length is given because the literal holds NUL bytes, at which the constructor without a
    // length would stop.
    const std::string head("\x3a\x42\x4f\x4f\x54\x46\x53\x3a\x00\x00\x00\x01\x00\x00\x00\x00", 16);
    EXPECT_EQ(bytes.substr(0, 16), head);
    EXPECT_EQ(bytes.substr(16), std::string(67584 - 16, '\0'));
}

// The size line is enough to size a partition: whole KiB, rounded up, never less than the image.
TEST_F(ConfLayout, TotalSizeIsRoundedUpToWholeKiB) {
    payload("a", "atf");
    payload("d", device_tree(8));
    // The payloads a and d take one 512-byte sector each, so the sizes give both whole and half
    // KiB: 1000 is padded to 1024 and ends at 69632 (68 KiB exactly), while 6656 ends at 75264
    // (73.5 KiB, reported as 74).
    for (std::size_t kernel : {1000u, 6144u, 6656u, 7168u}) {
        SCOPED_TRACE(kernel);
        payload("k", pattern(kernel));
        run_result r = compile(slot(0));
        ASSERT_EQ(r.status, 0) << r.out;
        const std::uint64_t size = fs::file_size(img);
        // Adding 1023 before the division rounds up without changing a whole KiB: 69632 stays 68,
        // and 75264 becomes 74.
        const std::string line =
            "Total filesystem size " + std::to_string((size + 1023) / 1024) + " KiB\n\n";
        EXPECT_TRUE(r.out.ends_with(line)) << r.out;
    }
    // The case that a rounding down got wrong: a partition of 74240 bytes is 73 KiB, not 72.
    payload("k", pattern(5632));
    // 67584 + 5632 + 512 + 512 = 74240, which is 72.5 KiB.
    run_result r = compile(slot(0));
    ASSERT_EQ(fs::file_size(img), 74240u);
    EXPECT_TRUE(r.out.ends_with("Total filesystem size 73 KiB\n\n")) << r.out;
}

TEST_F(ConfLayout, ExistingImageFileIsEmptiedFirst) {
    // The old file is longer than the new image, so leftover bytes would show in the size if the
    // compiler wrote over it without emptying it.
    write_file(img, std::string(200000, 'x'));
    ASSERT_EQ(compile("").status, 0);
    EXPECT_EQ(fs::file_size(img), 67584u);
}

TEST_F(ConfLayout, ReportAndBlocksOfATypicalConfiguration) {
    // The last argument of pattern() and device_tree() differs for each payload, so that the byte
    // comparisons at the end would notice two payloads stored in each other's place.
    std::string k = payload("k", pattern(1000, 1));
    std::string a = payload("a", pattern(512, 2));
    std::string d = payload("d", device_tree(3000, 3));
    // An empty payload is still reported and still gets an entry, but it takes up no sector: d2
    // and the readme after it both start at 0x11a00.
    std::string d2 = payload("d2", "");
    write_file(conf / "files/readme", "hello");
    std::string readme = (conf / "files/readme").string();
    // Slots 1 and 3 leave block 0 as the lowest free position, so the file list goes there. Slot 3
    // names the same three images as slot 1 and has no bootargs, which the report shows as an
    // empty indented line.
    run_result r = compile("device_id = board-7\n" + slot(1, "dtb2 = d2\nbootargs = quiet\n") +
                           "no = 3\nname = other\nlinux = k\natf = a\ndtb = d\n");
    ASSERT_EQ(r.status, 0) << r.out;
    // End offsets are exclusive and unpadded: 0x10800 + 1000 = 0x10be8, and the next payload
    // starts at the next multiple of 512, 0x10c00. The size of a payload is rounded down (3000
    // bytes print as 2 KiB), unlike the total, which is rounded up.
    EXPECT_EQ(r.out, "Data space:\n\n"
                     "    00010800-00010be8: " +
                         k +
                         " (size 0 KiB)\n"
                         "    00010c00-00010e00: " +
                         a +
                         " (size 0 KiB)\n"
                         "    00010e00-000119b8: " +
                         d +
                         " (size 2 KiB)\n"
                         "    00011a00-00011a00: " +
                         d2 +
                         " (size 0 KiB)\n"
                         "    00011a00-00011a05: " +
                         readme +
                         " (size 0 KiB)\n"
                         "\nBoot configurations:\n\n"
                         "file list block 0\n\n"
                         "  00011a00-00011a05 readme " +
                         readme +
                         "\n"
                         "\n"
                         "no=1 (s1)\n\n"
                         "  quiet\n\n"
                         "  L 00010800-00010be8 " +
                         k +
                         "\n"
                         "  A 00010c00-00010e00 " +
                         a +
                         "\n"
                         "  D 00010e00-000119b8 " +
                         d +
                         "\n"
                         "  2 00011a00-00011a00 " +
                         d2 +
                         "\n"
                         "\n"
                         "no=3 (other)\n\n"
                         "  \n\n"
                         "  L 00010800-00010be8 " +
                         k +
                         "\n"
                         "  A 00010c00-00010e00 " +
                         a +
                         "\n"
                         "  D 00010e00-000119b8 " +
                         d +
                         "\n"
                         "\n"
                         "Total filesystem size 71 KiB\n\n");

    // The kernel entry of slot 1, exactly as a boot loader reads it.
    std::string block1 = block_at(img, 1);
    // An 8-byte magic, then the first 12-byte entry as three big-endian 32-bit numbers: the type
    // letter 'L' (0x4c), the offset 0x10800 and the length 1000 (0x3e8). The count of 20 keeps the
    // NUL bytes inside the literal.
    EXPECT_EQ(block1.substr(0, 20), std::string(":BFCONF:\0\0\0\x4c\0\x01\x08\0\0\0\x03\xe8", 20));
    auto s1 = conf_block(img, 1);
    // Asserted rather than expected, since the lines below dereference the result.
    ASSERT_TRUE(s1);
    EXPECT_EQ(
        used_images(*s1),
        (std::vector<image_ref>{
            {'L', 0x10800, 1000}, {'A', 0x10c00, 512}, {'D', 0x10e00, 3000}, {'2', 0x11a00, 0}}));
    // Four entries of 12 bytes follow the magic, so the unused ones start at byte 56 and run for
    // 48 bytes, up to the boot arguments at 104. They have to be zero, not merely ignored by the
    // reader.
    EXPECT_EQ(block1.substr(8 + 4 * 12, 48), std::string(48, '\0')); // entries 5 to 8
    EXPECT_EQ(s1->boot_args, "quiet");
    auto s3 = conf_block(img, 3);
    ASSERT_TRUE(s3);
    EXPECT_EQ(used_images(*s3).size(), 3u);
    EXPECT_EQ(file_list_block(img, 0), (std::vector<file_ref>{{"readme", 0x11a00, 5}}));
    // Positions that hold neither a slot nor a file list are zero throughout. Blocks 0, 1 and 3
    // are in use here, so block 2 is checked by itself and the loop starts at 4.
    EXPECT_EQ(block_at(img, 2), std::string(2048, '\0'));
    for (int empty = 4; empty < 32; ++empty)
        EXPECT_EQ(block_at(img, empty), std::string(2048, '\0')) << empty;

    EXPECT_EQ(read_file(img, 0x10800, 1000), pattern(1000, 1));
    EXPECT_EQ(read_file(img, 0x10c00, 512), pattern(512, 2));
    EXPECT_EQ(read_file(img, 0x10e00, 3000), device_tree(3000, 3));
    EXPECT_EQ(read_file(img, 0x11a00, 5), "hello");
    // The image file ends on the data space's end, so that a loop device keeps the last sector.
    EXPECT_EQ(fs::file_size(img), 0x11c00u);
    // The padding from the last payload byte to the sector end is zero: 0x11a05 + 0x1fb = 0x11c00.
    EXPECT_EQ(read_file(img, 0x11a05, 0x1fb), std::string(0x1fb, '\0'));
    EXPECT_EQ(read_map(img).device_id, "board-7");
}

// Covers the two headers the compiler looks for. A uImage header of 64 bytes is dropped before the
// payload is stored, while an arm64 Image header is reported and stays in the payload.
TEST_F(ConfLayout, HeadersAreRecognisedInTheFirst64Bytes) {
    std::string uimage_body = pattern(5000, 4);
    // 4 bytes of magic and 60 of filler make up the 64-byte header, so exactly the 5000 bytes of
    // uimage_body should reach the image.
    std::string uimage = std::string("\x27\x05\x19\x56", 4) + pattern(60, 5) + uimage_body;
    std::string arm64(64, '\0');
    // Bytes 8 to 15 hold the offset with the lowest byte first: 0x08 in byte 10 gives 0x80000 and
    // 0x7f in byte 14 gives 0x7f000000000000, together the 0x7f000000080000 of the report.
    arm64[8] = '\0', arm64[9] = '\0', arm64[10] = '\x08'; // text_offset 0x80000, little-endian
    arm64[14] = '\x7f';                                   // the high half counts too
    arm64.replace(56, 4, "ARMd");
    arm64 += pattern(100, 6);
    // A uImage magic that carries the arm64 magic too is still a uImage.
    std::string both =
        std::string("\x27\x05\x19\x56", 4) + std::string(52, 'x') + "ARMd" + "pad!" + "tail";
    std::string k = payload("k", arm64);
    std::string a = payload("a", uimage);
    std::string d = payload("d", both);
    // The magic alone is not enough: this file has 7 bytes, fewer than a whole header, and is
    // stored as it is.
    std::string shortu = payload("short", std::string("\x27\x05\x19\x56", 4) + "abc");
    // The boundary case: the file is exactly one header long, so it is skipped and an empty
    // payload remains (0x12200-0x12200).
    std::string exact = payload("exact", std::string("\x27\x05\x19\x56", 4) + std::string(60, 'e'));
    run_result r = compile(slot(0, "dtb2 = short\ninitramfs = exact\n"));
    ASSERT_EQ(r.status, 0) << r.out;
    // Contents are judged on what is stored: d and short are no device trees.
    EXPECT_EQ(r.out.substr(0, r.out.find("Data space:")), "WARNING: no=0: dtb '" + d +
                                                              "' is not a flattened device tree\n"
                                                              "WARNING: no=0: dtb2 '" +
                                                              shortu +
                                                              "' is not a flattened device tree\n");
    // The section starts at its first marker and ends before the second. Each header message
    // stands directly above the line of its payload, and the sizes are those after the skip: a is
    // 5000 bytes long (0x10a00 to 0x11d88), not 5064.
    EXPECT_EQ(section(r.out, "Data space:", "\nBoot configurations:"),
              "Data space:\n\n"
              "Kernel Image detected: text_offset=0x7f000000080000\n"
              "    00010800-000108a4: " +
                  k +
                  " (size 0 KiB)\n"
                  "WARNING: Detected uImage header magic, skipping header (" +
                  a +
                  ")\n"
                  "    00010a00-00011d88: " +
                  a +
                  " (size 4 KiB)\n"
                  "WARNING: Detected uImage header magic, skipping header (" +
                  d +
                  ")\n"
                  "    00011e00-00011e04: " +
                  d +
                  " (size 0 KiB)\n"
                  "    00012000-00012007: " +
                  shortu +
                  " (size 0 KiB)\n"
                  "WARNING: Detected uImage header magic, skipping header (" +
                  exact +
                  ")\n"
                  "    00012200-00012200: " +
                  exact + " (size 0 KiB)\n");
    // The arm64 payload is compared with its header included, the two uImage payloads without
    // theirs.
    EXPECT_EQ(read_file(img, 0x10800, arm64.size()), arm64);
    EXPECT_EQ(read_file(img, 0x10a00, uimage_body.size()), uimage_body);
    EXPECT_EQ(read_file(img, 0x11e00, 4), "tail");
}

TEST_F(ConfLayout, FileListBlocksFillTheFreePositionsInOrder) {
    payload("k", "kernel");
    payload("a", "atf");
    payload("d", device_tree(8));
    for (int i = 0; i < 60; ++i)
        write_file(conf / "files" / ("f" + std::to_string(i)), "file " + std::to_string(i));
    // In byte order of their names, whatever order the directory delivers.
    std::vector<std::string> order;
    // The expected order is built from the directory itself and then sorted by bytes, so "f10"
    // comes before "f2". The two assertions after the sort make sure that the test really tells
    // byte order from numeric order.
    for (const auto& e : fs::directory_iterator(conf / "files"))
        order.push_back(e.path().filename().string());
    std::sort(order.begin(), order.end());
    ASSERT_EQ(order[1], "f1");
    ASSERT_EQ(order[2], "f10");

    // Slots 0 and 2 leave 1 and 3 as the first free blocks. A list block holds 51 files, so the 60
    // files split into 51 and 9.
    run_result r = compile(slot(0) + slot(2));
    ASSERT_EQ(r.status, 0) << r.out;
    auto first = file_list_block(img, 1);
    auto second = file_list_block(img, 3);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->size(), 51u);
    ASSERT_EQ(second->size(), 9u);
    for (std::size_t i = 0; i < 60; ++i) {
        // Index 50 is the last entry of the first block, and index 51 is entry 0 of the second.
        const file_ref& f = i < 51 ? (*first)[i] : (*second)[i - 51];
        EXPECT_EQ(f.name, order[i]);
        // The number in the name is also in the content, so a correct name with the offset of
        // another file fails here.
        EXPECT_EQ(read_file(img, f.off, f.len), "file " + order[i].substr(1));
    }
    EXPECT_NE(r.out.find("file list block 1\n\n"), std::string::npos);
    EXPECT_NE(r.out.find("file list block 3\n\n"), std::string::npos);
    for (int empty = 4; empty < 32; ++empty)
        EXPECT_EQ(block_at(img, empty), std::string(2048, '\0')) << empty;
}

TEST_F(ConfLayout, FilesThatFindNoFreePositionAreStoredButNotListed) {
    payload("k", "kernel");
    payload("a", "atf");
    payload("d", device_tree(8));
    for (int i = 0; i < 60; ++i)
        write_file(conf / "files" / ("f" + std::to_string(i)), "x");
    // 31 slots leave block 7 as the one free position, which gives room for 51 of the 60 files.
    std::string all_but_7;
    for (int i = 0; i < 32; ++i)
        if (i != 7) all_but_7 += slot(i);
    run_result r = compile(all_but_7);
    ASSERT_EQ(r.status, 0) << r.out;
    auto list = file_list_block(img, 7);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 51u);
    // Searching again from one character past the first match proves that there is no second list
    // block.
    EXPECT_EQ(r.out.find("file list block", r.out.find("file list block 7") + 1),
              std::string::npos);
    // The count, then each file left out by name: the last nine in byte order.
    std::string unlisted = "\nWARNING: 9 of 60 extra files are stored but not listed: no block "
                           "position is free\n";
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i)
        names.push_back("f" + std::to_string(i));
    std::sort(names.begin(), names.end());
    for (std::size_t i = 51; i < names.size(); ++i)
        unlisted += "WARNING: files/" + names[i] + " is stored but not listed\n";
    // Joining the size line to the expected text also proves that nothing else is printed between
    // the last warning and the total.
    EXPECT_NE(r.out.find(unlisted + "Total filesystem size"), std::string::npos) << r.out;
    // All 63 payloads are in the data space part of the report.
    std::string data_space = section(r.out, "Data space:", "Boot configurations:");
    // 60 files and the images k, a and d give one line each. The other 3 newlines are the one
    // ending the heading, the empty line after it and the empty line before the next heading.
    EXPECT_EQ(std::count(data_space.begin(), data_space.end(), '\n'), 63 + 3);

    // With slot 7 added, all 32 positions are taken: no list is written, and the slots keep their
    // blocks.
    r = compile(all_but_7 + slot(7));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("file list block"), std::string::npos);
    EXPECT_NE(r.out.find("WARNING: 60 of 60 extra files are stored but not listed"),
              std::string::npos);
    for (int i = 0; i < 32; ++i)
        EXPECT_TRUE(conf_block(img, i)) << i;
}

TEST_F(ConfLayout, TextFieldsAreCutToTheirWidthButReportedWhole) {
    payload("k", "kernel");
    payload("a", "atf");
    payload("d", device_tree(8));
    // 95 bytes just fit the name field, whose 96th byte is the closing NUL; 200 and 1900 are past
    // the limits of 95 and 1847.
    const std::string name95(95, 'n'), name200(200, 'm'), args(1900, 'b');
    run_result r = compile("no = 0\nname = " + name95 + "\nlinux = k\natf = a\ndtb = d\n" +
                           "no = 1\nname = " + name200 + "\nbootargs = " + args +
                           "\nlinux = k\natf = a\ndtb = d\n");
    ASSERT_EQ(r.status, 0);
    // Only what is longer than its field is cut, and said so at its line.
    EXPECT_EQ(r.out.substr(0, r.out.find("Data space:")),
              "WARNING: " + (conf / "boot.conf").string() + "[7]: name is cut to 95 bytes\n" +
                  "WARNING: " + (conf / "boot.conf").string() +
                  "[8]: bootargs are cut to 1847 bytes\n");
    // The report prints both texts at full length, so it alone doesn't show what a boot loader
    // will get.
    EXPECT_NE(r.out.find("no=1 (" + name200 + ")\n\n  " + args + "\n\n"), std::string::npos);
    std::string b0 = block_at(img, 0), b1 = block_at(img, 1);
    // The fields fill the block without a gap: boot arguments in bytes 104 to 1951 (1848 wide),
    // the name in 1952 to 2047 (96 wide). Each comparison includes the final NUL, which has to
    // survive the cut.
    EXPECT_EQ(b0.substr(1952, 96), name95 + '\0');
    EXPECT_EQ(b1.substr(1952, 96), std::string(200, 'm').substr(0, 95) + '\0');
    EXPECT_EQ(b1.substr(104, 1848), args.substr(0, 1847) + '\0');
}

// Payloads are told apart by their resolved path, not by their spelling or their content. Slot 1
// reaches the three images of slot 0 through a symlink, an absolute path and a path with "..", and
// has to get the same offsets.
TEST_F(ConfLayout, OnePayloadHoweverManyNamesPointAtIt) {
    std::string k = payload("k", pattern(700, 7));
    payload("a", "atf");
    payload("d", device_tree(8));
    // This directory is needed for the link inside it and also for "sub/../d", which resolves only
    // if sub exists.
    fs::create_directory(conf / "sub");
    fs::create_symlink("../k", conf / "sub/klink");
    fs::create_symlink("../k", conf / "files/klink");
    fs::copy_file(conf / "k", conf / "files/kcopy");
    fs::create_hard_link(conf / "a", conf / "files/ahard");
    run_result r =
        compile(slot(0) + "no = 1\nname = x\nlinux = sub/klink\natf = " + (conf / "a").string() +
                "\ndtb = sub/../d\n");
    ASSERT_EQ(r.status, 0) << r.out;
    auto s0 = conf_block(img, 0), s1 = conf_block(img, 1);
    ASSERT_TRUE(s0 && s1);
    EXPECT_EQ(used_images(*s0), used_images(*s1));
    auto list = file_list_block(img, 2);
    ASSERT_TRUE(list);
    std::map<std::string, file_ref> by_name;
    for (const file_ref& f : *list)
        by_name[f.name] = f;
    // The list keeps an entry for each name in files/, even for klink, whose data is that of the
    // kernel payload.
    ASSERT_EQ(by_name.size(), 3u);
    const image_ref kernel = used_images(*s0)[0];
    EXPECT_EQ(by_name["klink"].off, kernel.off);
    EXPECT_EQ(by_name["klink"].len, kernel.len);
    // A copy and a hard link have paths of their own, so they are payloads of their own.
    EXPECT_NE(by_name["kcopy"].off, kernel.off);
    EXPECT_NE(by_name["ahard"].off, used_images(*s0)[1].off);
    std::string data_space = section(r.out, "Data space:", "Boot configurations:");
    // Five payloads are stored: k, a, d, kcopy and ahard. The other 3 newlines belong to the
    // heading and the empty lines around the list.
    EXPECT_EQ(std::count(data_space.begin(), data_space.end(), '\n'), 5 + 3);
}

} // namespace
} // namespace kt
