// kelvo-conf --depfile: a Make rule that names the target and every file the run read, which
// Make and Ninja read back as written, so that a change of any input (and a file added to
// files/) makes the target out of date; and the depfiles that are refused before any write.

#include "harness.h"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>

namespace kt {
namespace {

using namespace std::chrono_literals;

class ConfDepfile : public ::testing::Test {
  protected:
    // Names that a depfile must escape: a blank, "#", "$" and ":".
    void SetUp() override {
        fs::create_directories(conf / "files");
        write_file(conf / "k$1", pattern(4096, 1));
        write_file(conf / "a:b", pattern(100, 2));
        write_file(conf / "d#1", device_tree(100, 3));
        write_file(conf / "files/x y", "extra");
        write_file(conf / "boot.conf", "no = 0\nname = a\nlinux = k$1\natf = a:b\ndtb = d#1\n");
    }
    run_result compile(const std::vector<std::string>& options, const std::string& target) {
        std::vector<std::string> args = options;
        args.push_back("my conf");
        args.push_back(target);
        return run_conf(args, dir.path());
    }
    // Everything the run read: the rule must name each.
    std::vector<fs::path> inputs() const {
        return {conf / "boot.conf", conf / "k$1",   conf / "a:b", conf / "d#1",
                conf / "files/x y", conf / "files", conf};
    }
    void age_inputs() {
        for (const fs::path& p : inputs())
            fs::last_write_time(p, fs::file_time_type::clock::now() - 1h);
    }
    scratch_dir dir;
    fs::path conf = dir / "my conf";
};

TEST_F(ConfDepfile, RuleNamesTheTargetAndEveryInput) {
    run_result r = compile({"--depfile", "card.d"}, "card#1.img");
    ASSERT_EQ(r.status, 0) << r.out;
    // The scratch directory's own name holds no byte to escape; "my conf" does.
    const std::string base = (dir / "my\\ conf").string();
    EXPECT_EQ(read_file(dir / "card.d"), "card\\#1.img: \\\n  " + base + "/boot.conf \\\n  " +
                                             base + "/k$$1 \\\n  " + base + "/a\\:b \\\n  " + base +
                                             "/d\\#1 \\\n  " + base + "/files/x\\ y \\\n  " + base +
                                             " \\\n  " + base + "/files\n");
    // The same with --depfile=FILE, and with an update that finds nothing to write.
    fs::remove(dir / "card.d");
    r = compile({"--update", "--depfile=card.d"}, "card#1.img");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("nothing written"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(dir / "card.d"));
}

TEST_F(ConfDepfile, MakeAndNinjaReadItBack) {
    if (!installed("make") || !installed("ninja")) GTEST_SKIP() << "make or ninja is missing";
    ASSERT_EQ(compile({"--depfile", "card.d"}, "card#1.img").status, 0);
    write_file(dir / "Makefile", "include card.d\ncard\\#1.img:\n\t@:\n");
    write_file(dir / "build.ninja",
               "rule compile\n  command = touch card#1.img\n  depfile = card.d\n"
               "build card#1.img: compile\n");
    ASSERT_EQ(run_command({"ninja"}, dir.path()).status, 0); // a first build, for its log
    auto make_up_to_date = [&] {
        run_result r = run_command({"make", "-q", "card#1.img"}, dir.path());
        EXPECT_NE(r.status, 2) << r.out << r.err;
        return r.status == 0;
    };
    auto ninja_up_to_date = [&] {
        run_result r = run_command({"ninja", "-n"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.out.find("no work to do") != std::string::npos;
    };
    age_inputs();
    fs::last_write_time(dir / "card#1.img", fs::file_time_type::clock::now());
    EXPECT_TRUE(make_up_to_date());
    EXPECT_TRUE(ninja_up_to_date());
    for (const fs::path& input : inputs()) {
        SCOPED_TRACE(input.string());
        fs::last_write_time(input, fs::file_time_type::clock::now() + 1h);
        EXPECT_FALSE(make_up_to_date());
        EXPECT_FALSE(ninja_up_to_date());
        age_inputs();
    }
    // A file added to files/ is an input of the next run: the directory's time says so.
    write_file(conf / "files/new", "new");
    EXPECT_FALSE(make_up_to_date());
    EXPECT_FALSE(ninja_up_to_date());
}

TEST_F(ConfDepfile, RefusedBeforeAnyWrite) {
    write_file(dir / "old.img", "previous");
    write_file(dir / "old.d", "old rule");
    struct case_ {
        const char* what;
        std::function<void()> setup;
        std::string depfile, target, out;
    };
    const case_ cases[] = {
        {"the target itself", [] {}, "old.img", "old.img",
         "ERROR: depfile 'old.img' is also the target\n"},
        {"a new target by another path", [] {}, "./new.img", "new.img",
         "ERROR: depfile './new.img' is also the target\n"},
        {"a target that is a dangling link to the depfile",
         [&] { fs::create_symlink("real.img", dir / "lnk.img"); }, "real.img", "lnk.img",
         "ERROR: depfile 'real.img' is also the target\n"},
        {"boot.conf", [] {}, "my conf/boot.conf", "old.img",
         "ERROR: depfile 'my conf/boot.conf' is also an input file\n"},
        {"an image", [] {}, "my conf/k$1", "old.img",
         "ERROR: depfile 'my conf/k$1' is also an input file\n"},
        {"no regular file", [] {}, "my conf/files", "old.img",
         "ERROR: depfile 'my conf/files' is not a regular file\n"},
        {"a file name with a line feed", [&] { write_file(conf / "files/a\nb", "x"); }, "old.d",
         "old.img",
         "ERROR: '" + (conf / "files/a\\x0ab").string() +
             "' cannot be named in a depfile: a build system would misread it\n"},
        {"a target with a semicolon", [] {}, "old.d", "a;b.img",
         "ERROR: 'a;b.img' cannot be named in a depfile: a build system would misread it\n"},
        // Make would take the rule for a pattern, whose inputs no target of that name gets.
        {"a target with a per cent sign", [] {}, "old.d", "a%b.img",
         "ERROR: 'a%b.img' cannot be named in a depfile: a build system would misread it\n"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        run_result r = compile({"--depfile", c.depfile}, c.target);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(read_file(dir / "old.img"), "previous");
        EXPECT_EQ(read_file(dir / "old.d"), "old rule");
        EXPECT_EQ(read_file(conf / "k$1"), pattern(4096, 1));
        EXPECT_FALSE(fs::exists(dir / "new.img"));
        EXPECT_FALSE(fs::exists(dir / "real.img"));
        EXPECT_FALSE(fs::exists(dir / "a;b.img"));
        EXPECT_FALSE(fs::exists(dir / "a%b.img"));
        fs::remove(conf / "files/a\nb");
    }
}

// A depfile that shares storage with the target or an input by another name is refused too: the
// file behind a loop device or behind a partition's disk, and an overlay's layer file or merged
// path. Rows that the machine cannot set up are told at the end.
TEST_F(ConfDepfile, DepfileThatSharesStorageWithTheTargetOrAnInputIsRefused) {
    const std::string card = std::string(2 << 20, '\x5a');
    write_file(dir / "card.img", card);
    write_file(dir / "disk.img", card);
    loop_device loop(dir / "card.img"), disk(dir / "disk.img");
    std::optional<added_partition> partition;
    if (!disk.device().empty()) partition.emplace(disk.device(), 2048, 1024);
    overlay_mount ov(dir / "ov");
    std::optional<loop_device> over_upper;
    if (ov.why_not().empty()) {
        write_file(ov.upper() / "c.img", card);
        make_minimal_conf(ov.lower() / "conf");
        over_upper.emplace(ov.upper() / "c.img");
    }
    struct shared_case {
        const char* what;
        std::string why_not; // empty where the row runs
        std::vector<std::string> args;
        std::string depfile, out;
    };
    const std::string no_loop = "no loop device here (needs root and loop support)";
    auto loop_or = [&](const std::string& device) { return device.empty() ? no_loop : ""; };
    const std::string on_overlay =
        ov.why_not().empty() && over_upper->device().empty() ? no_loop : ov.why_not();
    const shared_case cases[] = {
        {"the file behind the loop device",
         loop_or(loop.device()),
         {"my conf", loop.device()},
         "card.img",
         "ERROR: depfile 'card.img' is also the target\n"},
        {"the file behind the disk of a partition",
         loop_or(partition ? partition->device() : ""),
         {"my conf", partition ? partition->device() : ""},
         "disk.img",
         "ERROR: depfile 'disk.img' is also the target\n"},
        {"the layer file of the merged path",
         ov.why_not(),
         {"my conf", "ov/merged/c.img"},
         "ov/upper/c.img",
         "ERROR: depfile 'ov/upper/c.img' is also the target\n"},
        {"the merged path of the loop device's file",
         on_overlay,
         {"my conf", over_upper ? over_upper->device() : ""},
         "ov/merged/c.img",
         "ERROR: depfile 'ov/merged/c.img' is also the target\n"},
        {"the layer file of an input's merged path",
         ov.why_not(),
         {"ov/merged/conf", "out.img"},
         "ov/lower/conf/k",
         "ERROR: depfile 'ov/lower/conf/k' is also an input file\n"},
    };
    std::string skipped;
    for (const shared_case& c : cases) {
        if (!c.why_not.empty()) {
            skipped += std::string(skipped.empty() ? "" : "; ") + c.what + ": " + c.why_not;
            continue;
        }
        SCOPED_TRACE(c.what);
        const std::string before = read_file(dir / c.depfile);
        std::vector<std::string> args = {"--depfile", c.depfile};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = run_conf(args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(read_file(dir / c.depfile) == before);
        EXPECT_FALSE(fs::exists(dir / "out.img"));
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A new depfile and a new target by two paths that reach one directory, a bind mount of it or an
// overlay's merged path and its upper layer: the rule never takes the partition's place. By a
// bind mount it is refused before any write; by an overlay, where the two meet only once the
// target exists, before the rule is written.
TEST_F(ConfDepfile, NewDepfileThatBecomesTheTargetIsRefused) {
    bind_mount bound(dir / "a", dir / "b");
    overlay_mount ov(dir / "ov");
    struct new_case {
        const char* what;
        std::string why_not; // empty where the row runs
        std::string depfile, target;
        bool written; // the partition, before the refusal
    };
    const new_case cases[] = {
        {"a bind mount of the target's directory", bound.why_not(), "b/n.img", "a/n.img", false},
        {"the upper layer of the target's merged path", ov.why_not(), "ov/upper/n.img",
         "ov/merged/n.img", true},
    };
    std::string skipped;
    for (const new_case& c : cases) {
        if (!c.why_not.empty()) {
            skipped += std::string(skipped.empty() ? "" : "; ") + c.what + ": " + c.why_not;
            continue;
        }
        SCOPED_TRACE(c.what);
        run_result r = compile({"--depfile", c.depfile}, c.target);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.ends_with("ERROR: depfile '" + c.depfile + "' is also the target\n"))
            << r.out;
        ASSERT_EQ(fs::exists(dir / c.target), c.written);
        if (c.written) {
            EXPECT_EQ(read_file(dir / c.target).substr(0, 8), ":BOOTFS:");
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

} // namespace
} // namespace kt
