// A directory written by the exporter compiles into a partition with the same configurations
// and files: compile, export, compile again, and compare what the partitions hold.

#include "harness.h"
#include "partition.h"
#include "partition_content.h"

#include <gtest/gtest.h>

namespace kt {
namespace {

TEST(RoundTrip, ExportedDirectoryCompilesToTheSameContent) {
    scratch_dir dir;
    fs::path conf = make_conf_dir(dir / "conf", "");
    std::string uimage = std::string("\x27\x05\x19\x56", 4) + pattern(60, 9) + pattern(9000, 10);
    write_file(conf / "Image.uimg", uimage);
    write_file(conf / "Image-old", pattern(5000, 11));
    write_file(conf / "initrd", pattern(20000, 12));
    write_file(conf / "bl31", pattern(777, 13));
    write_file(conf / "board.dtb", pattern(1500, 14));
    write_file(conf / "overlay.dtb", pattern(300, 15));
    write_file(conf / "splash.bmp", pattern(4096, 16));
    write_file(conf / "empty", "");
    write_file(conf / "files/uEnv.txt", "bootdelay=1\n");
    write_file(conf / "files/notes", pattern(2000, 17));
    fs::create_symlink("../board.dtb", conf / "files/board.dtb"); // also an image
    write_file(conf / "boot.conf",
               "device_id = rt-board\n"
               "no = 7\nname = main\nbootargs = console=ttyS0 root=PARTUUID=1234 rw\n"
               "linux = Image.uimg\ninitramfs = initrd\natf = bl31\ndtb = board.dtb\n"
               "splash = splash.bmp\n"
               "no = 2\nname = two device trees\nlinux = Image.uimg\natf = bl31\n"
               "dtb = board.dtb\ndtb2 = overlay.dtb\n"
               "no = 30\nname = old kernel\nbootargs = quiet\nlinux = Image-old\natf = bl31\n"
               "dtb = board.dtb\ninitramfs = empty\n");

    run_result first = run_conf({conf.string(), (dir / "first.img").string()});
    ASSERT_EQ(first.status, 0) << first.out;
    run_result exported = run_unconf({(dir / "exported").string(), (dir / "first.img").string()});
    ASSERT_EQ(exported.status, 0) << exported.out;
    EXPECT_EQ(exported.out, "");
    run_result second = run_conf({(dir / "exported").string(), (dir / "second.img").string()});
    ASSERT_EQ(second.status, 0) << second.out;

    content before = read_content(dir / "first.img");
    content after = read_content(dir / "second.img");
    EXPECT_EQ(after, before);
    // The comparison is only as strong as what the first partition holds.
    ASSERT_EQ(before.slots.size(), 3u);
    EXPECT_EQ(before.slots[7].images['L'], pattern(9000, 10));
    EXPECT_EQ(before.slots[7].images.size(), 5u);
    EXPECT_EQ(before.slots[2].images['2'], pattern(300, 15));
    EXPECT_EQ(before.slots[30].images['I'], "");
    EXPECT_EQ(before.files.size(), 3u);
    EXPECT_EQ(before.device_id, "rt-board");

    // Shared images are exported once, under the name of the first slot in block order, and
    // named again, so they are stored once again.
    std::string conf_text = read_file(dir / "exported/boot.conf");
    EXPECT_NE(conf_text.find("\nno = 2\n\tname        = two device trees\n\tbootargs    = \n"
                             "\tlinux       = linux-2.img\n\tatf         = atf-2.img\n"
                             "\tdtb         = dtb-2.img\n\tdtb2        = dtb2-2.img\n"),
              std::string::npos)
        << conf_text;
    std::string data_space = section(second.out, "Data space:", "Boot configurations:");
    // 8 distinct image payloads (the empty initramfs is its own) and 3 files.
    EXPECT_EQ(std::count(data_space.begin(), data_space.end(), '\n'), 11 + 3);
}

} // namespace
} // namespace kt
