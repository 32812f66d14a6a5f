// The files directory: which entries become extra files, and the rules that end a run.

#include "harness.h"
#include "partition.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace kt {
namespace {

// Each test gets its own scratch directory with a fresh conf, fills or replaces conf/files, and
// runs the compiler from the scratch directory with relative paths, so that messages read
// conf/files/... whatever the scratch directory is called. Tests that succeed read the file lists
// back out of out.img rather than trusting the report alone.
class ConfFilesDir : public ::testing::Test {
  protected:
    void SetUp() override { make_conf_dir(dir / "conf", ""); }
    run_result compile() { return run_conf({"conf", "out.img"}, dir.path()); }
    scratch_dir dir;
    fs::path files = dir / "conf/files";
};

TEST_F(ConfFilesDir, EntriesThatEndTheRun) {
    struct failing_entry {
        const char* what;
        // A plain function pointer takes only lambdas without captures, so the directory comes in
        // as an argument.
        void (*make)(const fs::path& files);
        std::string out;
    };
    const failing_entry cases[] = {
        {"dangling symbolic link",
         [](const fs::path& f) { fs::create_symlink("nowhere", f / "dangling"); },
         "ERROR: failed to stat conf/files/dangling\n"},
        {"name of 32 characters",
         [](const fs::path& f) { write_file(f / std::string(32, 'n'), "x"); },
         "ERROR: File name too long 'conf/files/" + std::string(32, 'n') + "', max is 31 chars\n"},
        {"checked in byte order of the names",
         [](const fs::path& f) {
             write_file(f / (std::string(32, 'a')), "x");
             // Both entries would end the run, but "aaa..." sorts before "zz-dangling", so the
             // length error must win even if the directory delivers the link first.
             fs::create_symlink("nowhere", f / "zz-dangling");
         },
         "ERROR: File name too long 'conf/files/" + std::string(32, 'a') + "', max is 31 chars\n"},
        {"401 regular files",
         [](const fs::path& f) {
             // One more than the 400 that FourHundredFilesFillEightBlocks shows to be accepted.
             for (int i = 0; i < 401; ++i)
                 write_file(f / std::to_string(i), "");
         },
         "ERROR: Too many files\n"},
    };
    for (const failing_entry& c : cases) {
        SCOPED_TRACE(c.what);
        // Entries of the previous case would otherwise end this run first, with the wrong message.
        fs::remove_all(files);
        fs::create_directory(files);
        c.make(files);
        run_result r = compile();
        EXPECT_EQ(r.status, 1);
        // The whole output is compared, so the error must also be the only message.
        EXPECT_EQ(r.out, c.out);
        EXPECT_FALSE(fs::exists(dir / "out.img"));
    }
}

TEST_F(ConfFilesDir, FilesDirectoryMustBeADirectory) {
    // fs::remove takes away a directory only while it is empty, so this relies on the fixture
    // putting nothing in files.
    fs::remove(files);
    write_file(files, "not a directory");
    run_result r = compile();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: Can't open directory 'conf/files'\n");
}

TEST_F(ConfFilesDir, OnlyRegularFilesAreTakenWhateverTheirNames) {
    write_file(files / std::string(31, 'r'), "thirty-one");
    write_file(files / ".hidden", "dot");
    // Names of 40 and 45 characters pass the limit of 31, yet the run succeeds: the length rule
    // applies only to entries that are taken.
    fs::create_directory(files / std::string(40, 'd'));
    fs::create_directory_symlink(std::string(40, 'd'), files / std::string(45, 'l'));
    ASSERT_EQ(mkfifo((files / "pipe").c_str(), 0644), 0);
    // Making a device node needs privileges, so its warning is expected only where mknod
    // succeeded.
    const bool device = mknod((files / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    run_result r = compile();
    ASSERT_EQ(r.status, 0) << r.out;
    // Nothing is left out without a word, in byte order of the names.
    std::string skipped = "WARNING: files/" + std::string(40, 'd') +
                          " is not a regular file; skipped\n"
                          "WARNING: files/" +
                          std::string(45, 'l') + " is not a regular file; skipped\n";
    if (device) skipped += "WARNING: files/null is not a regular file; skipped\n";
    skipped += "WARNING: files/pipe is not a regular file; skipped\n";
    // The warnings about skipped entries come before the one about boot.conf; cutting there leaves
    // exactly the former to compare.
    EXPECT_EQ(r.out.substr(0, r.out.find("WARNING: conf/boot.conf")), skipped) << r.out;
    auto list = file_list_block(dir / "out.img", 0);
    ASSERT_TRUE(list);
    std::map<std::string, std::string> content;
    for (const file_ref& f : *list)
        content[f.name] = read_file(dir / "out.img", f.off, f.len);
    EXPECT_EQ(content, (std::map<std::string, std::string>{{std::string(31, 'r'), "thirty-one"},
                                                           {".hidden", "dot"}}));
}

TEST_F(ConfFilesDir, FourHundredFilesFillEightBlocks) {
    for (int i = 0; i < 400; ++i)
        write_file(files / ("f" + std::to_string(i)), std::to_string(i));
    run_result r = compile();
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 200);
    std::size_t listed = 0;
    for (int slot = 0; slot < 8; ++slot) {
        auto list = file_list_block(dir / "out.img", slot);
        ASSERT_TRUE(list) << slot;
        // A block lists up to 51 files: seven full blocks hold 357, which leaves 43 for the
        // eighth.
        EXPECT_EQ(list->size(), slot < 7 ? 51u : 43u);
        for (const file_ref& f : *list)
            EXPECT_EQ(read_file(dir / "out.img", f.off, f.len), f.name.substr(1));
        listed += list->size();
    }
    EXPECT_EQ(listed, 400u);
    EXPECT_FALSE(file_list_block(dir / "out.img", 8));
}

// Directories deliver their entries in an order of their own (hashed on ext4, newest first on
// tmpfs): the same tree must still give the same bytes.
TEST_F(ConfFilesDir, SameTreeGivesTheSameBytesOnEveryFilesystem) {
    small_tmpfs tmpfs(dir / "tmpfs", "16m");
    if (!tmpfs.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    write_file(dir / "ext4.img", "");
    fs::resize_file(dir / "ext4.img", 32 << 20);
    fs::create_directory(dir / "ext4");
    if (run_command({"mkfs.ext4", "-q", "-F", (dir / "ext4.img").string()}).status != 0 ||
        run_command({"mount", "-o", "loop", (dir / "ext4.img").string(), (dir / "ext4").string()})
                .status != 0)
        GTEST_SKIP() << "no ext4 filesystem can be made and mounted here";
    std::vector<std::string> images;
    for (const char* where : {"tmpfs", "ext4"}) {
        fs::path conf = make_minimal_conf(dir / where / "conf");
        // 7919 shares no factor with 1000, so the 120 names are distinct, and they are created out
        // of name order: file-0, file-919, file-838, and so on.
        for (int i = 0; i < 120; ++i)
            write_file(conf / "files" / ("file-" + std::to_string(i * 7919 % 1000)), pattern(i, i));
        run_result r = run_conf({conf.string(), (dir / where / "out.img").string()});
        // An ASSERT here would return from the test with the ext4 image still mounted.
        EXPECT_EQ(r.status, 0) << r.out;
        images.push_back(read_file(dir / where / "out.img"));
    }
    // Both images are already in memory, so the comparison does not need the mount.
    run_command({"umount", (dir / "ext4").string()});
    EXPECT_TRUE(images[0] == images[1]);
    // The one configuration takes position 0, so the first file list is at 1.
    auto list = file_list_block(dir / "tmpfs/out.img", 1);
    ASSERT_TRUE(list);
    EXPECT_TRUE(
        std::is_sorted(list->begin(), list->end(),
                       [](const file_ref& a, const file_ref& b) { return a.name < b.name; }));
}

} // namespace
} // namespace kt
