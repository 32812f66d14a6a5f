// Every I/O call of both programs, made to fail in turn: the exact message, exit status 1, and
// never a success after a failed write. The calls to the target and to the exported partition
// fail in the device the programs write through, run in process, so that every build meets
// them; the calls to the system that the device does not make (opening, naming, reporting,
// and the partial transfers below the device) fail in the host build's system calls.

#include "fault_trace.h"
#include "harness.h"
#include "partition.h"

#include <gtest/gtest.h>
#include <regex>
#include <set>

namespace kt {
namespace {

struct fault_case {
    std::string rules;
    std::string out_tail; // the end of standard output
    std::string err;
    int status;
};

class FaultTable : public ::testing::Test {
  protected:
    void SetUp() override {
        make_minimal_conf(dir / "conf", {.kernel = 200000});
        write_file(dir / "conf/files/f", pattern(300, 4));
    }
    void check(const fault_case& c, const run_result& r) {
        SCOPED_TRACE(c.rules);
        EXPECT_EQ(r.status, c.status);
        ASSERT_GE(r.out.size(), c.out_tail.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - c.out_tail.size()), c.out_tail) << r.out;
        EXPECT_EQ(r.err, c.err);
    }
    scratch_dir dir;
};

// The calls to the system itself fail through the fault library, which acts on the host
// build's calls alone.
class SystemFaultTable : public FaultTable {
  protected:
    void SetUp() override {
        if (testing_arm64()) GTEST_SKIP() << "system calls are made to fail in the host build only";
        FaultTable::SetUp();
    }
};

TEST_F(FaultTable, Compiler) {
    const std::string writing = "ERROR: failed writing bootfs!!! ";
    const std::string eio = error_text(EIO), enospc = error_text(ENOSPC);
    const std::string reading_kernel = "ERROR: can't read " + (dir / "conf/k").string() + ": ";
    const std::string total = "Total filesystem size 263 KiB\n\n";
    const fault_case cases[] = {
        {"write+0#1:EIO", writing + eio + "\n", "", 1}, // the superblock's zeros
        {"flush#1:EIO", writing + eio + "\n", "", 1},
        {"write+2048#1:EIO", writing + eio + "\n", "", 1}, // the positions' zeros
        {"copy-file#1:EIO", "Data space:\n\n" + reading_kernel + eio + "\n", "", 1}, // its source
        {"copy+67584#1:ENOSPC", "Data space:\n\n" + writing + enospc + "\n", "", 1},
        {"truncate#1:EIO", "(size 0 KiB)\n" + writing + eio + "\n", "", 1},     // to the end
        {"write+2048#2:EIO", "conf/files/f\n\n" + writing + eio + "\n", "", 1}, // positions
        {"flush#2:EIO", "conf/files/f\n\n" + writing + eio + "\n", "", 1},
        {"write+0#2:EIO", "conf/files/f\n\n" + writing + eio + "\n", "", 1}, // superblock
        {"sync:EIO", total + writing + eio + "\n", "", 1},
    };
    for (const fault_case& c : cases) {
        fs::remove(dir / "out.img");
        check(c, run_conf_in_process({"conf", "out.img"}, dir.path(), with_device_faults(c.rules)));
        EXPECT_FALSE(fs::exists(dir / "out.img")) << c.rules;
    }
}

TEST_F(SystemFaultTable, Compiler) {
    const std::string writing = "ERROR: failed writing bootfs!!! ";
    const std::string eio = error_text(EIO), eacces = error_text(EACCES);
    const std::string enospc = error_text(ENOSPC), epipe = error_text(EPIPE);
    const std::string no_copy = "copy_file_range:EXDEV,"; // the read/write loop does it all
    const std::string total = "Total filesystem size 263 KiB\n\n";
    const std::string parent = dir.path().filename().string();
    const std::string reading_kernel = "ERROR: can't read " + (dir / "conf/k").string() + ": ";
    const fault_case cases[] = {
        {"open@conf/boot.conf:EACCES", "ERROR: can't open conf/boot.conf\n", "", 1},
        {"realpath@conf/k:EACCES", "ERROR: Can't resolve path 'conf/k' (" + eacces + ")\n", "", 1},
        {"open@conf/k:EACCES", "ERROR: Can't open file 'conf/k' (" + eacces + ")\n", "", 1},
        {"opendir@conf/files:EACCES", "ERROR: Can't open directory 'conf/files'\n", "", 1},
        {"readdir@conf/files:EIO", "ERROR: failed to read directory 'conf/files'\n", "", 1},
        {"stat@conf/files/f:EIO", "ERROR: failed to stat conf/files/f\n", "", 1},
        // The new image file, made without a name in the directory where the image goes, or
        // with one where the file system makes no file without.
        {"openat@" + parent + ":EACCES",
         "ERROR: can't make a new file beside out.img: " + eacces + "\n", "", 1},
        {"openat@" + parent + ":EOPNOTSUPP,openat@out.img:EACCES",
         "ERROR: can't make a new file beside out.img: " + eacces + "\n", "", 1},
        // Its mode, which vfat keeps for the mount alone and refuses to change for a file.
        {"fchmod@out.img:EPERM", total, "", 0},
        {"fchmod@out.img:EIO", "", sys_error("can't open block device\n", EIO), 1},
        // Its first bytes are read when the layout is planned, before the target is touched.
        {"pread@conf/k#1:EIO", reading_kernel + eio + "\n", "", 1},
        {"fstat@conf/k#2:EIO", reading_kernel + eio + "\n", "", 1},
        // A source that fails in the copy's own loop is told as the source's error.
        {no_copy + "pread@conf/k#2:EIO", "Data space:\n\n" + reading_kernel + eio + "\n", "", 1},
        {"fstat@conf/k#3:EIO", "Data space:\n\n" + reading_kernel + eio + "\n", "", 1}, // before
        {"fstat@conf/k#4:EIO", "Data space:\n\n" + reading_kernel + eio + "\n", "", 1}, // after
        // The system calls beneath the device: a failing one is its error.
        {no_copy + "pwrite@out.img+67584#1:ENOSPC", "Data space:\n\n" + writing + enospc + "\n", "",
         1},
        {"fdatasync@out.img#1:EIO", writing + eio + "\n", "", 1},
        {"fsync@out.img:EIO", total + writing + eio + "\n", "", 1},
        {"close@out.img:EIO", "Total filesystem size 263 KiB\n\n" + writing + eio + "\n", "", 1},
        // A short write is continued with the rest: no failure.
        {"pwrite@out.img+0#1:short", total, "", 0},
        {no_copy + "pwrite@out.img+67584#1:short", total, "", 0},
        {"pwrite@out.img+2048#1:short", total, "", 0},
        {"pwrite@out.img+0#2:short", total, "", 0},
        // A report that cannot be written never stops the write.
        {"vfprintf@stdout#1:EPIPE", total,
         "kelvo-conf: the report could not be written: " + epipe + "\n", 0},
        {"fflush@stdout:ENOSPC", total,
         "kelvo-conf: the report could not be written: " + enospc + "\n", 0},
        // Special files cannot sync; that is no failure of the write.
        {"fsync@out.img:EINVAL", "Total filesystem size 263 KiB\n\n", "", 0},
        {"fsync@out.img:EROFS", "Total filesystem size 263 KiB\n\n", "", 0},
    };
    for (const fault_case& c : cases) {
        fs::remove(dir / "out.img");
        check(c, run_conf({"conf", "out.img"}, dir.path(), with_faults(c.rules)));
    }
}

// An image file that is there already: its lock, and its replacement. Until the new file is
// renamed over it, every failure leaves it as it was and removes the new file.
TEST_F(SystemFaultTable, CompilerReplacingAnImageFile) {
    const std::string writing = "ERROR: failed writing bootfs!!! ";
    const std::string eio = error_text(EIO), eacces = error_text(EACCES);
    const std::string total = "Total filesystem size 263 KiB\n\n";
    const std::string parent = dir.path().filename().string();
    // The old image holds another version of the extra file, so a replacement shows.
    write_file(dir / "conf/files/f", pattern(300, 9));
    ASSERT_EQ(run_conf({"conf", "old.img"}, dir.path()).status, 0);
    write_file(dir / "conf/files/f", pattern(300, 4));
    const std::string old = read_file(dir / "old.img");
    struct replacing_case {
        fault_case c;
        bool replaced;
    };
    const replacing_case cases[] = {
        {{"open@out.img:EACCES", "", sys_error("can't open block device\n", EACCES), 1}, false},
        {{"flock@out.img:EIO", "", sys_error("can't open block device\n", EIO), 1}, false},
        {{"flock@out.img:EAGAIN", "ERROR: target 'out.img' is in use by another process\n", "", 1},
         false},
        {{"renameat@out.img:EIO", total + writing + eio + "\n", "", 1}, false},
        {{"linkat@out.img:EIO", total + writing + eio + "\n", "", 1}, false},
        // Once the new file is in place, a directory that cannot be flushed is still told.
        {{"fsync@" + parent + ":EIO", total + writing + eio + "\n", "", 1}, true},
    };
    for (const replacing_case& r : cases) {
        fs::copy_file(dir / "old.img", dir / "out.img", fs::copy_options::overwrite_existing);
        check(r.c, run_conf({"conf", "out.img"}, dir.path(), with_faults(r.c.rules)));
        std::string after = read_file(dir / "out.img");
        EXPECT_EQ(after.compare(0, 8, ":BOOTFS:"), 0) << r.c.rules;
        EXPECT_EQ(after == old, !r.replaced) << r.c.rules;
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".kelvo-conf.")) << r.c.rules;
    }
}

// What cannot be read back is not verified: the run fails, naming the target, and a device
// loses its superblock. On a device the first read at 0 is that of the card it held.
TEST_F(FaultTable, CompilerReadingBack) {
    struct reading_case {
        const char* image_rules;
        const char* device_rules;
    };
    const reading_case cases[] = {
        {"read+0:EIO", "read+0#2:EIO"},       // the superblock and the block positions
        {"read+67584:EIO", "read+67584:EIO"}, // the first payload
    };
    auto failed = [](const std::string& target) {
        return "Total filesystem size 263 KiB\n\nERROR: can't read " + target + ": " +
               error_text(EIO) + "\n";
    };
    for (const reading_case& c : cases) {
        check({c.image_rules, failed("out.img"), "", 1},
              run_conf_in_process({"--verify", "conf", "out.img"}, dir.path(),
                                  with_device_faults(c.image_rules)));
        EXPECT_FALSE(fs::exists(dir / "out.img")) << c.image_rules;
    }
    write_file(dir / "card.img", std::string(1 << 20, '\xee'));
    loop_device loop(dir / "card.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    for (const reading_case& c : cases) {
        check({c.device_rules, failed(loop.device()), "", 1},
              run_conf_in_process({"--verify", "conf", loop.device()}, dir.path(),
                                  with_device_faults(c.device_rules)));
        EXPECT_EQ(read_file(loop.device(), 0, 2048), std::string(2048, '\0')) << c.device_rules;
    }
}

// Every read of the target before a write, in every mode: the card it held, whether it holds
// one to update, its metadata and the payloads an update or a check compares. Each is told as
// a read of the target, and nothing is written.
TEST_F(FaultTable, CompilerReadingTheTarget) {
    ASSERT_EQ(run_conf({"conf", "card.img"}, dir.path()).status, 0);
    write_file(dir / "conf/files/f", pattern(300, 9)); // so that an update compares and writes
    const std::string card = read_file(dir / "card.img");
    const std::string failed = "ERROR: can't read card.img: " + error_text(EIO) + "\n";
    struct reading_case {
        std::vector<std::string> options;
        const char* rules;
        int status;
    };
    const reading_case cases[] = {
        {{}, "read+0#1:EIO", 1},               // the card it held
        {{"--update"}, "read+0#1:EIO", 1},     // whether it holds one
        {{"--update"}, "read+2048#1:EIO", 1},  // the block positions
        {{"--update"}, "read+67584#1:EIO", 1}, // the kernel, compared with its source
        {{"--check"}, "read+0#1:EIO", 2},      // the superblock
        {{"--check"}, "read+2048#1:EIO", 2},   // the block positions
        {{"--check"}, "read+67584#1:EIO", 2},  // the kernel
    };
    for (const reading_case& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"conf", "card.img"});
        SCOPED_TRACE(testing::PrintToString(args));
        run_result r = run_conf_in_process(args, dir.path(), with_device_faults(c.rules));
        check({c.rules, failed, "", c.status}, r);
        EXPECT_EQ(r.out, failed);
        EXPECT_TRUE(read_file(dir / "card.img") == card);
    }
}

// Runs of the compiler one after the other in one process, as a fuzz target makes them: a
// failure undoes only what its own run made. Between two failing full writes, an update that
// finds its card up to date ends with that image file open to be shortened, as an update does
// until it is complete; the failure after it leaves that card, and the old file it replaces,
// as they were.
TEST_F(FaultTable, EachRunInOneProcessUndoesOnlyItsOwn) {
    ASSERT_EQ(run_conf({"conf", "a.img"}, dir.path()).status, 0);
    const std::string a = read_file(dir / "a.img");
    write_file(dir / "b.img", pattern(a.size() + 100000, 7)); // no card, longer than a.img
    const std::string b = read_file(dir / "b.img");
    run_result r = run_conf_in_process(
        {"conf", "a.img", ";", "conf", "--update", "conf", "a.img", ";", "conf", "conf", "b.img"},
        dir.path(), with_device_faults("write+2048#1:EIO"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("ERROR: failed writing bootfs!!! " + error_text(EIO) + "\n"))
        << r.out;
    EXPECT_EQ(r.err, "kelvo-fault-run: status 1\nkelvo-fault-run: status 0\n");
    EXPECT_TRUE(read_file(dir / "a.img") == a);
    EXPECT_TRUE(read_file(dir / "b.img") == b);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path()))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"a.img", "b.img", "conf"}));
}

// An update that copies a range only the card holds to another place on the card: its read, its
// write and the read-back of the copy each fail in turn. Each ends the run with the error before
// anything names the copy: the card still means what it meant.
TEST_F(FaultTable, CompilerMovingBytesOnlyTheCardHolds) {
    auto boot_conf = [&](const std::string& kernel, bool gone) {
        std::string text = "no = 1\nname = b\nlinux = " + kernel + "\natf = a\ndtb = d\n";
        if (gone) text = "no = 0\nname = gone\nlinux = k0\natf = a\ndtb = d\n" + text;
        write_file(dir / "conf/boot.conf", text);
    };
    write_file(dir / "conf/a", pattern(1024, 5));
    write_file(dir / "conf/d", device_tree(1024, 6));
    write_file(dir / "conf/k0", pattern(1024, 7));
    write_file(dir / "conf/k1", pattern(512, 8));
    write_file(dir / "conf/k3", pattern(1536, 9));
    fs::remove(dir / "conf/files/f");
    boot_conf("k1", true);
    ASSERT_EQ(run_conf({"conf", "card.img"}, dir.path()).status, 0);
    // Two free sectors at the end; slot 0's kernel removed leaves two in the middle.
    write_file(dir / "card.img", read_file(dir / "card.img") + std::string(1024, '\0'));
    boot_conf("k1", false);
    ASSERT_EQ(run_conf({"--update", "conf", "card.img"}, dir.path()).status, 0);
    const std::string before = read_file(dir / "card.img");
    // No file holds slot 1's old kernel any more; the new one needs its range and more.
    fs::remove(dir / "conf/k1");
    boot_conf("k3", false);
    const std::uint64_t from = conf_block(dir / "card.img", 1)->images[0].payload.offset;
    run_result traced =
        run_conf_in_process({"--update", "conf", "card.img"}, dir.path(), with_device_trace());
    ASSERT_EQ(traced.status, 0) << traced.out;
    EXPECT_NE(traced.out.find("512 bytes moved"), std::string::npos) << traced.out;
    std::optional<std::uint64_t> to;
    const auto calls = device_calls(traced.err);
    for (std::size_t i = 0; i + 1 < calls.size() && !to; ++i)
        if (calls[i].function == "read" && calls[i].offset == from &&
            calls[i + 1].function == "write")
            to = calls[i + 1].offset;
    ASSERT_TRUE(to) << traced.err;
    const std::string fails_writing = "ERROR: failed writing bootfs!!! " + error_text(EIO) + "\n";
    const std::string fails_reading = "ERROR: can't read card.img: " + error_text(EIO) + "\n";
    for (const std::string& rule :
         {"read+" + std::to_string(from) + "#1:EIO", "write+" + std::to_string(*to) + "#1:EIO",
          "read+" + std::to_string(*to) + "#1:EIO", std::string("drop-cache#1:kill")}) {
        SCOPED_TRACE(rule);
        write_file(dir / "card.img", before);
        run_result r = run_conf_in_process({"--update", "conf", "card.img"}, dir.path(),
                                           with_device_faults(rule));
        if (rule.ends_with(":kill")) {
            EXPECT_EQ(r.status, -1);
        } else {
            const std::string& fails = rule.starts_with("read") ? fails_reading : fails_writing;
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.out.ends_with(fails)) << r.out;
        }
        EXPECT_EQ(read_file(dir / "card.img").substr(0, 67584), before.substr(0, 67584))
            << "a position was switched";
    }
}

// Slot 1's device tree is also the listed file, which the export then links.
void make_partition_to_export(const scratch_dir& dir) {
    write_file(dir / "conf/boot.conf",
               minimal_slot + "no = 1\nname = b\nlinux = k\natf = a\ndtb = files/f\n");
    ASSERT_EQ(run_conf({"conf", "part.img"}, dir.path()).status, 0);
}

TEST_F(FaultTable, Exporter) {
    make_partition_to_export(dir);
    const std::string reading = "ERROR: failed reading bootfs!!! ";
    const std::string eio = error_text(EIO);
    const fault_case cases[] = {
        {"read+0:EIO", reading + eio + "\n", "", 1},    // the superblock
        {"read+2048:EIO", reading + eio + "\n", "", 1}, // the block positions
        {"copy+67584:EIO", "ERROR: failed reading bootfs: " + eio + "\n", "",
         1}, // the first payload
        {"copy-file#1:ENOSPC", "ERROR: failed writing linux-0.img: " + error_text(ENOSPC) + "\n",
         "", 1},
    };
    for (const fault_case& c : cases) {
        fs::remove_all(dir / "out");
        check(c,
              run_unconf_in_process({"out", "part.img"}, dir.path(), with_device_faults(c.rules)));
    }
    // The listing reads each image's first bytes, and for its JSON the whole of each payload.
    const fault_case listing[] = {
        {"read+2048:EIO", reading + eio + "\n", "", 1},
        {"read+67584#1:EIO", reading + eio + "\n", "", 1}, // the kernel's first bytes
        {"read+67584#3:EIO", reading + eio + "\n", "", 1}, // its digest, once both slots looked
    };
    for (const fault_case& c : listing) {
        check(c, run_unconf_in_process({"--list", "--json", "part.img"}, dir.path(),
                                       with_device_faults(c.rules)));
    }
}

TEST_F(SystemFaultTable, Exporter) {
    make_partition_to_export(dir);
    const std::string reading = "ERROR: failed reading bootfs!!! ";
    const std::string eio = error_text(EIO), eacces = error_text(EACCES);
    const std::string boot_conf = "ERROR: Failed to write boot.conf\n";
    const std::string no_copy = "copy_file_range:EXDEV,";
    const std::string parent = dir.path().filename().string();
    const std::string not_made = "kelvo-unconf: out: the directory could not be made\n";
    const fault_case cases[] = {
        {"open@part.img:EACCES", "", sys_error("can't open block device for reading\n", EACCES), 1},
        {"fstat@part.img:EIO", "", sys_error("can't open block device for reading\n", EIO), 1},
        {"pread@part.img+0:EIO", reading + eio + "\n", "", 1}, // the superblock
        {"pread@part.img+0#1:short", "", "", 0},               // continued with the rest
        {"open@" + parent + ":EACCES", "", sys_error("can't mkdir conf dir\n", EACCES) + not_made,
         1},
        {"mkdirat@out:EACCES", "", sys_error("can't mkdir conf dir\n", EACCES) + not_made, 1},
        {"openat@out#1:EACCES", "", sys_error("can't chdir to conf dir\n", EACCES), 1},
        {"openat@out/boot.conf:EACCES", boot_conf, "", 1},
        {"fdopen@out/boot.conf:ENOMEM", boot_conf, "", 1},
        {"mkdirat@out/files:EACCES", "", sys_error("can't mkdir files dir\n", EACCES), 1},
        {"openat@out/files#1:EACCES", "", sys_error("can't mkdir files dir\n", EACCES), 1},
        {"mkdirat@out/splash:EACCES", "", sys_error("can't mkdir splash dir\n", EACCES), 1},
        {"openat@out/splash#1:EACCES", "", sys_error("can't mkdir splash dir\n", EACCES), 1},
        {"vfprintf@out/boot.conf#1:ENOSPC", boot_conf, "", 1}, // the device_id line
        {"pread@part.img+2048#1:short", "", "", 0},            // block position 1
        {"vfprintf@out/boot.conf#3:ENOSPC", boot_conf, "", 1}, // the name line of slot 0
        {"openat@out/linux-0.img:EACCES", "ERROR: failed opening linux-0.img: " + eacces + "\n", "",
         1},
        {no_copy + "pwrite@out/linux-0.img:ENOSPC",
         "ERROR: failed writing linux-0.img: " + error_text(ENOSPC) + "\n", "", 1},
        {no_copy + "pwrite@out/linux-0.img#1:short", "", "", 0}, // continued with the rest
        {"close@out/linux-0.img:EIO", "ERROR: failed writing linux-0.img: " + eio + "\n", "", 1},
        // Where no link can be made, the listed file is copied, and the copy meets its own faults.
        {"linkat@out/files/f:EPERM", "", "", 0},
        {"linkat@out/files/f:EMLINK,openat@out/files/f:EACCES",
         "ERROR: failed opening files/f: " + eacces + "\n", "", 1},
        {"linkat@out/files/f:EPERM,close@out/files/f:EIO",
         "ERROR: failed writing files/f: " + eio + "\n", "", 1},
        {"fflush@out/boot.conf:ENOSPC", boot_conf, "", 1},
        {"fclose@out/boot.conf:EIO", boot_conf, "", 1},
    };
    for (const fault_case& c : cases) {
        fs::remove_all(dir / "out");
        check(c, run_unconf({"out", "part.img"}, dir.path(), with_faults(c.rules)));
    }
}

// A rule that cannot be read must fail the run, or a row could pass without its fault.
TEST_F(FaultTable, UnreadableRuleEndsTheRun) {
    struct unreadable {
        const char* rules;
        const char* bad; // the rule that is told
    };
    const unreadable cases[] = {
        {"write#0:EIO", "write#0:EIO"},
        {"write:ENOTANERROR", "write:ENOTANERROR"},
        {"write", "write"},
        {"pwrite:EIO", "pwrite:EIO"},             // a system call, not a call of the device
        {"write#2+0:EIO", "write#2+0:EIO"},       // the offset after the count
        {"write+x:EIO", "write+x:EIO"},           // no number
        {"write+:EIO", "write+:EIO"},             // no number at all
        {"write+-1:EIO", "write+-1:EIO"},         // no offset is negative
        {"flush+0:EIO", "flush+0:EIO"},           // a flush has no offset
        {"write|sync+0:EIO", "write|sync+0:EIO"}, // nor has a sync
        {"write||sync:EIO", "write||sync:EIO"},
        {"write:EIO,,sync:EIO", ""},           // an empty rule between two
        {"sync:EIO,write+2048", "write+2048"}, // the second of two
    };
    for (const unreadable& c : cases) {
        SCOPED_TRACE(c.rules);
        run_result r =
            run_conf_in_process({"conf", "out.img"}, dir.path(), with_device_faults(c.rules));
        EXPECT_EQ(r.status, 99);
        EXPECT_EQ(r.err, "kelvo-fault-run: cannot read the rule '" + std::string(c.bad) + "'\n");
        EXPECT_FALSE(fs::exists(dir / "out.img"));
    }
}

TEST_F(SystemFaultTable, UnreadableRuleEndsTheRun) {
    for (const char* rules : {
             "write@out.img#0:EIO", "write@out.img:ENOTANERROR", "write",
             "pwrite@out.img#2+0:EIO",     // the offset after the count
             "pwrite@out.img+x:EIO",       // no number
             "pwrite@out.img+:EIO",        // no number at all
             "pwrite@out.img+-1:EIO",      // no offset is negative
             "write@out.img+0:EIO",        // write has no offset
             "pwrite|fsync@out.img+0:EIO", // nor has fsync
             "pwrite+0:EIO",               // an offset in no file named
             "pwrite@+0:EIO",              // the same
         }) {
        SCOPED_TRACE(rules);
        run_result r = run_conf({"conf", "out.img"}, dir.path(), with_faults(rules));
        EXPECT_EQ(r.status, 99);
        EXPECT_EQ(r.err, "kelvo-fault: cannot read the rule '" + std::string(rules) + "'\n");
    }
}

// The trace names every call the library sees by the keys a rule would use for it; a call with
// an offset also by its offset, counted among the calls at that offset.
TEST_F(SystemFaultTable, TraceListsCallsByTheirKeys) {
    env_list env = with_faults("");
    env.push_back("KELVO_FAULT_TRACE=1");
    run_result r = run_conf({"conf", "out.img"}, dir.path(), env);
    ASSERT_EQ(r.status, 0) << r.err;
    // The partition goes into a new file without a name in the directory of out.img, which a
    // rule's "out.img" also names, and which is linked as ours once complete.
    auto quoted = [](const std::string& text) {
        return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    };
    const std::string parent = quoted(dir.path().string());
    const std::string target = parent + R"(/#[0-9]+ \(deleted\))";
    const std::string pwrite = "pwrite@" + target;
    const std::string kernel = quoted((dir / "conf/k").string());
    for (const std::string& line : {
             "fault-trace: open@" + quoted((dir / "conf/boot.conf").string()) + "#1\n",
             "fault-trace: openat@" + parent + "#1\n",
             "fault-trace: " + pwrite + "#1 " + pwrite + "\\+0#1\n",    // the superblock's zeros
             "fault-trace: " + pwrite + "#2 " + pwrite + "\\+2048#1\n", // the positions' zeros
             "fault-trace: " + pwrite + "#7 " + pwrite + "\\+2048#2\n", // the positions
             "fault-trace: " + pwrite + "#8 " + pwrite + "\\+0#2\n",    // the superblock
             "fault-trace: pread@" + kernel + "#1 pread@" + kernel + "\\+0#1\n", // its first bytes
             "fault-trace: fsync@" + target + "#1\n",
             "fault-trace: linkat@" + parent + R"(/\.kelvo-conf\.out\.img\.[A-Za-z0-9]{6}#1)" +
                 "\n",
             "fault-trace: renameat@" + quoted((dir / "out.img").string()) + "#1\n",
             "fault-trace: fsync@" + parent + "#1\n",
         })
        EXPECT_TRUE(std::regex_search(r.err, std::regex(line))) << line << r.err;
    EXPECT_FALSE(std::regex_search(r.err, std::regex(pwrite + "#9"))) << r.err;
    EXPECT_FALSE(std::regex_search(r.err, std::regex(pwrite + "\\+0#3"))) << r.err;
}

} // namespace
} // namespace kt
