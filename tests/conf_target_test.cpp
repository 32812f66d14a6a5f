// The target: what can be written to, what is refused before anything is written, and write
// failures that must not end in success.

#include "harness.h"
#include "partition.h"

#include <climits>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kt {
namespace {

class ConfTarget : public ::testing::Test {
  protected:
    void SetUp() override { make_minimal_conf(conf); }
    run_result compile(const std::string& target) {
        return run_conf({conf.string(), target}, dir.path());
    }
    void set_conf(const std::string& text) { write_file(conf / "boot.conf", text); }
    scratch_dir dir;
    fs::path conf = dir / "conf";
};

// Only a block device, a regular file or /dev/null can hold or take a partition: a character
// device swallows it (/dev/zero, /dev/full) or worse, a FIFO would hold the run, a socket takes
// no writes. Each is refused before anything is written, and a FIFO never waits for a reader.
TEST_F(ConfTarget, OtherKindsOfFileAreRefused) {
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    const std::string socket_path = (dir / "socket").string();
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    struct case_ {
        std::string target;
        const char* kind;
    };
    std::vector<case_> cases = {
        {"/dev/zero", "character device"},
        {"/dev/full", "character device"},
        {(dir / "fifo").string(), "FIFO"},
        {socket_path, "socket"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.target);
        run_result r = compile(c.target);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "ERROR: " + c.target + " is a " + c.kind +
                             "; name a block device or an image file\n");
    }
    close(sock);
}

// An empty name opens nothing; no mode makes a file for it or prints a report first.
TEST_F(ConfTarget, EmptyTargetIsRefusedBeforeTheReport) {
    struct empty_case {
        std::vector<std::string> options;
        int status;
    };
    const empty_case cases[] = {
        {{}, 1}, {{"--force", "--verify"}, 1}, {{"--update"}, 1}, {{"--check"}, 2}};
    const auto before = tree(dir.path());
    for (const empty_case& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"conf", ""});
        SCOPED_TRACE(testing::PrintToString(args));
        run_result r = run_conf(args, dir.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, sys_error("can't open block device\n", ENOENT));
        EXPECT_EQ(tree(dir.path()), before);
    }
}

TEST_F(ConfTarget, NullDeviceTakesEverything) {
    run_result r = compile("/dev/null");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Total filesystem size"), std::string::npos);
}

TEST_F(ConfTarget, TargetThatIsAnInputIsRefusedUntouched) {
    write_file(conf / "files/extra", "keep me");
    fs::create_symlink(conf / "k", dir / "klink");
    struct refused_target {
        std::string arg;
        fs::path file;
    };
    const refused_target cases[] = {
        {"conf/k", conf / "k"},
        {"klink", conf / "k"},
        {"conf/files/extra", conf / "files/extra"},
    };
    for (const refused_target& c : cases) {
        SCOPED_TRACE(c.arg);
        std::string before = read_file(c.file);
        run_result r = compile(c.arg);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "ERROR: target '" + c.arg + "' is also an input file\n");
        EXPECT_EQ(read_file(c.file), before);
    }
}

// A filesystem that fills stores fewer bytes than asked, then nothing: the run ends with the
// error of the call that stored nothing, wherever that happens.
TEST_F(ConfTarget, FullFilesystemFailsWithItsOwnError) {
    const std::string failed = "ERROR: failed writing bootfs!!! " + error_text(ENOSPC) + "\n";
    struct full_case {
        const char* size;
        std::string out;
    };
    const full_case cases[] = {
        {"64k", failed},                      // within the zeros over the metadata
        {"128k", "Data space:\n\n" + failed}, // within the kernel
    };
    write_file(conf / "k", pattern(100000, 1));
    for (const full_case& c : cases) {
        SCOPED_TRACE(c.size);
        small_tmpfs small(dir / "small", c.size);
        if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
        run_result r = compile("small/out.img");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(ConfTarget, PayloadsBeyond4GiBAreRefusedBeforeTheTargetIsOpened) {
    if (auto why = file_size_limit_refuses(std::uint64_t{1} << 32); !why.empty())
        GTEST_SKIP() << why;
    write_file(dir / "out.img", "previous");
    // Sparse files make the sizes cheap.
    auto sparse = [&](const std::string& name, std::uint64_t size) {
        write_file(conf / name, "");
        fs::resize_file(conf / name, size);
        return (conf / name).string();
    };
    std::string huge = sparse("huge", std::uint64_t{1} << 32);
    set_conf("no = 0\nname = a\nlinux = huge\natf = a\ndtb = d\n");
    run_result r = compile("out.img");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: data space exceeds 4 GiB at '" + huge + "'\n");

    // The first payload ends 512 bytes below 4 GiB: the next one starts below the limit and
    // is fine, the one after it would start at 4 GiB.
    std::string big = sparse("big", (std::uint64_t{1} << 32) - 67584 - 512);
    write_file(conf / "empty", "");
    set_conf("no = 0\nname = a\nlinux = big\natf = a\ndtb2 = empty\ndtb = d\n");
    r = compile("out.img");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: data space exceeds 4 GiB at '" + (conf / "empty").string() + "'\n");

    // The firmware image runs past 4 GiB: it is the one named, not the small device tree
    // after it that finds no start below the limit.
    sparse("big", (std::uint64_t{1} << 32) - 67584 - 600);
    write_file(conf / "a", pattern(1000));
    set_conf("no = 0\nname = a\nlinux = big\natf = a\ndtb = d\n");
    r = compile("out.img");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: data space exceeds 4 GiB at '" + (conf / "a").string() + "'\n");
    EXPECT_EQ(read_file(dir / "out.img"), "previous");
}

TEST_F(ConfTarget, UImageHeaderDoesNotCountTowardsTheLimit) {
    if (auto why = file_size_limit_refuses((std::uint64_t{1} << 32) + 63); !why.empty())
        GTEST_SKIP() << why;
    // 4 GiB + 63 bytes with a uImage header stores 4 GiB - 1: accepted, as the last payload.
    // The target is /dev/null so the copy costs no disk.
    write_file(conf / "u", std::string("\x27\x05\x19\x56", 4));
    fs::resize_file(conf / "u", (std::uint64_t{1} << 32) + 63);
    set_conf("no = 0\nname = a\natf = a\ndtb = d\nlinux = u\n");
    run_result r = compile("/dev/null");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(
        r.out.find("    00010c00-100010bff: " + (conf / "u").string() + " (size 4194303 KiB)"),
        std::string::npos)
        << r.out;
}

TEST_F(ConfTarget, BlockDeviceKeepsItsSizeAndIsRefusedWhileHeld) {
    write_file(dir / "card.img", std::string(1 << 20, '\xee'));
    loop_device loop(dir / "card.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";

    run_result r = compile(loop.device());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(fs::file_size(dir / "card.img"), 1u << 20);
    std::string card = read_file(dir / "card.img");
    EXPECT_EQ(card.substr(0, 8), ":BOOTFS:");
    EXPECT_EQ(card.substr(67584, 4096), pattern(4096, 1));
    // Bytes past the data space stay as the device held them.
    EXPECT_EQ(card.substr(card.size() - 16), std::string(16, '\xee'));

    // A device that is mounted or held by another user is not written.
    int holder = open(loop.device().c_str(), O_RDONLY | O_EXCL);
    ASSERT_GE(holder, 0);
    r = compile(loop.device());
    close(holder);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, sys_error("can't open block device\n", EBUSY) +
                         "kelvo-conf: " + loop.device() +
                         " is in use: mounted in another namespace, swap, or open exclusively by "
                         "a program\n");

    // A mounted one names its mount point; the mount is the run's own namespace's alone.
    if (!installed("mkfs.ext2") || !installed("unshare")) GTEST_SKIP() << "no mkfs.ext2 or unshare";
    ASSERT_EQ(run_command({"mkfs.ext2", "-q", "-F", loop.device()}).status, 0);
    fs::create_directory(dir / "mnt");
    r = run_command({"unshare", "--mount", "sh", "-c",
                     "mount \"$1\" \"$2\" && exec \"$0\" \"$3\" \"$1\"", KELVO_DEFAULT_CONF,
                     loop.device(), (dir / "mnt").string(), conf.string()});
    if (r.err.find("mount: ") == 0) GTEST_SKIP() << "cannot mount here: " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, sys_error("can't open block device\n", EBUSY) +
                         "kelvo-conf: " + loop.device() + " is mounted on " +
                         (dir / "mnt").string() + "; unmount it first\n");
}

// A file of the kernel's own that fails when read, named as a source by its resolved path in
// every mode, before the target is opened.
TEST_F(ConfTarget, FailedReadOfASourceIsNamedInEveryMode) {
    ASSERT_EQ(compile((dir / "card.img").string()).status, 0);
    const std::string card = read_file(dir / "card.img");
    set_conf("no = 0\nname = a\nlinux = /proc/self/mem\natf = a\ndtb = d\n");
    const std::regex failed("ERROR: can't read /proc/[0-9]+/mem: " + error_text(EIO) + "\n");
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"--update"}, {"--check"}}) {
        std::vector<std::string> args = options;
        args.insert(args.end(), {conf.string(), "card.img"});
        SCOPED_TRACE(testing::PrintToString(args));
        run_result r = run_conf(args, dir.path());
        EXPECT_EQ(r.status, options.empty() || options[0] != "--check" ? 1 : 2);
        EXPECT_TRUE(std::regex_match(r.out, failed)) << r.out;
        EXPECT_TRUE(read_file(dir / "card.img") == card);
    }
}

std::set<std::string> names_in(const fs::path& d) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(d))
        names.insert(e.path().filename().string());
    return names;
}

// Beside an image file only what the compiler made is removed: a new file that a killed run
// left, named as its own, by the next run that writes. A user's backup and notes stay through
// a check, an update that finds the card up to date, one that writes and a full write, where
// the new file has no name until it is complete and where it has one from the start, as on
// vfat, which makes no file without a name (here a file system made to refuse them).
TEST_F(ConfTarget, OnlyItsOwnFilesAreRemovedBesideAnImage) {
    struct place {
        const char* what;
        fs::path dir;
        std::string rules; // of the fault library, on every run
    };
    std::vector<place> places = {{"files without a name", dir / "plain", ""}};
    if (!testing_arm64())
        places.push_back(
            {"files without a name refused", dir / "forced", "openat@forced:EOPNOTSUPP"});
    const std::set<std::string> users = {".boot.img.NOTES1", ".boot.img.backup", "boot.img"};
    const std::string leftover = ".kelvo-conf.boot.img.Ab3dE9";
    for (const place& p : places) {
        SCOPED_TRACE(p.what);
        make_minimal_conf(conf);
        fs::remove(conf / "files/extra");
        fs::create_directories(p.dir);
        const fs::path image = p.dir / "boot.img";
        auto run = [&](std::vector<std::string> args, const std::string& more_rules = "") {
            args.insert(args.end(), {conf.string(), image.string()});
            const std::string rules =
                p.rules + (p.rules.empty() || more_rules.empty() ? "" : ",") + more_rules;
            return run_conf(args, dir.path(), rules.empty() ? env_list{} : with_faults(rules));
        };
        ASSERT_EQ(run({}).status, 0);
        write_file(p.dir / ".boot.img.backup", "the user's backup");
        write_file(p.dir / ".boot.img.NOTES1", "the user's notes");
        write_file(p.dir / leftover, "left by a run that was killed");
        std::set<std::string> with_leftover = users;
        with_leftover.insert(leftover);
        // A run that writes nothing removes nothing.
        EXPECT_EQ(run({"--check"}).status, 0);
        EXPECT_EQ(run({"--update"}).status, 0);
        EXPECT_EQ(names_in(p.dir), with_leftover);
        write_file(conf / "files/extra", "a new file for the update to write");
        run_result r = run({"--update"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(names_in(p.dir), users);
        // Killed before its rename, a full write leaves its new file, named; the next removes it.
        if (testing_arm64()) {
            write_file(p.dir / leftover, "left by a run that was killed");
        } else {
            EXPECT_EQ(run({}, "renameat@boot.img:kill").status, -1);
            EXPECT_EQ(names_in(p.dir).size(), users.size() + 1);
        }
        r = run({});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(names_in(p.dir), users);
        EXPECT_EQ(read_file(p.dir / ".boot.img.backup"), "the user's backup");
        EXPECT_EQ(read_file(p.dir / ".boot.img.NOTES1"), "the user's notes");
        EXPECT_EQ(run({"--check"}).status, 0);
    }
}

// The new file's name is the image's and a few bytes more: an image whose name is near the
// longest a directory takes is still written whole, also where the new file has a name from the
// start, and the leftover of a killed run of that name is still removed.
TEST_F(ConfTarget, AnImageOfTheLongestNamesIsWritten) {
    struct place {
        const char* what;
        fs::path dir;
        std::string rules; // of the fault library, on every run
    };
    std::vector<place> places = {{"files without a name", dir / "plain", ""}};
    if (!testing_arm64())
        places.push_back(
            {"files without a name refused", dir / "forced", "openat@forced:EOPNOTSUPP"});
    for (const place& p : places) {
        for (std::size_t length : {std::size_t{240}, std::size_t{NAME_MAX}}) {
            SCOPED_TRACE(std::string(p.what) + ", a name of " + std::to_string(length));
            fs::remove_all(p.dir);
            fs::create_directories(p.dir);
            const fs::path image = p.dir / (std::string(length - 4, 'n') + ".img");
            auto run = [&](std::vector<std::string> args, const std::string& more_rules = "") {
                args.insert(args.end(), {conf.string(), image.string()});
                const std::string rules =
                    p.rules + (p.rules.empty() || more_rules.empty() ? "" : ",") + more_rules;
                return run_conf(args, dir.path(), rules.empty() ? env_list{} : with_faults(rules));
            };
            run_result r = run({});
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(names_in(p.dir), std::set<std::string>{image.filename().string()});
            if (testing_arm64()) continue;
            EXPECT_EQ(run({}, "renameat:kill").status, -1);
            EXPECT_EQ(names_in(p.dir).size(), 2u) << "the killed run's new file is left";
            r = run({});
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(names_in(p.dir), std::set<std::string>{image.filename().string()});
        }
    }
}

} // namespace
} // namespace kt
