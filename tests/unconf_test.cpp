// The exporter: the directory it creates from a partition, and every way a run is refused.

#include "harness.h"
#include "partition_builder.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace kt {
namespace {

constexpr std::uint32_t L = 'L', I = 'I', A = 'A', D = 'D', T = '2', S = 'S';
// Payloads are placed from here on, usually 512 bytes apart, so that each has an offset of its own
// unless a test shares one on purpose.
constexpr std::uint32_t at = bootfs::data_space_start;

// GoogleTest builds a new fixture object for each test, so each starts with its own scratch
// directory. The exporter runs inside it, which is why the tests can pass relative names and look
// for the result under dir.
class Unconf : public ::testing::Test {
  protected:
    // Uses whatever part.img is in the scratch directory at the time, including none at all.
    run_result export_to(const std::string& conf_dir = "out") {
        return run_unconf({conf_dir, "part.img"}, dir.path());
    }
    // Replaces part.img but leaves an earlier out in place. The exporter refuses a directory that
    // exists, so a test that calls this twice must remove out in between.
    run_result export_built(const partition_builder& b) {
        b.write(dir / "part.img");
        return export_to();
    }
    // Reads the default directory only; tests that export elsewhere read their boot.conf
    // themselves.
    std::string boot_conf() { return read_file(dir / "out/boot.conf"); }
    scratch_dir dir;
};

TEST_F(Unconf, WrongArgumentCountPrintsUsage) {
    // No, one and three arguments. The usage text is expected on standard output, and a lone
    // directory name must not be created before the count is checked.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"out"}, {"out", "p", "x"}}) {
        run_result r = run_unconf(args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "ERROR: missing options\n"
                         "Usage: kelvo-unconf <conf-dir> <blk-dev>\n"
                         "       kelvo-unconf --list [--json] <blk-dev>\n"
                         "\n"
                         "Example: kelvo-unconf boot-export /dev/mmcblk0p1\n");
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

TEST_F(Unconf, UnreadablePartitionStopsBeforeTheDirectoryIsCreated) {
    // No part.img has been written yet, so opening it fails with ENOENT. System errors like this
    // one go to standard error, while the exporter's own messages go to standard output.
    run_result r = export_to();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, sys_error("can't open block device for reading\n", ENOENT));
    EXPECT_FALSE(fs::exists(dir / "out"));

    // The file now opens but ends too early for the first read. That read has to come before the
    // mkdir, or an empty out would be left behind.
    write_file(dir / "part.img", std::string(2047, '\0'));
    r = export_to();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: failed reading bootfs!!! unexpected end of the partition\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(Unconf, ExistingDirectoryIsNeverWrittenInto) {
    partition_builder().write(dir / "part.img");
    fs::create_directory(dir / "out");
    write_file(dir / "out/boot.conf", "mine");
    run_result r = export_to();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, sys_error("can't mkdir conf dir\n", EEXIST) +
                         "kelvo-unconf: out exists already: an export makes a new directory and "
                         "never writes into one\n");
    EXPECT_EQ(tree(dir / "out"), (std::map<std::string, std::string>{{"boot.conf", "mine"}}));

    // The parent of a directory name that does not exist cannot take it either.
    r = export_to("missing/out");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, sys_error("can't mkdir conf dir\n", ENOENT) +
                         "kelvo-unconf: missing/out: the directory could not be made\n");
}

// The partition named first, as kelvo-conf takes its operands, and a directory that does not
// exist yet second: the failure says which operand is which. A missing partition alone is
// only missing.
TEST_F(Unconf, SwappedOperandsAreNamed) {
    partition_builder().write(dir / "part.img");
    run_result r = run_unconf({"part.img", "out"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, sys_error("can't open block device for reading\n", ENOENT) +
                         "kelvo-unconf: out does not exist, and part.img is a partition: the "
                         "operands are <conf-dir> <blk-dev>, in that order\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
    r = run_unconf({"out", "gone.img"}, dir.path());
    EXPECT_EQ(r.err, sys_error("can't open block device for reading\n", ENOENT));
}

TEST_F(Unconf, EmptyPartitionGivesTheDeviceIdLineAndEmptyFolders) {
    run_result r = export_built(partition_builder());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // In the map that tree returns, a directory has the value "/" and a file its content. Both
    // folders are made even when nothing goes into them.
    EXPECT_EQ(tree(dir / "out"),
              (std::map<std::string, std::string>{
                  {"boot.conf", "device_id = \n"}, {"files", "/"}, {"splash", "/"}}));
}

TEST_F(Unconf, ShortPartitionStopsAtTheFirstBlockThatCannotBeReadWhole) {
    partition_builder b;
    // The ten payload bytes end at 4106, before the cut at 4196, so linux-0.img is still copied
    // whole and the run fails on a later read.
    b.device_id("dev").conf(0, "zero", "", {{L, 4096, 10}}).put(4096, "0123456789");
    b.truncate(4096 + 100);
    run_result r = export_built(b);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: failed reading bootfs!!! unexpected end of the partition\n");
    // A failed run does not clean up: the text and the image written before the error stay, and
    // both folders already exist by then.
    EXPECT_EQ(tree(dir / "out"),
              (std::map<std::string, std::string>{
                  {"boot.conf", "device_id = dev\n\nno = 0\n\tname        = zero\n"
                                "\tbootargs    = \n\tlinux       = linux-0.img\n"},
                  {"linux-0.img", "0123456789"},
                  {"files", "/"},
                  {"splash", "/"}}));
}

TEST_F(Unconf, NamesAndSharingOfImageFiles) {
    partition_builder b;
    b.device_id("board")
        // Position 1: slot 0, with an unused entry between used ones.
        .conf(0, "first", "console=ttyS0 a=b",
              {{L, at, 4}, {0, 123, 456}, {A, at + 512, 3}, {D, at + 1024, 2}, {S, at + 1536, 1}})
        // Position 2: slot 1 shares the kernel and the device tree with slot 0.
        .conf(1, "second", "",
              {{L, at, 4}, {A, at + 2048, 2}, {D, at + 1024, 2}, {T, at + 1024, 2}})
        // Position 5: slot 4; its "initramfs" shares the offset of slot 0's splash image.
        .conf(4, "fifth", "x", {{I, at + 1536, 1}, {L, at + 2560, 1}})
        // Slot 17: a splash image at the offset of a kernel names the kernel's file, and a type
        // whose high bytes are set is a splash image named outside the splash folder.
        .conf(17, "late", "", {{S, at, 4}, {0x100 | S, at + 3072, 2}})
        .put(at, "KERN")
        .put(at + 512, "ATF")
        .put(at + 1024, "DT")
        .put(at + 1536, "S")
        .put(at + 2048, "A2")
        .put(at + 2560, "K")
        .put(at + 3072, "SS");
    run_result r = export_built(b);
    ASSERT_EQ(r.status, 0) << r.out;
    // Two splash lines, which the compiler refuses.
    EXPECT_EQ(
        r.out,
        "WARNING: no=17 splash will not compile again: the slot has 2, kelvo-conf takes one\n");
    EXPECT_EQ(boot_conf(), "device_id = board\n"
                           "\nno = 0\n"
                           "\tname        = first\n"
                           "\tbootargs    = console=ttyS0 a=b\n"
                           "\tlinux       = linux-0.img\n"
                           "\tatf         = atf-0.img\n"
                           "\tdtb         = dtb-0.img\n"
                           "\tsplash      = splash/splash-0.img\n"
                           "\nno = 1\n"
                           "\tname        = second\n"
                           "\tbootargs    = \n"
                           "\tlinux       = linux-0.img\n"
                           "\tatf         = atf-1.img\n"
                           "\tdtb         = dtb-0.img\n"
                           "\tdtb2        = dtb-0.img\n"
                           "\nno = 4\n"
                           "\tname        = fifth\n"
                           "\tbootargs    = x\n"
                           "\tinitramfs   = splash/splash-0.img\n"
                           "\tlinux       = linux-4.img\n"
                           "\nno = 17\n"
                           "\tname        = late\n"
                           "\tbootargs    = \n"
                           "\tsplash      = linux-0.img\n"
                           "\tsplash      = splash-17.img\n");
    auto t = tree(dir / "out");
    t.erase("boot.conf");
    EXPECT_EQ(t, (std::map<std::string, std::string>{{"linux-0.img", "KERN"},
                                                     {"atf-0.img", "ATF"},
                                                     {"dtb-0.img", "DT"},
                                                     {"splash", "/"},
                                                     {"splash/splash-0.img", "S"},
                                                     {"atf-1.img", "A2"},
                                                     {"linux-4.img", "K"},
                                                     {"splash-17.img", "SS"},
                                                     {"files", "/"}}));
}

TEST_F(Unconf, EmptyPayloadsAndOffsetZeroAreOrdinaryPayloads) {
    partition_builder b;
    // An empty payload shares its offset with the payload that follows it; a data_off of 0
    // names the start of the partition.
    b.conf(0, "a", "", {{I, at, 0}, {L, at, 3}, {A, 0, 8}, {D, at, 0}}).put(at, "abc");
    run_result r = export_built(b);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(boot_conf(), "device_id = \n\nno = 0\n\tname        = a\n\tbootargs    = \n"
                           "\tinitramfs   = initramfs-0.img\n\tlinux       = linux-0.img\n"
                           "\tatf         = atf-0.img\n\tdtb         = initramfs-0.img\n");
    EXPECT_EQ(read_file(dir / "out/initramfs-0.img"), "");
    EXPECT_EQ(read_file(dir / "out/linux-0.img"), "abc");
    // Eight bytes from offset 0 are the start of the partition itself, so an offset of 0 must not
    // be taken for an unused entry.
    EXPECT_EQ(read_file(dir / "out/atf-0.img"), ":BOOTFS:");
}

TEST_F(Unconf, FileListEntries) {
    partition_builder b;
    // The entry with the empty name is skipped although its offset and size are usable, and the
    // entry after it is still exported. The name of 32 letters fills its field with no room for a
    // terminating null.
    b.files(0, {{"first", at, 5}, {"", at, 5}, {std::string(32, 'w'), at + 512, 2}})
        .files(3, {{"empty", at, 0}, {"image", at + 1536, 1}})
        .conf(2, "c", "", {{L, at + 1536, 1}})
        .put(at, "FIRST")
        .put(at + 512, "ww")
        .put(at + 1536, "I");
    run_result r = export_built(b);
    ASSERT_EQ(r.status, 0) << r.out;
    // Lists 0 and 3 end up in one folder, so the gap between them does not stop the search.
    EXPECT_EQ(
        tree(dir / "out/files"),
        (std::map<std::string, std::string>{
            {"first", "FIRST"}, {std::string(32, 'w'), "ww"}, {"empty", ""}, {"image", "I"}}));
    // The listed file "image" and the kernel of slot 2 have the same offset and size, but each is
    // written out: listed files do not take part in the sharing of image files.
    EXPECT_EQ(read_file(dir / "out/linux-2.img"), "I");
    // No line of boot.conf names a listed file: the compiler finds them in files/.
    EXPECT_EQ(boot_conf().find("files/"), std::string::npos);
}

TEST_F(Unconf, TextFieldsOfFullWidthAreTakenWholeAndNoFurther) {
    // Each text fills its field to the last byte, so no null ends it. A reader that relied on one
    // would run on into the bytes that follow; the exact comparison below would show them.
    const std::string id(32, 'i'), name(96, 'n'), args(1848, 'b');
    partition_builder b;
    b.device_id(id).conf(0, name, args, {});
    run_result r = export_built(b);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(boot_conf(), "device_id = " + id + "\n\nno = 0\n\tname        = " + name +
                               "\n\tbootargs    = " + args + "\n");
}

// Each case holds one bad value. Entries have size 0, so no payload is needed and the refusal
// comes from the type, name or text alone.
TEST_F(Unconf, RefusedEntries) {
    struct refused {
        const char* what;
        partition_builder part;
        std::string out;
        // Shows how far the run got, since lines are written as they are checked: a bad name
        // leaves its no line, bad bootargs leave the name line too, and a bad device_id leaves an
        // empty file.
        std::string boot_conf; // what was written before the refusal
    };
    std::vector<raw_image> many;
    // A type is unused only when the whole value is 0. 0x100 is not, so it is refused by its low
    // byte, shown as \x00.
    std::vector<refused> cases = {
        {"unknown type letter", partition_builder().conf(0, "a", "", {{'X', at, 0}}),
         "ERROR: Invalid image type X\n",
         "device_id = \n\nno = 0\n\tname        = a\n\tbootargs    = \n"},
        // A letter that is no printable character is shown as its code.
        {"high byte set, lowest byte zero", partition_builder().conf(0, "a", "", {{0x100, at, 0}}),
         "ERROR: Invalid image type \\x00\n",
         "device_id = \n\nno = 0\n\tname        = a\n\tbootargs    = \n"},
        {"an escape byte as the letter", partition_builder().conf(0, "a", "", {{0x1b, at, 0}}),
         "ERROR: Invalid image type \\x1b\n",
         "device_id = \n\nno = 0\n\tname        = a\n\tbootargs    = \n"},
        {"a line feed as the letter", partition_builder().conf(0, "a", "", {{'\n', at, 0}}),
         "ERROR: Invalid image type \\x0a\n",
         "device_id = \n\nno = 0\n\tname        = a\n\tbootargs    = \n"},
        {"a blank as the letter", partition_builder().conf(0, "a", "", {{' ', at, 0}}),
         "ERROR: Invalid image type \\x20\n",
         "device_id = \n\nno = 0\n\tname        = a\n\tbootargs    = \n"},
        {"a byte beyond ASCII as the letter", partition_builder().conf(0, "a", "", {{0xe9, at, 0}}),
         "ERROR: Invalid image type \\xe9\n",
         "device_id = \n\nno = 0\n\tname        = a\n\tbootargs    = \n"},
        {"file name ..", partition_builder().files(0, {{"..", at, 0}}),
         "ERROR: Invalid file name '..' in file list\n", "device_id = \n"},
        {"file name .", partition_builder().files(0, {{".", at, 0}}),
         "ERROR: Invalid file name '.' in file list\n", "device_id = \n"},
        {"file name with a slash", partition_builder().files(0, {{"../../etc/x", at, 0}}),
         "ERROR: Invalid file name '../../etc/x' in file list\n", "device_id = \n"},
        {"line feed in device_id", partition_builder().device_id("a\nno = 3"),
         "ERROR: device_id contains a line feed\n", ""},
        {"line feed in a name", partition_builder().conf(5, "x\nlinux = /etc/shadow", "", {}),
         "ERROR: name of no=5 contains a line feed\n", "device_id = \n\nno = 5\n"},
        {"line feed in bootargs", partition_builder().conf(6, "x", "a\nb", {}),
         "ERROR: bootargs of no=6 contains a line feed\n",
         "device_id = \n\nno = 6\n\tname        = x\n"},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case left its partial export here, and the next run would stop at mkdir
        // instead of at the entry under test.
        fs::remove_all(dir / "out");
        run_result r = export_built(c.part);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(boot_conf(), c.boot_conf);
        // Taken from out/files, the name ../../etc/x leads to etc/x in the scratch directory, so
        // this is where an escaped file would show up.
        EXPECT_FALSE(fs::exists(dir / "etc"));
    }
}

TEST_F(Unconf, TwoHundredDistinctImagesAtMost) {
    // Seven names a slot: the six keys, and a splash type with high bytes set.
    const std::uint32_t types[] = {L, I, A, D, T, S, 0x100 | S};
    // Fills slots from 0 up with seven entries each until the count is used up: 200 images take 28
    // full slots and 4 entries of the next, 201 take 5. All 32 slots could hold 224, so the limit
    // is reached before the slots run out.
    auto fill = [&](int images) {
        partition_builder b;
        // The counter may drop below 0 inside a slot; the test for > 0 here and in the inner loop
        // keeps a negative value from ever reaching the cast.
        for (int slot = 0; slot < 32 && images > 0; ++slot) {
            std::vector<raw_image> entries;
            for (std::uint32_t type : types)
                if (images-- > 0)
                    entries.push_back({type, at + 512u * static_cast<std::uint32_t>(images), 0});
            // Offsets count down with the images, from at + 199 * 512 to at for 200 of them. They
            // must all differ, because equal ones would share a file and not add to the number of
            // distinct images.
            b.conf(slot, "s", "", entries);
        }
        return b;
    };
    run_result r = export_built(fill(200));
    EXPECT_EQ(r.status, 0) << r.out;
    fs::remove_all(dir / "out");
    r = export_built(fill(201));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: too many images\n");
}

TEST_F(Unconf, RelativePartitionPathIsTakenFromTheStartingDirectory) {
    partition_builder().device_id("rel").write(dir / "part.img");
    fs::create_directories(dir / "sub/a");
    // The run starts in sub, where part.img lies, and exports to a/b. The exporter changes into
    // the new directory, so a path resolved after that would point to sub/a/b/part.img, which does
    // not exist.
    fs::copy_file(dir / "part.img", dir / "sub/part.img");
    run_result r = run_unconf({"a/b", "part.img"}, dir / "sub");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "sub/a/b/boot.conf"), "device_id = rel\n");
}

// A full filesystem: the exporter must not end with status 0 after a write that failed.
TEST_F(Unconf, FullFilesystemFailsTheRun) {
    small_tmpfs small(dir / "small", "64k");
    // Mounting usually needs privileges that a test run may lack, so the test is skipped, not
    // failed.
    if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    // The image fills all 16 pages, so boot.conf cannot be stored when it is flushed.
    partition_builder exact;
    // 65536 bytes are exactly the 64k of the filesystem, so the image itself still fits and only
    // the text is left without room.
    exact.conf(0, "a", "", {{L, at, 65536}}).put(at, pattern(65536));
    exact.write(dir / "part.img");
    run_result r = run_unconf({"small/out", "part.img"}, dir.path());
    EXPECT_EQ(r.status, 1);
    // The lines of boot.conf are buffered, so the lack of space appears only at the flush. Without
    // a check there, the run would end with status 0 and an incomplete boot.conf.
    EXPECT_EQ(r.out, "ERROR: Failed to write boot.conf\n");

    // With the filesystem full, the next image cannot be written at all.
    small_tmpfs fresh(dir / "fresh", "64k");
    // The first mount worked, so a failure here is a real error and no reason to skip.
    ASSERT_TRUE(fresh.mounted());
    // Adds slot 1 to the same builder. Its payload starts right behind the first one, and its ten
    // bytes need a page that the full filesystem cannot give.
    exact.conf(1, "b", "", {{L, at + 65536, 10}}).put(at + 65536, "0123456789");
    exact.write(dir / "part.img");
    r = run_unconf({"fresh/out", "part.img"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: failed writing linux-1.img: " + error_text(ENOSPC) + "\n");
    // The image finished before the error keeps its full content; only the second one is lost.
    EXPECT_EQ(read_file(dir / "fresh/out/linux-0.img"), pattern(65536));
}

} // namespace
} // namespace kt
