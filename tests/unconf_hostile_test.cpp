// The exporter on partitions that no compile writes: every entry is exported or the run says
// why, no byte of the partition is written twice, the partition's end is the same on an image
// file and a block device, and nothing from the partition reaches the terminal raw.

#include "harness.h"
#include "partition_builder.h"

#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

namespace kt {
namespace {

constexpr std::uint32_t L = 'L', I = 'I', A = 'A', D = 'D', S = 'S';
constexpr std::uint32_t at = bootfs::data_space_start;

std::string content_or_missing(const fs::path& path) {
    return fs::is_regular_file(fs::symlink_status(path)) ? read_file(path) : "<missing>";
}

// The bytes the files below root hold, each inode counted once.
std::uint64_t stored_bytes(const fs::path& root) {
    std::set<std::pair<dev_t, ino_t>> seen;
    std::uint64_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st;
        if (lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            seen.insert({st.st_dev, st.st_ino}).second)
            bytes += static_cast<std::uint64_t>(st.st_size);
    }
    return bytes;
}

struct stat status_of(const fs::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("no " + path.string());
    return st;
}

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat x = status_of(a), y = status_of(b);
    return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

struct hostile {
    const char* what;
    partition_builder part;
    std::string out;
    int status;
    std::map<std::string, std::string> kept; // what the export holds afterwards
};

TEST(UnconfHostile, PartitionsThatNoCompileWrites) {
    scratch_dir dir;
    const std::string title = "a\x1b]2;owned\x07", del = "x\x7fy";
    const std::string data = pattern(200);
    auto with_data = [&] { return partition_builder().put(at, data); };
    const std::string named_twice = " is named twice in the partition\n";
    const std::string overlaps = " overlaps another payload in the partition\n";
    const std::string short_read =
        "ERROR: failed reading bootfs!!! unexpected end of the partition\n";
    const std::string no_magic = "WARNING: part.img has no bootfs magic; exporting anyway\n";
    const hostile cases[] = {
        {"two listed files of one name",
         with_data().files(0, {{"dup", at, 3}, {"dup", at + 100, 3}}),
         "ERROR: files/dup" + named_twice,
         1,
         {{"files/dup", data.substr(0, 3)}}},
        {"one name in two file list blocks",
         with_data().files(0, {{"x", at, 3}}).files(5, {{"x", at + 100, 3}}),
         "ERROR: files/x" + named_twice,
         1,
         {{"files/x", data.substr(0, 3)}}},
        {"two kernels in one slot",
         with_data().conf(0, "a", "", {{L, at, 3}, {L, at + 100, 3}}),
         "ERROR: linux-0.img" + named_twice,
         1,
         {{"linux-0.img", data.substr(0, 3)}}},
        {"two splash images in one slot",
         with_data().conf(0, "a", "", {{S, at, 3}, {S, at + 100, 3}}),
         "ERROR: splash/splash-0.img" + named_twice,
         1,
         {}},
        {"two splash types with other high bytes",
         with_data().conf(0, "a", "", {{0x100 | S, at, 3}, {0x200 | S, at + 100, 3}}),
         "ERROR: splash-0.img" + named_twice,
         1,
         {}},
        {"two kernels of one range in one slot are one file",
         with_data().conf(0, "a", "", {{L, at, 3}, {L, at, 3}}),
         "WARNING: no=0 linux will not compile again: the slot has 2, kelvo-conf takes one\n",
         0,
         {{"boot.conf", "device_id = \n\nno = 0\n\tname        = a\n\tbootargs    = \n"
                        "\tlinux       = linux-0.img\n\tlinux       = linux-0.img\n"}}},
        {"images that share their last byte",
         with_data().conf(0, "a", "", {{L, at, 100}, {A, at + 99, 10}}),
         "ERROR: atf-0.img" + overlaps,
         1,
         {{"linux-0.img", data.substr(0, 100)}, {"atf-0.img", "<missing>"}}},
        {"one offset, two lengths",
         with_data().conf(0, "a", "", {{L, at, 10}, {D, at, 20}}),
         "ERROR: dtb-0.img" + overlaps,
         1,
         {}},
        {"a listed file inside an image",
         with_data().conf(0, "a", "", {{L, at, 100}}).files(1, {{"f", at + 10, 5}}),
         "ERROR: files/f" + overlaps,
         1,
         {}},
        {"an image around a listed file",
         with_data().files(0, {{"f", at + 10, 5}}).conf(1, "a", "", {{L, at, 100}}),
         "ERROR: linux-1.img" + overlaps,
         1,
         {}},
        {"adjacent ranges, and empty ones inside others",
         with_data()
             .files(0, {{"a", at, 10}, {"b", at + 10, 10}, {"e", at + 5, 0}})
             .conf(1, "a", "", {{I, at + 3, 0}}),
         "",
         0,
         {{"files/a", data.substr(0, 10)},
          {"files/b", data.substr(10, 10)},
          {"files/e", ""},
          {"initramfs-1.img", ""}}},
        {"no magic",
         partition_builder().put(0, std::string(8, '\0')),
         no_magic,
         0,
         {{"boot.conf", "device_id = \n"}}},
        // The start of a FAT boot sector: the number of FATs lies where the identifier does.
        {"a FAT boot sector",
         partition_builder().put(0,
                                 std::string("\xeb\x3c\x90MSDOS5.0\0\x02\x04\x01\0\x02\0\x02", 20)),
         no_magic,
         0,
         {{"boot.conf", "device_id = \x02\n"}}},
        {"no magic, then too short",
         partition_builder().put(0, "EXT4....").truncate(5000),
         no_magic + short_read,
         1,
         {{"boot.conf", "device_id = \n"}}},
        {"shorter than the superblock",
         partition_builder().truncate(2000),
         short_read,
         1,
         {{"boot.conf", "<missing>"}}},
        {"the last block position one byte short",
         partition_builder().truncate(bootfs::data_space_start - 1),
         short_read,
         1,
         {{"boot.conf", "device_id = \n"}}},
        {"escape bytes in the name of an incomplete file",
         partition_builder().files(0, {{title, at, 10}}),
         "WARNING: files/a\\x1b]2;owned\\x07 is incomplete: the partition ends 10 bytes early\n",
         0,
         {{"files/" + title, ""}}},
        {"a delete byte in a name used twice",
         partition_builder().files(0, {{del, at, 0}, {del, at + 512, 0}}),
         "ERROR: files/x\\x7fy" + named_twice,
         1,
         {{"files/" + del, ""}}},
        {"escape bytes in a refused name",
         partition_builder().files(0, {{"../\x1b[2J", at, 0}}),
         "ERROR: Invalid file name '../\\x1b[2J' in file list\n",
         1,
         {}},
        {"blanks, tildes and bytes from 0x80 stay as they are",
         partition_builder().files(
             0, {{"caf\xc3\xa9 \x1f~", at, 0}, {"caf\xc3\xa9 \x1f~", at + 512, 0}}),
         "ERROR: files/caf\xc3\xa9 \\x1f~" + named_twice,
         1,
         {}},
    };
    for (const hostile& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "out");
        c.part.write(dir / "part.img");
        run_result r = run_unconf({"out", "part.img"}, dir.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        for (const auto& [path, content] : c.kept)
            EXPECT_EQ(content_or_missing(dir / "out" / path), content) << path;
    }
}

// What a partition may hold that the compiler does not take back: the export still makes it,
// says so, and the compile of it is then refused as said.
TEST(UnconfHostile, ExportSaysWhatWillNotCompileAgain) {
    scratch_dir dir;
    const std::string f32(32, 'f');
    auto slot0 = [](const std::string& name) {
        return partition_builder()
            .conf(0, name, "", {{L, at, 4}, {A, at, 4}, {D, at, 4}})
            .put(at, "\xd0\x0d\xfe\xed");
    };
    partition_builder many;
    for (int slot = 0; slot < 32; ++slot) {
        std::vector<raw_file> entries;
        for (int e = 0; e < bootfs::files_per_block; ++e)
            entries.push_back({std::to_string(slot) + "-" + std::to_string(e), at, 0});
        many.files(slot, entries);
    }
    const struct {
        const char* what;
        partition_builder part;
        std::string warnings;
        std::string refusal; // of the compile of the export
    } cases[] = {
        {"a file name of 32 bytes", partition_builder().files(0, {{f32, at, 0}}),
         "WARNING: files/" + f32 + " will not compile again: a name of 32 bytes\n",
         "ERROR: File name too long 'out/files/" + f32 + "', max is 31 chars\n"},
        {"a blank configuration name", slot0(" \t "),
         "WARNING: no=0 name will not compile again: a blank name\n",
         "ERROR: out/boot.conf: Configuration slot no=0 is missing a name\n"},
        {"an empty configuration name", slot0(""),
         "WARNING: no=0 name will not compile again: a blank name\n",
         "ERROR: out/boot.conf: Configuration slot no=0 is missing a name\n"},
        {"a device_id of 32 bytes", partition_builder().device_id(std::string(32, 'd')),
         "WARNING: device_id will not compile again: a name of 32 bytes\n",
         "ERROR: out/boot.conf[1]: device_id is too long (max 31 chars)\n"},
        {"two kernels over one range",
         slot0("a").conf(1, "b", "", {{L, at, 4}, {A, at, 4}, {D, at, 4}, {L, at, 4}}),
         "WARNING: no=1 linux will not compile again: the slot has 2, kelvo-conf takes one\n",
         "ERROR: out/boot.conf[16]: Image 'linux' is already set for no=1\n"},
        {"every position a full file list", many,
         "WARNING: the file lists will not compile again: 1632 files are listed, kelvo-conf "
         "takes 400\n",
         "ERROR: Too many files\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "out");
        c.part.write(dir / "part.img");
        run_result r = run_unconf({"out", "part.img"}, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.warnings);
        r = run_conf({"out", "/dev/null"}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.refusal), std::string::npos) << r.out;
    }
    // A name of 31 bytes and one blank among others compile again: no warning.
    slot0(" a ").files(1, {{std::string(31, 'f'), at, 0}}).write(dir / "part.img");
    fs::remove_all(dir / "out");
    run_result r = run_unconf({"out", "part.img"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

// Where links fail, a file listed twice alike is still made once, and counts once towards the
// bound: 100000 bytes in a partition of 167584.
TEST(UnconfHostile, FileListedTwiceAlikeCountsOnceTowardsTheBound) {
    if (testing_arm64()) GTEST_SKIP() << "faults are injected into the host build only";
    scratch_dir dir;
    const std::string data = pattern(100000);
    partition_builder()
        .files(0, {{"f", at, 100000}})
        .files(1, {{"f", at, 100000}})
        .put(at, data)
        .write(dir / "part.img");
    ASSERT_EQ(fs::file_size(dir / "part.img"), 167584u);
    run_result r = run_unconf({"out", "part.img"}, dir.path(), with_faults("linkat:EPERM"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir / "out/files/f"), data);
    // Two names of that range need a link, which fails: refused before either is written.
    partition_builder()
        .files(0, {{"f", at, 100000}, {"g", at, 100000}})
        .put(at, data)
        .write(dir / "part.img");
    fs::remove_all(dir / "out");
    r = run_unconf({"out", "part.img"}, dir.path(), with_faults("linkat:EPERM"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: exporting out would write 200000 bytes for a 167584-byte partition: "
                     "its file system takes no hard links\n");
    EXPECT_FALSE(fs::exists(dir / "out/files/f"));
}

// A partition of 267584 bytes whose 31 file list blocks and two images all name one payload of
// 200000 bytes: once copied, that would be 1583 files and over 300 MB.
TEST(UnconfHostile, OnePayloadNamedByEveryEntryIsStoredOnce) {
    scratch_dir dir;
    constexpr std::uint32_t len = 200000;
    partition_builder b;
    b.conf(0, "a", "", {{L, at, len}, {A, at, len}}).put(at, pattern(len));
    for (int slot = 1; slot < 32; ++slot) {
        std::vector<raw_file> entries;
        for (int e = 0; e < bootfs::files_per_block; ++e)
            entries.push_back({std::to_string(slot) + "-" + std::to_string(e), at, len});
        b.files(slot, entries);
    }
    b.write(dir / "part.img");
    run_result r = run_unconf({"out", "part.img"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "WARNING: the file lists will not compile again: 1581 files are listed, "
                     "kelvo-conf takes 400\n");
    EXPECT_LE(stored_bytes(dir / "out"), fs::file_size(dir / "part.img"));

    // The images are named as always, and every listed file is a second name of their file.
    EXPECT_EQ(read_file(dir / "out/boot.conf"),
              "device_id = \n\nno = 0\n\tname        = a\n\tbootargs    = \n"
              "\tlinux       = linux-0.img\n\tatf         = linux-0.img\n");
    const fs::path kernel = dir / "out/linux-0.img";
    EXPECT_EQ(status_of(kernel).st_nlink, 1u + 31u * bootfs::files_per_block);
    std::size_t listed = 0;
    for (const auto& e : fs::directory_iterator(dir / "out/files")) {
        ++listed;
        EXPECT_TRUE(same_file(e.path(), kernel)) << e.path();
    }
    EXPECT_EQ(listed, 31u * bootfs::files_per_block);
    EXPECT_EQ(read_file(dir / "out/files/31-50"), pattern(len));
}

// An image whose bytes a listed file holds is a link under the image's own name, so that no
// name from the partition reaches boot.conf.
TEST(UnconfHostile, ImageOfAListedFilesRangeIsALinkUnderItsUsualName) {
    scratch_dir dir;
    partition_builder b;
    b.files(0, {{"first", at, 4}}).conf(1, "a", "", {{L, at, 4}, {D, at, 4}}).put(at, "KERN");
    b.write(dir / "part.img");
    run_result r = run_unconf({"out", "part.img"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(dir / "out/boot.conf"),
              "device_id = \n\nno = 1\n\tname        = a\n\tbootargs    = \n"
              "\tlinux       = linux-1.img\n\tdtb         = linux-1.img\n");
    EXPECT_TRUE(same_file(dir / "out/linux-1.img", dir / "out/files/first"));
    EXPECT_EQ(read_file(dir / "out/linux-1.img"), "KERN");
}

TEST(UnconfHostile, WhereNoLinkCanBeMadeTheEntryIsCopied) {
    if (testing_arm64()) GTEST_SKIP() << "faults are injected into the host build only";
    scratch_dir dir;
    partition_builder b;
    b.conf(0, "a", "", {{L, at, 5}}).files(1, {{"f", at, 5}, {"g", at, 5}}).put(at, "bytes");
    b.write(dir / "part.img");
    run_result r = run_unconf({"out", "part.img"}, dir.path(), with_faults("linkat:EPERM"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    for (const char* copy : {"files/f", "files/g"}) {
        EXPECT_EQ(read_file(dir / "out" / copy), "bytes") << copy;
        EXPECT_FALSE(same_file(dir / "out" / copy, dir / "out/linux-0.img")) << copy;
    }
}

// A FAT file system in an image file, mounted through FUSE for one test: a real file system
// that takes no hard links. Unmounted at the end.
class fat_mount {
  public:
    explicit fat_mount(const fs::path& where) : where_(where) {
        const fs::path image = where.string() + ".img";
        fs::create_directories(where);
        if (run_command({"mkfs.vfat", "-C", image.string(), "8192"}).status != 0) {
            why_ = "mkfs.vfat is missing or failed";
            return;
        }
        if (!fs::exists("/dev/fuse")) {
            why_ = "FUSE (/dev/fuse) is unavailable";
            return;
        }
        run_result r = run_command({"fusefat", "-o", "rw+", image.string(), where.string()});
        mounted_ = r.status == 0;
        if (!mounted_) why_ = "fusefat cannot mount a FAT image here: " + r.err;
    }
    ~fat_mount() {
        if (mounted_) run_command({"fusermount", "-u", where_.string()});
    }
    fat_mount(const fat_mount&) = delete;
    fat_mount& operator=(const fat_mount&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_; }

  private:
    fs::path where_;
    bool mounted_ = false;
    std::string why_;
};

// A partition of 72192 bytes whose 102 listed files, kernel and firmware all name one payload of
// 4096 bytes, and whose initramfs runs 488 bytes past the end: a file per entry would be some
// 420 KB, so the export takes links or nothing.
TEST(UnconfHostile, ExportLargerThanThePartitionNeedsHardLinks) {
    constexpr std::uint32_t len = 4096, cut = 1000;
    partition_builder b(at + len + 512);
    b.conf(0, "a", "", {{L, at, len}, {A, at, len}, {I, at + len, cut}}).put(at, pattern(len));
    for (int slot = 1; slot <= 2; ++slot) {
        std::vector<raw_file> entries;
        for (int e = 0; e < bootfs::files_per_block; ++e)
            entries.push_back({std::to_string(slot) + "-" + std::to_string(e), at, len});
        b.files(slot, entries);
    }
    scratch_dir dir;
    b.write(dir / "part.img");
    const std::uint64_t size = fs::file_size(dir / "part.img");
    // The kernel and firmware are one payload; the initramfs counts with its 512 bytes inside.
    const std::uint64_t would_write = len + 512 + 2u * bootfs::files_per_block * len;
    ASSERT_GT(would_write, size);
    auto refusal = [&](const std::string& conf_dir) {
        return "ERROR: exporting " + conf_dir + " would write " + std::to_string(would_write) +
               " bytes for a " + std::to_string(size) +
               "-byte partition: its file system takes no hard links\n";
    };
    auto expect_no_payload_written = [](const fs::path& out) {
        for (const auto& e : fs::recursive_directory_iterator(out))
            EXPECT_TRUE(e.is_directory() || e.path() == out / "boot.conf") << e.path();
    };

    // Links work: every listed file, the kernel and the firmware are one file.
    run_result r = run_unconf({"linked", "part.img"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out,
              "WARNING: initramfs-0.img is incomplete: the partition ends 488 bytes early\n");
    EXPECT_LE(stored_bytes(dir / "linked"), size);
    for (const char* name : {"files/1-0", "files/2-50"})
        EXPECT_TRUE(same_file(dir / "linked" / name, dir / "linked/linux-0.img")) << name;
    EXPECT_EQ(read_file(dir / "linked/files/2-50"), pattern(len));

    if (!testing_arm64()) { // faults are injected into the host build only
        r = run_unconf({"out", "part.img"}, dir.path(), with_faults("linkat:EPERM"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, refusal("out"));
        expect_no_payload_written(dir / "out");
    }

    fat_mount fat(dir / "fat");
    if (!fat.mounted()) GTEST_SKIP() << "no FAT export: " << fat.why_not();
    r = run_unconf({"fat/out", "part.img"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, refusal("fat/out"));
    expect_no_payload_written(dir / "fat/out");
}

// Hundreds of warnings into a pipe that nobody reads: the export goes on to its end.
TEST(UnconfHostile, ClosedStandardOutputNeverStopsTheExport) {
    scratch_dir dir;
    partition_builder b;
    for (int slot = 0; slot < 8; ++slot) {
        std::vector<raw_file> entries;
        for (int e = 0; e < bootfs::files_per_block; ++e)
            entries.push_back({std::to_string(slot) + "-" + std::to_string(e),
                               at + 512u * static_cast<std::uint32_t>(slot * 51 + e), 1});
        b.files(slot, entries);
    }
    b.conf(31, "last", "", {});
    b.write(dir / "part.img");
    run_result r = run_unconf({"out", "part.img"}, dir.path(), {}, output::closed_pipe);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "kelvo-unconf: the report could not be written: " + error_text(EPIPE) + "\n");
    EXPECT_TRUE(fs::exists(dir / "out/files/7-50"));
    EXPECT_EQ(read_file(dir / "out/boot.conf"),
              "device_id = \n\nno = 31\n\tname        = last\n\tbootargs    = \n");
}

// Closed standard descriptors are not reused for the files of the export: warnings never land
// in boot.conf.
TEST(UnconfHostile, ClosedStandardDescriptorsAreNotReused) {
    if (testing_arm64()) GTEST_SKIP() << "the shell starts the host build";
    scratch_dir dir;
    partition_builder b(at + 1024);
    b.conf(0, "a", "", {{L, at, 4000}}).put(at, pattern(1024));
    // More warnings than a stream buffer holds, so that they are written while boot.conf is
    // still open.
    for (int slot = 1; slot < 3; ++slot) {
        std::vector<raw_file> entries;
        for (int e = 0; e < bootfs::files_per_block; ++e)
            entries.push_back({std::to_string(slot) + "-" + std::to_string(e), at, 4000});
        b.files(slot, entries);
    }
    b.write(dir / "part.img");
    run_result r = run_command(
        {"sh", "-c", "exec <&- >&- && exec \"$0\" out part.img", KELVO_DEFAULT_UNCONF}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "kelvo-unconf: the report could not be written: " + error_text(EBADF) + "\n");
    EXPECT_EQ(read_file(dir / "out/boot.conf"),
              "device_id = \n\nno = 0\n\tname        = a\n\tbootargs    = \n\tlinux       = "
              "linux-0.img\n");
}

// The partition is only ever read: standard output redirected into it is refused, for the
// export and the listing.
TEST(UnconfHostile, StandardOutputIntoThePartitionIsRefused) {
    if (testing_arm64()) GTEST_SKIP() << "the shell starts the host build";
    scratch_dir dir;
    partition_builder b(at + 1024);
    b.conf(0, "a", "", {{L, at, 4000}}).put(at, pattern(1024));
    b.write(dir / "part.img");
    const std::string before = read_file(dir / "part.img");
    for (const char* args : {"out part.img", "--list part.img"}) {
        SCOPED_TRACE(args);
        run_result r = run_command(
            {"sh", "-c", "exec \"$0\" " + std::string(args) + " >>part.img", KELVO_DEFAULT_UNCONF},
            dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ERROR: target 'part.img' is also the standard output or error\n");
        EXPECT_TRUE(read_file(dir / "part.img") == before);
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

// A partition of 68608 bytes, a multiple of the sector size so that a loop device holds all of
// it: the kernel and its second name lose their last 488 bytes, the other file all of its 10.
partition_builder cut_by_the_end() {
    partition_builder b(at + 1024);
    b.conf(0, "a", "", {{L, at + 512, 1000}})
        .files(1, {{"f", at + 2048, 10}, {"k", at + 512, 1000}})
        .put(at + 512, pattern(512));
    return b;
}

void expect_cut_export(const run_result& r, const fs::path& out) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "WARNING: linux-0.img is incomplete: the partition ends 488 bytes early\n"
                     "WARNING: files/f is incomplete: the partition ends 10 bytes early\n"
                     "WARNING: files/k is incomplete: the partition ends 488 bytes early\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(content_or_missing(out / "linux-0.img"), pattern(512));
    EXPECT_EQ(content_or_missing(out / "files/f"), "");
    EXPECT_EQ(content_or_missing(out / "files/k"), pattern(512));
}

TEST(UnconfPartitionEnd, PayloadPastTheEndOfAnImageFile) {
    scratch_dir dir;
    cut_by_the_end().write(dir / "part.img");
    ASSERT_EQ(fs::file_size(dir / "part.img"), at + 1024u);
    expect_cut_export(run_unconf({"out", "part.img"}, dir.path()), dir / "out");
}

TEST(UnconfPartitionEnd, PayloadPastTheEndOfABlockDevice) {
    scratch_dir dir;
    cut_by_the_end().write(dir / "card.img");
    loop_device loop(dir / "card.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device can be set up here";
    expect_cut_export(run_unconf({"out", loop.device()}, dir.path()), dir / "out");
    if (testing_arm64()) return; // faults are injected into the host build only
    // The device's size is part of opening it.
    fs::remove_all(dir / "out");
    const std::string rule = "ioctl@" + fs::path(loop.device()).filename().string() + ":EIO";
    run_result r = run_unconf({"out", loop.device()}, dir.path(), with_faults(rule));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, sys_error("can't open block device for reading\n", EIO));
    EXPECT_FALSE(fs::exists(dir / "out"));
}

} // namespace
} // namespace kt
