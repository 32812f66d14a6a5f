// Payloads are copied by the kernel where it can, and by the read/write loop where it cannot,
// stops early or fails: either way every byte arrives, and the report and messages stay.

#include "harness.h"
#include "partition.h"

#include <gtest/gtest.h>

namespace kt {
namespace {

class KernelCopy : public ::testing::Test {
  protected:
    void SetUp() override {
        if (testing_arm64()) GTEST_SKIP() << "faults are injected into the host build only";
        // The kernel copies only where source and target lie alike within a page: the kernel
        // of 2048 bytes puts the firmware at 69632, a page boundary, and the firmware of
        // several copy buffers puts the extra file on one too.
        make_minimal_conf(conf, {.kernel = 2048, .atf = 3 << 20, .dtb = 1000});
        write_file(conf / "files/f", pattern(200000, 5));
        ASSERT_EQ(run_conf({conf.string(), (dir / "plain.img").string()}).status, 0);
    }
    scratch_dir dir;
    fs::path conf = dir / "conf";
};

// Fallbacks that no kernel of ours is sure to produce: a refusal at the first call, a copy cut
// short and then refused, and a copy that stops with nothing left to say.
const char* const fallbacks[] = {
    "copy_file_range#1:EXDEV",
    "copy_file_range#1:short,copy_file_range#2:EXDEV",
    "copy_file_range#1:short,copy_file_range#2:ENOSYS,copy_file_range#4:EINVAL",
};

TEST_F(KernelCopy, CompilerFallsBackWithoutLosingAByte) {
    run_result plain = run_conf({conf.string(), (dir / "again.img").string()});
    for (const char* rules : fallbacks) {
        SCOPED_TRACE(rules);
        run_result r =
            run_conf({conf.string(), (dir / "faulty.img").string()}, {}, with_faults(rules));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, plain.out);
        EXPECT_EQ(read_file(dir / "faulty.img"), read_file(dir / "plain.img"));
    }
}

TEST_F(KernelCopy, ExporterFallsBackWithoutLosingAByte) {
    ASSERT_EQ(run_unconf({(dir / "plain").string(), (dir / "plain.img").string()}).status, 0);
    for (const char* rules : fallbacks) {
        SCOPED_TRACE(rules);
        fs::remove_all(dir / "faulty");
        run_result r = run_unconf({(dir / "faulty").string(), (dir / "plain.img").string()}, {},
                                  with_faults(rules));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        for (const char* f : {"linux-0.img", "atf-0.img", "dtb-0.img", "files/f", "boot.conf"})
            EXPECT_EQ(read_file(dir / "faulty" / f), read_file(dir / "plain" / f)) << f;
    }
}

TEST_F(KernelCopy, FailureMetInTheFallbackIsReported) {
    // The kernel copy of the firmware fails for good: the loop meets the same failure at the
    // firmware's first byte, and reports it as a read of the firmware. A rule may name that copy by
    // either file's offset.
    for (const char* copy_rule : {
             "copy_file_range@faulty.img:EIO",
             "copy_file_range@faulty.img+69632:EIO", // where the firmware goes
             "copy_file_range@conf/a+0:EIO",         // where it comes from
         }) {
        SCOPED_TRACE(copy_rule);
        run_result r = run_conf({conf.string(), (dir / "faulty.img").string()}, {},
                                with_faults(std::string(copy_rule) + ",pread@conf/a+0#2:EIO"));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("/conf/k (size 2 KiB)\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(r.out.rfind("ERROR")),
                  "ERROR: can't read " + (conf / "a").string() + ": " + error_text(EIO) + "\n");
    }
}

// A copy is known by where it starts in the file the rule names, not in the other one.
TEST_F(KernelCopy, CopyRuleAtAnotherOffsetMeetsNoCopy) {
    for (const char* rules : {
             "copy_file_range@faulty.img+0:kill",     // the firmware's source offset
             "copy_file_range@conf/a+69632:kill",     // the firmware's target offset
             "copy_file_range@faulty.img+69633:kill", // a byte past the firmware's start
         }) {
        SCOPED_TRACE(rules);
        run_result r =
            run_conf({conf.string(), (dir / "faulty.img").string()}, {}, with_faults(rules));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(dir / "faulty.img"), read_file(dir / "plain.img"));
    }
}

TEST(KernelCopySources, SpecialFileWhoseSizeReadsZeroIsCopiedWhole) {
    scratch_dir dir;
    fs::path conf = make_conf_dir(dir / "conf", "no = 0\nname = a\nlinux = /proc/version\n"
                                                "atf = /proc/version\ndtb = /proc/version\n");
    run_result r = run_conf({conf.string(), (dir / "out.img").string()});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string version = read_file("/proc/version");
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(read_file(dir / "out.img", bootfs::data_space_start, version.size()), version);
}

} // namespace
} // namespace kt
