// --verify reads the written partition back from the device and compares it with what was
// written: silent on nothing, and it must notice a device that does not hold what it was given.

#include "harness.h"
#include "partition.h"

#include <gtest/gtest.h>

namespace kt {
namespace {

class ConfVerify : public ::testing::Test {
  protected:
    void SetUp() override {
        make_minimal_conf(dir / "conf", {.kernel = 300000});
        write_file(dir / "conf/files/f", pattern(3000, 4));
        // With a uImage header, which is not stored and so not compared.
        write_file(dir / "conf/a",
                   std::string("\x27\x05\x19\x56", 4) + pattern(60, 2) + pattern(5000, 7));
    }
    // 67584 bytes of superblock and block positions, then each payload as stored.
    static constexpr std::uint64_t compared = 67584 + 300000 + 5000 + 100 + 3000;
    scratch_dir dir;
};

TEST_F(ConfVerify, SoundPartitionIsVerifiedAfterTheTotalLine) {
    ASSERT_EQ(run_conf({"conf", "plain.img"}, dir.path()).status, 0);
    run_result plain = run_conf({"conf", "plain.img"}, dir.path());
    run_result r = run_conf({"--verify", "conf", "out.img"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, plain.out + "Verified " + std::to_string(compared) + " bytes\n");
    EXPECT_TRUE(read_file(dir / "out.img") == read_file(dir / "plain.img"));

    write_file(dir / "card.img", std::string(1 << 20, '\xee'));
    loop_device loop(dir / "card.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    r = run_conf({"conf", loop.device(), "--verify"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nVerified " + std::to_string(compared) + " bytes\n"), std::string::npos)
        << r.out;
}

// The target is changed after it was flushed and before it is read back, as a card that
// loses writes would: the first changed byte is named, and what was found wrong never becomes
// a boot partition.
TEST_F(ConfVerify, ChangedTargetFailsAtTheFirstDifferentByte) {
    struct change {
        std::uint64_t offset;
        const char* what;
    };
    const change changes[] = {
        {0, "the superblock's magic"},
        {2048 + 1952, "the name of slot 0"},
        {67584 + 299999, "the kernel's last byte"},
        {67584 + 300032 + 64, "the firmware, after its header was left out"},
    };
    auto run_changing = [&](const std::string& target, const std::string& written,
                            std::uint64_t offset) {
        env_list env =
            with_device_faults("drop-cache:run", "printf '\\377' | dd of=\"$(echo " + written +
                                                     ")\" bs=1 seek=" + std::to_string(offset) +
                                                     " conv=notrunc status=none");
        run_result r = run_conf_in_process({"--verify", "conf", target}, dir.path(), env);
        EXPECT_EQ(r.status, 1);
        const std::string tail =
            "ERROR: verification failed at byte " + std::to_string(offset) + " of the partition\n";
        ASSERT_GE(r.out.size(), tail.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    };
    // An image file is written as a new file beside it, which has no name until it is in
    // place: that one is changed, through the run's descriptor, and the old file stays as it was.
    write_file(dir / "out.img", "an old image");
    const std::string new_file = "$(for f in /proc/$PPID/fd/*; do case $(readlink $f) in */#*) "
                                 "echo $f; break;; esac; done)";
    for (const change& c : changes) {
        SCOPED_TRACE(c.what);
        run_changing("out.img", new_file, c.offset);
        EXPECT_EQ(read_file(dir / "out.img"), "an old image");
        EXPECT_EQ(tree(dir.path()).count("out.img"), 1u);
        for (const auto& [name, content] : tree(dir.path()))
            EXPECT_FALSE(name.starts_with(".out.img.")) << name << " was left behind";
    }
    // A device is written in place: its superblock is taken back.
    write_file(dir / "card.img", std::string(1 << 20, '\xee'));
    loop_device loop(dir / "card.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    run_changing(loop.device(), loop.device(), changes[1].offset);
    EXPECT_EQ(read_file(loop.device(), 0, 2048), std::string(2048, '\0'));
}

} // namespace
} // namespace kt
