// The host and the arm64 builds are one program: the same inputs give the same report, the
// same partition and the same exported tree.

#include "harness.h"

#include <gtest/gtest.h>

namespace kt {
namespace {

// Compiles a conf with both builds in two rounds, then exports the host's image with both. Output
// is compared whole though the image names differ, so a report that named its image would fail
// here.
TEST(CrossBuild, BothBuildsWriteAndExportTheSameBytes) {
    if (testing_arm64()) GTEST_SKIP() << "runs once, from the host set";
    if (!arm64_build_available())
        GTEST_SKIP() << "no arm64 build configured (make check builds one when the cross "
                        "compiler and the emulator are installed)";
    scratch_dir dir;
    fs::path conf = make_conf_dir(dir / "conf", "");
    std::string arm64_kernel(64, '\0');
    arm64_kernel.replace(56, 4, "ARMd");
    arm64_kernel[10] = '\x08';
    write_file(conf / "Image", arm64_kernel + pattern(300000, 1));
    write_file(conf / "initrd.uimg", std::string("\x27\x05\x19\x56", 4) + pattern(5000, 2));
    write_file(conf / "bl31", pattern(3000, 3));
    write_file(conf / "board.dtb", pattern(700, 4));
    for (int i = 0; i < 70; ++i)
        write_file(conf / "files" / ("extra" + std::to_string(i)), pattern(100u + i, 5u + i));
    write_file(conf / "boot.conf", "device_id = both\n"
                                   "no = 0\nname = a\nbootargs = console=ttyS2 rw\nlinux = Image\n"
                                   "initramfs = initrd.uimg\natf = bl31\ndtb = board.dtb\n"
                                   "no = 9\nname = b\nlinux = Image\natf = bl31\ndtb = board.dtb\n"
                                   "no = 1\nlinux = Image\n");
    for (const char* variant : {"refused", "complete"}) {
        SCOPED_TRACE(variant);
        // The second round drops the entry no = 1, which must stay last in the conf because the
        // text is cut from there to the end. This round runs last so that the exports read its
        // image.
        if (std::string(variant) == "complete") {
            std::string text = read_file(conf / "boot.conf");
            write_file(conf / "boot.conf", text.substr(0, text.find("no = 1")));
        }
        run_result host = run_program("KELVO_CONF", {"conf", "host.img"}, dir.path(), build::host);
        run_result arm = run_program("KELVO_CONF", {"conf", "arm.img"}, dir.path(), build::arm64);
        EXPECT_EQ(arm.status, host.status);
        EXPECT_EQ(arm.out, host.out);
        EXPECT_EQ(arm.err, host.err);
        if (host.status == 0) {
            EXPECT_EQ(read_file(dir / "arm.img"), read_file(dir / "host.img"));
        }
    }
    // Two builds that fail alike pass the checks above, so this makes sure that an image was
    // written at all.
    ASSERT_TRUE(fs::exists(dir / "host.img"));
    run_result host =
        run_program("KELVO_UNCONF", {"host-tree", "host.img"}, dir.path(), build::host);
    // Reads host.img too, so a difference between the trees comes from the export alone.
    run_result arm =
        run_program("KELVO_UNCONF", {"arm-tree", "host.img"}, dir.path(), build::arm64);
    EXPECT_EQ(host.status, 0);
    EXPECT_EQ(arm.status, 0);
    EXPECT_EQ(arm.out, host.out);
    // Two equally short trees would pass this, hence the count of 77 below. Slots 0 and 9 share
    // their images, so each image counts once.
    EXPECT_EQ(tree(dir / "arm-tree"), tree(dir / "host-tree"));
    // boot.conf, files, splash, four images and the 70 files.
    EXPECT_EQ(tree(dir / "host-tree").size(), 3u + 4 + 70);
}

} // namespace
} // namespace kt
