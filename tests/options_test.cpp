// The command-line conventions of both programs: help and version to standard output with
// status 0, "--" to end the options, and any unknown option refused before anything is read,
// created or written.

#include "harness.h"

#include <gtest/gtest.h>

namespace kt {
namespace {

struct program_case {
    const char* name;
    run_result (*run)(const std::vector<std::string>&, const fs::path&, const env_list&, output);
    const char* usage; // the usage lines after the first line of a refusal
};

const program_case programs[] = {
    {"kelvo-conf", run_conf,
     "Usage: kelvo-conf [--verify] [--strict] [--force] [--update] [--device-id ID] [--depfile "
     "FILE] <conf-dir> <blk-dev>\n"
     "       kelvo-conf --check [--device-id ID] <conf-dir> <blk-dev>\n\nExample: kelvo-conf /boot "
     "/dev/mmcblk1p1\n"},
    {"kelvo-unconf", run_unconf,
     "Usage: kelvo-unconf <conf-dir> <blk-dev>\n       kelvo-unconf --list [--json] "
     "<blk-dev>\n\nExample: kelvo-unconf boot-export /dev/mmcblk0p1\n"},
};

std::string version() {
    std::string v = read_file(fs::path(KELVO_SOURCE_DIR) / "VERSION");
    return v.substr(0, v.find('\n'));
}

TEST(Options, HelpAndVersionPrintToStandardOutputAndExitZero) {
    scratch_dir dir;
    for (const program_case& p : programs) {
        for (const char* arg : {"--help", "-h"}) {
            SCOPED_TRACE(std::string(p.name) + " " + arg);
            run_result r = p.run({arg}, dir.path(), {}, output::captured);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out.rfind(std::string("Usage: ") + p.name + " ", 0), 0u) << r.out;
            EXPECT_NE(r.out.find("--version"), std::string::npos) << r.out;
            EXPECT_EQ(r.err, "");
        }
        for (const char* arg : {"--version", "-V"}) {
            SCOPED_TRACE(std::string(p.name) + " " + arg);
            run_result r = p.run({"out", arg, "x"}, dir.path(), {}, output::captured);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, std::string(p.name) + " " + version() + "\n");
        }
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // A hook reads the statuses of --check and --update: the help gives them all.
    const std::string help = run_conf({"--help"}, dir.path()).out;
    const std::string indent = "\n                     ";
    EXPECT_NE(help.find("  --check        write nothing; exit 0: up to date, 1: --update would "
                        "write, 2: an error," +
                        indent + "3: the configuration does not fit the card in place\n"),
              std::string::npos)
        << help;
    EXPECT_NE(help.find("  --update       rewrite in place only what changed; every "
                        "configuration stays bootable;" +
                        indent + "exit 3: the configuration does not fit the card in place\n"),
              std::string::npos)
        << help;
}

TEST(Options, UnknownOptionIsRefusedBeforeAnythingIsWritten) {
    for (const program_case& p : programs) {
        for (const char* arg : {"--dry-run", "-x", "--helpx", "-hV", "---"}) {
            SCOPED_TRACE(std::string(p.name) + " " + arg);
            scratch_dir dir;
            make_minimal_conf(dir / "conf");
            // Wherever it stands, even where an operand would be.
            for (const auto& args : std::vector<std::vector<std::string>>{
                     {arg, "conf", "out"}, {"conf", arg}, {"conf", "out", arg}}) {
                run_result r = p.run(args, dir.path(), {}, output::captured);
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, "ERROR: unknown option '" + std::string(arg) + "'\n" + p.usage);
            }
            EXPECT_FALSE(fs::exists(dir / "out"));
            EXPECT_FALSE(fs::exists(dir / arg));
        }
    }
}

// A refusal or the help that standard output cannot take is not lost: the refusal goes to
// standard error, and the help fails.
TEST(Options, ClosedStandardOutputLosesNothingSilently) {
    if (testing_arm64()) GTEST_SKIP() << "the shell starts the host build";
    scratch_dir dir;
    for (const char* program : {KELVO_DEFAULT_CONF, KELVO_DEFAULT_UNCONF}) {
        SCOPED_TRACE(program);
        std::string name = fs::path(program).filename().string();
        run_result r = run_command({"sh", "-c", "exec \"$0\" -x >&-", program}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("ERROR: unknown option '-x'\nUsage: " + name, 0), 0u) << r.err;
        r = run_command({"sh", "-c", "exec \"$0\" --help >&-", program}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, name + ": the report could not be written: " + error_text(EBADF) + "\n");
    }
}

// A pipe whose reader is gone (`kelvo-conf onlyone | true`): the usage goes to standard error
// and the status is the refusal's, not a death by SIGPIPE before a word is said.
TEST(Options, UsageIntoAClosedPipeStillRefuses) {
    scratch_dir dir;
    for (const program_case& p : programs) {
        SCOPED_TRACE(p.name);
        run_result r = p.run({"onlyone"}, dir.path(), {}, output::closed_pipe);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ERROR: missing options\n" + std::string(p.usage));
    }
}

// After "--" an argument that begins with "-" is an operand: a directory or a file of that
// name. "-" alone is always an operand.
TEST(Options, DoubleDashEndsTheOptions) {
    scratch_dir dir;
    make_minimal_conf(dir / "-conf");
    ASSERT_EQ(run_conf({"--", "-conf", "-out.img"}, dir.path()).status, 0);
    EXPECT_EQ(read_file(dir / "-out.img").substr(0, 8), ":BOOTFS:");
    run_result r = run_unconf({"--", "-export", "-out.img"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(dir / "-export/boot.conf"));
    r = run_conf({"--", "-conf", "-"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(dir / "-").substr(0, 8), ":BOOTFS:");
}

} // namespace
} // namespace kt
