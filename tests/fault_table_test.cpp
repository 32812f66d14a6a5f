// Every I/O call of both programs, made to fail in turn: the exact message, exit status 1, and
// never a success after a failed write.

#include "harness.h"

#include <gtest/gtest.h>

namespace kt {
namespace {

struct fault_case {
    const char* rules;
    std::string out_tail; // the end of standard output
    std::string err;
    int status;
};

std::string errtext_of(int e) { return error_text(e); }

class FaultTable : public ::testing::Test {
protected:
    void SetUp() override {
        if (testing_arm64())
            GTEST_SKIP() << "faults are injected into the host build only";
        make_conf_dir(dir / "conf", "no = 0\nname = a\nlinux = k\natf = a\ndtb = d\n");
        write_file(dir / "conf/k", pattern(200000, 1));
        write_file(dir / "conf/a", pattern(100, 2));
        write_file(dir / "conf/d", pattern(100, 3));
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

TEST_F(FaultTable, Compiler) {
    const std::string writing = "ERROR: failed writing bootfs!!! ";
    const std::string eio = errtext_of(EIO), eacces = errtext_of(EACCES);
    const fault_case cases[] = {
        {"fopen:1:EACCES", "ERROR: can't open conf/boot.conf", "", 1},
        {"realpath:1:EACCES", "ERROR: Can't resolve path 'conf/k' (" + eacces + ")", "", 1},
        {"open:1:EACCES", "ERROR: Can't open file 'conf/k' (" + eacces + ")", "", 1},
        {"opendir:1:EACCES", "ERROR: Can't open directory 'conf/files'\n", "", 1},
        {"readdir:1:EIO", "ERROR: failed to read directory 'conf/files'\n", "", 1},
        {"open:5:EACCES", "", sys_error("can't open block device\n", EACCES), 1},
        {"lseek:1:EIO", writing + eio + "\n", "", 1},                 // the target, to 0
        {"write:1:EIO", writing + eio + "\n", "", 1},                 // the superblock
        {"write:1:short", writing + errtext_of(0) + "\n", "", 1},
        {"lseek:3:EIO", writing + eio + "\n", "", 1},                 // the first payload, to 0
        {"copy_file_range:1:EXDEV,read:2:EIO", writing + eio + "\n", "", 1},
        {"copy_file_range:1:EXDEV,write:2:ENOSPC", writing + errtext_of(ENOSPC) + "\n", "", 1},
        {"copy_file_range:1:EXDEV,write:2:short", writing + errtext_of(0) + "\n", "", 1},
        {"write:2:EIO", writing + eio + "\n", "", 1},                 // block position 1
        {"write:3:short", writing + errtext_of(0) + "\n", "", 1},     // block position 2
        {"write:33:EIO", writing + eio + "\n", "", 1},                // the last position
        {"fsync:1:EIO", "Total filesystem size 263 KiB\n\n" + writing + eio + "\n", "", 1},
        {"close:1:EIO", "Total filesystem size 263 KiB\n\n" + writing + eio + "\n", "", 1},
        // Special files cannot sync; that is no failure of the write.
        {"fsync:1:EINVAL", "Total filesystem size 263 KiB\n\n", "", 0},
        {"fsync:1:EROFS", "Total filesystem size 263 KiB\n\n", "", 0},
    };
    for (const fault_case& c : cases) {
        fs::remove(dir / "out.img");
        check(c, run_conf({"conf", "out.img"}, dir.path(), with_faults(c.rules)));
    }
    // The stat of an entry: which entry comes first is the directory's choice.
    run_result r = run_conf({"conf", "out.img"}, dir.path(), with_faults("stat:1:EIO"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("ERROR: failed to stat conf/files/", 0), 0u) << r.out;
}

TEST_F(FaultTable, Exporter) {
    ASSERT_EQ(run_conf({"conf", "part.img"}, dir.path()).status, 0);
    const std::string reading = "ERROR: failed reading bootfs!!! ";
    const std::string eio = errtext_of(EIO), eacces = errtext_of(EACCES);
    const std::string boot_conf = "ERROR: Failed to write boot.conf\n";
    const fault_case cases[] = {
        {"open:1:EACCES", "", sys_error("can't open block device for reading\n", EACCES), 1},
        {"read:1:EIO", reading + eio + "\n", "", 1}, // the superblock
        {"read:1:short", reading + errtext_of(0) + "\n", "", 1},
        {"mkdir:1:EACCES", "", sys_error("can't mkdir conf dir\n", EACCES), 1},
        {"chdir:1:EACCES", "", sys_error("can't chdir to conf dir\n", EACCES), 1},
        {"open:2:EACCES", boot_conf, "", 1},
        {"mkdir:2:EACCES", "", sys_error("can't mkdir files dir\n", EACCES), 1},
        {"mkdir:3:EACCES", "", sys_error("can't mkdir splash dir\n", EACCES), 1},
        {"vfprintf:1:ENOSPC", boot_conf, "", 1}, // the device_id line
        {"lseek:1:EIO", reading + eio + "\n", "", 1}, // block position 1
        {"read:2:EIO", reading + eio + "\n", "", 1},
        {"read:2:short", reading + errtext_of(0) + "\n", "", 1},
        {"vfprintf:3:ENOSPC", boot_conf, "", 1}, // the name line of slot 0
        {"lseek:2:EIO", reading + eio + "\n", "", 1}, // to the kernel's payload
        {"open:3:EACCES", "ERROR: failed opening linux-0.img: " + eacces + "\n", "", 1},
        {"copy_file_range:1:EXDEV,read:3:EIO", "ERROR: failed reading bootfs: " + eio + "\n", "", 1},
        {"copy_file_range:1:EXDEV,write:1:ENOSPC",
         "ERROR: failed writing linux-0.img: " + errtext_of(ENOSPC) + "\n", "", 1},
        {"copy_file_range:1:EXDEV,write:1:short",
         "ERROR: failed writing linux-0.img: " + errtext_of(0) + "\n", "", 1},
        {"close:1:EIO", "ERROR: failed writing linux-0.img: " + eio + "\n", "", 1},
        {"close:4:EIO", "ERROR: failed writing files/f: " + eio + "\n", "", 1},
        {"fflush:1:ENOSPC", boot_conf, "", 1},
        {"fclose:1:EIO", boot_conf, "", 1},
    };
    for (const fault_case& c : cases) {
        fs::remove_all(dir / "out");
        check(c, run_unconf({"out", "part.img"}, dir.path(), with_faults(c.rules)));
    }
}

} // namespace
} // namespace kt
