// A configuration that does not fit the card in place, whether the card is too small for it at
// all or has no room to update it in place, exits 3 under --update and --check, so that a hook
// can tell it from any other failure and try fewer kernels; a full write keeps its 1, and the
// card is left as it was.

#include "harness.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace kt {
namespace {

std::string slot(const std::string& kernel) {
    return "no = 0\nname = main\nlinux = " + kernel + "\natf = a\ndtb = d\n";
}

TEST(ConfNoFit, RefusalsForWantOfRoomExitThreeUnderUpdateAndCheck) {
    scratch_dir dir;
    const fs::path conf = dir / "conf";
    fs::create_directories(conf / "files");
    write_file(conf / "k1", 'K' + pattern(99999, 1));
    write_file(conf / "k2", 'K' + pattern(99999, 2));
    write_file(conf / "k3", 'K' + pattern(199999, 3));
    write_file(conf / "a", 'F' + pattern(2999, 3));
    write_file(conf / "d", device_tree(700, 4));
    write_file(conf / "boot.conf", slot("k1"));
    ASSERT_EQ(run_conf({"conf", "old.img"}, dir.path()).status, 0);
    // A card that holds a full write of k1, of k2 as well, but not of k3.
    const std::string old_card = read_file(dir / "old.img") + std::string(8192, '\xee');
    write_file(dir / "card.img", old_card);
    loop_device loop(dir / "card.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    const std::string card = loop.device();

    const std::string no_room = "ERROR: " + card +
                                " has no room to update in place: it needs a "
                                "data space of ";
    const std::string too_small = "ERROR: " + card + " is too small: the partition needs ";
    const struct {
        const char* kernel;
        const char* mode; // "" for a full write
        int status;
        std::string refusal; // the start of the one line printed
    } cases[] = {
        {"k2", "--update", 3, no_room},   {"k2", "--check", 3, no_room},
        {"k3", "--update", 3, too_small}, {"k3", "--check", 3, no_room},
        {"k3", "", 1, too_small},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kernel) + " " + c.mode);
        write_file(conf / "boot.conf", slot(c.kernel));
        std::vector<std::string> args{"conf", card};
        if (*c.mode) args.insert(args.begin(), c.mode);
        run_result r = run_conf(args, dir.path());
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.out.rfind(c.refusal, 0), 0u) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_TRUE(read_file(card) == old_card);
    }
    // Every other failure keeps its status: an error of --check exits 2, of --update 1.
    write_file(conf / "boot.conf", slot("k2") + "initramfs = missing\n");
    EXPECT_EQ(run_conf({"--check", "conf", card}, dir.path()).status, 2);
    EXPECT_EQ(run_conf({"--update", "conf", card}, dir.path()).status, 1);
}

} // namespace
} // namespace kt
