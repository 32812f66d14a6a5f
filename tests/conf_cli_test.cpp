// The compiler's command line: argument count, and a target left untouched by every error
// that comes before it is opened.

#include "harness.h"

#include <gtest/gtest.h>

namespace kt {
namespace {

// Runs the compiler as a child process in a scratch directory and compares its exit status and
// both output streams with exact text. Paths are passed relative to that directory, so the
// expected messages hold no scratch path. Usage and configuration errors are expected on standard
// output, a failed open on standard error.
const char* const usage_text =
    "ERROR: missing options\n"
    "Usage: kelvo-conf [--verify] [--strict] [--force] [--update] [--device-id ID] [--depfile "
    "FILE] <conf-dir> <blk-dev>\n"
    "       kelvo-conf --check [--device-id ID] <conf-dir> <blk-dev>\n"
    "\n"
    "Example: kelvo-conf /boot /dev/mmcblk1p1\n";

TEST(ConfCli, WrongArgumentCountPrintsUsageAndCreatesNothing) {
    scratch_dir dir;
    make_conf_dir(dir / "conf", "");
    // The last list starts with a valid pair, so a compiler that merely ignored the surplus
    // argument would create target.img and fail here.
    const std::vector<std::vector<std::string>> argument_lists = {
        {},
        {"conf"},
        {"conf", "target.img", "extra"},
    };
    for (const auto& args : argument_lists) {
        run_result r = run_conf(args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, usage_text);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(fs::exists(dir / "target.img"));
        EXPECT_FALSE(fs::exists(dir / "extra"));
    }
}

TEST(ConfCli, ConfigurationErrorLeavesExistingTargetUntouched) {
    scratch_dir dir;
    // A key before any "no =" line belongs to no slot; the [1] expected below is its line number.
    make_conf_dir(dir / "conf", "name = early\n");
    write_file(dir / "target.img", "previous content");
    run_result r = run_conf({"conf", "target.img"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: conf/boot.conf[1]: Config has to start with no=[idx]\n");
    EXPECT_EQ(read_file(dir / "target.img"), "previous content");
}

TEST(ConfCli, ConfigurationErrorDoesNotCreateMissingTarget) {
    scratch_dir dir;
    // Built by hand to leave out files/. The empty boot.conf adds no warning to the output, since
    // this error ends the run first.
    fs::create_directories(dir / "conf");
    write_file(dir / "conf/boot.conf", "");
    run_result r = run_conf({"conf", "target.img"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: Can't open directory 'conf/files'\n");
    EXPECT_FALSE(fs::exists(dir / "target.img"));
}

TEST(ConfCli, UnopenableTargetIsReportedOnStandardError) {
    scratch_dir dir;
    make_conf_dir(dir / "conf", "");
    // An empty boot.conf only warns, so the run reaches the open, which fails with ENOENT because
    // the parent directory does not exist.
    run_result r = run_conf({"conf", "missing/target.img"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "WARNING: conf/boot.conf defines no configuration\n");
    EXPECT_EQ(r.err, sys_error("can't open block device\n", ENOENT));
}

} // namespace
} // namespace kt
