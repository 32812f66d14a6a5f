// The progress display: on a terminal, for a write that takes more than a second, on standard
// error only, and gone at the end; never where standard error is not a terminal.

#include "harness.h"

#include <gtest/gtest.h>
#include <regex>

namespace kt {
namespace {

class ConfProgress : public ::testing::Test {
  protected:
    void SetUp() override {
        if (testing_arm64()) GTEST_SKIP() << "faults are injected into the host build only";
        make_minimal_conf(dir / "conf", {.kernel = 30 << 20});
        ASSERT_EQ(run_conf({"conf", "plain.img"}, dir.path()).status, 0);
    }
    // The copy pauses long enough for the display to appear.
    env_list slow_copy() {
        env_list env = with_faults("pwrite@out.img#10:run");
        env.push_back("KELVO_FAULT_RUN=sleep 1.2");
        return env;
    }
    scratch_dir dir;
};

TEST_F(ConfProgress, ShownOnATerminalAndClearedAtTheEnd) {
    run_result r = run_conf({"conf", "out.img"}, dir.path(), slow_copy(), output::terminal_stderr);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, run_conf({"conf", "plain.img"}, dir.path()).out);
    // Each update rewrites the one line; the first comes once the paused copy goes on.
    EXPECT_EQ(r.err.rfind("\r\033[Kkelvo-conf: ", 0), 0u) << r.err;
    // How far, at what pace, and how long the rest will take at it.
    EXPECT_TRUE(std::regex_search(
        r.err,
        std::regex(R"(\r\x1b\[Kkelvo-conf: \d+ of 30 MiB \(\d+ %\), \d+ MiB/s, \d+ s left\r)")))
        << r.err;
    EXPECT_NE(r.err.find("\r\033[Kkelvo-conf: 30 of 30 MiB (100 %), flushing to storage"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - 4), "\r\033[K");
    EXPECT_EQ(r.err.find('\n'), std::string::npos);
    EXPECT_TRUE(read_file(dir / "out.img") == read_file(dir / "plain.img"));
}

// A failure takes the line off the terminal before its message, which would otherwise be glued
// to it.
TEST_F(ConfProgress, FailureClearsTheLineFirst) {
    env_list env = with_faults("pwrite@out.img#10:run,pwrite@out.img#20:EIO");
    env.push_back("KELVO_FAULT_RUN=sleep 1.2");
    run_result r = run_conf({"conf", "out.img"}, dir.path(), env, output::terminal_stderr);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(r.out.rfind("ERROR")),
              "ERROR: failed writing bootfs!!! " + error_text(EIO) + "\n");
    EXPECT_NE(r.err.find(" of 30 MiB ("), std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - 4), "\r\033[K") << r.err;
}

// On a block device the writes are pushed out as they go while the line is shown, so that it
// counts what the device holds; the partition is the same.
TEST_F(ConfProgress, BlockDeviceIsWrittenOutAsItGoes) {
    write_file(dir / "card.img", std::string(32 << 20, '\0'));
    loop_device loop(dir / "card.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    env_list env = with_faults("pwrite@" + fs::path(loop.device()).filename().string() + "#10:run");
    env.push_back("KELVO_FAULT_RUN=sleep 1.2");
    env.push_back("KELVO_FAULT_TRACE=1");
    run_result r = run_conf({"conf", loop.device()}, dir.path(), env, output::terminal_stderr);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.err.find("kelvo-conf: 30 of 30 MiB (100 %)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("fault-trace: sync_file_range@"), std::string::npos) << r.err;
    std::string plain = read_file(dir / "plain.img");
    EXPECT_TRUE(read_file(dir / "card.img").substr(0, plain.size()) == plain);
    // Without the line there is nothing to keep up with.
    r = run_conf({"conf", loop.device()}, dir.path(), env);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err.find("fault-trace: sync_file_range@"), std::string::npos) << r.err;
}

TEST_F(ConfProgress, NeverWhereStandardErrorIsNoTerminal) {
    run_result r = run_conf({"conf", "out.img"}, dir.path(), slow_copy());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, run_conf({"conf", "plain.img"}, dir.path()).out);
}

} // namespace
} // namespace kt
