// A card is never left looking valid and wrong: whatever stops the compiler, the target either
// holds no superblock magic or the complete new partition; and what can be refused is refused
// before the first byte goes out.

#include "card_view.h"
#include "harness.h"
#include "partition.h"

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kt {
namespace {

class ConfWriteSafety : public ::testing::Test {
  protected:
    void SetUp() override {
        // What the target holds before each run: a valid partition of another configuration.
        make_minimal_conf(old_conf, {.kernel = 9000, .atf = 300, .dtb = 700});
        write_file(old_conf / "files/old", pattern(5000, 9));
        ASSERT_EQ(run_conf({old_conf.string(), (dir / "old.img").string()}).status, 0);
        old_partition = read_file(dir / "old.img");

        make_minimal_conf(conf, {.kernel = 70000});
        write_file(conf / "files/f", pattern(3000, 4));
        ASSERT_EQ(run_conf({conf.string(), (dir / "new.img").string()}).status, 0);
        new_partition = read_file(dir / "new.img");
    }
    // Whether a target left by an interrupted run is safe: without magic, or complete.
    void expect_safe(const std::string& bytes, const std::string& complete) {
        if (bytes.compare(0, 8, ":BOOTFS:") != 0) return;
        ASSERT_GE(bytes.size(), complete.size());
        EXPECT_EQ(bytes.substr(0, complete.size()), complete);
    }
    scratch_dir dir;
    fs::path old_conf = dir / "old";
    fs::path conf = dir / "conf";
    std::string old_partition, new_partition;
};

// Where two byte strings first differ, or npos: a partition is too large to print.
std::size_t first_difference(const std::string& a, const std::string& b) {
    auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (ia == a.end() && ib == b.end()) return std::string::npos;
    return static_cast<std::size_t>(ia - a.begin());
}

// Stops the compiler by SIGKILL at each call that changes or flushes the target's device, in
// turn, until a run meets none. Each stop leaves the target as it was, without magic at byte
// 0, or with the bytes of an uninterrupted run.
void check_every_interruption(const card_view& t, const fs::path& cwd, const std::string& before) {
    t.put(before);
    ASSERT_EQ(run_conf({"conf", t.path}, cwd).status, 0);
    const std::string complete = t.get();
    int stops = 0;
    for (int k = 1; k < 500; ++k) {
        t.put(before);
        std::string rule = "write|copy|truncate|flush|sync#" + std::to_string(k) + ":kill";
        run_result r = run_conf_in_process({"conf", t.path}, cwd, with_device_faults(rule));
        std::string after = t.get();
        if (r.status == 0) {
            EXPECT_EQ(first_difference(after, complete), std::string::npos);
            // The zeros in two writes, four payloads, the positions, the superblock and three
            // flushes.
            EXPECT_GE(stops, 11) << "the rule missed calls that write";
            return;
        }
        ASSERT_EQ(r.status, -1) << rule << "\n" << r.out << r.err;
        ++stops;
        SCOPED_TRACE(rule);
        if (after != before && after.compare(0, 8, ":BOOTFS:") == 0) {
            EXPECT_EQ(first_difference(after, complete), std::string::npos);
        }
    }
    FAIL() << "the run never completed";
}

TEST_F(ConfWriteSafety, InterruptionAtAnyWriteLeavesNoMagicOrTheWholePartition) {
    check_every_interruption(image_file(dir / "out.img"), dir.path(), old_partition);

    write_file(dir / "card.img", std::string(1 << 20, '\xee'));
    loop_device loop(dir / "card.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    std::string card = old_partition + std::string((1 << 20) - old_partition.size(), '\xee');
    check_every_interruption(block_device(loop.device()), dir.path(), card);
}

// Standard output whose reader has gone, as with `| head -c 1`: the partition is still
// written whole, the exit status is the partition's, and standard error says what was lost.
TEST_F(ConfWriteSafety, ClosedStandardOutputNeverStopsTheWrite) {
    for (int i = 0; i < 300; ++i) // a report larger than any pipe buffer
        write_file(conf / "files" / ("file-" + std::to_string(i)), pattern(10, i));
    ASSERT_EQ(run_conf({"conf", "expected.img"}, dir.path()).status, 0);
    run_result r = run_conf({"conf", "out.img"}, dir.path(), {}, output::closed_pipe);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "kelvo-conf: the report could not be written: " + error_text(EPIPE) + "\n");
    EXPECT_TRUE(read_file(dir / "out.img") == read_file(dir / "expected.img"));
}

// No new file is left beside an image file after a failure.
void expect_no_new_file(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_FALSE(e.path().filename().string().starts_with(".kelvo-conf.")) << e.path();
}

// The superblock is written before the last flush; where that flush fails, the partition was
// never confirmed on storage and must not keep its mark. An image file is not replaced at all.
TEST_F(ConfWriteSafety, FailedFinalFlushTakesTheSuperblockBack) {
    write_file(dir / "out.img", old_partition);
    run_result r =
        run_conf_in_process({"conf", "out.img"}, dir.path(), with_device_faults("sync:EIO"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(r.out.rfind("ERROR")),
              "ERROR: failed writing bootfs!!! " + error_text(EIO) + "\n");
    EXPECT_TRUE(read_file(dir / "out.img") == old_partition);
    expect_no_new_file(dir.path());

    write_file(dir / "card.img", std::string(1 << 20, '\xee'));
    loop_device loop(dir / "card.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    r = run_conf_in_process({"conf", loop.device()}, dir.path(), with_device_faults("sync:EIO"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(loop.device(), 0, 2048), std::string(2048, '\0'));
    EXPECT_EQ(read_file(loop.device(), 2048, 65536), new_partition.substr(2048, 65536));
}

// A closed standard output is not reused for the target or an input, so the report is never
// written into either.
TEST_F(ConfWriteSafety, ClosedStandardDescriptorsAreNotReused) {
    if (testing_arm64()) GTEST_SKIP() << "the shell starts the host build";
    // Without extra files, the target is the first file opened once boot.conf is closed; a
    // report of some 130 KB is written out while the target is open.
    fs::remove(conf / "files/f");
    std::string slots;
    for (int i = 0; i < 32; ++i)
        slots += "no = " + std::to_string(i) + "\nname = s\nbootargs = " + std::string(4000, 'x') +
                 "\nlinux = k\natf = a\ndtb = d\n";
    write_file(conf / "boot.conf", slots);
    ASSERT_EQ(run_conf({"conf", "expected.img"}, dir.path()).status, 0);
    const std::string expected = read_file(dir / "expected.img");
    std::string kernel = read_file(conf / "k");
    for (const char* closing : {"exec >&-", "exec <&- >&- 2>/dev/null"}) {
        SCOPED_TRACE(closing);
        fs::remove(dir / "out.img");
        run_result r = run_command(
            {"sh", "-c", std::string(closing) + " && exec \"$0\" conf out.img", KELVO_DEFAULT_CONF},
            dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(read_file(dir / "out.img") == expected);
        EXPECT_TRUE(read_file(conf / "k") == kernel);
    }
    // Nothing is lost without a word where standard error is still open.
    run_result r = run_command(
        {"sh", "-c", "exec >&- && exec \"$0\" conf out.img", KELVO_DEFAULT_CONF}, dir.path());
    EXPECT_EQ(r.err, "kelvo-conf: the report could not be written: " + error_text(EBADF) + "\n");
}

// The layout is planned from the sources' sizes before the target is opened; a source that
// changes size before its copy is done would be stored cut or run into the next payload.
TEST_F(ConfWriteSafety, SourceThatChangesSizeFailsTheWriteWithoutASuperblock) {
    struct change_case {
        const char* what;
        std::string command; // run as the first payload's copy starts
    };
    const change_case cases[] = {
        {"grows", "printf more >> conf/k"},
        {"shrinks", "truncate -s 100 conf/k"},
    };
    const std::string kernel = read_file(conf / "k");
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(conf / "k", kernel);
        write_file(dir / "out.img", old_partition);
        run_result r = run_conf_in_process({"conf", "out.img"}, dir.path(),
                                           with_device_faults("copy+67584#1:run", c.command));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.ends_with("ERROR: " + (conf / "k").string() +
                                    " changed while the partition was written\n"))
            << r.out;
        EXPECT_TRUE(read_file(dir / "out.img") == old_partition);
        expect_no_new_file(dir.path());
    }
}

// Standard output redirected into the target would put the report into the partition.
TEST_F(ConfWriteSafety, StandardOutputIntoTheTargetIsRefused) {
    if (testing_arm64()) GTEST_SKIP() << "the shell starts the host build";
    struct redirect_case {
        const char* redirect;
        std::string err; // where the message can still go
    };
    const redirect_case cases[] = {
        {">>out.img", "ERROR: target 'out.img' is also the standard output or error\n"},
        {"2>>out.img >>out.img", ""},
    };
    for (const redirect_case& c : cases) {
        SCOPED_TRACE(c.redirect);
        write_file(dir / "out.img", old_partition);
        run_result r = run_command(
            {"sh", "-c", "exec \"$0\" conf out.img " + std::string(c.redirect), KELVO_DEFAULT_CONF},
            dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(read_file(dir / "out.img") == old_partition);
    }
}

// Each refusal comes before the target is written: the old partition stays as it was.
TEST_F(ConfWriteSafety, RefusalsLeaveTheTargetUntouched) {
    ASSERT_EQ(mkfifo((conf / "fifo").c_str(), 0644), 0);
    fs::create_symlink(conf / "boot.conf", dir / "conf-link");
    const std::string not_regular = "' (not a regular file)\n";
    struct refusal {
        std::string boot_conf; // replaces the minimal configuration where set
        std::string target;
        std::string out;
    };
    const refusal cases[] = {
        {"no = 0\nname = a\nlinux = k\natf = a\ndtb = files\n", "out.img",
         "ERROR: Can't open file 'conf/files" + not_regular},
        {"no = 0\nname = a\nlinux = fifo\natf = a\ndtb = d\n", "out.img",
         "ERROR: Can't open file 'conf/fifo" + not_regular},
        {"no = 0\nname = a\nlinux = /dev/zero\natf = a\ndtb = d\n", "out.img",
         "ERROR: Can't open file '/dev/zero" + not_regular},
        {"", "conf/boot.conf", "ERROR: target 'conf/boot.conf' is also an input file\n"},
        {"", "conf-link", "ERROR: target 'conf-link' is also an input file\n"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.target + ": " + c.out);
        write_file(conf / "boot.conf", c.boot_conf.empty() ? minimal_slot : c.boot_conf);
        write_file(dir / "out.img", old_partition);
        std::string before = read_file(dir / c.target);
        run_result r = run_conf({"conf", c.target}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(read_file(dir / c.target) == before);
        EXPECT_TRUE(read_file(dir / "out.img") == old_partition);
    }
}

TEST_F(ConfWriteSafety, ImageFileInUseByAnotherRunIsRefused) {
    write_file(dir / "out.img", old_partition);
    int holder = open((dir / "out.img").c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    run_result r = run_conf({"conf", "out.img"}, dir.path());
    close(holder);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: target 'out.img' is in use by another process\n");
    EXPECT_TRUE(read_file(dir / "out.img") == old_partition);
}

TEST_F(ConfWriteSafety, TooSmallBlockDeviceIsRefusedBeforeAnyWrite) {
    // Too small: one byte less than the partition needs.
    std::uint64_t needed = new_partition.size();
    write_file(dir / "small.img",
               old_partition + std::string(needed - 512 - old_partition.size(), 'x'));
    loop_device small(dir / "small.img");
    if (small.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    std::string before = read_file(dir / "small.img");
    run_result r = run_conf({"conf", small.device()}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: " + small.device() + " is too small: the partition needs " +
                         std::to_string(needed) + " bytes, the device holds " +
                         std::to_string(needed - 512) + "\n");
    EXPECT_TRUE(read_file(dir / "small.img") == before);
}

TEST_F(ConfWriteSafety, WholeDiskWithPartitionsIsRefused) {
    // A whole disk whose partition table the kernel has read: one primary partition from
    // sector 2048 to the end, in a classic boot record.
    std::string disk_bytes(4 << 20, '\0');
    const unsigned char entry[16] = {0, 0, 0, 0, 0x83, 0, 0, 0, 0x00, 0x08, 0, 0, 0x00, 0x18, 0, 0};
    disk_bytes.replace(446, 16, reinterpret_cast<const char*>(entry), 16);
    disk_bytes[510] = '\x55';
    disk_bytes[511] = '\xaa';
    write_file(dir / "disk.img", disk_bytes);
    loop_device disk(dir / "disk.img", true);
    if (disk.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    std::string name = fs::path(disk.device()).filename().string();
    if (!fs::exists("/sys/block/" + name + "/" + name + "p1"))
        GTEST_SKIP() << "this kernel reads no partition tables";
    std::string before = read_file(dir / "disk.img");
    run_result r = run_conf({"conf", disk.device()}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: " + disk.device() +
                         " is a whole disk with partitions; name one of its partitions\n");
    EXPECT_TRUE(read_file(dir / "disk.img") == before);
}

// A path is used whole however long it is; the system's own limit is the only one.
TEST_F(ConfWriteSafety, LongConfigurationPathIsNotCut) {
    fs::path deep = "long";
    while (deep.string().size() < 1016)
        deep /= std::string(60, 'd');
    fs::create_directories(dir / deep);
    fs::copy(conf, dir / deep, fs::copy_options::recursive);
    run_result r = run_conf({deep.string(), "out.img"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_file(dir / "out.img") == new_partition);
}

} // namespace
} // namespace kt
